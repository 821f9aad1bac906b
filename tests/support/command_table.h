#pragma once
// A table of command calls against a services fake that records every call
// it gets: each row gives the arguments and the prepared outcomes, and what
// the answer, the saved profile, the runtime mode, the status message and
// the calls must be afterwards. Shared by the command suites.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/runtime_state.h"
#include "core/services.h"
#include "models_json.h"
#include "safe_mode.h"
#include "support/core_harness.h"
#include "support/hostroot.h"
#include "support/sandbox.h"

namespace testsupport::commands {

using models::IspLandingConfig;
using models::IspProtocol;
using models::LocalVpnConfig;
using models::LocalVpnKind;
using models::RoutingMode;
using models::ServerProfile;
using Calls = std::vector<std::string>;

inline std::string hop_text(const std::optional<LocalVpnConfig>& hop) {
    if (!hop) return "none";
    return std::string(models::to_string(hop->kind)) + " " + hop->host + ":" +
           std::to_string(hop->port);
}
inline std::string opt_text(const std::optional<std::string>& v) { return v ? *v : "none"; }

// Every subsystem the commands reach, scripted. Calls are recorded in order.
class RecordingServices : public core::RealServices {
  public:
    // Stands in for the profile file: load returns it, save overwrites it, and after each row it
    // is compared with the row's saved field.
    std::optional<ServerProfile> disk;
    // When set, load or save logs its call and then fails with this text without touching disk.
    std::optional<std::string> load_error, save_error;
    // Drives both the mutation gate's refusal and the safe_mode flag that
    // detect_environment_safety reports.
    bool safe = false;
    models::DetectedLocalVpn scan;
    // Makes detect_local_vpn throw after logging, so rows can cover a failing scan.
    bool scan_throws = false;
    // The protocol that auto-detection answers, unless the landing marks its own protocol as
    // explicit.
    IspProtocol detected = IspProtocol::Http;
    std::optional<std::string> guard_error, restore_error, health_error;
    std::string guard_detail = "已自动加固 WebRTC（Chrome）且时区已对齐";
    std::string restore_detail = "未检测到环境修改记录，当前无需还原。";
    // A fixed time returned by now(), so timestamps in answers come out the same on every run.
    std::chrono::system_clock::time_point clock =
        std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + std::chrono::hours{16} +
        std::chrono::milliseconds{500};

    // Returns a copy taken under the lock, so the caller gets a snapshot rather than the guarded
    // vector.
    Calls calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }

    // Fixed paths, so logged strings such as "scan /data/tovrin" and "apply /data/tovrin/runtime
    // ..." can be matched literally.
    std::filesystem::path get_app_data_dir() override { return "/data/tovrin"; }
    std::filesystem::path get_runtime_dir() override { return "/data/tovrin/runtime"; }
    // Each scripted method logs before it checks for a configured failure, so failing calls still
    // appear in the recorded sequence.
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
    // Fixed answers: no binary is found, and neither the system proxy nor any service points at
    // the port. These calls are not logged.
    std::optional<std::filesystem::path> find_mihomo_binary() override { return std::nullopt; }
    bool is_system_proxy_pointing_to_us(uint16_t) override { return false; }
    bool is_any_service_pointing_to_us(uint16_t) override { return false; }
    models::DetectedLocalVpn detect_local_vpn(const std::filesystem::path& dir) override {
        log("scan " + dir.string());
        if (scan_throws) throw std::runtime_error("boom");
        return scan;
    }
    platform::Task<IspProtocol> auto_detect_isp_protocol(IspLandingConfig isp,
                                                         LocalVpnConfig hop) override {
        log("detect " + isp.server + ":" + std::to_string(isp.port) + " via " + hop_text(hop));
        // An explicit protocol on the landing wins. Otherwise the answer is `detected`, whatever
        // the hop.
        co_return isp.explicit_protocol ? isp.protocol : detected;
    }
    tovrin::Result<models::EnvGuardStatus> apply_for_isp(const std::filesystem::path& dir,
                                                         const std::string& isp,
                                                         const std::optional<LocalVpnConfig>& hop,
                                                         const env_guard::CallOff&,
                                                         const env_guard::CurrentTarget&) override {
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
        // The log line spells out every argument, with "none" for empty optionals and 0 or 1 for
        // flags, so rows can check exactly what the health check received.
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
    // The probe always returns its timeout error text for the given host and port. It never
    // reports an open port.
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
    // Appends under mu_, the same lock that calls() takes.
    void log(std::string s) {
        std::lock_guard lock(mu_);
        calls_.push_back(std::move(s));
    }
    std::mutex mu_;
    Calls calls_;
};

// Throws while g's lock is held and swallows the exception, so the lock is released by unwinding.
// This puts g through a fault inside its critical section.
template <class T>
inline void poison(core::Guarded<T>& g) {
    try {
        auto lock = g.lock();
        throw std::runtime_error("fault inside the section");
    } catch (const std::runtime_error&) {
    }
}

// ---- Sample records -------------------------------------------------------

inline IspLandingConfig landing(std::string server, uint16_t port,
                                IspProtocol protocol = IspProtocol::Socks5, bool enabled = true) {
    // The password keeps its leading and trailing spaces, and the scope is AllOverseas, so rows
    // can see whether commands pass these fields on as given.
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

inline LocalVpnConfig hop(std::string host, uint16_t port,
                          LocalVpnKind kind = LocalVpnKind::LocalProxy) {
    LocalVpnConfig h;
    h.kind = kind;
    // TunPassthrough hops get Http; every other kind gets Socks5.
    h.protocol = kind == LocalVpnKind::TunPassthrough ? IspProtocol::Http : IspProtocol::Socks5;
    h.host = std::move(host);
    h.port = port;
    return h;
}

// A relay-server profile with versions, to show what quick setup drops.
inline ServerProfile earlier_profile() {
    // A dedicated-VPS profile with reality and hysteria2 settings, a landing, Rule routing and
    // version fields.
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

inline ServerProfile local_profile() {
    ServerProfile p;
    p.relay_mode = models::RelayMode::LocalVpn;
    p.local_vpn = hop("127.0.0.1", 7890);
    p.label = "自定义名称";
    p.server_ip = "127.0.0.1:7890";
    p.provisioned_at = "2026-05-06T07:08:09+00:00";
    p.isp_landing = landing("203.0.113.50", 1080);
    return p;
}

inline models::DetectedLocalVpn found_proxy() {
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

// Wraps one key and value as an argument object, for example with_key("port", "1") gives
// {"port":1}. The value is inserted raw, so it must already be JSON.
inline std::string with_key(const char* key, const std::string& value_json) {
    return std::string("{\"") + key + "\":" + value_json + "}";
}

inline const std::string kInitial = core::INITIAL_MESSAGE;
inline const std::string kGuarded = "已自动加固 WebRTC（Chrome）且时区已对齐";
inline const std::string kInvalid = "请填写有效的静态 ISP 地址与端口。";
inline const std::string kApplyHop7897 =
    "apply /data/tovrin/runtime [203.0.113.7] local_proxy 127.0.0.1:7897";

struct Row {
    const char* name;
    const char* command;
    std::string args;
    std::function<void(RecordingServices&, core::AppRuntimeState&)> prepare;
    bool ok;
    // When empty, the payload is not compared exactly and only `check`, if given, inspects it.
    std::string answer;  // exact; empty: `check` looks at it
    Calls calls;
    std::optional<ServerProfile> saved;  // what the disk holds afterwards
    RoutingMode mode;
    std::string message;
    std::function<void(const std::string& answer)> check = {};
};

// A prepare step that leaves the fake and the state at their defaults.
inline void nothing(RecordingServices&, core::AppRuntimeState&) {}

inline std::string profile_json(const ServerProfile& p) { return json::to_compact(p); }

class CommandTable : public ::testing::Test {
  protected:
    // A fence: nothing here should reach the real host or home.
    testsupport::TempDir home_;
    testsupport::ScopedEnv home_env_{"HOME", home_.path().string()};
    testsupport::ScopedEnv xdg_env_{"XDG_DATA_HOME", std::nullopt};
    testsupport::HostRoot host_;

    // Each row gets its own fake and harness, so canned outcomes, the disk and the recorded calls
    // never carry over from one row to the next.
    void run(const std::vector<Row>& rows) {
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.command) + ": " + r.name);
            RecordingServices fake;
            testsupport::CoreHarness core(&fake);
            r.prepare(fake, core.state);
            const auto answer = core.call(r.command, r.args);
            EXPECT_EQ(answer.ok, r.ok) << answer.payload;
            if (!r.answer.empty()) {
                EXPECT_EQ(answer.payload, r.answer);
            }
            if (r.check) r.check(answer.payload);
            EXPECT_EQ(fake.calls(), r.calls);
            // Both sides are compared as compact JSON, or "none" when empty, so a mismatch prints
            // readable profiles.
            EXPECT_EQ(fake.disk ? profile_json(*fake.disk) : "none",
                      r.saved ? profile_json(*r.saved) : "none");
            // The routing mode and last message are read through their guards' locks.
            EXPECT_EQ(*core.state.routing_mode.lock(), r.mode);
            EXPECT_EQ(*core.state.last_message.lock(), r.message);
        }
    }
};

}  // namespace testsupport::commands
