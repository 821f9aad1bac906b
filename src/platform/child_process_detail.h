#pragma once
// Per-platform part of spawning.

#include <spawn.h>
#include <sys/types.h>

namespace platform::detail {

// Adds to `fa` what closes descriptors 3 and up in the child; returns the
// spawn flags the platform needs for that (0 where none).
short close_descriptors_from_3(posix_spawn_file_actions_t* fa);

// posix_spawn of `path` with `argv`, output to the two descriptors (the null
// device where -1), every other descriptor but 0-2 closed, an empty signal
// mask and SIGPIPE at its default. 0 and the pid, or the error number.
int spawn_plain(const char* path, char* const argv[], int stdout_fd, int stderr_fd, pid_t* pid);

// The same for a child that is to end with this process: where the platform
// can tie the child's life to ours, it does; elsewhere it is spawn_plain.
int spawn_ending_with_us(const char* path, char* const argv[], int stdout_fd, int stderr_fd,
                         pid_t* pid);

}  // namespace platform::detail
