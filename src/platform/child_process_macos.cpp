#include <spawn.h>
#include <unistd.h>

#include "platform/child_process_detail.h"

namespace platform::detail {

short close_descriptors_from_3(posix_spawn_file_actions_t* fa) {
    posix_spawn_file_actions_addinherit_np(fa, STDIN_FILENO);
    return POSIX_SPAWN_CLOEXEC_DEFAULT;
}

// macOS cannot tie a child's life to ours: the engine runner ends what an
// earlier run left behind at its next start instead.
int spawn_ending_with_us(const char* path, char* const argv[], int stdout_fd, int stderr_fd,
                         pid_t* pid) {
    return spawn_plain(path, argv, stdout_fd, stderr_fd, pid);
}

}  // namespace platform::detail
