// The profile store: profile.json in the application-data directory.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "mihomo_manager/mihomo_manager.h"
#include "mihomo_manager/mihomo_manager_detail.h"
#include "models_json.h"
#include "util/atomic_file.h"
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

// Temporaries of our own that a save killed before its rename left behind:
// they hold the credentials too. Besides those of the atomic writer, the
// ".profile.json.XXXXXX" files of the mkstemp-based saves of earlier versions.
void remove_leftover_copies(const std::filesystem::path& path) {
    tovrin::remove_stale_temporaries(path);
    const std::string prefix = "." + path.filename().string() + ".";
    std::error_code ec;
    for (std::filesystem::directory_iterator it(path.parent_path(), ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
        bool random = true;
        for (char c : std::string_view(name).substr(prefix.size()))
            random = random &&
                     ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
        std::error_code rm;
        if (random) std::filesystem::remove(it->path(), rm);
    }
}

bool has_metadata(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

tovrin::Result<std::optional<models::ServerProfile>> load_saved_profile() {
    std::lock_guard lock(store_mutex());
    std::filesystem::path path = get_app_data_dir() / PROFILE_FILE;
    remove_leftover_copies(path);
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
    if (int err = detail::create_dir_all(dir)) return io_failure("创建数据目录失败: ", err);
    std::string text = json::to_pretty(profile);
    // A temporary file renamed over the old one: a failed or killed save
    // never leaves the user's only profile cut short.
    remove_leftover_copies(dir / PROFILE_FILE);
    auto written = tovrin::write_file_atomic(dir / PROFILE_FILE, text, 0600);
    if (!written) return tovrin::fail("写入本地档案失败: " + written.error());
    return {};
}

tovrin::Status delete_saved_profile() {
    std::lock_guard lock(store_mutex());
    std::filesystem::path path = get_app_data_dir() / PROFILE_FILE;
    // Deleting the profile leaves no copy of it.
    remove_leftover_copies(path);
    if (!has_metadata(path)) return {};
    if (::unlink(path.c_str()) != 0) return io_failure("删除本地档案失败: ", errno);
    return {};
}

}  // namespace mihomo_manager
