/*
 * Derives the executable's folder from current_exe, giving none when the path is unknown or has no
 * usable parent.
 */
#include "platform/current_exe.h"

namespace platform {

std::optional<std::filesystem::path> current_exe_dir() {
    auto exe = current_exe();
    if (!exe || !exe->has_parent_path()) return std::nullopt;
    auto dir = exe->parent_path();
    if (dir.empty()) return std::nullopt;
    return dir;
}

}  // namespace platform
