#include <spawn.h>

#include "platform/child_process_detail.h"

namespace platform::detail {

short close_descriptors_from_3(posix_spawn_file_actions_t* fa) {
    posix_spawn_file_actions_addclosefrom_np(fa, 3);
    return 0;
}

}  // namespace platform::detail
