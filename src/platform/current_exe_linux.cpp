/*
 * Reads the /proc/self/exe link on Linux; a failed read or an empty target gives none.
 */
#include "platform/current_exe.h"

namespace platform {

std::optional<std::filesystem::path> current_exe() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
}

}  // namespace platform
