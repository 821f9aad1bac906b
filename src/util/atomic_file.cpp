/*
 * Replaces a file through a hidden temporary in the same directory and a rename, so readers see
 * either the old file or the complete new one. The temporary's name is temporary_prefix plus the
 * writer's PID and a per-process counter, which remove_stale_temporaries parses with writer_of to
 * tell other processes' leftovers from this process's own. Each write cleans up first, then
 * creates, fills, flushes, closes and renames its temporary, and last flushes the directory.
 */
#include "util/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "util/text.h"

namespace tovrin {
namespace {

Status os_failure(int err) { return fail(os_error_text(err)); }

// One write may take fewer bytes than asked; the loop sends the rest and retries on EINTR, failing
// on any other error.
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

// For "conf.yaml" this gives ".conf.yaml.tmp-"; writer and cleanup both build names from it, so
// they agree on what a temporary is.
std::string temporary_prefix(const std::filesystem::path& path) {
    return "." + path.filename().string() + ".tmp-";
}

// "PID-N" after the prefix: the PID part, when the rest has that shape.
std::optional<pid_t> writer_of(std::string_view rest) {
    const size_t dash = rest.find('-');
    // Needs digits on both sides of the first dash: "123-0" yields 123, while "-0", "123" and
    // "123-" yield nothing.
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == rest.size()) return std::nullopt;
    pid_t pid = 0;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (i == dash) continue;
        if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
        // Only the digits before the dash make up the PID; those after it are checked but not
        // kept.
        if (i < dash) pid = pid * 10 + (rest[i] - '0');
        if (pid > 4194304) return std::nullopt;  // above any PID the kernel hands out
    }
    return pid;
}

}  // namespace

void remove_stale_temporaries(const std::filesystem::path& path) {
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    const std::string prefix = temporary_prefix(path);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        auto pid = writer_of(std::string_view(name).substr(prefix.size()));
        // This process's own PID is skipped because another of its threads may be writing that
        // temporary right now.
        if (!pid || *pid == ::getpid()) continue;
        std::error_code rm;
        std::filesystem::remove(it->path(), rm);
    }
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view content,
                         std::optional<mode_t> mode) {
    remove_stale_temporaries(path);
    static std::atomic<unsigned> counter{0};
    // Unique per process and call, so overlapping writers never share a temporary.
    const std::filesystem::path tmp =
        path.parent_path() /
        (temporary_prefix(path) + std::to_string(::getpid()) + "-" + std::to_string(counter++));

    // O_EXCL refuses an existing file of that name instead of sharing it; the mode given here is
    // still narrowed by the file-creation mask, which is why fchmod follows.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode.value_or(0666));
    if (fd < 0) return os_failure(errno);
    Status written;
    if (mode && ::fchmod(fd, *mode) != 0) written = os_failure(errno);
    if (written) written = write_all(fd, content);
    if (written && ::fsync(fd) != 0) written = os_failure(errno);
    // Close runs whatever happened before, so the descriptor is never kept open, but its error
    // replaces only a success.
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
