// The shield switched on and off for real: the engine stand-in, the macOS
// host stand-in and loopback SOCKS5 peers (microsocks) as first hop and ISP
// landing. Port 17890 is fixed, so each test runs in a private network
// namespace; each case ends with the host exactly as it began.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "core/runtime_state.h"
#include "mihomo_manager/mihomo_manager.h"
#include "models_json.h"
#include "safe_mode.h"
#include "support/core_harness.h"
#include "support/engine_standin.h"
#include "support/hostroot.h"
#include "support/loopback_proxy.h"
#include "support/netns.h"
#include "support/peers.h"
#include "support/sandbox.h"
#include "support/sysproxy_host.h"
#include "sysproxy/sysproxy.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testsupport::CommandAnswer;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::sysproxy_host::fail_once;

namespace {

Json proxy(bool enabled, const char* server, int port) {
    return {{"enabled", enabled}, {"server", server}, {"port", port}};
}

// A host whose Wi-Fi already uses proxies of its own, all switched on, so
// that every field the takeover writes has an original value to come back
// to.
Json original_host() {
    // All three proxies are on and the bypass list holds two domains; the bypass failure case
    // below quotes "*.corp *.local" from here, so editing this list changes that expected string.
    Json wifi = {{"name", "Wi-Fi"},
                 {"device", "en0"},
                 {"enabled", true},
                 {"web", proxy(true, "proxy.corp", 3128)},
                 {"secure_web", proxy(true, "proxy.corp", 3129)},
                 {"socks", proxy(true, "socks.corp", 1080)},
                 {"bypass_domains", Json::array({"*.corp", "*.local"})}};
    // The default route points at en0, Wi-Fi's device, which is the service the start message
    // names as taken over.
    Json net = {
        {"services", Json::array({wifi})},
        {"interfaces", {{"en0", {{"status", "active"}, {"inet", Json::array({"192.168.1.23"})}}}}},
        {"default_route", {{"interface", "en0"}, {"gateway", "192.168.1.1"}}}};
    return {{"network", net}, {"calls", Json::array()}};
}

// The same Wi-Fi on the default route, and USB LAN on en5, also active.
Json two_service_host() {
    // USB LAN has its web proxy switched off and the other two on, so a restore must put back a
    // disabled entry as well as enabled ones; lan.proxy 8443 reappears in an expected error below.
    Json lan = {{"name", "USB LAN"},
                {"device", "en5"},
                {"enabled", true},
                {"web", proxy(false, "lan.proxy", 8080)},
                {"secure_web", proxy(true, "lan.proxy", 8443)},
                {"socks", proxy(true, "10.0.0.5", 1080)},
                {"bypass_domains", Json::array({"*.lan"})}};
    Json two = original_host();
    // Appended after Wi-Fi, so Wi-Fi stays services[0], which the tests index directly; en5 gets
    // its own active interface so both services count as live.
    two["network"]["services"].push_back(lan);
    two["network"]["interfaces"]["en5"] = {{"status", "active"},
                                           {"inet", Json::array({"10.1.0.9"})}};
    return two;
}

// Members are built in declaration order before SetUp, so HOME already points at the temp dir and
// the safe-mode, XDG and never-listen variables are cleared by the time SetUp and the harness run;
// core is built last and destroyed first.
class ShieldHost : public ::testing::Test {
  protected:
    void SetUp() override {
        // The private namespace must come first: without it the fixed port may be taken, so the
        // test is skipped before any host state is written.
        if (auto why = testsupport::enter_private_netns(); !why.empty())
            GTEST_SKIP() << "needs port 17890 to itself: " << why;
        host.set_state(original_host());
        testsupport::install_engine_standin(mihomo_manager::get_app_data_dir());
        // Both peers are started on port 0 and their real ports are read back through port(); only
        // the scan test asks for a fixed one.
        first_hop = testsupport::start_microsocks(0);
        landing = testsupport::start_microsocks(0);
    }
    // Stops whatever engine the core still holds, for example when an assertion ended the test
    // before stop_shield; the locked slot itself is handed over.
    void TearDown() override {
        auto slot = core.state.mihomo_child.lock();
        mihomo_manager::stop_mihomo_child(*slot);
    }

    // The landing protocol is set to Http on purpose: the start test expects detection to rewrite
    // it to Socks5, and the tunnel test marks it explicit to keep Http.
    models::ServerProfile profile() const {
        models::ServerProfile p = testsupport::loopback_profile(first_hop.port(), landing.port());
        p.isp_landing->protocol = models::IspProtocol::Http;  // detection must say SOCKS5
        return p;
    }
    void save(const models::ServerProfile& p) {
        ASSERT_TRUE(mihomo_manager::save_profile_to_disk(p).ok());
    }
    // When the load fails or nothing is saved, the EXPECT records a failure and a default profile
    // is returned so the test goes on.
    models::ServerProfile saved() {
        auto p = mihomo_manager::load_saved_profile();
        EXPECT_TRUE(p.ok() && p->has_value());
        return p.ok() && p->has_value() ? **p : models::ServerProfile{};
    }
    Json network() const { return host.state().at("network"); }
    // Gives nullopt when the core holds no engine; the failure tests rely on this to show a failed
    // start left nothing running.
    std::optional<int> engine_pid() {
        auto slot = core.state.mihomo_child.lock();
        if (!slot->has_value()) return std::nullopt;
        return (*slot)->pid();
    }
    // Uses the Linux procfs: a pid has an entry until it is reaped, so this reports false only for
    // a process that is fully gone.
    static bool alive(int pid) { return fs::exists("/proc/" + std::to_string(pid)); }
    // Parses the payload without looking at the ok flag; callers use it only where the call cannot
    // fail.
    Json status() { return Json::parse(core.call("get_shield_status").payload); }

    // home must precede env_home, which reads its path during construction.
    TempDir home;
    ScopedEnv env_home{"HOME", home.path().string()};
    ScopedEnv env_xdg{"XDG_DATA_HOME", std::nullopt};
    ScopedEnv env_safe{"TOVRIN_SAFE_MODE", std::nullopt};
    ScopedEnv knob_never{testsupport::ENGINE_NEVER_LISTEN, std::nullopt};
    testsupport::NoProxyEnv no_proxy;
    testsupport::HostRoot host;
    testsupport::ChildPeer first_hop, landing;
    testsupport::CoreHarness core;
};

}  // namespace

// Checks the start through three views: the status JSON, the host's proxies and the profile saved
// on disk; then the stop must end the engine, close the port and leave the network equal to the
// snapshot, compared as dump(2) text so a mismatch prints a readable diff.
TEST_F(ShieldHost, StartThenStopGivesTheHostBackExactly) {
    const Json before = network();
    save(profile());

    CommandAnswer started = core.call("start_shield");
    ASSERT_TRUE(started.ok) << started.payload;
    Json on = Json::parse(started.payload);
    EXPECT_TRUE(on["shield_active"]);
    EXPECT_TRUE(on["mihomo_running"]);
    EXPECT_TRUE(on["sysproxy_active"]);
    EXPECT_EQ(on["local_vpn_target"], "127.0.0.1:" + std::to_string(first_hop.port()));
    EXPECT_EQ(on["last_message"],
              "防泄漏护盾已开启（静态 ISP 127.0.0.1 · SOCKS5）· "
              "系统代理已自动接管（Wi-Fi → 127.0.0.1:17890）");
    const Json wifi = network()["services"][0];
    for (const char* kind : {"web", "secure_web", "socks"})
        EXPECT_EQ(wifi[kind], proxy(true, "127.0.0.1", 17890)) << kind;
    EXPECT_TRUE(testsupport::port_accepts("127.0.0.1", models::MIXED_PORT));
    const models::ServerProfile rewritten = saved();
    EXPECT_EQ(rewritten.relay_mode, models::RelayMode::LocalVpn);
    EXPECT_EQ(rewritten.server_ip, "127.0.0.1:" + std::to_string(first_hop.port()));
    EXPECT_EQ(rewritten.isp_landing->protocol, models::IspProtocol::Socks5);

    // Taken before the stop so alive can check the same pid afterwards.
    const int pid = *engine_pid();
    CommandAnswer stopped = core.call("stop_shield");
    ASSERT_TRUE(stopped.ok) << stopped.payload;
    Json off = Json::parse(stopped.payload);
    EXPECT_FALSE(off["shield_active"]);
    EXPECT_EQ(off["last_message"], "护盾已关闭 · 已无痕还原 macOS 原有网络代理（Wi-Fi）");
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(testsupport::port_accepts("127.0.0.1", models::MIXED_PORT));
    EXPECT_EQ(network().dump(2), before.dump(2));
}

// The final equality proves the second start did not back up the proxies already on 17890; had it
// done so, the stop would have put our own port back.
TEST_F(ShieldHost, StartingWhileOnRestartsTheEngineAndKeepsTheFirstBackup) {
    const Json before = network();
    save(profile());
    ASSERT_TRUE(core.call("start_shield").ok);
    const int first = *engine_pid();
    CommandAnswer again = core.call("start_shield");
    ASSERT_TRUE(again.ok) << again.payload;
    EXPECT_FALSE(alive(first));
    EXPECT_NE(*engine_pid(), first);
    EXPECT_TRUE(status()["shield_active"]);
    ASSERT_TRUE(core.call("stop_shield").ok);
    EXPECT_EQ(network().dump(2), before.dump(2));
}

// The takeover puts back what it changed. Where its put-back fails too, the
// start gives back what is left on the port with no engine behind it, on
// whichever service: here USB LAN's dictionary comes last in the effective
// proxy and hides Wi-Fi's web proxy, still on our port.
TEST_F(ShieldHost, AFailedTakeoverStopsTheNewEngine) {
    const Json two = two_service_host();
    struct Case {
        const char* name;
        Json host;
        Json inject;
        std::string error;
        std::string message;
    };
    // In the first case only the takeover's secure web call fails and the put-back succeeds, so no
    // message is set; in the second the put-back of Wi-Fi's web proxy also fails, and the start
    // then gives back both services from what is left on the port.
    const Case cases[] = {
        {"put back whole", original_host(), Json::array({fail_once({"-setsecurewebproxy"})}),
         "networksetup 执行失败 (-setsecurewebproxy Wi-Fi 127.0.0.1 17890): injected failure",
         core::INITIAL_MESSAGE},
        {"Wi-Fi's web proxy not put back", two,
         Json::array({fail_once({"-setsocksfirewallproxy", "USB LAN"}),
                      fail_once({"-setwebproxy", "Wi-Fi"}, 1)}),
         "networksetup 执行失败 (-setsocksfirewallproxy USB LAN 127.0.0.1 17890): injected failure",
         "护盾未能启动：接管系统代理失败：networksetup 执行失败 (-setsocksfirewallproxy USB LAN "
         "127.0.0.1 17890): injected failure · 已无痕还原 macOS 原有网络代理（Wi-Fi / USB LAN）"},
    };
    save(profile());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.set_state(c.host);
        const Json before = network();
        Json s = host.state();
        // Failures to inject sit beside "network" in the host state, so the snapshot taken above
        // and later network() reads never include them.
        s["inject"] = c.inject;
        host.set_state(s);

        CommandAnswer started = core.call("start_shield");
        EXPECT_FALSE(started.ok);
        // The command answer carries the takeover prefix plus the networksetup error; the status
        // message in the second case adds the recovery step.
        EXPECT_EQ(started.payload, "接管系统代理失败：" + c.error);
        EXPECT_EQ(engine_pid(), std::nullopt);
        EXPECT_FALSE(testsupport::port_accepts("127.0.0.1", models::MIXED_PORT));
        EXPECT_EQ(status()["last_message"], c.message);
        EXPECT_EQ(network().dump(2), before.dump(2));
        const fs::path runtime = mihomo_manager::get_runtime_dir();
        // Neither backup file may survive a failed start, otherwise a later stop or crash recovery
        // would replay it.
        EXPECT_FALSE(fs::exists(runtime / sysproxy::SERVICE_BACKUP_FILE));
        EXPECT_FALSE(fs::exists(runtime / sysproxy::SUMMARY_BACKUP_FILE));
        // Nothing is left for a stop to give back.
        ASSERT_TRUE(core.call("stop_shield").ok);
        EXPECT_EQ(network().dump(2), before.dump(2));
    }
}

// A stop whose restore fails part-way says so and keeps the backup; the web
// proxy the user then sets on Wi-Fi, given back already, outlives the next
// stop, which gives back the rest.
TEST_F(ShieldHost, AStopThatFailsPartWayLeavesTheUsersLaterProxyAlone) {
    struct Case {
        const char* name;
        Json inject;
        const char* why;
    };
    const Case cases[] = {
        {"USB LAN's secure web proxy", fail_once({"-setsecurewebproxy", "USB LAN"}, 1),
         "networksetup 执行失败 (-setsecurewebproxy USB LAN lan.proxy 8443): injected failure"},
        {"Wi-Fi's bypass list", fail_once({"-setproxybypassdomains", "Wi-Fi"}, 1),
         "还原 Wi-Fi 的代理绕过列表失败: networksetup 执行失败 (-setproxybypassdomains Wi-Fi "
         "*.corp *.local): injected failure"},
    };
    save(profile());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.set_state(two_service_host());
        // The expected end state: everything back as at the start except the user's own web proxy
        // on Wi-Fi, set between the two stops.
        Json want = network();
        want["services"][0]["web"] = proxy(true, "10.0.0.7", 8080);
        Json s = host.state();
        s["inject"] = Json::array({c.inject});  // the takeover's own call passes
        host.set_state(s);
        ASSERT_TRUE(core.call("start_shield").ok);

        CommandAnswer stopped = core.call("stop_shield");
        ASSERT_TRUE(stopped.ok) << stopped.payload;
        // The stop still answers ok; the partial failure shows only in the message, after a fixed
        // prefix.
        EXPECT_EQ(Json::parse(stopped.payload)["last_message"],
                  std::string("护盾已关闭 · 系统代理恢复提示：") + c.why);
        // The backup is kept so the next stop can finish the restore.
        EXPECT_TRUE(fs::exists(mihomo_manager::get_runtime_dir() / sysproxy::SERVICE_BACKUP_FILE));

        s = host.state();
        // Wi-Fi's web proxy was already restored by the first stop in both cases, so this user
        // change must not be overwritten by the second.
        s["network"]["services"][0]["web"] = proxy(true, "10.0.0.7", 8080);
        host.set_state(s);
        // This second stop restores only what the first left undone and reports both services
        // restored.
        stopped = core.call("stop_shield");
        ASSERT_TRUE(stopped.ok) << stopped.payload;
        EXPECT_EQ(Json::parse(stopped.payload)["last_message"],
                  "护盾已关闭 · 已无痕还原 macOS 原有网络代理（Wi-Fi / USB LAN）");
        EXPECT_EQ(network().dump(2), want.dump(2));
    }
}

TEST_F(ShieldHost, AnEngineThatNeverListensLeavesNothingRunningAndTheProxyAlone) {
    const Json before = network();
    save(profile());
    // Set only for this test's scope; the fixture member cleared it first, so other tests get a
    // listening engine.
    ScopedEnv never{testsupport::ENGINE_NEVER_LISTEN, "1"};
    CommandAnswer started = core.call("start_shield");
    EXPECT_FALSE(started.ok);
    // rfind with position 0 is a starts-with test: the engine log text follows the fixed prefix.
    EXPECT_EQ(started.payload.rfind("mihomo 内核在 3.5 秒内未能监听 127.0.0.1:17890。日志：", 0),
              0u)
        << started.payload;
    EXPECT_EQ(engine_pid(), std::nullopt);
    // The host is untouched because the failure comes before any takeover of the system proxy.
    EXPECT_EQ(network().dump(2), before.dump(2));
    // The profile was rewritten before the engine start, and stays so.
    EXPECT_EQ(saved().relay_mode, models::RelayMode::LocalVpn);
}

TEST_F(ShieldHost, ASavedFirstHopThatIsGoneIsReplacedByAFreshScan) {
    const Json before = network();
    // A peer on the default first-hop port, which the test expects to be 7890, is what the fresh
    // scan should find.
    testsupport::ChildPeer vpn = testsupport::start_microsocks(models::DEFAULT_LOCAL_VPN_PORT);
    testsupport::ClosedPort gone;
    models::ServerProfile p = profile();
    // The saved first hop points at a port with nothing behind it, so the start must look
    // elsewhere.
    p.local_vpn->port = gone.port();
    save(p);

    CommandAnswer started = core.call("start_shield");
    ASSERT_TRUE(started.ok) << started.payload;
    const models::LocalVpnConfig hop = *saved().local_vpn;
    EXPECT_EQ(hop.port, models::DEFAULT_LOCAL_VPN_PORT);
    EXPECT_EQ(hop.protocol, models::IspProtocol::Socks5);
    ASSERT_TRUE(hop.label.has_value());
    EXPECT_NE(hop.label->find("127.0.0.1:7890"), std::string::npos) << *hop.label;
    // server_ip follows the replacement hop as well, not just local_vpn.
    EXPECT_EQ(saved().server_ip, "127.0.0.1:7890");
    ASSERT_TRUE(core.call("stop_shield").ok);
    EXPECT_EQ(network().dump(2), before.dump(2));
}

TEST_F(ShieldHost, ATunnelFirstHopIsTakenAsItIs) {
    models::ServerProfile p = profile();
    // A tunnel passthrough has no proxy port, hence 0; the status reports a fixed target text and
    // server id instead of an address.
    p.local_vpn->kind = models::LocalVpnKind::TunPassthrough;
    p.local_vpn->port = 0;
    p.isp_landing->explicit_protocol = true;
    save(p);
    CommandAnswer started = core.call("start_shield");
    ASSERT_TRUE(started.ok) << started.payload;
    Json on = Json::parse(started.payload);
    EXPECT_EQ(on["local_vpn_target"], "本机全局 VPN 网卡");
    EXPECT_EQ(on["active_server_ip"], "local-tun-vpn");
    // Explicit: the stored protocol stays, and so does the word in the message.
    EXPECT_NE(on["last_message"].get<std::string>().find("· HTTP）"), std::string::npos);
    EXPECT_EQ(saved().server_ip, "local-tun-vpn");
    ASSERT_TRUE(core.call("stop_shield").ok);
}

TEST_F(ShieldHost, SafeModeChangesNothingOnTheHost) {
    const Json before = network();
    save(profile());
    const models::ServerProfile kept = saved();
    ScopedEnv safe{"TOVRIN_SAFE_MODE", "1"};
    CommandAnswer started = core.call("start_shield");
    EXPECT_FALSE(started.ok);
    // Start is refused with the safe-mode text, yet stop and emergency restore still answer ok
    // without changing the host.
    EXPECT_EQ(started.payload, safe_mode::ENV_LOCK_REFUSAL);
    CommandAnswer stopped = core.call("stop_shield");
    ASSERT_TRUE(stopped.ok);
    EXPECT_EQ(Json::parse(stopped.payload)["last_message"], "只读保护模式：未改动宿主机系统网络。");
    EXPECT_TRUE(core.call("emergency_restore_network").ok);
    EXPECT_EQ(saved(), kept);
    EXPECT_EQ(network().dump(2), before.dump(2));
    const Json state = host.state();
    // rfind("-set", 0) returns npos unless the first argument starts with "-set", so read-only
    // networksetup calls pass and any setter fails the test.
    for (const auto& call : state["calls"])
        EXPECT_EQ(call["args"][0].get<std::string>().rfind("-set", 0), std::string::npos)
            << call.dump();
}
