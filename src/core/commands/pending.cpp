// Placeholders until the bodies land: each answers that it is not available
// yet (the "never fails" commands throw, which the dispatcher answers as a
// failure).
#include <stdexcept>

#include "core/commands/commands.h"

namespace core::commands {
namespace {
// The one text that every command in this file returns or throws.
constexpr const char* PENDING = "该功能尚未接入";
}

// The commands that return a Result answer with a failure carrying this text; their parameters go
// unnamed and unread.
tovrin::Result<models::ShieldStatus> set_routing_mode(CoreContext&, models::RoutingMode) {
    return tovrin::fail(PENDING);
}
tovrin::Result<models::EnvGuardStatus> restore_env_guard(CoreContext&) {
    return tovrin::fail(PENDING);
}
tovrin::Status open_claude_ip_check_window(CoreContext&) { return tovrin::fail(PENDING); }
tovrin::Status reload_claude_ip_check_window(CoreContext&) { return tovrin::fail(PENDING); }

platform::Task<models::DetectedLocalVpn> detect_local_vpn(CoreContext&) {
    // The throw comes first; the co_return below never runs and is there only so the body is a
    // coroutine returning platform::Task.
    throw std::runtime_error(PENDING);
    co_return models::DetectedLocalVpn{};
}
// Task commands with a Result type co_return the failure instead of throwing.
platform::Task<tovrin::Result<models::ServerProfile>> setup_local_vpn_isp(
    CoreContext&, models::LocalVpnQuickSetupInput) {
    co_return tovrin::fail(PENDING);
}
platform::Task<tovrin::Result<models::ServerProfile>> save_profile(CoreContext&,
                                                                   models::ServerProfile) {
    co_return tovrin::fail(PENDING);
}
platform::Task<tovrin::Result<models::ServerProfile>> update_isp_landing(
    CoreContext&, std::optional<models::IspLandingConfig>) {
    co_return tovrin::fail(PENDING);
}
platform::Task<tovrin::Result<models::EnvGuardStatus>> apply_env_guard_now(CoreContext&) {
    co_return tovrin::fail(PENDING);
}
platform::Task<tovrin::Result<models::HealthCheckReport>> run_health_check(CoreContext&) {
    co_return tovrin::fail(PENDING);
}
platform::Task<models::PortProbeResult> probe_server_port(CoreContext&, std::string, uint16_t) {
    // Its result type has no failure case, so, like detect_local_vpn, it throws.
    throw std::runtime_error(PENDING);
    co_return models::PortProbeResult{};
}

}  // namespace core::commands
