#pragma once
// Steps shared by quick setup, the profile updates and the diagnostic
// commands.

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/requests.h"
#include "env_guard/env_guard.h"
#include "models.h"
#include "platform/runtime.h"
#include "util/result.h"

namespace core::commands {

inline constexpr const char* INVALID_LANDING = "请填写有效的静态 ISP 地址与端口。";

// The landing as stored after a user typed it: enabled, server trimmed of
// Unicode white space; none when the server is blank or the port is 0.
std::optional<models::IspLandingConfig> normalise_landing(models::IspLandingConfig landing);

// "静态 ISP 护盾 (<server>)".
std::string default_label(std::string_view server);

// The local VPN scan, run whole on the blocking pool. What the scan throws
// is rethrown to the awaiter.
platform::Task<models::DetectedLocalVpn> scan_local_vpn(Services& services);

// What the environment guard aligns to for a profile: its active landing's
// server as stored (the empty address without one) and its first hop.
env_guard::GuardTarget guard_target(const models::ServerProfile& profile);

// After a profile was saved: unless safe mode refuses, applies the
// environment guard for the profile's target and on success makes its
// detail the status message. A refusal or a failing guard is dropped: the
// caller still succeeds. A restore that came after `restores`, or the exit,
// calls the apply off before its next change, and its message is not written.
platform::Task<void> align_environment(CoreContext& ctx, std::filesystem::path runtime_dir,
                                       models::ServerProfile profile, Since restores);

// Runs the environment guard's apply on the blocking pool, called off as
// align_environment says. Once it holds its turn it aligns to the profile
// as saved then (what it looked up for, when there is none). On success it
// writes its detail as the status message unless overruled. What the job
// throws is rethrown.
platform::Task<tovrin::Result<models::EnvGuardStatus>> apply_guard(
    CoreContext& ctx, std::filesystem::path runtime_dir, env_guard::GuardTarget target,
    Since restores);

// The text of a caught exception.
std::string describe(std::exception_ptr e);

}  // namespace core::commands
