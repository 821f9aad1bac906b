/*
 * Resolves host paths below a root taken from TOVRIN_HOST_ROOT or the build-time default, and
 * picks the per-user data directory.
 */
#include <cstdlib>

#include "platform/host.h"

namespace platform {

std::filesystem::path host_root() {
    const char* env = std::getenv("TOVRIN_HOST_ROOT");
    if (env && *env) return env;
    return TOVRIN_DEFAULT_HOST_ROOT;
}

std::filesystem::path host_path(std::string_view absolute) {
    std::filesystem::path root = host_root();
    std::string_view rel = absolute;
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    return root / std::filesystem::path(rel);
}

std::optional<std::filesystem::path> user_data_dir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored in favour of the home-based default.
    if (xdg && *xdg && xdg[0] == '/') return std::filesystem::path(xdg);
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".local/share";
}

}  // namespace platform
