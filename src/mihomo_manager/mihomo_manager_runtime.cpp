/*
 * Places runtime files under the application-data directory and provides low-level helpers for
 * them. The helpers create nested directories, write a file that only its owner can read, seed geo
 * data files from folders near the executable, and make a random controller secret. create_dir_all
 * and write_owner_only return 0 or an errno value instead of throwing. copy_geo_files reports
 * nothing, so a runtime_dir that does not exist simply ends up with no copies.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "mihomo_manager/mihomo_manager.h"
#include "mihomo_manager/mihomo_manager_detail.h"

namespace fs = std::filesystem;

namespace mihomo_manager {

fs::path get_runtime_dir() { return get_app_data_dir() / "runtime"; }

fs::path get_mihomo_log_path() { return get_runtime_dir() / "mihomo.log"; }

namespace detail {
namespace {

// Both spellings are tried and each name is copied on its own, so one folder may supply either
// form or both.
constexpr std::array<std::string_view, 6> GEO_FILES = {"geosite.dat", "geoip.dat", "country.mmdb",
                                                       "GeoSite.dat", "GeoIP.dat", "Country.mmdb"};

constexpr std::string_view SECRET_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t SECRET_LENGTH = 24;

// Uses stat, which follows symlinks, so a link to a directory counts as one.
bool is_dir(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Recurses only on ENOENT. For /a/b/c with only / present, mkdir(/a/b/c) fails, the call climbs to
// /a and creates it, then creates /a/b, then retries /a/b/c. The parent_path() != dir test stops
// the climb at the root, and the process umask narrows mode 0777.
int create_dir_all(const fs::path& dir) {
    if (dir.empty()) return 0;
    if (::mkdir(dir.c_str(), 0777) == 0) return 0;
    int err = errno;
    if (err == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
        if (int parent_err = create_dir_all(dir.parent_path())) return parent_err;
        if (::mkdir(dir.c_str(), 0777) == 0) return 0;
        err = errno;
    }
    // Already there, or made by someone else meanwhile: a folder we can use.
    if (is_dir(dir)) return 0;
    return err;
}

// Any earlier content is truncated. The loop resumes after short writes and retries on EINTR, so
// either all of text is written or an errno is returned.
int write_owner_only(const fs::path& path, std::string_view text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    // An older file keeps its bits on open; narrow them before the secrets go in.
    if (::fchmod(fd, 0600) != 0) {
        int err = errno;
        ::close(fd);
        return err;
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return err;
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0 && errno != EINTR) return errno;
    return 0;
}

void copy_geo_files(const std::optional<fs::path>& exe_dir, const fs::path& runtime_dir) {
    if (!exe_dir || exe_dir->empty()) return;
    // For an exe_dir of /x/bin the search order is /x/bin/runtime, /x/bin/geo,
    // /x/Resources/runtime, /x/Resources/geo, then /x/Resources. The first folder that holds a
    // name wins, because later folders skip any destination that already exists.
    std::vector<fs::path> sources = {*exe_dir / "runtime", *exe_dir / "geo"};
    if (exe_dir->has_parent_path() && exe_dir->parent_path() != *exe_dir) {
        fs::path resources = exe_dir->parent_path() / "Resources";
        sources.push_back(resources / "runtime");
        sources.push_back(resources / "geo");
        sources.push_back(resources);
    }
    for (const auto& dir : sources) {
        if (!is_dir(dir)) continue;
        for (std::string_view name : GEO_FILES) {
            fs::path src = dir / name;
            fs::path dst = runtime_dir / name;
            std::error_code ec;
            if (!fs::is_regular_file(src, ec)) continue;
            struct stat st {};
            if (::stat(dst.c_str(), &st) == 0) continue;
            // Best effort: a failed copy leaves the name for a later folder.
            fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
        }
    }
}

std::string generate_controller_secret() {
    // The OS generator, uniform without modulo bias.
    std::string secret;
    // 24 picks from 62 symbols give about 142 bits.
    secret.reserve(SECRET_LENGTH);
    for (size_t i = 0; i < SECRET_LENGTH; ++i)
        secret.push_back(
            SECRET_ALPHABET[arc4random_uniform(static_cast<uint32_t>(SECRET_ALPHABET.size()))]);
    return secret;
}

}  // namespace detail
}  // namespace mihomo_manager
