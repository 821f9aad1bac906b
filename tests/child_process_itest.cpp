// Children that end with us: killed when the app is killed, whatever thread
// started them; and telling a process from another under the same pid.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/child_process.h"
#include "platform/process_identity.h"
#include "support/kill_harness.h"
#include "support/sandbox.h"

using namespace std::chrono_literals;

namespace {

// Waits for a child of ours (or an orphan handed to us) and tells whether
// SIGKILL ended it within the limit.
bool killed_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

}  // namespace

TEST(ChildProcess, ChildEndsWithTheAppOnlyWhenAsked) {
    testsupport::become_subreaper();
    for (const bool end_with_us : {true, false}) {
        SCOPED_TRACE(end_with_us ? "ends with us" : "plain");
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        // The app starts a long sleeper, tells us its pid, and is killed.
        pid_t app = testsupport::fork_child([&] {
            auto child = platform::ChildProcess::spawn("/bin/sleep", {"30"}, -1, -1, {end_with_us});
            pid_t pid = child ? child->pid() : -1;
            (void)!::write(report[1], &pid, sizeof pid);
            ::pause();
        });
        ::close(report[1]);
        pid_t sleeper = -1;
        ASSERT_EQ(::read(report[0], &sleeper, sizeof sleeper),
                  static_cast<ssize_t>(sizeof sleeper));
        ::close(report[0]);
        ASSERT_GT(sleeper, 0);
        ::kill(app, SIGKILL);
        ASSERT_EQ(testsupport::reap(app), testsupport::Ended::Killed);

        // The orphan comes to us: it dies at once, or lives on.
        if (end_with_us) {
            EXPECT_TRUE(killed_within(sleeper, 5s));
        } else {
            EXPECT_FALSE(killed_within(sleeper, 300ms));
            ::kill(sleeper, SIGKILL);
            EXPECT_TRUE(killed_within(sleeper, 5s));
        }
    }
}

// The death signal follows the thread that forks, not the process: a child
// started from a thread that then ends must live on.
TEST(ChildProcess, ChildOutlivesTheThreadThatStartedIt) {
    std::optional<platform::ChildProcess> child;
    std::thread([&] {
        auto spawned = platform::ChildProcess::spawn("/bin/sleep", {"30"}, -1, -1, {true});
        if (spawned) child.emplace(std::move(spawned).value());
    }).join();
    ASSERT_TRUE(child.has_value());
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(child->try_wait().has_value());
    EXPECT_TRUE(platform::identify_process(child->pid()).has_value());
    child->kill();
    auto status = child->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->signal, SIGKILL);
}

TEST(ChildProcess, ProgramThatCannotStartFailsWithTheSystemError) {
    for (const bool end_with_us : {true, false}) {
        SCOPED_TRACE(end_with_us);
        auto missing =
            platform::ChildProcess::spawn("/nonexistent/engine", {}, -1, -1, {end_with_us});
        ASSERT_FALSE(missing.ok());
        EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    }
}

TEST(ProcessIdentity, RunningEndedAndAbsentProcesses) {
    auto self = platform::identify_process(::getpid());
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(self->executable, std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(platform::identify_process(::getpid()), self);

    auto child = platform::ChildProcess::spawn("/bin/sleep", {"30"}, -1, -1);
    ASSERT_TRUE(child.ok());
    auto sleeper = platform::identify_process(child->pid());
    ASSERT_TRUE(sleeper.has_value());
    EXPECT_NE(sleeper->executable, self->executable);
    EXPECT_FALSE(platform::process_has_ended(child->pid(), sleeper->start_time));
    EXPECT_TRUE(platform::process_has_ended(child->pid(), sleeper->start_time + 1));
    // A zombie counts as ended, and so does a reaped pid.
    child->kill();
    ASSERT_TRUE(testsupport::wait_for([&] {
        std::string stat =
            testsupport::read_file("/proc/" + std::to_string(child->pid()) + "/stat");
        return stat.find(") Z ") != std::string::npos;
    }));
    EXPECT_FALSE(platform::identify_process(child->pid()).has_value());
    EXPECT_TRUE(platform::process_has_ended(child->pid(), sleeper->start_time));
    (void)child->wait();
    EXPECT_FALSE(platform::identify_process(child->pid()).has_value());
    EXPECT_FALSE(platform::identify_process(0).has_value());
    EXPECT_FALSE(platform::identify_process(-1).has_value());
}

// The spawner's thread does not survive a fork: a forked process that starts
// such a child gets a spawner of its own instead of waiting forever.
TEST(ChildProcess, AForkedProcessStartsChildrenThatEndWithIt) {
    auto here = platform::ChildProcess::spawn("/bin/sleep", {"30"}, -1, -1, {true});
    ASSERT_TRUE(here.ok());
    const testsupport::Ended ended = testsupport::run_in_child([] {
        auto there = platform::ChildProcess::spawn("/bin/true", {}, -1, -1, {true});
        if (!there) ::_exit(1);
        auto status = there->wait();
        ::_exit(status && status->code == 0 ? 0 : 1);
    });
    EXPECT_EQ(ended, testsupport::Ended::Normally);
    here->kill();
    (void)here->wait();
}
