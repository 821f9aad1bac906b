#include "support/kill_harness.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {

pid_t fork_child(const std::function<void()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int code = 0;
        try {
            body();
        } catch (...) {
            code = 2;
        }
        ::_exit(code);
    }
    return pid;
}

Ended reap(pid_t pid) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r != pid) return Ended::Otherwise;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ended::Normally;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return Ended::Killed;
    return Ended::Otherwise;
}

Ended run_in_child(const std::function<void()>& body) { return reap(fork_child(body)); }

void arm_kill(HostRoot& host, unsigned call, bool after) {
    nlohmann::json s = host.state();
    s["kill_caller"] = {{"at_call", call}, {"after", after}};
    host.set_state(s);
}

bool kill_fired(const HostRoot& host) {
    const nlohmann::json s = host.state();
    auto it = s.find("kill_caller");
    return it != s.end() && it->value("fired", false);
}

void become_subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

}  // namespace testsupport
