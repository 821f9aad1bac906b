/*
 * Builds the status report by sampling each source on its own: the safety test, the engine slot,
 * the routing mode and the message under their separate locks, and the proxy query and the saved
 * profile with no lock held. The report is not one snapshot, since a command may change a source
 * between reads. shield_active is derived from two of these samples, and in safe mode the proxy is
 * never queried, so the shield then reads as off.
 */
#include "core/status.h"

#include <sys/wait.h>

#include <cerrno>

#include "core/runtime_state.h"
#include "core/services.h"
#include "util/text.h"

namespace core {
namespace {

// Whether the process can still be waited for by us. A child reaped behind
// our back can no longer be queried: it counts as ended.
bool waitable(pid_t pid) {
    siginfo_t info{};
    int r;
    do {
        // WNOWAIT leaves an ended child waitable, so this probe reaps nothing; an interrupted call
        // is simply retried.
        r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    // Success means the pid is still our child, ended or not; any error other than ECHILD also
    // counts as waitable, so only "not our child" reads as ended.
    return r == 0 || errno != ECHILD;
}

}  // namespace

models::EnvironmentSafety get_environment_safety(Services& services) {
    std::optional<std::string> engine;
    if (auto path = services.find_mihomo_binary()) engine = tovrin::utf8_lossy(path->string());
    std::string app_data = tovrin::utf8_lossy(services.get_app_data_dir().string());
    return services.detect_environment_safety(std::move(engine), false, std::move(app_data));
}

std::optional<std::string> local_vpn_target_text(const models::ServerProfile& profile) {
    if (!profile.local_vpn) return std::nullopt;
    const auto& hop = *profile.local_vpn;
    if (hop.kind == models::LocalVpnKind::TunPassthrough) return std::string("本机全局 VPN 网卡");
    const std::string port = std::to_string(hop.port);
    // A process name goes before the address: a hop named N at host H, port 7890 reads "N
    // (H:7890)".
    if (hop.process_name) return tovrin::fill("{} ({}:{})", {*hop.process_name, hop.host, port});
    return tovrin::fill("{}:{}", {hop.host, port});
}

models::ShieldStatus get_shield_status(CoreContext& ctx) {
    models::ShieldStatus status;
    status.safe_mode = get_environment_safety(ctx.services).safe_mode;

    {
        auto child = ctx.state.mihomo_child.lock();
        if (!child.poisoned() && child->has_value()) {
            // An ended child is reaped here and forgotten.
            if ((*child)->try_wait() || !waitable((*child)->pid()))
                child->reset();
            else
                status.mihomo_running = true;
        }
    }

    status.sysproxy_active =
        !status.safe_mode && ctx.services.is_system_proxy_pointing_to_us(models::MIXED_PORT);

    {
        auto mode = ctx.state.routing_mode.lock();
        // A poisoned mode lock reports Rule rather than failing the whole status.
        status.routing_mode = mode.poisoned() ? models::RoutingMode::Rule : *mode;
    }
    {
        auto message = ctx.state.last_message.lock();
        status.last_message = message.poisoned() ? std::string() : *message;
    }

    auto loaded = ctx.services.load_saved_profile();
    if (loaded.ok() && loaded->has_value()) {
        const models::ServerProfile& profile = **loaded;
        status.local_vpn_target = local_vpn_target_text(profile);
        status.active_server_ip = profile.server_ip;
        if (auto isp = profile.active_isp()) status.active_isp_ip = isp->server;
        status.expected_egress_ip = profile.expected_claude_egress_ip();
    }

    // Both must hold: a proxy on our port with no live engine behind it, or an engine with the
    // proxy elsewhere, counts as off.
    status.shield_active = status.sysproxy_active && status.mihomo_running;
    status.killswitch_active = false;
    status.relay_mode = models::RelayMode::LocalVpn;
    status.mixed_port = models::MIXED_PORT;
    status.controller_port = models::CONTROLLER_PORT;
    return status;
}

}  // namespace core
