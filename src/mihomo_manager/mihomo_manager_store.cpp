// The profile store: profile.json in the application-data directory.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "mihomo_manager/mihomo_manager.h"
#include "models_json.h"
#include "util/text.h"

namespace mihomo_manager {
namespace {

constexpr const char* PROFILE_FILE = "profile.json";

// Commands that load and save can overlap; one lock keeps every load, save
// and delete of this process whole.
std::mutex& store_mutex() {
    static std::mutex m;
    return m;
}

tovrin::UserMessage io_failure(const char* what, int err) {
    return tovrin::fail(std::string(what) + tovrin::os_error_text(err));
}

// mkdir -p: an existing directory is fine, anything else in the way is not.
int create_dir_all(const std::filesystem::path& dir) {
    if (dir.empty()) return 0;
    if (::mkdir(dir.c_str(), 0777) == 0) return 0;
    int err = errno;
    struct stat st {};
    if (err != ENOENT) return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : err;
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (int perr = create_dir_all(dir.parent_path())) return perr;
    }
    if (::mkdir(dir.c_str(), 0777) == 0) return 0;
    err = errno;
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : err;
}

// Reads the whole file; 0 or the error number.
int read_all(const std::filesystem::path& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            int err = errno;
            ::close(fd);
            return err;
        }
    }
    ::close(fd);
    return 0;
}

int write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Writes a sibling temporary file (0600), flushes it, then renames it over
// `path`: a failed save never leaves the user's only profile cut short.
int replace_file(const std::filesystem::path& path, const std::string& text) {
    std::string name = path.filename().string();
    name.insert(0, 1, '.');
    name.append(".XXXXXX");
    std::string tmp = (path.parent_path() / name).string();
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return errno;
    int err = ::fchmod(fd, 0600) == 0 ? 0 : errno;
    if (!err) err = write_all(fd, text);
    if (!err && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(tmp.c_str());
        return err;
    }
    // Make the rename itself durable; the save has already succeeded.
    int dfd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return 0;
}

bool has_metadata(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

tovrin::Result<std::optional<models::ServerProfile>> load_saved_profile() {
    std::lock_guard lock(store_mutex());
    std::filesystem::path path = get_app_data_dir() / PROFILE_FILE;
    if (!has_metadata(path)) return std::optional<models::ServerProfile>{};
    std::string text;
    if (int err = read_all(path, text)) return io_failure("读取本地档案失败: ", err);
    if (!tovrin::is_valid_utf8(text))
        return tovrin::fail("读取本地档案失败: stream did not contain valid UTF-8");
    auto profile = json::from_text<models::ServerProfile>(text);
    if (!profile) return tovrin::fail("解析本地档案失败: " + profile.error());
    return std::optional<models::ServerProfile>(std::move(*profile));
}

tovrin::Status save_profile_to_disk(const models::ServerProfile& profile) {
    std::lock_guard lock(store_mutex());
    std::filesystem::path dir = get_app_data_dir();
    if (int err = create_dir_all(dir)) return io_failure("创建数据目录失败: ", err);
    std::string text = json::to_pretty(profile);
    if (int err = replace_file(dir / PROFILE_FILE, text))
        return io_failure("写入本地档案失败: ", err);
    return {};
}

tovrin::Status delete_saved_profile() {
    std::lock_guard lock(store_mutex());
    std::filesystem::path path = get_app_data_dir() / PROFILE_FILE;
    if (!has_metadata(path)) return {};
    if (::unlink(path.c_str()) != 0) return io_failure("删除本地档案失败: ", errno);
    return {};
}

}  // namespace mihomo_manager
