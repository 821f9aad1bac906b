// The local VPN scan, the health check, the port probe and the environment
// guard on demand. None of them touches the engine or the system proxy.

#include <utility>

#include "core/commands/commands.h"
#include "core/commands/steps.h"
#include "core/runtime_state.h"
#include "core/services.h"
#include "core/state_ops.h"
#include "core/status.h"

namespace core::commands {

using tovrin::Result;

namespace {

constexpr const char* NO_PROFILE_TO_ALIGN = "请先保存静态 ISP 配置后再同步环境。";

// What the panel shows when the scan itself broke down.
models::DetectedLocalVpn scan_broke_down() {
    models::DetectedLocalVpn r;
    r.detected = false;
    r.kind = models::LocalVpnKind::LocalProxy;
    r.protocol = models::IspProtocol::Socks5;
    r.host = std::string(models::LOOPBACK_HOST);
    r.port = models::DEFAULT_LOCAL_VPN_PORT;
    r.detail = "检测本机 VPN 时发生异常，请点击「重新检测」。";
    return r;
}

}  // namespace

platform::Task<models::DetectedLocalVpn> detect_local_vpn(CoreContext& ctx) {
    std::optional<models::DetectedLocalVpn> found;
    try {
        auto scan = scan_local_vpn(ctx.services);
        found.emplace(co_await std::move(scan));
    } catch (...) {
    }
    co_return found ? std::move(*found) : scan_broke_down();
}

platform::Task<Result<models::HealthCheckReport>> run_health_check(CoreContext& ctx) {
    // The status runs tools and reaps the engine: off the task pool.
    auto read_status = platform::run_blocking([&ctx] { return get_shield_status(ctx); });
    models::ShieldStatus status = co_await std::move(read_status);

    std::optional<uint16_t> proxy_port;
    if (status.mihomo_running) proxy_port = status.mixed_port;
    // On macOS the kill switch is the system proxy takeover, so the check
    // judges it by the takeover flag and the proxy port.
    auto check = ctx.services.run_native_health_check(
        status.expected_egress_ip, status.active_server_ip, proxy_port,
        status.active_isp_ip.has_value(), status.sysproxy_active, status.safe_mode);
    Result<models::HealthCheckReport> report = co_await std::move(check);
    co_return report;
}

platform::Task<models::PortProbeResult> probe_server_port(CoreContext& ctx, std::string host,
                                                          uint16_t port) {
    auto probe = ctx.services.probe_tcp_port(std::move(host), port);
    models::PortProbeResult result = co_await std::move(probe);
    co_return result;
}

Since guard_apply_arrives(AppRuntimeState& state) { return Since::now(state.guard_restores); }

platform::Task<Result<models::EnvGuardStatus>> apply_env_guard_now(CoreContext& ctx,
                                                                   Since restores) {
    Services& services = ctx.services;
    auto loaded = services.load_saved_profile();
    if (!loaded.ok()) co_return loaded.message();
    if (!loaded->has_value()) co_return tovrin::fail(NO_PROFILE_TO_ALIGN);
    std::filesystem::path runtime_dir = services.get_app_data_dir() / "runtime";

    // No gate of its own: in safe mode the guard refuses, and that is the answer.
    auto job = apply_guard(ctx, runtime_dir, guard_target(**loaded), restores);
    Result<models::EnvGuardStatus> applied = co_await std::move(job);
    co_return applied;
}

platform::Task<Result<models::EnvGuardStatus>> apply_env_guard_now(CoreContext& ctx) {
    return apply_env_guard_now(ctx, guard_apply_arrives(ctx.state));
}

Result<models::EnvGuardStatus> restore_env_guard(CoreContext& ctx) {
    // A restore that will take effect calls off the applies that arrived
    // before it; one that safe mode refuses changes nothing and calls off
    // nothing.
    if (ctx.services.assert_mutations_allowed().ok()) ctx.state.guard_restores.note();
    // Synchronous: the time-zone prompt is waited for inside the call.
    auto restored = ctx.services.restore_env_guard(ctx.services.get_app_data_dir() / "runtime");
    if (restored.ok()) write_message(ctx.state, restored->detail);
    return restored;
}

}  // namespace core::commands
