#include "util/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "util/text.h"

namespace tovrin {
namespace {

Status os_failure(int err) { return fail(os_error_text(err)); }

Status write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        content.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& path, std::string_view content) {
    static std::atomic<unsigned> counter{0};
    // Unique per process and call, so overlapping writers never share a temporary.
    std::filesystem::path tmp = path;
    tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);

    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return os_failure(errno);
    Status written = write_all(fd, content);
    if (written && ::fsync(fd) != 0) written = os_failure(errno);
    if (::close(fd) != 0 && written) written = os_failure(errno);
    if (written && ::rename(tmp.c_str(), path.c_str()) != 0) written = os_failure(errno);
    if (!written) {
        ::unlink(tmp.c_str());
        return written;
    }
    // Make the rename itself durable; a failure here leaves a complete file.
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace tovrin
