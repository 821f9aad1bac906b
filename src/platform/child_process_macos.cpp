#include <spawn.h>
#include <unistd.h>

#include "platform/child_process_detail.h"

namespace platform::detail {

short close_descriptors_from_3(posix_spawn_file_actions_t* fa) {
    posix_spawn_file_actions_addinherit_np(fa, STDIN_FILENO);
    return POSIX_SPAWN_CLOEXEC_DEFAULT;
}

}  // namespace platform::detail
