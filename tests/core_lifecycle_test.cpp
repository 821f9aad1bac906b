// The tray, the window and run handlers, and the exit clean-up, driven as the
// shell drives them, against a recording shell.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "core/lifecycle.h"
#include "core/runtime_state.h"
#include "support/core_fakes.h"
#include "support/core_harness.h"
#include "support/kill_harness.h"
#include "support/sandbox.h"

using core::RunEvent;
using core::TrayIconEvent;
using testsupport::CoreHarness;
using testsupport::FakeServices;
using testsupport::FakeShell;
using Calls = std::vector<std::string>;

namespace {

// The calls the recording shell logs, in this order, whenever the core brings the main window
// forward; tests compare shell.calls against it.
const Calls kShowMain = {"unminimize main", "show main", "focus main"};

// Each test gets a fresh fake, shell and harness. The harness is declared last because it takes
// pointers to the other two, and members are built in declaration order.
class Lifecycle : public ::testing::Test {
  protected:
    // Hands any engine child still held in the slot to stop_mihomo_child, under the slot's lock,
    // so a test that never quits does not leave its sleep process behind.
    void TearDown() override {
        auto slot = core.state.mihomo_child.lock();
        mihomo_manager::stop_mihomo_child(*slot);
    }
    // As after a shield start: an engine running and the proxy taken over.
    void shield_on() {
        // A sleep of 300 s fills the engine slot for longer than any test runs.
        auto child = platform::ChildProcess::spawn("/bin/sleep", {"300"}, -1, -1);
        core.state.mihomo_child.lock()->emplace(std::move(child).value());
        // The fake now reports the proxy as taken over and a saved profile, so quit tests can
        // check that the proxy is given back and the profile is left alone.
        fake.proxy_on = true;
        fake.profile = testsupport::sample_profile();
    }
    bool engine_held() { return core.state.mihomo_child.lock()->has_value(); }

    // What the shell does after request_exit: the exit request, then the exit.
    void shell_exits() {
        // The order matters: ExitRequested, then Exit. Each of the two runs a clean-up, so this
        // pair alone accounts for two restores.
        core::handle_run_event(core.ctx, {RunEvent::Kind::ExitRequested});
        core::handle_run_event(core.ctx, {RunEvent::Kind::Exit});
    }

    FakeServices fake;
    FakeShell shell;
    CoreHarness core{&fake, &shell};
};

}  // namespace

TEST_F(Lifecycle, TheTrayIsMadeAsSpecifiedAndItsFailureIsReturned) {
    ASSERT_TRUE(core::setup_tray(core.ctx).ok());
    ASSERT_TRUE(shell.tray.has_value());
    EXPECT_EQ(shell.tray->id, "tovrin-tray");
    EXPECT_EQ(shell.tray->tooltip, "tovrin · 静态 ISP 防泄漏护盾（后台运行中）");
    ASSERT_EQ(shell.tray->menu.size(), 2u);
    EXPECT_EQ(shell.tray->menu[0].id, "show");
    EXPECT_EQ(shell.tray->menu[0].text, "打开 tovrin");
    EXPECT_EQ(shell.tray->menu[1].id, "quit");
    EXPECT_EQ(shell.tray->menu[1].text, "退出 tovrin（自动还原网络）");
    EXPECT_FALSE(shell.tray->menu_on_left_click);
    EXPECT_EQ(shell.tray->activate_item, "show");
    // The menu's items reach the core's handlers.
    shell.tray->on_menu("show");
    EXPECT_EQ(shell.calls, kShowMain);

    // A second harness whose shell refuses the tray; setup_tray must pass that text back
    // unchanged.
    FakeShell broken;
    broken.tray_error = "tray refused";
    CoreHarness other(&fake, &broken);
    EXPECT_EQ(core::setup_tray(other.ctx).error(), "tray refused");
}

TEST_F(Lifecycle, OnlyTheLeftButtonsReleaseOnTheIconShowsTheMainWindow) {
    using K = TrayIconEvent::Kind;
    using B = core::MouseButton;
    using S = core::ButtonState;
    const struct {
        TrayIconEvent event;
        bool shows;
    } cases[] = {
        {{K::Click, B::Left, S::Up}, true},        {{K::Click, B::Left, S::Down}, false},
        {{K::Click, B::Right, S::Up}, false},      {{K::Click, B::Middle, S::Up}, false},
        {{K::DoubleClick, B::Left, S::Up}, false}, {{K::Enter, B::Left, S::Up}, false},
        {{K::Move, B::Left, S::Up}, false},        {{K::Leave, B::Left, S::Up}, false},
    };
    for (const auto& c : cases) {
        // Packs kind, button and state into one number for the failure trace. For example, kind 2,
        // button 1 and state 0 read as 210. This holds while button and state stay below 10.
        SCOPED_TRACE(int(c.event.kind) * 100 + int(c.event.button) * 10 + int(c.event.state));
        // Cleared before each case so that each expectation sees only that event's calls.
        shell.calls.clear();
        core::handle_tray_icon_event(core.ctx, c.event);
        EXPECT_EQ(shell.calls, c.shows ? kShowMain : Calls{});
    }
}

TEST_F(Lifecycle, ShowDoesNothingWithoutAMainWindowAndUnknownItemsNothingAtAll) {
    core::handle_tray_menu_event(core.ctx, "something");
    EXPECT_TRUE(shell.calls.empty());
    // Only a window named other than main exists, so show has nothing to bring forward.
    shell.windows = {"claude-ip-check"};
    core::handle_tray_menu_event(core.ctx, "show");
    EXPECT_TRUE(shell.calls.empty());
    EXPECT_FALSE(core.state.quitting.load());
}

TEST_F(Lifecycle, QuitFromTheTrayCleansUpThreeTimesAndExitsZero) {
    shield_on();
    core::handle_tray_menu_event(core.ctx, "quit");
    EXPECT_TRUE(core.state.quitting.load());
    // The tray handler has already stopped the engine, dropped the proxy and asked the shell to
    // exit 0 before the shell reacts.
    EXPECT_FALSE(engine_held());
    EXPECT_FALSE(fake.proxy_on);
    EXPECT_EQ(shell.calls, Calls{"exit 0"});
    shell_exits();
    // One restore from the quit itself and one from each of the two run events.
    EXPECT_EQ(fake.restores, 3);
    // No child is left, so the sleep process was ended and reaped.
    EXPECT_TRUE(testsupport::children_of_self().empty());
    // The environment guard and the profile are left as they are.
    EXPECT_EQ(fake.env_restores, 0);
    EXPECT_TRUE(fake.profile.has_value());
    EXPECT_EQ(fake.saves, 0);
}

TEST_F(Lifecycle, QuitInSafeModeStopsTheEngineAndLeavesTheProxyAlone) {
    shield_on();
    // With the fake's refusal set, the restores are refused: the engine still stops, but the proxy
    // stays on and no restore is counted.
    fake.refusal = "safe";
    core::handle_tray_menu_event(core.ctx, "quit");
    shell_exits();
    EXPECT_FALSE(engine_held());
    EXPECT_TRUE(fake.proxy_on);
    EXPECT_EQ(fake.restores, 0);
}

TEST_F(Lifecycle, AnExitRequestFromElsewhereCleansUpTwice) {
    shield_on();
    shell_exits();
    EXPECT_TRUE(core.state.quitting.load());
    EXPECT_FALSE(engine_held());
    EXPECT_EQ(fake.restores, 2);
    // A loop that ends without a request cleans up once and sets nothing.
    CoreHarness plain(&fake, &shell);
    core::handle_run_event(plain.ctx, {RunEvent::Kind::Exit});
    EXPECT_FALSE(plain.state.quitting.load());
    EXPECT_EQ(fake.restores, 3);
}

TEST_F(Lifecycle, ClosingTheMainWindowHidesItUnlessQuitting) {
    shield_on();
    const core::WindowEvent close{core::WindowEvent::Kind::CloseRequested};
    EXPECT_EQ(core::handle_window_event(core.ctx, "main", close), core::CloseDecision::Prevent);
    EXPECT_EQ(shell.calls, Calls{"hide main"});
    EXPECT_TRUE(engine_held());
    EXPECT_TRUE(fake.proxy_on);

    shell.calls.clear();
    // Only main's close request is intercepted. Other windows, and events that are not close
    // requests, are allowed without any shell call.
    EXPECT_EQ(core::handle_window_event(core.ctx, "claude-ip-check", close),
              core::CloseDecision::Allow);
    EXPECT_EQ(core::handle_window_event(core.ctx, "main", core::WindowEvent{}),
              core::CloseDecision::Allow);
    EXPECT_TRUE(shell.calls.empty());

    // Once quitting has begun, main may close for real, or the exit could never finish.
    core.state.begin_quitting();
    EXPECT_EQ(core::handle_window_event(core.ctx, "main", close), core::CloseDecision::Allow);
    EXPECT_TRUE(shell.calls.empty());
}

TEST_F(Lifecycle, ReopenShowsTheMainWindowOnlyWhenNoWindowIsVisible) {
    // The flag reports that a window is already visible, so nothing is shown.
    core::handle_run_event(core.ctx, {RunEvent::Kind::Reopen, true});
    EXPECT_TRUE(shell.calls.empty());
    core::handle_run_event(core.ctx, {RunEvent::Kind::Reopen, false});
    EXPECT_EQ(shell.calls, kShowMain);
    shell.calls.clear();
    core::handle_run_event(core.ctx, {RunEvent::Kind::Other});
    EXPECT_TRUE(shell.calls.empty());
    EXPECT_EQ(fake.restores, 0);
}

// A blocking job that is not a tool (a lookup, a request) and does not end:
// the exit waits for it no longer than its bound, and says so. In a child,
// as it stops this process's pools for good.
TEST(ExitPools, AJobThatDoesNotEndIsWaitedForOnlyUpToTheBound) {
    constexpr auto kLimit = std::chrono::milliseconds(300);
    // Run in a forked child because stop_runtime_pools stops this process's pools for good.
    const pid_t app = testsupport::fork_child([&] {
        std::promise<void> never, running;
        // The job signals that it is running, then waits on a future that is never set.
        asio::post(platform::blocking_pool(), [&running, f = never.get_future().share()] {
            running.set_value();
            f.wait();
        });
        // A job not yet begun would simply be dropped by the stop.
        running.get_future().wait();
        const auto start = std::chrono::steady_clock::now();
        const bool joined = core::stop_runtime_pools(kLimit);
        const auto took = std::chrono::steady_clock::now() - start;
        // Exits 0 only if the join failed and the wait lasted between the limit and two seconds
        // past it: with 300 ms, that is between 300 and 2300 ms.
        _exit(!joined && took >= kLimit && took < kLimit + std::chrono::seconds(2) ? 0 : 3);
    });
    ASSERT_GT(app, 0);
    int status = 0;
    // Gives the child 30 s. If it is still alive, it is killed and reaped so that no process
    // outlives the test.
    if (!testsupport::wait_for([&] { return ::waitpid(app, &status, WNOHANG) == app; },
                               std::chrono::seconds(30))) {
        ::kill(app, SIGKILL);
        ::waitpid(app, nullptr, 0);
        FAIL() << "the exit waited for the job";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
