#pragma once
// Bodies of the panel commands that the dispatcher calls with arguments
// already read and checked. Conventions for every body here:
//   - first parameter `CoreContext& ctx`: the runtime state, the services
//     seam (reach the subsystems only through ctx.services, so tests can
//     substitute fakes) and the shell port (null in suites without windows);
//   - then the command's arguments, in table order, by value and typed;
//   - synchronous commands run on the calling (shell main) thread and return
//     their answer; task commands are coroutines on the task pool
//     (platform::Task) and put blocking work on the blocking pool with
//     platform::run_blocking;
//   - the answer is the typed value (the dispatcher writes compact JSON, and
//     `null` for tovrin::Status) or a tovrin::UserMessage with the exact text;
//   - state locks: one at a time, none across an await; a poisoned lock means
//     what the runtime state's table says for that command.
// A body may throw: the dispatcher still answers once, with a failure text.

#include <cstdint>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/requests.h"
#include "models.h"
#include "platform/runtime.h"
#include "util/result.h"

namespace core::commands {

// ---- Synchronous ----------------------------------------------------------
tovrin::Result<models::ShieldStatus> set_routing_mode(CoreContext& ctx, models::RoutingMode mode);
tovrin::Result<models::EnvGuardStatus> restore_env_guard(CoreContext& ctx);
tovrin::Status open_claude_ip_check_window(CoreContext& ctx);
tovrin::Status reload_claude_ip_check_window(CoreContext& ctx);

// ---- Tasks ----------------------------------------------------------------
// A task that writes after a wait takes its reference points when its
// command arrives (the dispatcher does so on the dispatching thread; the
// overloads without them take them on the calling thread). What a later
// request wrote meanwhile stands; the task writes the rest.

// Answer of a profile change all of whose parts a later request wrote first.
inline constexpr const char* PROFILE_CHANGE_OVERTAKEN =
    "此次修改未保存：之后收到了新的配置修改或解绑请求，以最后一次操作为准。";

struct ProfileRequest {
    uint64_t number = 0;  // its place among the requests that write the profile
    Since restores;       // a later restore calls off its guard step
    static ProfileRequest arrive(AppRuntimeState& state);
};

// An apply's reference point: a restore sent after it, or the exit, calls it off.
Since guard_apply_arrives(AppRuntimeState& state);

platform::Task<models::DetectedLocalVpn> detect_local_vpn(CoreContext& ctx);
platform::Task<tovrin::Result<models::ServerProfile>> setup_local_vpn_isp(
    CoreContext& ctx, models::LocalVpnQuickSetupInput input, ProfileRequest request);
platform::Task<tovrin::Result<models::ServerProfile>> setup_local_vpn_isp(
    CoreContext& ctx, models::LocalVpnQuickSetupInput input);
platform::Task<tovrin::Result<models::ServerProfile>> save_profile(CoreContext& ctx,
                                                                   models::ServerProfile profile,
                                                                   ProfileRequest request);
platform::Task<tovrin::Result<models::ServerProfile>> save_profile(CoreContext& ctx,
                                                                   models::ServerProfile profile);
platform::Task<tovrin::Result<models::ServerProfile>> update_isp_landing(
    CoreContext& ctx, std::optional<models::IspLandingConfig> isp_landing, ProfileRequest request);
platform::Task<tovrin::Result<models::ServerProfile>> update_isp_landing(
    CoreContext& ctx, std::optional<models::IspLandingConfig> isp_landing);
platform::Task<tovrin::Result<models::EnvGuardStatus>> apply_env_guard_now(CoreContext& ctx,
                                                                           Since guard);
platform::Task<tovrin::Result<models::EnvGuardStatus>> apply_env_guard_now(CoreContext& ctx);
platform::Task<tovrin::Result<models::HealthCheckReport>> run_health_check(CoreContext& ctx);
platform::Task<models::PortProbeResult> probe_server_port(CoreContext& ctx, std::string host,
                                                          uint16_t port);

}  // namespace core::commands
