// The exit path of the real app: the panel loads and asks for the status
// through the bridge, then SIGTERM (a logout, a `kill`) takes the
// exit-requested path, whose clean-up gives the system proxy back. The app
// runs under its own Xvfb, in a private network namespace (its single-instance
// socket and port 17890 are then its own). And a quit while the time-zone
// prompt waits for an answer that never comes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/dispatcher.h"
#include "core/lifecycle.h"
#include "mihomo_manager/mihomo_manager.h"
#include "models.h"
#include "platform/child_process.h"
#include "support/core_fakes.h"
#include "support/core_harness.h"
#include "support/hostroot.h"
#include "support/kill_harness.h"
#include "support/netns.h"
#include "support/sandbox.h"
#include "support/timezone_host.h"
#include "sysproxy/sysproxy.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

Json proxy(bool enabled, const char* server, int port) {
    return {{"enabled", enabled}, {"server", server}, {"port", port}};
}

Json original_host() {
    Json wifi = {{"name", "Wi-Fi"},
                 {"device", "en0"},
                 {"enabled", true},
                 {"web", proxy(true, "proxy.corp", 3128)},
                 {"secure_web", proxy(true, "proxy.corp", 3129)},
                 {"socks", proxy(true, "socks.corp", 1080)},
                 {"bypass_domains", Json::array({"*.corp"})}};
    return {{"network",
             {{"services", Json::array({wifi})},
              {"interfaces",
               {{"en0", {{"status", "active"}, {"inet", Json::array({"192.168.1.23"})}}}}},
              {"default_route", {{"interface", "en0"}, {"gateway", "192.168.1.1"}}}}},
            {"calls", Json::array()}};
}

// Xvfb on a display it picks itself, told back through a pipe once it is
// ready. Tried again when it could not start (another one raced for the
// same display).
class Xvfb {
  public:
    Xvfb() {
        for (int attempt = 0; attempt < 3 && display_.empty(); ++attempt) start();
    }
    ~Xvfb() { stop(); }
    const std::string& display() const { return display_; }

  private:
    void start() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 9);  // not close-on-exec
            execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "9", "-nolisten", "tcp", "-screen", "0",
                  "1280x900x24", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string text;
        char buf[32];
        while (text.find('\n') == std::string::npos) {
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text.append(buf, n);
        }
        close(fds[0]);
        if (auto nl = text.find('\n'); nl != std::string::npos && nl > 0)
            display_ = ":" + text.substr(0, nl);
        else
            stop();
    }
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

    pid_t pid_ = -1;
    std::string display_;
};

class AppExit : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        if (!fs::exists(testsupport::bin_dir() / "tovrin")) GTEST_SKIP() << "no app built";
        if (auto why = testsupport::enter_private_netns(); !why.empty()) GTEST_SKIP() << why;
        host.set_state(original_host());
    }

    TempDir home;
    ScopedEnv env_home{"HOME", home.path().string()};
    ScopedEnv env_xdg{"XDG_DATA_HOME", std::nullopt};
    ScopedEnv env_safe{"TOVRIN_SAFE_MODE", std::nullopt};
    ScopedEnv env_bus{"DBUS_SESSION_BUS_ADDRESS", "disabled:"};
    testsupport::HostRoot host;
};

}  // namespace

TEST_P(AppExit, SigtermTakesTheExitPathAndGivesTheProxyBackOutsideSafeMode) {
    const bool safe = GetParam();
    const Json before = host.state()["network"];
    // As a shield start leaves it: the proxy taken over, backups beside it.
    ASSERT_TRUE(
        sysproxy::enable_system_proxy(mihomo_manager::get_runtime_dir(), models::MIXED_PORT).ok());
    const Json taken = host.state()["network"];
    Json s = host.state();
    s["calls"] = Json::array();
    host.set_state(s);

    Xvfb x;
    ASSERT_FALSE(x.display().empty());
    ScopedEnv display{"DISPLAY", x.display()};
    ScopedEnv safe_env{"TOVRIN_SAFE_MODE", safe ? std::optional<std::string>("1") : std::nullopt};
    const fs::path log = home.path() / "app.log";
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto app = platform::ChildProcess::spawn(testsupport::bin_dir() / "tovrin", {}, fd, fd);
    ::close(fd);
    ASSERT_TRUE(app.ok()) << app.error();

    // At start-up the panel asks for the guard's and the shield's status
    // through the bridge, which run host tools (the browsers' preferences, and
    // outside safe mode the proxy): once one is logged, page and core are up.
    const bool up = testsupport::wait_for(
        [&] { return !host.state().value("calls", Json::array()).empty(); }, 60s);
    ASSERT_TRUE(up) << testsupport::read_file(log);
    ASSERT_EQ(app->try_wait(), std::nullopt) << testsupport::read_file(log);

    ::kill(app->pid(), SIGTERM);
    std::optional<platform::ExitStatus> ended;
    ASSERT_TRUE(testsupport::wait_for([&] { return (ended = app->try_wait()).has_value(); }, 30s))
        << testsupport::read_file(log);
    EXPECT_EQ(ended->describe(), "exit status: 0") << testsupport::read_file(log);
    EXPECT_EQ(host.state()["network"].dump(2), (safe ? taken : before).dump(2));
}

INSTANTIATE_TEST_SUITE_P(SafeModeOrNot, AppExit, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SafeMode" : "Normal"; });

// The guard's apply waits on the administrator prompt on the blocking pool
// when the user quits from the tray. The "app" is a child process of the
// test, so its pools can be stopped and a hang shows as one.
TEST(QuitDuringPrompt, EndsWithinTheBoundWithTheProxyBackAndTheZoneUntouched) {
    TempDir home;
    ScopedEnv env_home{"HOME", home.path().string()};
    ScopedEnv env_xdg{"XDG_DATA_HOME", std::nullopt};
    ScopedEnv env_safe{"TOVRIN_SAFE_MODE", std::nullopt};
    testsupport::HostRoot host;
    testsupport::lay_out_zones(host.path(), {"Europe/Berlin", "America/Los_Angeles"});
    testsupport::set_zone(host.path(), "Europe/Berlin");
    const std::string zone_before = testsupport::localtime_link(host.path());
    Json s = original_host();
    s["admin_prompt"] = "hang";
    host.set_state(s);
    const Json before = host.state()["network"];
    const fs::path took = home.path() / "exit-ms";

    const pid_t app = testsupport::fork_child([&] {
        if (!mihomo_manager::save_profile_to_disk(testsupport::sample_profile()).ok()) _exit(10);
        if (!sysproxy::enable_system_proxy(mihomo_manager::get_runtime_dir(), models::MIXED_PORT)
                 .ok())
            _exit(11);
        testsupport::FakeShell shell;
        testsupport::CoreHarness core(nullptr, &shell);
        core::handle_command(core.ctx, "apply_env_guard_now", "{}", [](bool, std::string) {});
        if (!testsupport::wait_for(
                [&] { return !host.state().value("osascript_calls", Json::array()).empty(); }, 30s))
            _exit(12);

        const auto start = std::chrono::steady_clock::now();
        core::handle_tray_menu_event(core.ctx, core::TRAY_ITEM_QUIT);
        core::handle_run_event(core.ctx, {core::RunEvent::Kind::ExitRequested});
        core::handle_run_event(core.ctx, {core::RunEvent::Kind::Exit});
        const bool joined = core::stop_runtime_pools();
        std::ofstream(took) << std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count();
        // Joined: the prompt was ended, not merely left behind.
        _exit(joined ? 0 : 13);
    });
    ASSERT_GT(app, 0);
    int status = 0;
    const bool ended =
        testsupport::wait_for([&] { return ::waitpid(app, &status, WNOHANG) == app; }, 60s);
    if (!ended) {
        ::kill(app, SIGKILL);
        ::waitpid(app, nullptr, 0);
        FAIL() << "the quit waited for the prompt";
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);
    long ms = -1;
    std::ifstream(took) >> ms;
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, (core::EXIT_WAIT_FOR_STARTS + core::EXIT_POOL_JOIN_LIMIT).count());
    EXPECT_EQ(host.state()["network"].dump(2), before.dump(2));
    EXPECT_EQ(testsupport::localtime_link(host.path()), zone_before);
    EXPECT_EQ(host.state()["osascript_calls"].size(), 1u);
}
