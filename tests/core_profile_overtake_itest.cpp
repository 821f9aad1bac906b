// Profile changes sent while a shield start or a landing update waits on a
// slow network: a landing that accepts and never answers holds the protocol
// detection for seconds, and the next command is sent through the dispatcher
// as the window sends it. Whatever the later command did to profile.json
// must still be there once the earlier one has finished, what failed at once
// must have changed nothing, and the engine runs what was saved last.

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "core/commands/commands.h"
#include "core/runtime_state.h"
#include "core/shield.h"
#include "mihomo_manager/mihomo_manager.h"
#include "models_json.h"
#include "support/core_harness.h"
#include "support/engine_standin.h"
#include "support/hostroot.h"
#include "support/loopback_proxy.h"
#include "support/netns.h"
#include "support/network_host.h"
#include "support/peers.h"
#include "support/render_checks.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testsupport::CommandAnswer;
using testsupport::ScopedEnv;

namespace {

// One Wi-Fi service with a proxy of its own, so a takeover and its restore
// have something to change and give back.
Json wifi_host() {
    namespace net = testsupport::net;
    Json wifi = net::service("Wi-Fi", "en0");
    wifi["web"] = net::proxy(true, "proxy.corp", 3128);
    return net::host_state({wifi}, "en0", {{"en0", net::iface(true, "192.168.1.23")}});
}

std::string landing_args(const models::IspLandingConfig& landing) {
    return R"({"ispLanding":)" + ::json::to_compact(landing) + "}";
}

// What the engine was started with: the routing mode and the landing's port.
struct Rendered {
    std::string mode;
    uint16_t landing_port = 0;
};
Rendered rendered() {
    YAML::Node root =
        YAML::LoadFile((mihomo_manager::get_app_data_dir() / "runtime" / "config.yaml").string());
    YAML::Node landing = testsupport::render::by_name(root["proxies"], "Landing-Static-ISP");
    return {root["mode"].as<std::string>(), landing ? landing["port"].as<uint16_t>() : uint16_t{0}};
}

models::LocalVpnConfig loopback_hop(uint16_t port) {
    return testsupport::render::first_hop(models::LocalVpnKind::LocalProxy,
                                          models::IspProtocol::Socks5, "127.0.0.1", port);
}

// Saves of a profile with this label fail as on a full disk; every other
// write goes through, so nothing but the command meant to fail is hit.
constexpr const char* FULL_DISK_LABEL = "on a full disk";
constexpr const char* FULL_DISK = "写入本地档案失败: File too large (os error 27)";
class FullDiskForOneLabel : public core::RealServices {
  public:
    tovrin::Status save_profile_to_disk(const models::ServerProfile& p) override {
        if (p.label == FULL_DISK_LABEL) return tovrin::fail(FULL_DISK);
        return RealServices::save_profile_to_disk(p);
    }
};

class ProfileOvertake : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = testsupport::enter_private_netns(); !why.empty())
            GTEST_SKIP() << "needs port 17890 to itself: " << why;
        host.set_state(wifi_host());
        testsupport::install_engine_standin(mihomo_manager::get_app_data_dir());
        first_hop = testsupport::start_microsocks(0);
        slow_landing = testsupport::silent_listener();
    }
    void TearDown() override {
        auto slot = core.state.mihomo_child.lock();
        mihomo_manager::stop_mihomo_child(*slot);
    }

    // The saved profile: its landing is the one that never answers.
    models::ServerProfile slow_profile() const {
        models::ServerProfile p =
            testsupport::loopback_profile(first_hop.port(), slow_landing->port());
        p.isp_landing->protocol = models::IspProtocol::Http;
        return p;
    }
    static void save(const models::ServerProfile& p) {
        ASSERT_TRUE(mihomo_manager::save_profile_to_disk(p).ok());
    }
    static std::optional<models::ServerProfile> saved() {
        auto p = mihomo_manager::load_saved_profile();
        EXPECT_TRUE(p.ok());
        return p.ok() ? *p : std::nullopt;
    }
    Json network() const { return host.state().at("network"); }

    std::future<CommandAnswer> send(std::string name, std::string args = "{}") {
        return std::async(std::launch::async, [this, name, args] {
            return core.call(name, args, std::chrono::seconds(60));
        });
    }
    // Until the slow landing has been reached: the sender is inside its
    // protocol detection, which lasts seconds from here.
    bool detecting() const {
        return testsupport::wait_for([&] { return slow_landing->accepted() >= 1; },
                                     std::chrono::seconds(20));
    }

    testsupport::TempDir home;
    ScopedEnv env_home{"HOME", home.path().string()};
    ScopedEnv env_xdg{"XDG_DATA_HOME", std::nullopt};
    ScopedEnv env_safe{"TOVRIN_SAFE_MODE", std::nullopt};
    ScopedEnv knob_never{testsupport::ENGINE_NEVER_LISTEN, std::nullopt};
    testsupport::NoProxyEnv no_proxy;
    testsupport::HostRoot host;
    testsupport::ChildPeer first_hop;
    std::unique_ptr<testsupport::TcpServer> slow_landing;
    FullDiskForOneLabel services;
    testsupport::CoreHarness core{&services};
};

}  // namespace

// 解绑 during a start: the start that finishes afterwards must not bring the
// profile (ISP password included) back, nor start an engine.
TEST_F(ProfileOvertake, AClearDuringAStartStaysCleared) {
    const Json before = network();
    models::ServerProfile p = slow_profile();
    p.isp_landing->username = "me";
    p.isp_landing->password = "secret";
    save(p);

    auto start = send("start_shield");
    ASSERT_TRUE(detecting());
    CommandAnswer cleared = core.call("clear_profile");
    ASSERT_TRUE(cleared.ok) << cleared.payload;

    CommandAnswer started = start.get();
    EXPECT_FALSE(started.ok);
    EXPECT_EQ(started.payload, core::START_CANCELLED);
    EXPECT_FALSE(fs::exists(mihomo_manager::get_app_data_dir() / "profile.json"));
    // Nor the configuration, which holds the password too.
    EXPECT_FALSE(fs::exists(mihomo_manager::get_app_data_dir() / "runtime" / "config.yaml"));
    EXPECT_FALSE(testsupport::port_accepts("127.0.0.1", models::MIXED_PORT));
    EXPECT_EQ(network().dump(2), before.dump(2));
}

// The routing mode set during a start is the one on disk afterwards; the
// start still writes its own fields.
TEST_F(ProfileOvertake, ARoutingModeSetDuringAStartIsKept) {
    save(slow_profile());

    auto start = send("start_shield");
    ASSERT_TRUE(detecting());
    CommandAnswer set = core.call("set_routing_mode", R"({"mode":"global"})");
    ASSERT_TRUE(set.ok) << set.payload;

    CommandAnswer started = start.get();
    ASSERT_TRUE(started.ok) << started.payload;
    auto after = saved();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->routing_mode, models::RoutingMode::Global);
    EXPECT_EQ(after->server_ip, "127.0.0.1:" + std::to_string(first_hop.port()));
    EXPECT_EQ(after->relay_mode, models::RelayMode::LocalVpn);
    // The engine runs the mode the panel shows.
    EXPECT_EQ(rendered().mode, "global");
    EXPECT_EQ(nlohmann::json::parse(started.payload)["routing_mode"], "global");
    EXPECT_TRUE(core.call("stop_shield").ok);
}

// A new landing, an imported profile or a quick setup saved during a start
// stays whole: the start writes its first hop only where no later request
// wrote one, never the old landing, and not the protocol it detected for a
// landing that is no longer saved. The engine runs the landing saved last.
TEST_F(ProfileOvertake, ALandingOrProfileSavedDuringAStartStaysWhole) {
    testsupport::ChildPeer new_landing = testsupport::start_microsocks(0);
    testsupport::ChildPeer other_hop = testsupport::start_microsocks(0);
    models::IspLandingConfig landing;
    landing.enabled = true;
    landing.server = "127.0.0.1";
    landing.port = new_landing.port();
    landing.username = "new-user";
    landing.password = "new-secret";
    landing.protocol = models::IspProtocol::Http;
    landing.explicit_protocol = true;  // kept as given by the detection
    const std::string other_address = "127.0.0.1:" + std::to_string(other_hop.port());
    models::ServerProfile imported = slow_profile();
    imported.label = "imported";
    imported.isp_landing = landing;
    imported.routing_mode = models::RoutingMode::Global;
    imported.local_vpn = loopback_hop(other_hop.port());
    imported.server_ip = other_address;
    models::LocalVpnQuickSetupInput setup;
    setup.isp_landing = landing;
    setup.local_vpn = loopback_hop(other_hop.port());
    setup.label = "typed";

    const std::string started_address = "127.0.0.1:" + std::to_string(first_hop.port());
    struct Case {
        const char* command;
        std::string args;
        std::string label;
        std::string server_ip;  // whose first hop is saved afterwards
    };
    const Case cases[] = {
        {"update_isp_landing", landing_args(landing), "静态 ISP 护盾 (127.0.0.1)", started_address},
        {"save_profile", R"({"profile":)" + ::json::to_compact(imported) + "}", "imported",
         other_address},
        {"setup_local_vpn_isp", R"({"input":)" + ::json::to_compact(setup) + "}", "typed",
         other_address},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        save(slow_profile());
        const int reached = slow_landing->accepted();

        auto start = send("start_shield");
        ASSERT_TRUE(testsupport::wait_for([&] { return slow_landing->accepted() > reached; },
                                          std::chrono::seconds(20)));
        CommandAnswer changed = core.call(c.command, c.args, std::chrono::seconds(60));
        ASSERT_TRUE(changed.ok) << changed.payload;

        CommandAnswer started = start.get();
        ASSERT_TRUE(started.ok) << started.payload;
        auto after = saved();
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(after->isp_landing, landing);
        EXPECT_EQ(after->label, c.label);
        EXPECT_EQ(after->server_ip, c.server_ip);
        ASSERT_TRUE(after->local_vpn.has_value());
        EXPECT_EQ("127.0.0.1:" + std::to_string(after->local_vpn->port), c.server_ip);
        EXPECT_EQ(rendered().landing_port, new_landing.port());
        EXPECT_TRUE(core.call("stop_shield").ok);
    }
}

// A later command that fails at once wrote nothing, so it overrules nothing:
// the landing update waiting on its detection still saves its landing.
TEST_F(ProfileOvertake, ALandingUpdateStandsWhenALaterCommandFailsAtOnce) {
    models::ServerProfile p = slow_profile();
    p.isp_landing->port = 1;
    save(p);
    const models::IspLandingConfig landing = *slow_profile().isp_landing;
    models::LocalVpnQuickSetupInput no_server;
    no_server.isp_landing = landing;
    no_server.isp_landing.port = 0;

    struct Case {
        const char* command;
        std::string args;
    };
    const Case cases[] = {
        {"save_profile", R"({"profile":{"relay_mode":"nowhere"}})"},
        {"update_isp_landing", R"({"ispLanding":null})"},
        {"setup_local_vpn_isp", R"({"input":)" + ::json::to_compact(no_server) + "}"},
    };
    auto update = send("update_isp_landing", landing_args(landing));
    ASSERT_TRUE(detecting());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        CommandAnswer failed = core.call(c.command, c.args);
        EXPECT_FALSE(failed.ok) << failed.payload;
    }

    CommandAnswer updated = update.get();
    ASSERT_TRUE(updated.ok) << updated.payload;
    auto after = saved();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->isp_landing->port, slow_landing->port());
    EXPECT_EQ(::json::to_compact(*after), updated.payload);
}

// A landing saved while quick setup waits on its own detection stands: quick
// setup writes its first hop, mode and the rest around it, and answers the
// profile as saved.
TEST_F(ProfileOvertake, AQuickSetupKeepsALandingSavedDuringItsDetection) {
    testsupport::ChildPeer new_landing = testsupport::start_microsocks(0);
    save(slow_profile());
    models::IspLandingConfig landing;
    landing.server = "127.0.0.1";
    landing.port = new_landing.port();
    landing.username = "kept-user";
    landing.password = "kept-secret";
    landing.explicit_protocol = true;
    models::LocalVpnQuickSetupInput setup;
    setup.isp_landing = *slow_profile().isp_landing;
    setup.local_vpn = loopback_hop(first_hop.port());
    setup.routing_mode = models::RoutingMode::Global;
    setup.label = "typed";

    auto quick = send("setup_local_vpn_isp", R"({"input":)" + ::json::to_compact(setup) + "}");
    ASSERT_TRUE(detecting());
    CommandAnswer updated = core.call("update_isp_landing", landing_args(landing));
    ASSERT_TRUE(updated.ok) << updated.payload;

    CommandAnswer answered = quick.get();
    ASSERT_TRUE(answered.ok) << answered.payload;
    auto after = saved();
    ASSERT_TRUE(after.has_value());
    ASSERT_TRUE(after->isp_landing.has_value());
    EXPECT_EQ(after->isp_landing->port, new_landing.port());
    EXPECT_EQ(after->isp_landing->password, "kept-secret");
    EXPECT_EQ(after->label, "静态 ISP 护盾 (127.0.0.1)");
    EXPECT_EQ(after->server_ip, "127.0.0.1:" + std::to_string(first_hop.port()));
    EXPECT_EQ(after->routing_mode, models::RoutingMode::Global);
    EXPECT_NE(after->provisioned_at, slow_profile().provisioned_at);
    EXPECT_EQ(answered.payload, ::json::to_compact(*after));
    EXPECT_EQ(*core.state.routing_mode.lock(), models::RoutingMode::Global);
}

// A mode set while a landing update waits on its own protocol detection.
TEST_F(ProfileOvertake, ARoutingModeSetDuringALandingUpdateIsKept) {
    models::ServerProfile p = slow_profile();
    p.isp_landing->port = 1;  // the saved landing; the update moves it to the slow one
    save(p);
    models::IspLandingConfig landing = *slow_profile().isp_landing;

    auto update = send("update_isp_landing", landing_args(landing));
    ASSERT_TRUE(detecting());
    CommandAnswer set = core.call("set_routing_mode", R"({"mode":"global"})");
    ASSERT_TRUE(set.ok) << set.payload;

    CommandAnswer updated = update.get();
    ASSERT_TRUE(updated.ok) << updated.payload;
    auto after = saved();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->routing_mode, models::RoutingMode::Global);
    EXPECT_EQ(after->isp_landing->port, slow_landing->port());
}

// Two landing updates, the first slow: the second one's landing stands, and
// the first says it was not saved.
TEST_F(ProfileOvertake, AnEarlierLandingUpdateThatFinishesLateWritesNothing) {
    models::ServerProfile p = slow_profile();
    p.isp_landing->port = 1;
    save(p);
    testsupport::ChildPeer quick = testsupport::start_microsocks(0);
    models::IspLandingConfig slow = *slow_profile().isp_landing;
    models::IspLandingConfig later = slow;
    later.port = quick.port();

    auto first = send("update_isp_landing", landing_args(slow));
    ASSERT_TRUE(detecting());
    CommandAnswer second = core.call("update_isp_landing", landing_args(later));
    ASSERT_TRUE(second.ok) << second.payload;

    CommandAnswer earlier = first.get();
    EXPECT_FALSE(earlier.ok);
    EXPECT_EQ(earlier.payload, core::commands::PROFILE_CHANGE_OVERTAKEN);
    auto after = saved();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->isp_landing->port, quick.port());
}

// A profile saved during a start's landing check may move the first hop the
// start checked, and so may a quick setup sent before the start that saves
// only then. The engine runs only a first hop that the start checked, in its
// local-VPN form: the start checks the hop saved since (and the landing's
// protocol through it) and runs it, or answers why it cannot and runs
// nothing. A later write that failed on disk changed nothing, and the start
// runs its own.
TEST_F(ProfileOvertake, AStartRunsOnlyAFirstHopItChecked) {
    testsupport::ChildPeer new_landing = testsupport::start_microsocks(0);
    testsupport::ChildPeer other_hop = testsupport::start_microsocks(0);
    testsupport::ClosedPort closed;
    // Quick setup's landing: it holds quick setup in its detection until the
    // test closes it.
    std::unique_ptr<testsupport::TcpServer> early_landing = testsupport::silent_listener();
    const fs::path config = mihomo_manager::get_app_data_dir() / "runtime" / "config.yaml";
    auto address = [](uint16_t port) { return "127.0.0.1:" + std::to_string(port); };

    // What the user saves: the fast landing, its protocol left to detection.
    auto later = [&](uint16_t hop_port, std::string label) {
        models::ServerProfile p = slow_profile();
        p.label = std::move(label);
        p.isp_landing->port = new_landing.port();
        p.local_vpn = loopback_hop(hop_port);
        p.server_ip = address(hop_port);
        return p;
    };
    auto save_args = [](const models::ServerProfile& p) {
        return R"({"profile":)" + ::json::to_compact(p) + "}";
    };
    auto setup_args = [](const models::LocalVpnQuickSetupInput& input) {
        return R"({"input":)" + ::json::to_compact(input) + "}";
    };
    models::ServerProfile relayed = later(other_hop.port(), "VPS");
    const models::ServerProfile vps = testsupport::render::dedicated_profile();
    relayed.relay_mode = models::RelayMode::DedicatedVps;
    relayed.server_ip = vps.server_ip;
    relayed.reality = vps.reality;
    relayed.hysteria2 = vps.hysteria2;
    models::ServerProfile relayed_full = relayed;
    relayed_full.label = FULL_DISK_LABEL;
    models::LocalVpnQuickSetupInput setup_full;
    setup_full.isp_landing = *later(0, "").isp_landing;
    setup_full.local_vpn = loopback_hop(other_hop.port());
    setup_full.routing_mode = models::RoutingMode::Global;
    setup_full.label = FULL_DISK_LABEL;
    models::LocalVpnQuickSetupInput setup_early;
    setup_early.isp_landing = *slow_profile().isp_landing;
    setup_early.isp_landing.port = early_landing->port();
    setup_early.local_vpn = loopback_hop(other_hop.port());
    setup_early.label = "typed early";

    const std::string started_label = slow_profile().label;
    const auto socks5 = models::IspProtocol::Socks5;
    struct Case {
        const char* name;
        const char* command;
        std::string args;
        bool sent_before_start;  // else sent during the start's checks
        bool fails_on_disk;
        std::optional<uint16_t> runs;  // the first hop the engine runs; none: no engine
        uint16_t landing_port;
        std::string label;
        // The landing's protocol on disk, where the landing answers; the
        // saved one is http.
        std::optional<models::IspProtocol> protocol;
    };
    const Case cases[] = {
        {"relayed through a dedicated VPS", "save_profile", save_args(relayed), false, false,
         other_hop.port(), new_landing.port(), "VPS", socks5},
        {"a first hop where nothing listens", "save_profile",
         save_args(later(closed.port(), "closed")), false, false, std::nullopt, new_landing.port(),
         "closed", models::IspProtocol::Http},
        {"another live first hop", "save_profile", save_args(later(other_hop.port(), "other")),
         false, false, other_hop.port(), new_landing.port(), "other", socks5},
        {"the same first hop, another label", "save_profile",
         save_args(later(first_hop.port(), "renamed")), false, false, first_hop.port(),
         new_landing.port(), "renamed", socks5},
        {"relayed through a dedicated VPS, failing on disk", "save_profile",
         save_args(relayed_full), false, true, first_hop.port(), slow_landing->port(),
         started_label, std::nullopt},
        {"quick setup with another first hop, failing on disk", "setup_local_vpn_isp",
         setup_args(setup_full), false, true, first_hop.port(), slow_landing->port(), started_label,
         std::nullopt},
        {"quick setup sent before the start, saving during its checks", "setup_local_vpn_isp",
         setup_args(setup_early), true, false, other_hop.port(), early_landing->port(),
         "typed early", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        save(slow_profile());
        fs::remove(config);
        const int reached = slow_landing->accepted();

        std::future<CommandAnswer> early;
        if (c.sent_before_start) {
            early = send(c.command, c.args);
            ASSERT_TRUE(testsupport::wait_for([&] { return early_landing->accepted() >= 1; },
                                              std::chrono::seconds(20)));
        }
        auto start = send("start_shield");
        // The start has read the profile and is detecting through its hop.
        ASSERT_TRUE(testsupport::wait_for([&] { return slow_landing->accepted() > reached; },
                                          std::chrono::seconds(20)));
        CommandAnswer changed;
        if (c.sent_before_start) {
            early_landing->stop();
            changed = early.get();
        } else {
            changed = core.call(c.command, c.args, std::chrono::seconds(60));
        }
        if (c.fails_on_disk) {
            EXPECT_FALSE(changed.ok);
            EXPECT_EQ(changed.payload, FULL_DISK);
        } else {
            ASSERT_TRUE(changed.ok) << changed.payload;
        }

        CommandAnswer started = start.get();
        auto after = saved();
        ASSERT_TRUE(after.has_value());
        ASSERT_TRUE(after->isp_landing.has_value());
        EXPECT_EQ(after->isp_landing->port, c.landing_port);
        EXPECT_EQ(after->label, c.label);
        if (c.protocol) {
            EXPECT_EQ(after->isp_landing->protocol, *c.protocol);
        }
        EXPECT_EQ(*core.state.routing_mode.lock(), models::RoutingMode::Rule);
        if (!c.runs) {
            EXPECT_FALSE(started.ok);
            EXPECT_EQ(started.payload,
                      "未检测到运行中的本机 VPN，请先开启电脑上的 VPN 软件后再启动护盾。");
            EXPECT_EQ(::json::to_compact(*after), changed.payload);
            EXPECT_FALSE(fs::exists(config));
            EXPECT_FALSE(testsupport::port_accepts("127.0.0.1", models::MIXED_PORT));
            continue;
        }
        ASSERT_TRUE(started.ok) << started.payload;
        EXPECT_EQ(Json::parse(started.payload)["relay_mode"], "local_vpn");
        // What quick setup answered as saved is what the start left on disk.
        if (c.sent_before_start) {
            EXPECT_EQ(::json::to_compact(*after), changed.payload);
        }

        // On disk: the local-VPN form around the hop that was checked.
        EXPECT_EQ(after->relay_mode, models::RelayMode::LocalVpn);
        ASSERT_TRUE(after->local_vpn.has_value());
        EXPECT_EQ(after->local_vpn->port, *c.runs);
        EXPECT_EQ(after->server_ip, address(*c.runs));

        // The engine: the landing dialled through that hop.
        YAML::Node root = YAML::LoadFile(config.string());
        EXPECT_EQ(root["mode"].as<std::string>(), "rule");
        YAML::Node landing = testsupport::render::by_name(root["proxies"], "Landing-Static-ISP");
        ASSERT_TRUE(landing);
        EXPECT_EQ(landing["port"].as<uint16_t>(), c.landing_port);
        EXPECT_EQ(landing["dialer-proxy"].as<std::string>(), "Local-VPN-Relay");
        YAML::Node relay = testsupport::render::by_name(root["proxies"], "Local-VPN-Relay");
        ASSERT_TRUE(relay);
        EXPECT_EQ(relay["server"].as<std::string>(), after->local_vpn->host);
        EXPECT_EQ(relay["port"].as<uint16_t>(), *c.runs);
        EXPECT_FALSE(testsupport::render::by_name(root["proxies"], "Primary-VLESS-REALITY"));
        EXPECT_TRUE(core.call("stop_shield").ok);
    }
}
