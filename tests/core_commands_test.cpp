// The profile and diagnostic commands through the dispatcher, against a
// services fake that records every call: one table of arguments and
// prepared outcomes → answer, saved profile, runtime mode, status message
// and the calls made.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/runtime_state.h"
#include "models_json.h"
#include "safe_mode.h"
#include "support/core_harness.h"
#include "support/hostroot.h"
#include "support/sandbox.h"

namespace {

using models::IspLandingConfig;
using models::IspProtocol;
using models::LocalVpnConfig;
using models::LocalVpnKind;
using models::RoutingMode;
using models::ServerProfile;
using Calls = std::vector<std::string>;

std::string hop_text(const std::optional<LocalVpnConfig>& hop) {
    if (!hop) return "none";
    return std::string(models::to_string(hop->kind)) + " " + hop->host + ":" +
           std::to_string(hop->port);
}
std::string opt_text(const std::optional<std::string>& v) { return v ? *v : "none"; }

// Every subsystem the commands reach, scripted. Calls are recorded in order.
class FakeServices : public core::RealServices {
  public:
    std::optional<ServerProfile> disk;
    std::optional<std::string> load_error, save_error;
    bool safe = false;
    models::DetectedLocalVpn scan;
    bool scan_throws = false;
    IspProtocol detected = IspProtocol::Http;
    std::optional<std::string> guard_error, restore_error, health_error;
    std::string guard_detail = "已自动加固 WebRTC（Chrome）且时区已对齐";
    std::string restore_detail = "未检测到环境修改记录，当前无需还原。";
    std::chrono::system_clock::time_point clock =
        std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + std::chrono::hours{16} +
        std::chrono::milliseconds{500};

    Calls calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }

    std::filesystem::path get_app_data_dir() override { return "/data/tovrin"; }
    std::filesystem::path get_runtime_dir() override { return "/data/tovrin/runtime"; }
    tovrin::Result<std::optional<ServerProfile>> load_saved_profile() override {
        log("load");
        if (load_error) return tovrin::fail(*load_error);
        return disk;
    }
    tovrin::Status save_profile_to_disk(const ServerProfile& p) override {
        log("save");
        if (save_error) return tovrin::fail(*save_error);
        disk = p;
        return {};
    }
    tovrin::Status assert_mutations_allowed() override {
        log("gate");
        if (safe) return tovrin::fail(safe_mode::ENV_LOCK_REFUSAL);
        return {};
    }
    models::EnvironmentSafety detect_environment_safety(std::optional<std::string>, bool,
                                                        std::string dir) override {
        models::EnvironmentSafety s;
        s.os = "macos";
        s.safe_mode = safe;
        s.app_data_dir = dir;
        return s;
    }
    std::optional<std::filesystem::path> find_mihomo_binary() override { return std::nullopt; }
    bool is_system_proxy_pointing_to_us(uint16_t) override { return false; }
    models::DetectedLocalVpn detect_local_vpn(const std::filesystem::path& dir) override {
        log("scan " + dir.string());
        if (scan_throws) throw std::runtime_error("boom");
        return scan;
    }
    platform::Task<IspProtocol> auto_detect_isp_protocol(IspLandingConfig isp,
                                                         LocalVpnConfig hop) override {
        log("detect " + isp.server + ":" + std::to_string(isp.port) + " via " + hop_text(hop));
        co_return isp.explicit_protocol ? isp.protocol : detected;
    }
    tovrin::Result<models::EnvGuardStatus> apply_for_isp(
        const std::filesystem::path& dir, const std::string& isp,
        const std::optional<LocalVpnConfig>& hop) override {
        log("apply " + dir.string() + " [" + isp + "] " + hop_text(hop));
        if (guard_error) return tovrin::fail(*guard_error);
        models::EnvGuardStatus s;
        s.webrtc_protected = true;
        s.webrtc_browsers = {"Chrome"};
        s.detail = guard_detail;
        return s;
    }
    tovrin::Result<models::EnvGuardStatus> restore_env_guard(
        const std::filesystem::path& dir) override {
        log("restore " + dir.string());
        if (restore_error) return tovrin::fail(*restore_error);
        models::EnvGuardStatus s;
        s.detail = restore_detail;
        return s;
    }
    platform::Task<tovrin::Result<models::HealthCheckReport>> run_native_health_check(
        std::optional<std::string> expected, std::optional<std::string> relay,
        std::optional<uint16_t> port, bool chained, bool takeover, bool safe_flag) override {
        log("health expected=" + opt_text(expected) + " relay=" + opt_text(relay) + " port=" +
            (port ? std::to_string(*port) : "none") + " chained=" + (chained ? "1" : "0") +
            " takeover=" + (takeover ? "1" : "0") + " safe=" + (safe_flag ? "1" : "0"));
        if (health_error) co_return tovrin::fail(*health_error);
        models::HealthCheckReport r;
        r.checked_at = "2026-12-16T16:00:00+00:00";
        r.overall = "warn";
        r.expected_server_ip = expected;
        co_return r;
    }
    platform::Task<models::PortProbeResult> probe_tcp_port(std::string host,
                                                           uint16_t port) override {
        log("probe " + host + " " + std::to_string(port));
        models::PortProbeResult r;
        r.host = host;
        r.port = port;
        r.error = "连接超时（请确认目标端口或本机 VPN 已开启）";
        co_return r;
    }
    std::chrono::system_clock::time_point now() override { return clock; }

  private:
    void log(std::string s) {
        std::lock_guard lock(mu_);
        calls_.push_back(std::move(s));
    }
    std::mutex mu_;
    Calls calls_;
};

template <class T>
void poison(core::Guarded<T>& g) {
    try {
        auto lock = g.lock();
        throw std::runtime_error("fault inside the section");
    } catch (const std::runtime_error&) {
    }
}

// ---- Sample records -------------------------------------------------------

IspLandingConfig landing(std::string server, uint16_t port,
                         IspProtocol protocol = IspProtocol::Socks5, bool enabled = true) {
    IspLandingConfig l;
    l.enabled = enabled;
    l.protocol = protocol;
    l.server = std::move(server);
    l.port = port;
    l.username = "user";
    l.password = " pass ";
    l.scope = models::IspScope::AllOverseas;
    return l;
}

LocalVpnConfig hop(std::string host, uint16_t port, LocalVpnKind kind = LocalVpnKind::LocalProxy) {
    LocalVpnConfig h;
    h.kind = kind;
    h.protocol = kind == LocalVpnKind::TunPassthrough ? IspProtocol::Http : IspProtocol::Socks5;
    h.host = std::move(host);
    h.port = port;
    return h;
}

// A relay-server profile with versions, to show what quick setup drops.
ServerProfile earlier_profile() {
    ServerProfile p;
    p.relay_mode = models::RelayMode::DedicatedVps;
    p.label = "我的中转";
    p.server_ip = "198.51.100.20";
    p.provisioned_at = "2026-01-02T03:04:05+00:00";
    p.reality.port = 443;
    p.reality.uuid = "u-u-i-d";
    p.hysteria2.port = 8443;
    p.hysteria2.password = "pw";
    p.isp_landing = landing("203.0.113.50", 1080);
    p.routing_mode = RoutingMode::Rule;
    p.xray_version = "1.8.0";
    p.hysteria_version = "2.2.0";
    return p;
}

ServerProfile local_profile() {
    ServerProfile p;
    p.relay_mode = models::RelayMode::LocalVpn;
    p.local_vpn = hop("127.0.0.1", 7890);
    p.label = "自定义名称";
    p.server_ip = "127.0.0.1:7890";
    p.provisioned_at = "2026-05-06T07:08:09+00:00";
    p.isp_landing = landing("203.0.113.50", 1080);
    return p;
}

models::DetectedLocalVpn found_proxy() {
    models::DetectedLocalVpn d;
    d.detected = true;
    d.kind = LocalVpnKind::LocalProxy;
    d.protocol = IspProtocol::Socks5;
    d.host = "127.0.0.1";
    d.port = 7897;
    d.process_name = "Clash Verge";
    d.raw_system_proxy = "127.0.0.1:7897";
    d.tun_adapters = {"utun4"};
    d.detail = "已通过系统代理识别本机 VPN：Clash Verge · 127.0.0.1:7897（SOCKS5）";
    return d;
}

// The profile quick setup builds from `input` with a first hop and protocol.
ServerProfile quick_profile(const IspLandingConfig& typed, const LocalVpnConfig& first,
                            IspProtocol protocol, std::string label, std::string server_ip,
                            RoutingMode mode) {
    ServerProfile p;
    p.relay_mode = models::RelayMode::LocalVpn;
    p.local_vpn = first;
    p.label = std::move(label);
    p.server_ip = std::move(server_ip);
    p.provisioned_at = "2026-12-16T16:00:00.500+00:00";
    p.isp_landing = typed;
    p.isp_landing->enabled = true;
    p.isp_landing->protocol = protocol;
    p.routing_mode = mode;
    return p;
}

std::string setup_args(const IspLandingConfig& l, const std::optional<LocalVpnConfig>& h,
                       const char* mode, const std::optional<std::string>& label) {
    models::LocalVpnQuickSetupInput in;
    in.isp_landing = l;
    in.local_vpn = h;
    in.label = label;
    std::string text = json::to_compact(in);
    // The routing mode as the panel sends it.
    const std::string key = "\"routing_mode\":\"rule\"";
    text.replace(text.find(key), key.size(), std::string("\"routing_mode\":\"") + mode + "\"");
    return R"({"input":)" + text + "}";
}

std::string with_key(const char* key, const std::string& value_json) {
    return std::string("{\"") + key + "\":" + value_json + "}";
}

const std::string kInitial = core::INITIAL_MESSAGE;
const std::string kGuarded = "已自动加固 WebRTC（Chrome）且时区已对齐";
const std::string kInvalid = "请填写有效的静态 ISP 地址与端口。";
const std::string kApplyHop7897 =
    "apply /data/tovrin/runtime [203.0.113.7] local_proxy 127.0.0.1:7897";

struct Row {
    const char* name;
    const char* command;
    std::string args;
    std::function<void(FakeServices&, core::AppRuntimeState&)> prepare;
    bool ok;
    std::string answer;  // exact; empty: `check` looks at it
    Calls calls;
    std::optional<ServerProfile> saved;  // what the disk holds afterwards
    RoutingMode mode;
    std::string message;
    std::function<void(const std::string& answer)> check = {};
};

void nothing(FakeServices&, core::AppRuntimeState&) {}

std::string profile_json(const ServerProfile& p) { return json::to_compact(p); }

}  // namespace

class Commands : public ::testing::Test {
  protected:
    // A fence: nothing here should reach the real host or home.
    testsupport::TempDir home_;
    testsupport::ScopedEnv home_env_{"HOME", home_.path().string()};
    testsupport::ScopedEnv xdg_env_{"XDG_DATA_HOME", std::nullopt};
    testsupport::HostRoot host_;

    void run(const std::vector<Row>& rows) {
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.command) + ": " + r.name);
            FakeServices fake;
            testsupport::CoreHarness core(&fake);
            r.prepare(fake, core.state);
            const auto answer = core.call(r.command, r.args);
            EXPECT_EQ(answer.ok, r.ok) << answer.payload;
            if (!r.answer.empty()) {
                EXPECT_EQ(answer.payload, r.answer);
            }
            if (r.check) r.check(answer.payload);
            EXPECT_EQ(fake.calls(), r.calls);
            EXPECT_EQ(fake.disk ? profile_json(*fake.disk) : "none",
                      r.saved ? profile_json(*r.saved) : "none");
            EXPECT_EQ(*core.state.routing_mode.lock(), r.mode);
            EXPECT_EQ(*core.state.last_message.lock(), r.message);
        }
    }
};

TEST_F(Commands, QuickSetup) {
    const auto typed = landing(" \t203.0.113.7\u3000 ", 1080, IspProtocol::Socks5, false);
    const auto trimmed = landing("203.0.113.7", 1080, IspProtocol::Socks5, false);
    const auto scanned = [] {
        auto h = hop("127.0.0.1", 7897);
        h.process_name = "Clash Verge";
        h.label = found_proxy().detail;
        return h;
    }();
    const auto from_scan =
        quick_profile(trimmed, scanned, IspProtocol::Http, "静态 ISP 护盾 (203.0.113.7)",
                      "127.0.0.1:7897", RoutingMode::Global);
    const auto tun = hop("127.0.0.1", 0, LocalVpnKind::TunPassthrough);
    const auto blank_host = hop(" 127.0.0.1 ", 7890);
    auto explicit_http = landing("203.0.113.7", 3129, IspProtocol::Http);
    explicit_http.explicit_protocol = true;
    const auto scan_finds = [](FakeServices& f, core::AppRuntimeState&) {
        f.scan = found_proxy();
        f.disk = earlier_profile();
    };
    const std::string args = setup_args(typed, std::nullopt, "global", std::nullopt);
    const Calls full = {"scan /data/tovrin/runtime",
                        "detect 203.0.113.7:1080 via local_proxy 127.0.0.1:7897", "save", "gate",
                        kApplyHop7897};
    const Calls saved_no_guard = {"scan /data/tovrin/runtime",
                                  "detect 203.0.113.7:1080 via local_proxy 127.0.0.1:7897", "save",
                                  "gate"};

    const std::vector<Row> rows = {
        {"scan finds a proxy; earlier profile replaced whole", "setup_local_vpn_isp", args,
         scan_finds, true, profile_json(from_scan), full, from_scan, RoutingMode::Global, kGuarded},
        {"blank server",
         "setup_local_vpn_isp",
         setup_args(landing(" \u00a0 ", 1080), std::nullopt, "global", std::nullopt),
         nothing,
         false,
         kInvalid,
         {},
         std::nullopt,
         RoutingMode::Rule,
         kInitial},
        {"port 0",
         "setup_local_vpn_isp",
         setup_args(landing("203.0.113.7", 0), std::nullopt, "global", std::nullopt),
         nothing,
         false,
         kInvalid,
         {},
         std::nullopt,
         RoutingMode::Rule,
         kInitial},
        {"tunnel first hop given, label with blanks", "setup_local_vpn_isp",
         setup_args(trimmed, tun, "rule", "  我的护盾\n "), nothing, true,
         profile_json(quick_profile(trimmed, tun, IspProtocol::Http, "我的护盾", "local-tun-vpn",
                                    RoutingMode::Rule)),
         Calls{"detect 203.0.113.7:1080 via tun_passthrough 127.0.0.1:0", "save", "gate",
               "apply /data/tovrin/runtime [203.0.113.7] tun_passthrough 127.0.0.1:0"},
         quick_profile(trimmed, tun, IspProtocol::Http, "我的护盾", "local-tun-vpn",
                       RoutingMode::Rule),
         RoutingMode::Rule, kGuarded},
        {"given hop with blanks, explicit http, blank label", "setup_local_vpn_isp",
         setup_args(explicit_http, blank_host, "rule", " "), nothing, true, "",
         Calls{"detect 203.0.113.7:3129 via local_proxy  127.0.0.1 :7890", "save", "gate",
               "apply /data/tovrin/runtime [203.0.113.7] local_proxy  127.0.0.1 :7890"},
         quick_profile(explicit_http, blank_host, IspProtocol::Http, "静态 ISP 护盾 (203.0.113.7)",
                       "127.0.0.1:7890", RoutingMode::Rule),
         RoutingMode::Rule, kGuarded},
        {"scan finds nothing",
         "setup_local_vpn_isp",
         args,
         nothing,
         false,
         "未检测到运行中的本机 VPN。请先开启电脑上的 VPN 软件，或展开下方手动填写本机 VPN 端口。",
         {"scan /data/tovrin/runtime"},
         std::nullopt,
         RoutingMode::Rule,
         kInitial},
        {"scan breaks down",
         "setup_local_vpn_isp",
         args,
         [](FakeServices& f, core::AppRuntimeState&) { f.scan_throws = true; },
         false,
         "扫描本机 VPN 失败: boom",
         {"scan /data/tovrin/runtime"},
         std::nullopt,
         RoutingMode::Rule,
         kInitial},
        {"save fails: the runtime mode stays set",
         "setup_local_vpn_isp",
         args,
         [](FakeServices& f, core::AppRuntimeState&) {
             f.scan = found_proxy();
             f.save_error = "写入本地档案失败: Permission denied (os error 13)";
         },
         false,
         "写入本地档案失败: Permission denied (os error 13)",
         {"scan /data/tovrin/runtime", "detect 203.0.113.7:1080 via local_proxy 127.0.0.1:7897",
          "save"},
         std::nullopt,
         RoutingMode::Global,
         kInitial},
        {"safe mode: saved, no guard", "setup_local_vpn_isp", args,
         [](FakeServices& f, core::AppRuntimeState&) {
             f.scan = found_proxy();
             f.safe = true;
         },
         true, profile_json(from_scan), saved_no_guard, from_scan, RoutingMode::Global, kInitial},
        {"guard fails: still saved and answered", "setup_local_vpn_isp", args,
         [](FakeServices& f, core::AppRuntimeState&) {
             f.scan = found_proxy();
             f.guard_error = "写入 Chrome WebRTC 策略失败: denied";
         },
         true, profile_json(from_scan), full, from_scan, RoutingMode::Global, kInitial},
        {"poisoned routing-mode lock: write skipped", "setup_local_vpn_isp", args,
         [](FakeServices& f, core::AppRuntimeState& s) {
             f.scan = found_proxy();
             poison(s.routing_mode);
         },
         true, profile_json(from_scan), full, from_scan, RoutingMode::Rule, kGuarded},
        {"poisoned message lock: write skipped", "setup_local_vpn_isp", args,
         [](FakeServices& f, core::AppRuntimeState& s) {
             f.scan = found_proxy();
             poison(s.last_message);
         },
         true, profile_json(from_scan), full, from_scan, RoutingMode::Global, kInitial},
    };
    run(rows);
}

TEST_F(Commands, ProfileAndLandingUpdates) {
    auto loose = earlier_profile();
    loose.isp_landing = landing(" 1.2.3.4 ", 1080);
    loose.routing_mode = RoutingMode::Global;
    auto inactive = earlier_profile();
    inactive.isp_landing->port = 0;

    const auto existing = local_profile();
    auto updated = existing;
    updated.label = "静态 ISP 护盾 (5.6.7.8)";
    updated.isp_landing = landing("5.6.7.8", 3128, IspProtocol::Http);
    auto no_hop = earlier_profile();
    auto updated_no_hop = no_hop;
    updated_no_hop.label = "静态 ISP 护盾 (5.6.7.8)";
    updated_no_hop.isp_landing = landing("5.6.7.8", 3128, IspProtocol::Socks5);
    const std::string new_landing = with_key(
        "ispLanding", json::to_compact(landing("\t5.6.7.8 ", 3128, IspProtocol::Socks5, false)));
    const auto has = [](ServerProfile p) {
        return [p](FakeServices& f, core::AppRuntimeState&) { f.disk = p; };
    };

    const std::vector<Row> rows = {
        {"saved as received; guard gets the untrimmed server", "save_profile",
         with_key("profile", profile_json(loose)), nothing, true, profile_json(loose),
         Calls{"save", "gate", "apply /data/tovrin/runtime [ 1.2.3.4 ] none"}, loose,
         RoutingMode::Rule, kGuarded},
        {"inactive landing: the guard runs with no address", "save_profile",
         with_key("profile", profile_json(inactive)), nothing, true, profile_json(inactive),
         Calls{"save", "gate", "apply /data/tovrin/runtime [] none"}, inactive, RoutingMode::Rule,
         kGuarded},
        {"safe mode", "save_profile", with_key("profile", profile_json(loose)),
         [](FakeServices& f, core::AppRuntimeState&) { f.safe = true; }, true, profile_json(loose),
         Calls{"save", "gate"}, loose, RoutingMode::Rule, kInitial},
        {"save fails", "save_profile", with_key("profile", profile_json(loose)),
         [](FakeServices& f, core::AppRuntimeState&) {
             f.save_error = "创建数据目录失败: Read-only file system (os error 30)";
         },
         false, "创建数据目录失败: Read-only file system (os error 30)", Calls{"save"},
         std::nullopt, RoutingMode::Rule, kInitial},
        {"no profile comes before the missing landing", "update_isp_landing", "{}", nothing, false,
         "尚未保存防泄漏配置，请先填写静态 ISP。", Calls{"load"}, std::nullopt, RoutingMode::Rule,
         kInitial},
        {"unreadable profile", "update_isp_landing", new_landing,
         [](FakeServices& f, core::AppRuntimeState&) {
             f.load_error = "解析本地档案失败: missing field `label` at line 1 column 2";
         },
         false, "解析本地档案失败: missing field `label` at line 1 column 2", Calls{"load"},
         std::nullopt, RoutingMode::Rule, kInitial},
        {"null landing", "update_isp_landing", R"({"ispLanding":null})", has(existing), false,
         "请保留有效的静态 ISP 作为落地出口。", Calls{"load"}, existing, RoutingMode::Rule,
         kInitial},
        {"port 0", "update_isp_landing",
         with_key("ispLanding", json::to_compact(landing("5.6.7.8", 0))), has(existing), false,
         kInvalid, Calls{"load"}, existing, RoutingMode::Rule, kInitial},
        {"through the saved first hop; label reset, rest kept", "update_isp_landing", new_landing,
         has(existing), true, profile_json(updated),
         Calls{"load", "detect 5.6.7.8:3128 via local_proxy 127.0.0.1:7890", "save", "gate",
               "apply /data/tovrin/runtime [5.6.7.8] local_proxy 127.0.0.1:7890"},
         updated, RoutingMode::Rule, kGuarded},
        {"no saved first hop: no detection", "update_isp_landing", new_landing, has(no_hop), true,
         profile_json(updated_no_hop),
         Calls{"load", "save", "gate", "apply /data/tovrin/runtime [5.6.7.8] none"}, updated_no_hop,
         RoutingMode::Rule, kGuarded},
        {"guard fails", "update_isp_landing", new_landing,
         [&](FakeServices& f, core::AppRuntimeState&) {
             f.disk = existing;
             f.guard_error = "保存环境加固备份失败: No space left on device (os error 28)";
         },
         true, profile_json(updated),
         Calls{"load", "detect 5.6.7.8:3128 via local_proxy 127.0.0.1:7890", "save", "gate",
               "apply /data/tovrin/runtime [5.6.7.8] local_proxy 127.0.0.1:7890"},
         updated, RoutingMode::Rule, kInitial},
    };
    run(rows);
}

TEST_F(Commands, RoutingMode) {
    const auto existing = local_profile();
    auto global = existing;
    global.routing_mode = RoutingMode::Global;
    const auto mode_is = [](const char* mode) {
        return [mode](const std::string& answer) {
            EXPECT_NE(answer.find(std::string("\"routing_mode\":\"") + mode + "\""),
                      std::string::npos)
                << answer;
        };
    };
    const std::vector<Row> rows = {
        {"no profile: nothing written", "set_routing_mode", R"({"mode":"global"})", nothing, true,
         "", Calls{"load", "load"}, std::nullopt, RoutingMode::Global, kInitial, mode_is("global")},
        {"profile follows", "set_routing_mode", R"({"mode":"global"})",
         [&](FakeServices& f, core::AppRuntimeState&) { f.disk = existing; }, true, "",
         Calls{"load", "save", "load"}, global, RoutingMode::Global, kInitial, mode_is("global")},
        {"safe mode changes it all the same", "set_routing_mode", R"({"mode":"global"})",
         [&](FakeServices& f, core::AppRuntimeState&) {
             f.disk = existing;
             f.safe = true;
         },
         true, "", Calls{"load", "save", "load"}, global, RoutingMode::Global, kInitial,
         mode_is("global")},
        {"failed save ignored", "set_routing_mode", R"({"mode":"global"})",
         [&](FakeServices& f, core::AppRuntimeState&) {
             f.disk = existing;
             f.save_error = "写入本地档案失败: denied";
         },
         true, "", Calls{"load", "save", "load"}, existing, RoutingMode::Global, kInitial,
         mode_is("global")},
        {"poisoned lock", "set_routing_mode", R"({"mode":"global"})",
         [&](FakeServices& f, core::AppRuntimeState& s) {
             f.disk = existing;
             poison(s.routing_mode);
         },
         false, "状态锁异常", Calls{}, existing, RoutingMode::Rule, kInitial},
    };
    run(rows);
}

TEST_F(Commands, Diagnostics) {
    models::DetectedLocalVpn fallback;
    fallback.host = "127.0.0.1";
    fallback.port = 7890;
    fallback.detail = "检测本机 VPN 时发生异常，请点击「重新检测」。";
    auto with_isp = local_profile();
    with_isp.isp_landing = landing(" 203.0.113.9 ", 1080);
    auto inactive = local_profile();
    inactive.isp_landing->enabled = false;
    const auto report = [](std::optional<std::string> expected) {
        models::HealthCheckReport r;
        r.checked_at = "2026-12-16T16:00:00+00:00";
        r.overall = "warn";
        r.expected_server_ip = std::move(expected);
        return json::to_compact(r);
    };
    models::EnvGuardStatus applied;
    applied.webrtc_protected = true;
    applied.webrtc_browsers = {"Chrome"};
    applied.detail = kGuarded;
    models::EnvGuardStatus restored;
    restored.detail = "未检测到环境修改记录，当前无需还原。";

    const std::vector<Row> rows = {
        {"scan result unchanged", "detect_local_vpn", "{}",
         [](FakeServices& f, core::AppRuntimeState&) { f.scan = found_proxy(); }, true,
         json::to_compact(found_proxy()), Calls{"scan /data/tovrin/runtime"}, std::nullopt,
         RoutingMode::Rule, kInitial},
        {"scan breaks down: fallback record", "detect_local_vpn", "{}",
         [](FakeServices& f, core::AppRuntimeState&) { f.scan_throws = true; }, true,
         json::to_compact(fallback), Calls{"scan /data/tovrin/runtime"}, std::nullopt,
         RoutingMode::Rule, kInitial},
        {"no profile, engine stopped", "run_health_check", "{}", nothing, true,
         report(std::nullopt),
         Calls{"load", "health expected=none relay=none port=none chained=0 takeover=0 safe=0"},
         std::nullopt, RoutingMode::Rule, kInitial},
        {"active landing, safe mode", "run_health_check", "{}",
         [&](FakeServices& f, core::AppRuntimeState&) {
             f.disk = with_isp;
             f.safe = true;
         },
         true, report("203.0.113.9"),
         Calls{"load",
               "health expected=203.0.113.9 relay=127.0.0.1:7890 port=none chained=1 "
               "takeover=0 safe=1"},
         with_isp, RoutingMode::Rule, kInitial},
        {"the check cannot start", "run_health_check", "{}",
         [](FakeServices& f, core::AppRuntimeState&) {
             f.health_error = "初始化 HTTP 探针失败: out of memory";
         },
         false, "初始化 HTTP 探针失败: out of memory",
         Calls{"load", "health expected=none relay=none port=none chained=0 takeover=0 safe=0"},
         std::nullopt, RoutingMode::Rule, kInitial},
        {"host and port as received", "probe_server_port",
         R"({"host":" example.invalid ","port":65535})", nothing, true,
         R"({"host":" example.invalid ","port":65535,"reachable":false,"latency_ms":null,)"
         R"("error":"连接超时（请确认目标端口或本机 VPN 已开启）"})",
         Calls{"probe  example.invalid  65535"}, std::nullopt, RoutingMode::Rule, kInitial},
        {"no profile", "apply_env_guard_now", "{}", nothing, false,
         "请先保存静态 ISP 配置后再同步环境。", Calls{"load"}, std::nullopt, RoutingMode::Rule,
         kInitial},
        {"unreadable profile", "apply_env_guard_now", "{}",
         [](FakeServices& f, core::AppRuntimeState&) {
             f.load_error = "读取本地档案失败: Permission denied (os error 13)";
         },
         false, "读取本地档案失败: Permission denied (os error 13)", Calls{"load"}, std::nullopt,
         RoutingMode::Rule, kInitial},
        {"active landing as stored, saved first hop", "apply_env_guard_now", "{}",
         [&](FakeServices& f, core::AppRuntimeState&) { f.disk = with_isp; }, true,
         json::to_compact(applied),
         Calls{"load", "apply /data/tovrin/runtime [ 203.0.113.9 ] local_proxy 127.0.0.1:7890"},
         with_isp, RoutingMode::Rule, kGuarded},
        {"disabled landing: empty address", "apply_env_guard_now", "{}",
         [&](FakeServices& f, core::AppRuntimeState&) { f.disk = inactive; }, true,
         json::to_compact(applied),
         Calls{"load", "apply /data/tovrin/runtime [] local_proxy 127.0.0.1:7890"}, inactive,
         RoutingMode::Rule, kGuarded},
        {"guard refuses in safe mode", "apply_env_guard_now", "{}",
         [&](FakeServices& f, core::AppRuntimeState&) {
             f.disk = with_isp;
             f.guard_error = safe_mode::ENV_LOCK_REFUSAL;
         },
         false, safe_mode::ENV_LOCK_REFUSAL,
         Calls{"load", "apply /data/tovrin/runtime [ 203.0.113.9 ] local_proxy 127.0.0.1:7890"},
         with_isp, RoutingMode::Rule, kInitial},
        {"restore without a backup", "restore_env_guard", "{}", nothing, true,
         json::to_compact(restored), Calls{"restore /data/tovrin/runtime"}, std::nullopt,
         RoutingMode::Rule, "未检测到环境修改记录，当前无需还原。"},
        {"restore refused", "restore_env_guard", "{}",
         [](FakeServices& f, core::AppRuntimeState&) {
             f.restore_error = safe_mode::ENV_LOCK_REFUSAL;
         },
         false, safe_mode::ENV_LOCK_REFUSAL, Calls{"restore /data/tovrin/runtime"}, std::nullopt,
         RoutingMode::Rule, kInitial},
        {"restore with a poisoned message lock", "restore_env_guard", "{}",
         [](FakeServices&, core::AppRuntimeState& s) { poison(s.last_message); }, true,
         json::to_compact(restored), Calls{"restore /data/tovrin/runtime"}, std::nullopt,
         RoutingMode::Rule, kInitial},
    };
    run(rows);
}
