/*
 * Test doubles for the core. FakeServices stands in for RealServices with in-memory state, call
 * counters and optional error strings; a set error makes the matching call fail with that text
 * instead of changing state. Counters and state are guarded by mu_, but each Gate is passed before
 * mu_ is taken, so a call held at its gate never blocks the fake's other calls. Gate holds callers
 * until the test opens it. FakeShell records window, tray and exit requests as text in calls and
 * fails window requests that name an unknown window.
 */
#include "support/core_fakes.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/sandbox.h"

namespace testsupport {

namespace fs = std::filesystem;

// The arrival is counted and announced before waiting, so wait_arrivals sees callers that are
// still held. open_ is never reset, so once opened every later pass returns at once.
void Gate::pass() {
    std::unique_lock<std::mutex> lk(mu_);
    ++arrivals_;
    cv_.notify_all();
    cv_.wait(lk, [this] { return open_; });
}

void Gate::open() {
    std::lock_guard<std::mutex> lk(mu_);
    open_ = true;
    cv_.notify_all();
}

// Arrivals are cumulative; this returns false if fewer than n callers have reached pass() within
// limit.
bool Gate::wait_arrivals(int n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return arrivals_ >= n; });
}

FakeServices::FakeServices() {
    scan.detected = true;
    scan.kind = models::LocalVpnKind::LocalProxy;
    scan.protocol = models::IspProtocol::Http;
    scan.host = "127.0.0.1";
    scan.port = 7897;
    scan.process_name = "vpn-client";
    scan.detail = "scan detail";
}

tovrin::Result<std::optional<models::ServerProfile>> FakeServices::load_saved_profile() {
    // Held before locking mu_, so a parked load leaves saves, deletes and the other calls free to
    // run.
    if (load_gate) load_gate->pass();
    std::lock_guard<std::mutex> lk(mu_);
    // A set load_error wins over any stored profile; an empty profile answers "no saved profile".
    if (load_error) return tovrin::fail(*load_error);
    return profile;
}

tovrin::Status FakeServices::save_profile_to_disk(const models::ServerProfile& p) {
    std::lock_guard<std::mutex> lk(mu_);
    // Counted even when the save fails; a failed save leaves the stored profile unchanged.
    ++saves;
    if (save_error) return tovrin::fail(*save_error);
    profile = p;
    return {};
}

tovrin::Status FakeServices::delete_saved_profile() {
    std::lock_guard<std::mutex> lk(mu_);
    // A failed delete keeps the stored profile.
    if (delete_error) return tovrin::fail(*delete_error);
    profile.reset();
    return {};
}

std::optional<fs::path> FakeServices::find_mihomo_binary() {
    return fs::path("/opt/engine/mihomo");
}

tovrin::Result<mihomo_manager::RuntimeConfig> FakeServices::write_runtime_config(
    const models::ServerProfile& p, models::RoutingMode mode) {
    std::lock_guard<std::mutex> lk(mu_);
    // Each render is recorded in call order, so rendered_modes[i] belongs with
    // rendered_profiles[i].
    rendered_modes.push_back(mode);
    rendered_profiles.push_back(p);
    // The config path does not exist; spawn_mihomo ignores its argument, so nothing reads the
    // file.
    return mihomo_manager::RuntimeConfig{"/nonexistent/config.yaml", "secret"};
}

tovrin::Result<platform::ChildProcess> FakeServices::spawn_mihomo(const fs::path&) {
    // The counter is atomic and bumped before the gate, so a spawn parked at spawn_gate is already
    // counted.
    ++spawns;
    if (spawn_gate) spawn_gate->pass();
    if (spawn_error) return tovrin::fail(*spawn_error);
    // A real child process, so the core's stop and reap paths act on a live process, even though
    // it opens no port.
    return platform::ChildProcess::spawn("/bin/sleep", {"300"}, -1, -1);
}

tovrin::Result<std::string> FakeServices::enable_system_proxy(const fs::path&, uint16_t port) {
    if (enable_gate) enable_gate->pass();
    std::lock_guard<std::mutex> lk(mu_);
    ++enables;
    // On failure proxy_on stays as it was.
    if (enable_error) return tovrin::fail(*enable_error);
    proxy_on = true;
    return "系统代理已自动接管（Wi-Fi → 127.0.0.1:" + std::to_string(port) + "）";
}

tovrin::Result<std::string> FakeServices::restore_system_proxy(const fs::path&, uint16_t) {
    if (restore_gate) restore_gate->pass();
    std::lock_guard<std::mutex> lk(mu_);
    ++restores;
    if (restore_error) return tovrin::fail(*restore_error);
    // The answer depends on the earlier state: restoring after an enable returns the first text,
    // and a second restore in a row returns the second.
    const bool was_on = proxy_on;
    proxy_on = false;
    return std::string(was_on ? "已无痕还原 macOS 原有网络代理（Wi-Fi）" : "系统代理已就绪");
}

tovrin::Result<models::EnvGuardStatus> FakeServices::apply_for_isp(
    const fs::path&, const std::string&, const std::optional<models::LocalVpnConfig>&,
    const env_guard::CallOff&, const env_guard::CurrentTarget&) {
    std::lock_guard<std::mutex> lk(mu_);
    // The apply never fails and has no error knob; it only counts.
    ++guard_applies;
    models::EnvGuardStatus s;
    s.detail = "环境已对齐";
    return s;
}

tovrin::Result<models::EnvGuardStatus> FakeServices::restore_env_guard(const fs::path&) {
    std::lock_guard<std::mutex> lk(mu_);
    ++env_restores;
    if (env_restore_error) return tovrin::fail(*env_restore_error);
    models::EnvGuardStatus s;
    s.detail = "未检测到环境修改记录，当前无需还原。";
    return s;
}

std::optional<models::IspProtocol> FakeServices::probe_local_proxy_protocol(const std::string&,
                                                                            uint16_t) {
    if (probe_gate) probe_gate->pass();
    std::lock_guard<std::mutex> lk(mu_);
    ++probes;
    return probe_answer;
}

models::DetectedLocalVpn FakeServices::detect_local_vpn(const fs::path&) {
    if (scan_gate) scan_gate->pass();
    std::lock_guard<std::mutex> lk(mu_);
    ++scans;
    return scan;
}

platform::Task<models::IspProtocol> FakeServices::auto_detect_isp_protocol(
    models::IspLandingConfig isp, models::LocalVpnConfig) {
    // The gate is chosen by the detection's index under mu_; detections past the end of
    // detection_gates run without waiting.
    Gate* gate = nullptr;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (static_cast<size_t>(detections) < detection_gates.size())
            gate = detection_gates[static_cast<size_t>(detections)];
        ++detections;
    }
    // The wait runs through platform::run_blocking, never while mu_ is held.
    if (gate) co_await platform::run_blocking([gate] { gate->pass(); });
    // An explicit protocol wins: with explicit_protocol set and protocol Socks5, the answer is
    // Socks5 whatever detected_protocol is.
    co_return isp.explicit_protocol ? isp.protocol : detected_protocol;
}

tovrin::Status FakeServices::assert_mutations_allowed() {
    // While refusal is set, every mutation check fails with its text.
    if (refusal) return tovrin::fail(*refusal);
    return {};
}

models::EnvironmentSafety FakeServices::detect_environment_safety(std::optional<std::string> engine,
                                                                  bool ssh, std::string app_data) {
    models::EnvironmentSafety s;
    s.os = "macos";
    // Safe mode is reported exactly when refusal is set, keeping the two views consistent.
    s.safe_mode = refusal.has_value();
    // Read before engine is moved into the path field below.
    s.mihomo_binary_found = engine.has_value();
    s.mihomo_binary_path = std::move(engine);
    s.ssh_binary_found = ssh;
    s.app_data_dir = std::move(app_data);
    return s;
}

// A dedicated-VPS profile in global routing, with a saved first hop on port 7890 and an enabled
// landing on port 1080.
models::ServerProfile sample_profile() {
    models::ServerProfile p;
    p.relay_mode = models::RelayMode::DedicatedVps;
    p.label = "L";
    p.server_ip = "203.0.113.9";
    p.provisioned_at = "2026-01-01T00:00:00+00:00";
    models::LocalVpnConfig hop;
    hop.host = "127.0.0.1";
    hop.port = 7890;
    p.local_vpn = hop;
    models::IspLandingConfig isp;
    isp.enabled = true;
    isp.server = "198.51.100.7";
    isp.port = 1080;
    p.isp_landing = isp;
    p.routing_mode = models::RoutingMode::Global;
    return p;
}

// Lookups are not added to calls.
bool FakeShell::has_window(std::string_view label) {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& w : windows)
        if (w == label) return true;
    return false;
}

// The request is logged even when the window is missing, then fails with "no window <label>".
tovrin::Status FakeShell::record(std::string what, std::string_view label) {
    std::lock_guard<std::mutex> lk(mu_);
    calls.push_back(what + " " + std::string(label));
    for (const auto& w : windows)
        if (w == label) return {};
    return tovrin::fail("no window " + std::string(label));
}

tovrin::Status FakeShell::unminimize_window(std::string_view l) { return record("unminimize", l); }
tovrin::Status FakeShell::show_window(std::string_view l) { return record("show", l); }
tovrin::Status FakeShell::focus_window(std::string_view l) { return record("focus", l); }
tovrin::Status FakeShell::hide_window(std::string_view l) { return record("hide", l); }
// Creation always succeeds and registers the label, so later show or focus calls on it succeed; a
// repeated label is added again.
tovrin::Status FakeShell::create_web_window(const core::WebWindowSpec& spec) {
    std::lock_guard<std::mutex> lk(mu_);
    calls.push_back("create " + spec.label);
    windows.push_back(spec.label);
    return {};
}
tovrin::Status FakeShell::navigate_window(std::string_view l, const std::string&) {
    return record("navigate", l);
}
tovrin::Status FakeShell::create_tray(const core::TraySpec& spec) {
    std::lock_guard<std::mutex> lk(mu_);
    // With tray_error set, tray stays as it was.
    if (tray_error) return tovrin::fail(*tray_error);
    tray = spec;
    return {};
}
void FakeShell::request_exit(int code) {
    std::lock_guard<std::mutex> lk(mu_);
    calls.push_back("exit " + std::to_string(code));
}
// The job runs at once on the caller's thread, outside mu_.
void FakeShell::run_on_main_thread(std::function<void()> job) { job(); }

}  // namespace testsupport
