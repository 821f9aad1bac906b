/*
 * RealServices forwards each Services call unchanged to the free function of the matching
 * subsystem namespace (mihomo_manager, templates, sysproxy, env_guard, local_vpn, health_checker,
 * safe_mode) and hands its result straight back. None of these methods locks, caches, retries or
 * rewrites an error, so blocking, threads and failure texts are the subsystem's own; now is the
 * one call that reads the system clock directly. Tests derive from this class and override single
 * calls, so every call a test leaves alone still behaves as it does for real.
 */
#include "core/services.h"

#include "env_guard/env_guard.h"
#include "health_checker/health_checker.h"
#include "local_vpn/local_vpn.h"
#include "safe_mode.h"
#include "sysproxy/sysproxy.h"
#include "templates/templates.h"

namespace core {

namespace fs = std::filesystem;
using tovrin::Result;

fs::path RealServices::get_app_data_dir() { return mihomo_manager::get_app_data_dir(); }
fs::path RealServices::get_runtime_dir() { return mihomo_manager::get_runtime_dir(); }
// Callers see two shapes here: an error result for a profile that cannot be read, and ok with no
// value when none is saved. whole_profile_write falls back to the caller's profile in both cases.
Result<std::optional<models::ServerProfile>> RealServices::load_saved_profile() {
    return mihomo_manager::load_saved_profile();
}
// The whole profile is written in one call. save_parts stamps parts only after this returns ok, so
// a failure here overrules no later request.
tovrin::Status RealServices::save_profile_to_disk(const models::ServerProfile& profile) {
    return mihomo_manager::save_profile_to_disk(profile);
}
tovrin::Status RealServices::delete_saved_profile() {
    return mihomo_manager::delete_saved_profile();
}

std::optional<fs::path> RealServices::find_mihomo_binary() {
    return mihomo_manager::find_mihomo_binary();
}
// The routing mode is an argument separate from the profile, so the caller decides which mode the
// rendered configuration uses; render_dry_run_bundle takes the same pair but goes to templates.
Result<mihomo_manager::RuntimeConfig> RealServices::write_runtime_config(
    const models::ServerProfile& profile, models::RoutingMode mode) {
    return mihomo_manager::write_runtime_config(profile, mode);
}
Result<platform::ChildProcess> RealServices::spawn_mihomo(const fs::path& config_path) {
    return mihomo_manager::spawn_mihomo(config_path);
}
models::DryRunBundle RealServices::render_dry_run_bundle(const models::ServerProfile& profile,
                                                         models::RoutingMode mode) {
    return templates::render_dry_run_bundle(profile, mode);
}

Result<std::string> RealServices::enable_system_proxy(const fs::path& runtime_dir, uint16_t port) {
    return sysproxy::enable_system_proxy(runtime_dir, port);
}
Result<std::string> RealServices::restore_system_proxy(const fs::path& runtime_dir, uint16_t port) {
    return sysproxy::restore_system_proxy(runtime_dir, port);
}
bool RealServices::is_system_proxy_pointing_to_us(uint16_t port) {
    return sysproxy::is_system_proxy_pointing_to_us(port);
}
bool RealServices::is_any_service_pointing_to_us(uint16_t port) {
    return sysproxy::is_any_service_pointing_to_us(port);
}
bool RealServices::takeover_left_over(const fs::path& runtime_dir, uint16_t port) {
    return sysproxy::takeover_left_over(runtime_dir, port);
}
bool RealServices::end_leftover_engine() { return mihomo_manager::end_leftover_engine(); }
// called_off and current_target are handed on as received; this layer never evaluates them itself.
Result<models::EnvGuardStatus> RealServices::apply_for_isp(
    const fs::path& runtime_dir, const std::string& isp_address,
    const std::optional<models::LocalVpnConfig>& first_hop, const env_guard::CallOff& called_off,
    const env_guard::CurrentTarget& current_target) {
    return env_guard::apply_for_isp(runtime_dir, isp_address, first_hop, called_off,
                                    current_target);
}
Result<models::EnvGuardStatus> RealServices::restore_env_guard(const fs::path& runtime_dir) {
    return env_guard::restore_env_guard(runtime_dir);
}
models::EnvGuardStatus RealServices::get_env_guard_status(const fs::path& runtime_dir) {
    return env_guard::get_env_guard_status(runtime_dir);
}

models::DetectedLocalVpn RealServices::detect_local_vpn(const fs::path& runtime_dir) {
    return local_vpn::detect_local_vpn(runtime_dir);
}
std::optional<models::IspProtocol> RealServices::probe_local_proxy_protocol(const std::string& host,
                                                                            uint16_t port) {
    return local_vpn::probe_local_proxy_protocol(host, port);
}
platform::Task<models::IspProtocol> RealServices::auto_detect_isp_protocol(
    models::IspLandingConfig isp, models::LocalVpnConfig hop) {
    return local_vpn::auto_detect_isp_protocol(std::move(isp), std::move(hop));
}
platform::Task<Result<models::HealthCheckReport>> RealServices::run_native_health_check(
    std::optional<std::string> expected_ip, std::optional<std::string> relay_ip,
    std::optional<uint16_t> proxy_port, bool isp_chained, bool takeover, bool safe_mode) {
    return health_checker::run_native_health_check(std::move(expected_ip), std::move(relay_ip),
                                                   proxy_port, isp_chained, takeover, safe_mode);
}
platform::Task<models::PortProbeResult> RealServices::probe_tcp_port(std::string host,
                                                                     uint16_t port) {
    return health_checker::probe_tcp_port(std::move(host), port);
}

// This is the safe-mode gate: a Status that is not ok is passed back unchanged, so a caller can
// return it as its own answer.
tovrin::Status RealServices::assert_mutations_allowed() {
    return safe_mode::assert_mutations_allowed();
}
models::EnvironmentSafety RealServices::detect_environment_safety(
    std::optional<std::string> mihomo_binary_path, bool ssh_binary_found,
    std::string app_data_dir) {
    return safe_mode::detect_environment_safety(std::move(mihomo_binary_path), ssh_binary_found,
                                                std::move(app_data_dir));
}
// This is wall-clock time, unlike the steady clock that AppRuntimeState uses for its exit
// deadline; overriding it lets a test fix every time stamp this seam hands out.
std::chrono::system_clock::time_point RealServices::now() {
    return std::chrono::system_clock::now();
}

}  // namespace core
