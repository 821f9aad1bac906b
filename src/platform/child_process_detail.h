#pragma once
// Per-platform part of spawning: closing every descriptor but 0–2 in the child.

#include <spawn.h>

namespace platform::detail {

// Adds to `fa` what closes descriptors 3 and up in the child; returns the
// spawn flags the platform needs for that (0 where none).
short close_descriptors_from_3(posix_spawn_file_actions_t* fa);

}  // namespace platform::detail
