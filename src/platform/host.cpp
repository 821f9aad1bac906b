/*
 * Finds the home directory from HOME, falling back to the password database entry of the real user
 * id.
 */
#include "platform/host.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace platform {

std::optional<std::filesystem::path> home_dir() {
    const char* env = std::getenv("HOME");
    if (env && *env) return std::filesystem::path(env);
    // sysconf may give -1 for no limit, so 16384 bytes are used; a buffer that is too small makes
    // getpwuid_r fail and the result none.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return std::filesystem::path(found->pw_dir);
    return std::nullopt;
}

}  // namespace platform
