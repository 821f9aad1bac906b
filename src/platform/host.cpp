#include "platform/host.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace platform {

std::filesystem::path host_root() {
#ifdef __APPLE__
    return {};
#else
    const char* env = std::getenv("TOVRIN_HOST_ROOT");
    if (env && *env) return env;
    return TOVRIN_DEFAULT_HOST_ROOT;
#endif
}

std::filesystem::path host_path(std::string_view absolute) {
#ifdef __APPLE__
    return std::filesystem::path(absolute);
#else
    std::filesystem::path root = host_root();
    std::string_view rel = absolute;
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    return root / std::filesystem::path(rel);
#endif
}

std::optional<std::filesystem::path> home_dir() {
    const char* env = std::getenv("HOME");
    if (env && *env) return std::filesystem::path(env);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return std::filesystem::path(found->pw_dir);
    return std::nullopt;
}

std::optional<std::filesystem::path> user_data_dir() {
#ifdef __APPLE__
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / "Library/Application Support";
#else
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg && xdg[0] == '/') return std::filesystem::path(xdg);
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".local/share";
#endif
}

}  // namespace platform
