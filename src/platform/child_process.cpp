/*
 * Starts a child program and tracks it until it is reaped, turning raw wait statuses into
 * ExitStatus values that can describe themselves. spawn builds a null-terminated argv with the
 * program path as argv[0] and passes it either to spawn_plain here or to the platform's
 * spawn_ending_with_us. The resulting ChildProcess holds the pid and, once try_wait or wait has
 * reaped it, the cached status, which later calls return without touching the pid again.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/child_process_detail.h"
#include "util/text.h"

// The child gets this process's environment unchanged.
extern char** environ;

namespace platform {
namespace {

struct SignalName {
    int number;
    const char* name;
};

// Used only by describe(); a signal missing here is shown by its number alone.
constexpr SignalName SIGNAL_NAMES[] = {
    {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"},   {SIGILL, "SIGILL"},
    {SIGTRAP, "SIGTRAP"},     {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},     {SIGFPE, "SIGFPE"},
    {SIGKILL, "SIGKILL"},     {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"},   {SIGUSR2, "SIGUSR2"},
    {SIGPIPE, "SIGPIPE"},     {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"},   {SIGCHLD, "SIGCHLD"},
    {SIGCONT, "SIGCONT"},     {SIGSTOP, "SIGSTOP"}, {SIGTSTP, "SIGTSTP"},   {SIGTTIN, "SIGTTIN"},
    {SIGTTOU, "SIGTTOU"},     {SIGURG, "SIGURG"},   {SIGXCPU, "SIGXCPU"},   {SIGXFSZ, "SIGXFSZ"},
    {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGWINCH, "SIGWINCH"}, {SIGIO, "SIGIO"},
    {SIGSYS, "SIGSYS"},
};

const char* signal_name(int sig) {
    for (const auto& s : SIGNAL_NAMES)
        if (s.number == sig) return s.name;
    return nullptr;
}

// Only a normal exit or death by signal fills fields; any other status keeps the defaults, code -1
// and signal 0.
ExitStatus decode(int status) {
    ExitStatus s;
    if (WIFEXITED(status)) {
        s.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        s.signal = WTERMSIG(status);
        s.core_dumped = WCOREDUMP(status);
    }
    return s;
}

}  // namespace

// signal 0 selects the exit form; e.g. signal 15 gives "signal: 15 (SIGTERM)", while an unlisted
// signal gives just "signal: N".
std::string ExitStatus::describe() const {
    if (signal == 0) return "exit status: " + std::to_string(code);
    std::string out = "signal: " + std::to_string(signal);
    if (const char* name = signal_name(signal)) out += std::string(" (") + name + ")";
    if (core_dumped) out += " (core dumped)";
    return out;
}

// The source is left with pid -1 and no status, so its wait, try_wait and kill do nothing.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        pid_ = std::exchange(other.pid_, -1);
        status_ = std::exchange(other.status_, std::nullopt);
    }
    return *this;
}

namespace detail {

// Each output descriptor is duplicated onto 1 or 2 in the child, or replaced by /dev/null opened
// write-only when negative; standard input is inherited. Both spawn objects are destroyed whether
// or not the spawn worked, and posix_spawn's error number is returned.
int spawn_plain(const char* path, char* const argv[], int stdout_fd, int stderr_fd, pid_t* pid) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    auto route = [&fa](int fd, int target) {
        if (fd >= 0)
            posix_spawn_file_actions_adddup2(&fa, fd, target);
        else
            posix_spawn_file_actions_addopen(&fa, target, "/dev/null", O_WRONLY, 0);
    };
    route(stdout_fd, STDOUT_FILENO);
    route(stderr_fd, STDERR_FILENO);
    // Our sockets, the log descriptor itself and every other file stay ours.
    short close_rest = close_descriptors_from_3(&fa);

    // A mask or ignored SIGPIPE inherited from one of our threads must not
    // change how the child handles signals.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // close_rest is the platform's extra flag for closing descriptors, 0 where the file action
    // alone does it; without SETSIGDEF an ignored SIGPIPE would stay ignored across exec.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | close_rest);

    int rc = posix_spawn(pid, path, &fa, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return rc;
}

}  // namespace detail

tovrin::Result<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args,
                                                 int stdout_fd, int stderr_fd,
                                                 SpawnOptions options) {
    const std::string path = program.string();
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    // argv points into path and args, which must outlive the spawn; the const_cast only fits the
    // exec interface's char* type.
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc =
        options.end_with_us
            ? detail::spawn_ending_with_us(path.c_str(), argv.data(), stdout_fd, stderr_fd, &pid)
            : detail::spawn_plain(path.c_str(), argv.data(), stdout_fd, stderr_fd, &pid);
    // rc is an errno value, which os_error_text turns into the message.
    if (rc != 0) return tovrin::fail(tovrin::os_error_text(rc));
    return ChildProcess(pid);
}

std::optional<ExitStatus> ChildProcess::try_wait() {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    pid_t r;
    do {
        // With WNOHANG a running child gives 0 and leaves status_ empty; EINTR retries, and any
        // other error also leaves it empty.
        r = waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    // Caching the status matters because a reaped pid may be reused, and every later call returns
    // the cache instead of passing the pid on.
    if (r == pid_) status_ = decode(status);
    return status_;
}

void ChildProcess::kill() {
    // pid -1 would signal every process we may signal.
    if (status_ || pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
}

std::optional<ExitStatus> ChildProcess::wait() {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    pid_t r;
    do {
        // Blocks until the child ends; a failure other than EINTR returns none and leaves status_
        // empty.
        r = waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) status_ = decode(status);
    return status_;
}

}  // namespace platform
