/*
 * Asks dyld for the executable path on macOS, canonicalized where possible, else returned as
 * reported.
 */
#include <mach-o/dyld.h>

#include <cstdint>
#include <vector>

#include "platform/current_exe.h"

namespace platform {

std::optional<std::filesystem::path> current_exe() {
    uint32_t size = 0;
    // The call with a null buffer only stores the needed size; the extra byte keeps the buffer
    // null-terminated.
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buf(size + 1, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
    std::error_code ec;
    auto canonical = std::filesystem::canonical(buf.data(), ec);
    if (ec) return std::filesystem::path(buf.data());
    return canonical;
}

}  // namespace platform
