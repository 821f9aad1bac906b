#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "platform/child_process.h"
#include "platform/host.h"
#include "util/text.h"

namespace platform {
namespace {

struct Pipe {
    int fd[2] = {-1, -1};
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    void close_end(int i) {
        if (fd[i] >= 0) close(fd[i]);
        fd[i] = -1;
    }
};

// A pipe whose ends are not inherited by anything we start.
bool open_pipe(Pipe& p) {
    if (pipe(p.fd) != 0) return false;
    for (int f : p.fd) fcntl(f, F_SETFD, FD_CLOEXEC);
    return true;
}

// `which` is the one tool run by name: look it up as the shell would.
std::optional<std::string> find_on_path(const std::string& name) {
    const char* env = std::getenv("PATH");
    std::string_view path = env && *env ? env : "/usr/bin:/bin";
    while (true) {
        size_t colon = path.find(':');
        std::string dir(path.substr(0, colon));
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        path.remove_prefix(colon + 1);
    }
}

// The tools started and not yet reaped, so the exit can end them. A pid
// stays listed only until its run is about to reap it: until then it cannot
// name another process.
struct RunningTools {
    std::mutex mu;
    std::set<pid_t> pids;
    bool closed = false;
};

RunningTools& running_tools() {
    static RunningTools* tools = new RunningTools;  // used until the process ends
    return *tools;
}

ToolAttempt not_run(int error, ToolFailure failure) {
    return {tovrin::fail(tovrin::os_error_text(error)), failure};
}

ToolAttempt spawn_and_wait(const std::string& path, const std::vector<std::string>& args) {
    Pipe out, err;
    if (!open_pipe(out) || !open_pipe(err)) return not_run(errno, ToolFailure::NotStarted);

    // The same spawn as the engine's: nothing of ours (sockets, files) leaks
    // in. Started and listed in one step, so the exit misses none.
    RunningTools& tools = running_tools();
    std::unique_lock<std::mutex> listed(tools.mu);
    if (tools.closed) return not_run(ECANCELED, ToolFailure::Refused);
    auto child = ChildProcess::spawn(path, args, out.fd[1], err.fd[1]);
    if (!child) return {child.message(), ToolFailure::NotStarted};
    tools.pids.insert(child->pid());
    listed.unlock();
    out.close_end(1);
    err.close_end(1);

    std::string out_bytes, err_bytes;
    pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
    int open_count = 2;
    char buf[8192];
    while (open_count > 0) {
        int n = poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t r = read(fds[i].fd, buf, sizeof buf);
            if (r > 0) {
                (i == 0 ? out_bytes : err_bytes).append(buf, static_cast<size_t>(r));
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                fds[i].fd = -1;
                --open_count;
            }
        }
    }

    listed.lock();
    tools.pids.erase(child->pid());
    listed.unlock();
    auto status = child->wait();
    if (!status) return not_run(errno, ToolFailure::Lost);
    ToolOutput result;
    result.exit_code = status->code;
    result.signal = status->signal;
    result.stdout_text = tovrin::utf8_lossy(out_bytes);
    result.stderr_text = tovrin::utf8_lossy(err_bytes);
    return {std::move(result)};
}

}  // namespace

std::string ended_text(const ToolOutput& out) {
    if (out.signal != 0) return tovrin::fill("进程被信号 {} 终止", {std::to_string(out.signal)});
    return tovrin::fill("退出码 {}", {std::to_string(out.exit_code)});
}

ToolAttempt attempt_tool(const std::string& program, const std::vector<std::string>& args) {
    if (!program.empty() && program.front() == '/')
        return spawn_and_wait(host_path(program).string(), args);
    auto found = find_on_path(program);
    if (!found) return not_run(ENOENT, ToolFailure::NotStarted);
    return spawn_and_wait(*found, args);
}

tovrin::Result<ToolOutput> run_tool(const std::string& program,
                                    const std::vector<std::string>& args) {
    return attempt_tool(program, args).output;
}

tovrin::Result<ToolOutput> run_program(const std::string& program,
                                       const std::vector<std::string>& args) {
    return spawn_and_wait(program, args).output;
}

void end_running_tools() {
    RunningTools& tools = running_tools();
    std::lock_guard<std::mutex> lock(tools.mu);
    tools.closed = true;
    for (pid_t pid : tools.pids) ::kill(pid, SIGKILL);
}

}  // namespace platform
