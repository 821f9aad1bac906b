#include "support/kill_harness.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {

pid_t fork_child(const std::function<void()>& body) {
    pid_t pid = ::fork();
    // The child leaves with _exit, so no parent destructors or atexit handlers run twice; an
    // exception becomes exit code 2.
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
    // A failed waitpid counts as Otherwise, like any nonzero exit or other signal.
    if (r != pid) return Ended::Otherwise;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ended::Normally;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return Ended::Killed;
    return Ended::Otherwise;
}

Ended run_in_child(const std::function<void()>& body) { return reap(fork_child(body)); }

void arm_kill(HostRoot& host, unsigned call, bool after) {
    nlohmann::json s = host.state();
    // Overwrites any earlier kill_caller entry, fired or not.
    s["kill_caller"] = {{"at_call", call}, {"after", after}};
    host.set_state(s);
}

void disarm_kill(HostRoot& host) {
    nlohmann::json s = host.state();
    s.erase("kill_caller");
    host.set_state(s);
}

bool kill_fired(const HostRoot& host) {
    const nlohmann::json s = host.state();
    auto it = s.find("kill_caller");
    // Counts as fired only when the entry exists and holds "fired": true.
    return it != s.end() && it->value("fired", false);
}

Snapshot::Snapshot(std::vector<std::filesystem::path> paths) : paths_(std::move(paths)) {
    namespace fs = std::filesystem;
    for (size_t i = 0; i < paths_.size(); ++i) {
        std::error_code ec;
        // symlink_status lets dangling links count as present. A path that is missing is not
        // copied, so put_back leaves it removed.
        if (!fs::exists(fs::symlink_status(paths_[i], ec))) continue;
        fs::copy(paths_[i], copies_ / std::to_string(i),
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
}

void Snapshot::put_back() const {
    namespace fs = std::filesystem;
    for (size_t i = 0; i < paths_.size(); ++i) {
        // Removing first makes the restored copy replace, not merge into, whatever the killed run
        // left.
        fs::remove_all(paths_[i]);
        const fs::path copy = copies_ / std::to_string(i);
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(copy, ec))) continue;
        fs::copy(copy, paths_[i], fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
}

unsigned for_every_kill(HostRoot& host, const std::function<void()>& arrange,
                        const std::function<void()>& flow, const std::function<void()>& check,
                        KillPlan plan) {
    unsigned kills = 0;
    for (unsigned k = plan.first;; k += plan.stride) {
        arrange();
        arm_kill(host, k, plan.after);
        const Ended ended = run_in_child(flow);
        const bool fired = kill_fired(host);
        // With first 1 and stride 2, kills are tried at calls 1, 3, 5, ... until one k passes the
        // flow's last tool call.
        if (ended == Ended::Killed && fired) {
            ++kills;
        } else {
            // Past the last call: the flow ran to its end, nothing fired.
            EXPECT_EQ(ended, Ended::Normally) << "at call " << k;
            EXPECT_FALSE(fired) << "at call " << k;
        }
        disarm_kill(host);
        {
            SCOPED_TRACE(ended == Ended::Killed ? "killed at call " + std::to_string(k)
                                                : std::string("not killed"));
            check();
        }
        // The loop ends only on the run that was not killed, or on a fatal failure in check.
        if (ended != Ended::Killed || ::testing::Test::HasFatalFailure()) return kills;
    }
}

void become_subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

}  // namespace testsupport
