/*
 * Finds, starts, watches and stops the engine process. find_mihomo_binary walks a fixed list of
 * folders and falls back to `which`. spawn_mihomo passes the safe-mode gate, ends an engine left
 * by an earlier run, and refuses a busy port. It then starts the child with its output in a
 * freshly truncated log and polls the port until it answers, the child exits or 3.5 s pass. The
 * pid is recorded in the runtime folder right after spawning and forgotten when the start fails or
 * stop_mihomo_child ends the child, while read_mihomo_log_tail supplies the log detail for the
 * error texts.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>
#include <vector>

#include "mihomo_manager/mihomo_manager.h"
#include "mihomo_manager/mihomo_manager_detail.h"
#include "platform/current_exe.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "safe_mode.h"
#include "util/text.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace mihomo_manager {
namespace {

// The engine's executable name on this platform ("mihomo.exe" elsewhere).
constexpr std::string_view EXE_SUFFIX = "";

// A round of polling lasts at most CONNECT_LIMIT + RETRY_PAUSE = 270 ms when the connect runs to
// its limit, so at least about 13 rounds fit into 3.5 s; refused connects return sooner and allow
// more.
constexpr auto READY_LIMIT = 3s + 500ms;
constexpr auto CONNECT_LIMIT = 150ms;
constexpr auto RETRY_PAUSE = 120ms;
// For a 10-line log, read_mihomo_log_tail keeps indices 4 to 9, the last six lines.
constexpr size_t LOG_TAIL_LINES = 6;

constexpr const char* MSG_NOT_FOUND =
    "未检测到 mihomo 内核二进制文件。请将官方 mihomo{} 放入 {} 后重试。";
constexpr const char* MSG_PORT_BUSY =
    "mihomo 内核启动失败：127.0.0.1:{} 已被其他程序占用，请先关闭占用该端口的程序后重试。";
constexpr const char* MSG_SPAWN_FAILED = "启动 mihomo 内核失败: {}";
constexpr const char* MSG_NOT_READY = "mihomo 内核在 3.5 秒内未能监听 127.0.0.1:{}。日志：{}";
constexpr const char* MSG_NO_LOG = "无日志输出";
constexpr const char* MSG_EXITED = "mihomo 内核启动后意外退出 ({})：{}";
constexpr const char* MSG_EXITED_NO_LOG = "请检查 ISP 或代理配置格式是否正确";

// Uses stat, not lstat, so a symlink to a regular file counts; a missing path or a folder gives
// false.
bool is_file(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Any kind of entry counts, folders included.
bool path_exists(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// The first line of `which` output, without its line ending, trimmed.
std::optional<fs::path> which_mihomo() {
    auto out = platform::run_tool("which", {"mihomo"});
    if (!out.ok() || !out->success()) return std::nullopt;
    std::string_view text = out->stdout_text;
    if (text.empty()) return std::nullopt;
    std::string_view line = text.substr(0, text.find('\n'));
    // The CR is dropped only when a newline really ended the line, that is when line is shorter
    // than text.
    if (line.size() < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string path = tovrin::trim(line);
    // An answer that names a path which no longer exists counts as nothing found.
    if (path.empty() || !path_exists(path)) return std::nullopt;
    return fs::path(path);
}

// One TCP connection attempt to 127.0.0.1:port within `limit`; closed at once.
bool accepts_connections(uint16_t port, std::chrono::milliseconds limit) {
    // The address is parsed once, on the first call, from that call's port; every caller in this
    // file passes MIXED_PORT.
    static const auto addr = platform::parse_socket_address(std::string(models::LOOPBACK_HOST) +
                                                            ":" + std::to_string(port));
    if (!addr) return false;
    std::error_code ec;
    platform::BlockingSocket socket = platform::BlockingSocket::connect(*addr, limit, ec);
    // A refused or timed-out connect sets ec. The socket closes as it leaves scope, so the probe
    // holds no connection.
    return !ec && socket.is_open();
}

// The log for the child's output: opened fresh (truncated), close-on-exec so
// no other child of ours inherits it. -1 when it cannot be opened.
struct LogFds {
    // The parent's copies close when spawn_mihomo returns, whatever path it takes.
    int out = -1;
    int err = -1;
    ~LogFds() {
        if (out >= 0) ::close(out);
        if (err >= 0) ::close(err);
    }
};

void open_log(const fs::path& path, LogFds& fds) {
    // O_TRUNC empties the previous run's log, and the umask narrows 0666. err is a duplicate of
    // the same open file, so stdout and stderr share one offset and interleave instead of
    // overwriting each other.
    fds.out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fds.out >= 0) fds.err = ::fcntl(fds.out, F_DUPFD_CLOEXEC, 0);
}

// Only a file with no execute bit at all gets 0755 added; its other bits within 07777 are kept,
// and a failed chmod is ignored.
void ensure_executable(const fs::path& exe) {
    struct stat st {};
    if (::stat(exe.c_str(), &st) != 0) return;
    if ((st.st_mode & 0111) != 0) return;
    ::chmod(exe.c_str(), (st.st_mode & 07777) | 0755);
}

// The fallback covers a log that is missing, unreadable, not UTF-8 or empty.
std::string tail_or(std::string_view fallback) {
    std::string tail = read_mihomo_log_tail();
    return tail.empty() ? std::string(fallback) : tail;
}

}  // namespace

namespace detail {

std::optional<fs::path> find_mihomo_binary_from(const std::optional<fs::path>& exe_dir,
                                                const std::optional<fs::path>& cwd,
                                                const fs::path& app_data_dir) {
    const std::string exe = "mihomo" + std::string(EXE_SUFFIX);
    std::vector<fs::path> candidates;
    if (exe_dir) {
        candidates.push_back(*exe_dir / exe);
        candidates.push_back(*exe_dir / "binaries" / exe);
        // The check stops at the root, whose parent_path is itself. For example, exe_dir
        // /App/Contents/MacOS adds /App/Contents/Resources.
        if (exe_dir->has_parent_path() && exe_dir->parent_path() != *exe_dir) {
            fs::path resources = exe_dir->parent_path() / "Resources";
            candidates.push_back(resources / "binaries" / exe);
            candidates.push_back(resources / exe);
        }
    }
    if (cwd) {
        candidates.push_back(*cwd / "binaries" / exe);
        candidates.push_back(*cwd / DEV_PROJECT_DIR / "binaries" / exe);
    }
    // This is the last folder before `which`. The first regular file wins, so a copy beside the
    // executable takes precedence over app_data_dir/bin.
    candidates.push_back(app_data_dir / "bin" / exe);

    for (const auto& c : candidates)
        if (is_file(c)) return c;
    return which_mihomo();
}

}  // namespace detail

std::optional<fs::path> find_mihomo_binary() {
    std::error_code ec;
    // An unreadable working directory drops the two cwd candidates instead of failing.
    fs::path cwd = fs::current_path(ec);
    return detail::find_mihomo_binary_from(platform::current_exe_dir(),
                                           ec ? std::nullopt : std::optional<fs::path>(cwd),
                                           get_app_data_dir());
}

tovrin::Result<platform::ChildProcess> spawn_mihomo(const fs::path& config_path) {
    // The gate runs before anything is touched, so a refused start leaves no process, log or
    // record.
    if (auto gate = safe_mode::assert_mutations_allowed(); !gate) return gate.message();

    auto exe = find_mihomo_binary();
    if (!exe)
        return tovrin::fail(
            tovrin::fill(MSG_NOT_FOUND, {EXE_SUFFIX, (get_app_data_dir() / "bin").string()}));

    // An engine an earlier run left (the app was killed) still holds the
    // port; it is ours to end. Anything else there is refused below.
    const fs::path runtime_dir = get_runtime_dir();
    // This must run before the port check, or a leftover engine would make the port look busy.
    detail::end_leftover_engine(runtime_dir);

    // Whatever listens there now would pass the readiness test in our
    // engine's place, while the engine itself fails on the busy port.
    const std::string port = std::to_string(models::MIXED_PORT);
    if (accepts_connections(models::MIXED_PORT, CONNECT_LIMIT))
        return tovrin::fail(tovrin::fill(MSG_PORT_BUSY, {port}));

    LogFds log;
    open_log(get_mihomo_log_path(), log);
    ensure_executable(*exe);

    // end_with_us asks for the engine to end with the app where the platform allows; the record
    // below covers the other cases. With no log, both streams get -1.
    auto spawned =
        platform::ChildProcess::spawn(*exe,
                                      {"-d", tovrin::utf8_lossy(runtime_dir.string()), "-f",
                                       tovrin::utf8_lossy(config_path.string())},
                                      log.out, log.out >= 0 ? log.err : -1, {.end_with_us = true});
    if (!spawned) return tovrin::fail(tovrin::fill(MSG_SPAWN_FAILED, {spawned.error()}));
    platform::ChildProcess child = std::move(spawned).value();
    // Where the engine cannot die with the app, the next start ends it.
    detail::record_engine(runtime_dir, child.pid());
    // Every failure after the record exists goes through here, so the record does not outlive a
    // failed start.
    const auto failed = [&](std::string message) {
        detail::forget_engine(runtime_dir, child.pid());
        return tovrin::fail(std::move(message));
    };

    const auto deadline = std::chrono::steady_clock::now() + READY_LIMIT;
    while (true) {
        // The deadline is checked first in each round. A child that never listens is killed and
        // reaped before its log tail is read.
        if (std::chrono::steady_clock::now() >= deadline) {
            child.kill();
            (void)child.wait();
            return failed(tovrin::fill(MSG_NOT_READY, {port, tail_or(MSG_NO_LOG)}));
        }
        // An engine that quits on a bad configuration is caught here without waiting for the full
        // 3.5 s.
        if (auto status = child.try_wait())
            return failed(
                tovrin::fill(MSG_EXITED, {status->describe(), tail_or(MSG_EXITED_NO_LOG)}));
        if (accepts_connections(models::MIXED_PORT, CONNECT_LIMIT)) {
            // A listener only counts while our engine is still running.
            if (auto status = child.try_wait())
                return failed(
                    tovrin::fill(MSG_EXITED, {status->describe(), tail_or(MSG_EXITED_NO_LOG)}));
            // On success the record stays, so a killed app leaves something for the next start's
            // end_leftover_engine to find.
            return child;
        }
        std::this_thread::sleep_for(RETRY_PAUSE);
    }
}

std::string read_mihomo_log_tail() {
    // Plain reads: a stream would throw on a folder in the log's place.
    int fd = ::open(get_mihomo_log_path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buf[8192];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // An interrupted read is retried; any other read error gives an empty tail.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return {};
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // One invalid byte anywhere empties the whole tail instead of showing part of it.
    if (!tovrin::is_valid_utf8(text)) return {};

    const std::vector<std::string_view> lines = tovrin::split_lines(text);

    std::string out;
    // For 10 lines, first = 4 and six lines are joined; for 3 lines, first = 0 and all three are
    // kept.
    size_t first = lines.size() > LOG_TAIL_LINES ? lines.size() - LOG_TAIL_LINES : 0;
    for (size_t i = first; i < lines.size(); ++i) {
        if (i > first) out += " | ";
        out += lines[i];
    }
    return out;
}

// The slot is emptied before the kill, so a second call returns at once.
void stop_mihomo_child(std::optional<platform::ChildProcess>& slot) {
    if (!slot) return;
    platform::ChildProcess child = std::move(*slot);
    slot.reset();
    child.kill();
    (void)child.wait();
    // The record is removed only after wait has reaped the child, and only when it still names
    // this pid.
    detail::forget_engine(get_runtime_dir(), child.pid());
}

}  // namespace mihomo_manager
