// The real tovrin binary in a real X server: its window, its second launch,
// its exit on a signal, and its next start after it was killed with the
// shield on. Runs in a private network namespace, so its single-instance
// socket and port 17890 never meet a tovrin the developer is running.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mihomo_manager/mihomo_manager.h"
#include "models.h"
#include "support/hostroot.h"
#include "support/loopback_proxy.h"
#include "support/netns.h"
#include "support/network_host.h"
#include "support/sandbox.h"

// The test's own environment, copied into each spawned app by spawn.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Set by PrivateNetns before any test runs; the kill test is skipped without it.
bool g_private_netns = false;

// Runs cmd through the shell and returns its whole stdout, read in 512-byte chunks; if popen fails
// the result is empty.
std::string capture(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

std::vector<std::string> visible_windows() {
    std::vector<std::string> ids;
    // Only visible windows whose name is exactly tovrin are listed. With no match xdotool prints
    // nothing, so the list is empty.
    std::istringstream in(capture("xdotool search --onlyvisible --name '^tovrin$' 2>/dev/null"));
    for (std::string id; in >> id;) ids.push_back(id);
    return ids;
}

std::map<std::string, int> geometry(const std::string& id) {
    std::map<std::string, int> g;
    // The --shell output is lines of the form KEY=value, for example WIDTH=1060, which gives
    // g["WIDTH"] = 1060. A line without = or with nothing after it is skipped.
    std::istringstream in(capture("xdotool getwindowgeometry --shell " + id));
    for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos && eq + 1 < line.size())
            g[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
    }
    return g;
}

// Each test gets its own temporary home, XDG directories and host root, plus at most one tracked
// app process in pid_.
class TovrinApp : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* d : {"home", "data", "config", "cache", "runtime", "hostroot"})
            fs::create_directories(dir_ / d);
        // The XDG base directory rules require the runtime directory to be owner-only (0700).
        fs::permissions(dir_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    }
    void TearDown() override {
        // A still-running app is killed and reaped, so none outlives its test.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // Starts the app with the test's directories in its environment and its stderr in dir_/stderr,
    // truncated on each spawn. With display false, DISPLAY and WAYLAND_DISPLAY are left out.
    pid_t spawn(std::vector<std::string> extra = {}, bool display = true) {
        std::vector<std::string> env_strings;
        for (char** e = environ; *e; ++e) {
            std::string_view v(*e);
            if (!display && (v.rfind("DISPLAY=", 0) == 0 || v.rfind("WAYLAND_DISPLAY=", 0) == 0))
                continue;
            // Set below; a copy from here would come first and win.
            bool ours = false;
            for (const char* k : {"HOME=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "XDG_CACHE_HOME=",
                                  "XDG_RUNTIME_DIR=", "TOVRIN_HOST_ROOT="})
                ours = ours || v.rfind(k, 0) == 0;
            if (ours) continue;
            env_strings.emplace_back(*e);
        }
        auto set = [&](const std::string& k, const fs::path& v) {
            env_strings.push_back(k + "=" + v.string());
        };
        set("HOME", dir_ / "home");
        set("XDG_DATA_HOME", dir_ / "data");
        set("XDG_CONFIG_HOME", dir_ / "config");
        set("XDG_CACHE_HOME", dir_ / "cache");
        set("XDG_RUNTIME_DIR", dir_ / "runtime");
        set("TOVRIN_HOST_ROOT", host_root_);
        // envp points into env_strings, which outlives the posix_spawn call below.
        std::vector<char*> envp;
        for (auto& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string bin = std::string(TOVRIN_TEST_BIN_DIR) + "/tovrin";
        std::vector<std::string> args{bin};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        const std::string err = (dir_ / "stderr").string();
        // File descriptor 2 of the child is opened on the file with mode 0600.
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        // EXPECT instead of ASSERT, because the function returns a value; if the spawn fails, pid
        // stays -1.
        EXPECT_EQ(::posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        return pid;
    }

    // Exit status, or -1 when it did not end in time.
    static int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
        int status = 0;
        bool ended =
            testsupport::wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
        if (!ended) return -1;
        // A death by signal is reported as 128 plus the signal number, so SIGKILL (9) gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // The app is tracked in pid_, and the test waits up to 60 s for exactly one visible window.
    // Returns its id, or an empty string if none appeared.
    std::string start_first() {
        pid_ = spawn();
        std::vector<std::string> ids;
        EXPECT_TRUE(
            testsupport::wait_for([&] { return (ids = visible_windows()).size() == 1; }, 60s));
        return ids.empty() ? "" : ids[0];
    }

    testsupport::TempDir dir_;
    fs::path host_root_ = dir_ / "hostroot";
    pid_t pid_ = -1;
};

TEST_F(TovrinApp, WindowOpensCentredAtItsSize) {
    const std::string id = start_first();
    ASSERT_FALSE(id.empty());
    auto g = geometry(id);
    EXPECT_EQ(g["WIDTH"], 1060);
    EXPECT_EQ(g["HEIGHT"], 740);
    // xdotool prints the display's width and height separated by a space.
    std::istringstream screen(capture("xdotool getdisplaygeometry"));
    int sw = 0, sh = 0;
    screen >> sw >> sh;
    EXPECT_NEAR(g["X"], (sw - 1060) / 2, 2);
    EXPECT_NEAR(g["Y"], (sh - 740) / 2, 2);
}

// A second launch, with or without arguments, exits 0 and makes the hidden first window visible
// again without making one of its own.
TEST_F(TovrinApp, SecondLaunchExitsZeroAndRaisesTheFirst) {
    const std::string id = start_first();
    ASSERT_FALSE(id.empty());
    auto all_named = [] {
        std::set<std::string> ids;
        std::istringstream in(capture("xdotool search --name '^tovrin$' 2>/dev/null"));
        for (std::string w; in >> w;) ids.insert(w);
        return ids;
    };
    // GTK and WebKit make and drop helper windows of their own while starting,
    // so the test asks only that no window appears that was not there before.
    auto new_since = [&](const std::set<std::string>& before) {
        std::vector<std::string> fresh;
        for (const auto& w : all_named())
            if (!before.count(w)) fresh.push_back(w);
        return fresh;
    };
    std::set<std::string> before = all_named();
    // Waits until the set of windows is unchanged over three polls 200 ms apart, at most 30 polls
    // (6 s), so helper windows have settled into before.
    for (int settled = 0, i = 0; settled < 3 && i < 30; ++i) {
        std::this_thread::sleep_for(200ms);
        auto now = all_named();
        settled = now == before ? settled + 1 : 0;
        before = std::move(now);
    }
    for (const auto& extra :
         {std::vector<std::string>{}, std::vector<std::string>{"--some", "arguments"}}) {
        SCOPED_TRACE(extra.size());
        // Hiding the first window first means that its reappearing shows the second launch raised
        // it.
        ASSERT_EQ(std::system(("xdotool windowunmap --sync " + id).c_str()), 0);
        ASSERT_TRUE(visible_windows().empty());
        pid_t second = spawn(extra);
        EXPECT_EQ(wait_exit(second, 30s), 0);
        // The first maps its window again; the second made none.
        EXPECT_TRUE(testsupport::wait_for(
            [&] { return visible_windows() == std::vector<std::string>{id}; }, 30s));
        EXPECT_EQ(new_since(before), std::vector<std::string>{});
    }
    // waitpid with WNOHANG returns 0 while the child has not ended.
    EXPECT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0) << "the first still runs";
}

TEST_F(TovrinApp, TermIntAndHupEndItInOrder) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        ASSERT_FALSE(start_first().empty());
        ::kill(pid_, sig);
        // Status 0 means the app handled the signal itself; a death by the signal would give 128
        // plus its number.
        EXPECT_EQ(wait_exit(pid_, 30s), 0);
        // wait_exit has reaped the process, so TearDown must not kill that pid.
        pid_ = -1;
        EXPECT_TRUE(testsupport::wait_for([] { return visible_windows().empty(); }, 30s));
    }
}

TEST_F(TovrinApp, WithoutADisplayTheBuildFailsWith101AndItsText) {
    // No display variables: the app must fail at start with status 101.
    pid_t pid = spawn({}, false);
    EXPECT_EQ(wait_exit(pid, 30s), 101);
    std::ifstream in(dir_ / "stderr");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("error while building tovrin application: cannot open the display"),
              std::string::npos)
        << text;
}

// Every entry of every service on, at 127.0.0.1:17890.
bool all_at_shield(const Json& state) {
    for (const auto& service : state["network"]["services"])
        for (const char* k : {"web", "secure_web", "socks"})
            if (service[k] != testsupport::net::proxy(true, "127.0.0.1", models::MIXED_PORT))
                return false;
    return true;
}

// The engine dies with the app, the proxies stay on its port: the next start
// gives the network back before its window shows, without a click.
TEST_F(TovrinApp, KilledWithTheShieldOnTheNextStartGivesTheNetworkBack) {
    if (!g_private_netns) GTEST_SKIP() << "port 17890 is not ours outside a private namespace";
    // The host root holds a fake network state that the app reads and changes; original is kept to
    // compare after the restart.
    testsupport::HostRoot host;
    host_root_ = host.path();
    Json wifi = testsupport::net::service("Wi-Fi", "en0");
    wifi["web"] = testsupport::net::proxy(true, "proxy.corp", 3128);
    wifi["secure_web"] = testsupport::net::proxy(true, "proxy.corp", 3129);
    wifi["socks"] = testsupport::net::proxy(false, "socks.corp", 1080);
    wifi["bypass_domains"] = {"*.corp"};
    const Json original = testsupport::net::host_state(
        {wifi}, "en0", {{"en0", testsupport::net::iface(true, "192.168.1.23")}});
    host.set_state(original);

    // A saved profile whose first hop answers: the panel opens on the shield tab.
    testsupport::LoopbackProxy vpn(testsupport::LoopbackProxy::Kind::Socks5);
    {
        // Set only for this block, so the profile is saved into the app's data directory and the
        // variable is restored afterwards.
        testsupport::ScopedEnv data("XDG_DATA_HOME", (dir_ / "data").string());
        models::ServerProfile profile;
        models::IspLandingConfig isp;
        isp.enabled = true;
        isp.protocol = models::IspProtocol::Http;
        isp.explicit_protocol = true;  // nothing dials the landing at start
        isp.server = "127.0.0.1";
        // A free port with nothing listening; explicit_protocol means no connection to it is made
        // at start.
        isp.port = testsupport::free_port();
        profile.isp_landing = isp;
        models::LocalVpnConfig hop;
        hop.port = vpn.port();
        profile.local_vpn = hop;
        ASSERT_TRUE(mihomo_manager::save_profile_to_disk(profile).ok());
    }
    // Once this file exists, the loop stops clicking, so a later click cannot switch the shield
    // off again.
    const fs::path config = dir_ / "data/tovrin/runtime/config.yaml";

    const std::string id = start_first();
    ASSERT_FALSE(id.empty());
    // The shield switch, once the panel has asked for its start-up reads.
    ASSERT_TRUE(testsupport::wait_for(
        [&] { return !host.state().value("calls", Json::array()).empty(); }, 60s));
    bool on = false;
    // Up to six tries: after a 1 s pause, click the switch at those window coordinates while the
    // config is missing, then wait 10 s for all proxies to point at the shield.
    for (int attempt = 0; attempt < 6 && !on; ++attempt) {
        if (!fs::exists(config)) {
            std::this_thread::sleep_for(1s);
            (void)std::system(("xdotool mousemove --window " + id + " 957 164 click 1").c_str());
        }
        on = testsupport::wait_for([&] { return all_at_shield(host.state()); }, 10s);
    }
    ASSERT_TRUE(on) << "the shield did not start";
    // The engine is listening on the mixed port.
    ASSERT_TRUE(testsupport::accepts_connections(models::MIXED_PORT));

    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    // After the app dies, the port must close within 10 s.
    ASSERT_TRUE(testsupport::wait_for(
        [] { return !testsupport::accepts_connections(models::MIXED_PORT); }, 10s))
        << "the engine outlived the app";
    // The proxies still point at the dead port; this is the state the next start must undo.
    ASSERT_TRUE(all_at_shield(host.state()));

    pid_ = spawn();
    ASSERT_TRUE(testsupport::wait_for([] { return visible_windows().size() == 1; }, 60s));
    // dump(2) makes any difference readable in the failure message.
    EXPECT_EQ(host.state()["network"].dump(2), original["network"].dump(2));
    EXPECT_FALSE(fs::exists(dir_ / "data/tovrin/runtime/prev_sysproxy_macos.json"));
    // The app keeps running after giving the network back.
    EXPECT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0) << "the app runs on";
}

// Enters a private network namespace once, before any test. If that fails, it prints the reason
// and the tests run in the shared namespace.
class PrivateNetns : public ::testing::Environment {
  public:
    void SetUp() override {
        std::string why = testsupport::enter_private_netns();
        g_private_netns = why.empty();
        if (!why.empty())
            std::fprintf(stderr, "note: shared network namespace (%s)\n", why.c_str());
    }
};
// Registered during static initialisation; gtest takes ownership of the environment object.
const auto* const kNetns = ::testing::AddGlobalTestEnvironment(new PrivateNetns);

}  // namespace
