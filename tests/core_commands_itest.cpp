// Quick setup and the profile updates with the real subsystems: the macOS
// host stand-in, a loopback SOCKS5 first hop (microsocks) and a loopback
// HTTP landing (tinyproxy). Nothing leaves this machine: the landing test
// connects to 127.0.0.1 and the geo services are local servers.

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <string>

#include "core/runtime_state.h"
#include "mihomo_manager/mihomo_manager.h"
#include "models_json.h"
#include "support/core_harness.h"
#include "support/guard_host.h"
#include "support/http_server.h"
#include "support/peers.h"
#include "support/render_checks.h"
#include "templates/templates.h"

namespace {

using models::IspLandingConfig;
using models::IspProtocol;
using models::LocalVpnConfig;
using models::ServerProfile;
using nlohmann::json;
using testsupport::ScopedEnv;

// Browser bundle identifier, and the policy value a guarded setup is expected to leave for it.
constexpr const char* kChrome = "com.google.Chrome";
constexpr const char* kPolicy = "disable_non_proxied_udp";
const std::string kBerlin = "/var/db/timezone/zoneinfo/Europe/Berlin";
const std::string kLosAngeles = "/var/db/timezone/zoneinfo/America/Los_Angeles";

// Wraps the quick-setup input as the command's JSON argument, {"input": ...}. A missing hop leaves
// the command to find the first hop itself, and a missing label leaves it to build one.
std::string setup_args(const IspLandingConfig& landing, const std::optional<LocalVpnConfig>& hop,
                       const std::optional<std::string>& label = std::nullopt) {
    models::LocalVpnQuickSetupInput in;
    in.isp_landing = landing;
    in.local_vpn = hop;
    in.label = label;
    return R"({"input":)" + ::json::to_compact(in) + "}";
}

// The landing as a user would type it: disabled and marked SOCKS5. The tests can then see the
// setup enable it and replace the protocol with the one it detects.
IspLandingConfig landing_at(std::string server, uint16_t port) {
    IspLandingConfig l;
    l.enabled = false;
    l.protocol = IspProtocol::Socks5;
    l.server = std::move(server);
    l.port = port;
    return l;
}

LocalVpnConfig socks_hop(uint16_t port) {
    LocalVpnConfig h;
    h.protocol = IspProtocol::Socks5;
    h.host = "127.0.0.1";
    h.port = port;
    return h;
}

// Members are built in declaration order, so the geo server exists before its address is put in
// the environment. That server hangs up on every request, so no geo lookup gets an answer.
// XDG_DATA_HOME is cleared for the fixture's lifetime.
class CommandsOnStandIns : public testsupport::GuardHost {
  protected:
    ScopedEnv xdg_{"XDG_DATA_HOME", std::nullopt};
    // The landing's HTTP test asks for CONNECT to this host: loopback.
    ScopedEnv echo_{"TOVRIN_ENDPOINT_IPV4_ECHO", "https://127.0.0.1:9/"};
    testsupport::HttpServer geo_{[] {
        testsupport::CannedResponse r;
        r.hang_up = true;
        return r;
    }()};
    ScopedEnv geo1_{"TOVRIN_ENDPOINT_GEO_PRIMARY", geo_.base_url()};
    ScopedEnv geo2_{"TOVRIN_ENDPOINT_GEO_SECONDARY", geo_.base_url()};
    testsupport::TempDir peers_dir_;

    void SetUp() override {
        testsupport::lay_out_zones(root(), {"Europe/Berlin", "America/Los_Angeles"});
        testsupport::set_zone(root(), "Europe/Berlin");
    }

    // One Wi-Fi service on an active en0 whose SOCKS proxy is `port`.
    void system_socks_proxy(uint16_t port) {
        auto proxy = [](bool on, const char* server, int p) {
            return json{{"enabled", on}, {"server", server}, {"port", p}};
        };
        json wifi = {{"name", "Wi-Fi"},
                     {"device", "en0"},
                     {"enabled", true},
                     {"web", proxy(false, "", 0)},
                     {"secure_web", proxy(false, "", 0)},
                     {"socks", proxy(true, "127.0.0.1", port)},
                     {"bypass_domains", json::array()}};
        edit_state([&](json& s) {
            s["network"] = {
                {"services", {wifi}},
                {"interfaces", {{"en0", {{"status", "active"}, {"inet", {"192.168.1.23"}}}}}},
                {"default_route", {{"interface", "en0"}, {"gateway", "192.168.1.1"}}}};
        });
    }

    // On a load failure or an empty store the EXPECTs fail but a default profile is returned, so
    // the caller's later checks still run.
    ServerProfile saved() {
        auto loaded = mihomo_manager::load_saved_profile();
        EXPECT_TRUE(loaded.ok()) << loaded.error();
        EXPECT_TRUE(loaded.ok() && loaded->has_value());
        return loaded.ok() && loaded->has_value() ? **loaded : ServerProfile{};
    }
};

TEST_F(CommandsOnStandIns, QuickSetupDetectsTheLandingAndAlignsTheHost) {
    // Port 0 lets each peer take a free loopback port, read back with port().
    auto hop = testsupport::start_microsocks(0);
    const uint16_t hop_port = hop.port();
    auto landing = testsupport::start_tinyproxy(peers_dir_, 0);
    const uint16_t landing_port = landing.port();
    // If the landing's port were one of the HTTP port guesses, HTTP could be chosen from the port
    // alone. Requiring that it is not means a saved HTTP protocol came from tinyproxy's answer.
    ASSERT_EQ(std::count(models::HTTP_PORT_GUESSES.begin(), models::HTTP_PORT_GUESSES.end(),
                         landing_port),
              0)
        << "only an answer may make this landing http";

    // Both passes share the fixture, so each pass first removes the app data directory and resets
    // the zone and the policy. Only the scan pass sets a system SOCKS proxy, which is where the
    // scan finds the hop.
    for (bool scan : {false, true}) {
        SCOPED_TRACE(scan ? "first hop found by the scan" : "first hop given");
        std::filesystem::remove_all(mihomo_manager::get_app_data_dir());
        testsupport::set_zone(root(), "Europe/Berlin");
        set_policy(kChrome, std::nullopt);
        if (scan) system_socks_proxy(hop_port);

        testsupport::CoreHarness core;
        // The server is typed with blanks around it; the saved landing must hold it trimmed.
        const auto answer =
            core.call("setup_local_vpn_isp",
                      setup_args(landing_at(" 127.0.0.1 ", landing_port),
                                 scan ? std::nullopt : std::optional(socks_hop(hop_port))));
        ASSERT_TRUE(answer.ok) << answer.payload;
        const ServerProfile p = saved();
        EXPECT_EQ(answer.payload, ::json::to_compact(p));
        ASSERT_TRUE(p.isp_landing && p.local_vpn);
        EXPECT_EQ(p.isp_landing->protocol, IspProtocol::Http);
        EXPECT_EQ(p.isp_landing->server, "127.0.0.1");
        EXPECT_TRUE(p.isp_landing->enabled);
        EXPECT_EQ(p.local_vpn->protocol, IspProtocol::Socks5);
        EXPECT_EQ(p.local_vpn->port, hop_port);
        EXPECT_EQ(p.server_ip, "127.0.0.1:" + std::to_string(hop_port));
        EXPECT_EQ(p.label, "静态 ISP 护盾 (127.0.0.1)");
        if (scan) {
            EXPECT_NE(p.local_vpn->label.value_or("").find("系统代理"), std::string::npos);
        }

        // A loopback landing has no public address: the fallback zone.
        EXPECT_EQ(testsupport::localtime_link(root()), kLosAngeles);
        EXPECT_EQ(policy(kChrome), kPolicy);
        // last_message is read through its lock, and the fallback zone must be named in it.
        const std::string message = *core.state.last_message.lock();
        EXPECT_NE(message.find("America/Los_Angeles"), std::string::npos) << message;
        EXPECT_TRUE(
            std::filesystem::exists(mihomo_manager::get_runtime_dir() / "prev_env_guard.json"));
    }
}

// A cancelled time-zone prompt does not undo the rest. The profile is saved under the given label
// and the policy is written, while the zone stays at Berlin and the prompt runs once.
TEST_F(CommandsOnStandIns, CancelledPromptKeepsTheProfileAndTheZone) {
    auto hop = testsupport::start_microsocks(0);
    auto landing = testsupport::start_tinyproxy(peers_dir_, 0);
    set_prompt("cancel");

    testsupport::CoreHarness core;
    const auto answer = core.call(
        "setup_local_vpn_isp",
        setup_args(landing_at("127.0.0.1", landing.port()), socks_hop(hop.port()), "办公室"));
    ASSERT_TRUE(answer.ok) << answer.payload;
    EXPECT_EQ(saved().label, "办公室");
    EXPECT_EQ(testsupport::localtime_link(root()), kBerlin);
    EXPECT_EQ(policy(kChrome), kPolicy);
    EXPECT_EQ(osascript_calls().size(), 1u);
    const std::string message = *core.state.last_message.lock();
    EXPECT_NE(message.find("时区未变更（用户取消了 macOS 时区切换授权"), std::string::npos)
        << message;
}

TEST_F(CommandsOnStandIns, SafeModeSavesAndLeavesTheHostAlone) {
    ScopedEnv safe("TOVRIN_SAFE_MODE", "1");
    auto hop = testsupport::start_microsocks(0);
    const testsupport::ClosedPort landing;
    const json before = host_.state();

    testsupport::CoreHarness core;
    const auto answer =
        core.call("setup_local_vpn_isp",
                  setup_args(landing_at("127.0.0.1", landing.port()), socks_hop(hop.port())));
    ASSERT_TRUE(answer.ok) << answer.payload;
    EXPECT_EQ(saved().isp_landing->server, "127.0.0.1");
    EXPECT_EQ(host_.state(), before);
    EXPECT_EQ(testsupport::localtime_link(root()), kBerlin);
    EXPECT_EQ(*core.state.last_message.lock(), core::INITIAL_MESSAGE);
    EXPECT_FALSE(std::filesystem::exists(mihomo_manager::get_runtime_dir()));
}

// ---- Saved values and the rendered texts ----------------------------------

// Line breaks of every kind a reader might honour, and other controls.
const std::string kBreaks[] = {"\n", "\r\n", "\r", "\u2028", "\u0085", "\x0b", "\x1b[2J", "\t"};

// Appends each break from kBreaks, followed by tail, in list order. For example, hostile("a", "X")
// yields a, then a newline and X, then CR LF and X, and so on for all eight breaks.
std::string hostile(const std::string& value, const std::string& tail) {
    std::string out = value;
    for (const auto& b : kBreaks) out += b + tail;
    return out;
}

// The same value with every break replaced by "_": the same shape, no breaks.
std::string tame(std::string s) {
    // Breaks are replaced in list order, so a CR LF first loses its LF and then its CR: a CR LF b
    // becomes a CR _ b, then a _ _ b. Each search resumes at the inserted _, which matches no
    // break.
    for (const auto& b : kBreaks) {
        for (size_t at = s.find(b); at != std::string::npos; at = s.find(b, at))
            s.replace(at, b.size(), "_");
    }
    return s;
}

// Applies tame to every string the profile carries, to optional ones only when present, and leaves
// numbers and enums as they were.
ServerProfile tamed(ServerProfile p) {
    auto opt = [](std::optional<std::string>& v) {
        if (v) v = tame(*v);
    };
    p.label = tame(p.label);
    p.server_ip = tame(p.server_ip);
    p.provisioned_at = tame(p.provisioned_at);
    for (auto* s :
         {&p.reality.uuid, &p.reality.public_key, &p.reality.short_id, &p.reality.sni,
          &p.reality.flow, &p.hysteria2.password, &p.hysteria2.sni, &p.hysteria2.sha256_pin})
        *s = tame(*s);
    if (p.isp_landing) {
        p.isp_landing->server = tame(p.isp_landing->server);
        opt(p.isp_landing->username);
        opt(p.isp_landing->password);
    }
    if (p.local_vpn) {
        p.local_vpn->host = tame(p.local_vpn->host);
        opt(p.local_vpn->process_name);
        opt(p.local_vpn->label);
    }
    opt(p.xray_version);
    opt(p.hysteria_version);
    return p;
}

// Counts only LF bytes; the other breaks add nothing to this count.
size_t lines(const std::string& s) {
    return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

// What was saved renders to texts with no line the tame twin lacks, and the
// engine configuration reads back every value where it was written.
void expect_renders_safely(const ServerProfile& p) {
    // The twin renders from the same values with every break turned into _. If saved values could
    // add lines, a hostile render would have more LF lines than the twin's.
    const ServerProfile twin = tamed(p);
    for (auto mode : {models::RoutingMode::Rule, models::RoutingMode::Global}) {
        // Each text is rendered from both profiles in both routing modes.
        const auto bundle = templates::render_dry_run_bundle(p, mode);
        const auto plain = templates::render_dry_run_bundle(twin, mode);
        const std::pair<const char*, std::pair<const std::string*, const std::string*>> texts[] = {
            {"engine", {&bundle.mihomo_config, &plain.mihomo_config}},
            {"firewall", {&bundle.windows_firewall_script, &plain.windows_firewall_script}},
            {"pf", {&bundle.macos_pf_anchor, &plain.macos_pf_anchor}},
            {"install", {&bundle.server_install_script, &plain.server_install_script}},
        };
        for (const auto& [name, pair] : texts) {
            SCOPED_TRACE(name);
            testsupport::render::expect_clean_text(*pair.first);
            EXPECT_EQ(lines(*pair.first), lines(*pair.second));
        }
        YAML::Node root;
        // The engine configuration must still parse as YAML despite the injected text.
        ASSERT_NO_THROW(root = YAML::Load(bundle.mihomo_config));
        testsupport::render::expect_values_kept(root, p);
    }
    // The file the engine is started with.
    auto written = mihomo_manager::write_runtime_config(p, models::RoutingMode::Rule);
    ASSERT_TRUE(written.ok()) << written.error();
    const std::string config = testsupport::read_file(written->config_path);
    testsupport::render::expect_clean_text(config);
    YAML::Node root;
    ASSERT_NO_THROW(root = YAML::Load(config));
    testsupport::render::expect_values_kept(root, p);
}

TEST_F(CommandsOnStandIns, SavedValuesCannotAddLinesToRenderedTexts) {
    // No host changes and no probes: only what is saved and rendered matters.
    ScopedEnv safe("TOVRIN_SAFE_MODE", "1");
    // Text shaped like extra YAML keys and rule entries, appended after every break in the hostile
    // values.
    const std::string key = "\nexternal-controller: 0.0.0.0:9090\n- MATCH,DIRECT";

    IspLandingConfig landing = landing_at(hostile("198.51.100.9", key), 1080);
    landing.explicit_protocol = true;
    landing.username = hostile("user", key);
    // The password also carries shell quoting and is padded with 100000 more characters.
    landing.password = hostile("pass", "\"; rm -rf ~; \"" + key) + std::string(100000, 'p');
    LocalVpnConfig hop = socks_hop(7890);
    hop.host = hostile("127.0.0.1", key);
    hop.process_name = hostile("Clash", key);
    hop.label = hostile("mine", key);

    ServerProfile full;
    full.relay_mode = models::RelayMode::DedicatedVps;
    // Long values are kept whole and rendered like short ones.
    full.label = hostile("label", key) + std::string(200000, 'L');
    full.server_ip = hostile("203.0.113.7", "\"\npass out quick all\n");
    full.provisioned_at = hostile("2026", key);
    full.reality = {443,
                    hostile("uuid", key),
                    hostile("pk", key),
                    hostile("sid", key),
                    hostile("sni.example", key),
                    hostile("xtls-rprx-vision", key)};
    full.hysteria2 = {8443, hostile("pw", key), hostile("sni", key), hostile("pin", key)};
    full.isp_landing = landing;
    full.xray_version = hostile("1.8", key);
    full.hysteria_version = hostile("2.2", key);
    // The local profile differs from the dedicated one only in its relay mode and the added first
    // hop.
    auto local = full;
    local.relay_mode = models::RelayMode::LocalVpn;
    local.local_vpn = hop;

    testsupport::CoreHarness core;
    struct Call {
        const char* name;
        std::string command;
        std::string args;
    };
    // One harness runs all four commands in turn. After each one, the stored profile is compared
    // with the answer and then rendered.
    const Call calls[] = {
        {"quick setup", "setup_local_vpn_isp", setup_args(landing, hop, hostile("office", key))},
        {"whole dedicated profile", "save_profile",
         R"({"profile":)" + ::json::to_compact(full) + "}"},
        {"whole local profile", "save_profile", R"({"profile":)" + ::json::to_compact(local) + "}"},
        {"landing change", "update_isp_landing",
         R"({"ispLanding":)" + ::json::to_compact(landing) + "}"},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        const auto answer = core.call(c.command, c.args);
        ASSERT_TRUE(answer.ok) << answer.payload;
        const ServerProfile p = saved();
        EXPECT_EQ(answer.payload, ::json::to_compact(p));
        // The values arrive as typed (only the landing server is trimmed).
        ASSERT_TRUE(p.isp_landing.has_value());
        // The password, long and hostile, must come back byte for byte.
        EXPECT_EQ(p.isp_landing->password, landing.password);
        expect_renders_safely(p);
    }
}

}  // namespace
