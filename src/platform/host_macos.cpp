/*
 * On macOS host paths are the real paths unchanged and there is no host root; user data goes under
 * the home's Library/Application Support.
 */
#include "platform/host.h"

namespace platform {

std::filesystem::path host_root() { return {}; }

std::filesystem::path host_path(std::string_view absolute) {
    return std::filesystem::path(absolute);
}

std::optional<std::filesystem::path> user_data_dir() {
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / "Library/Application Support";
}

}  // namespace platform
