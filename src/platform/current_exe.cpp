#include "platform/current_exe.h"

#ifdef __APPLE__
#include <mach-o/dyld.h>

#include <cstdint>
#include <vector>
#endif

namespace platform {

std::optional<std::filesystem::path> current_exe() {
#ifdef __APPLE__
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buf(size + 1, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
    std::error_code ec;
    auto canonical = std::filesystem::canonical(buf.data(), ec);
    if (ec) return std::filesystem::path(buf.data());
    return canonical;
#else
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
#endif
}

std::optional<std::filesystem::path> current_exe_dir() {
    auto exe = current_exe();
    if (!exe || !exe->has_parent_path()) return std::nullopt;
    auto dir = exe->parent_path();
    if (dir.empty()) return std::nullopt;
    return dir;
}

}  // namespace platform
