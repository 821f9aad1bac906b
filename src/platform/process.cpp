#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/host.h"
#include "util/text.h"

extern char** environ;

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

tovrin::Result<ToolOutput> spawn_and_wait(const std::string& path, bool search_path,
                                          const std::vector<std::string>& args) {
    Pipe out, err;
    if (pipe2(out.fd, O_CLOEXEC) != 0 || pipe2(err.fd, O_CLOEXEC) != 0)
        return tovrin::fail(tovrin::os_error_text(errno));

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err.fd[1], 2);
    // Nothing of ours (sockets, files) leaks into the tool.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = search_path ? posix_spawnp(&pid, path.c_str(), &fa, nullptr, argv.data(), environ)
                         : posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return tovrin::fail(tovrin::os_error_text(rc));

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

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return tovrin::fail(tovrin::os_error_text(errno));
    }
    ToolOutput result;
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    result.stdout_text = tovrin::utf8_lossy(out_bytes);
    result.stderr_text = tovrin::utf8_lossy(err_bytes);
    return result;
}

}  // namespace

tovrin::Result<ToolOutput> run_tool(const std::string& program,
                                    const std::vector<std::string>& args) {
    if (!program.empty() && program.front() == '/')
        return spawn_and_wait(host_path(program).string(), false, args);
    return spawn_and_wait(program, true, args);
}

tovrin::Result<ToolOutput> run_program(const std::string& program,
                                       const std::vector<std::string>& args) {
    return spawn_and_wait(program, false, args);
}

}  // namespace platform
