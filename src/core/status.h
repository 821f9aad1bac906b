#pragma once
// The two read-only reports. Neither fails: an unreadable source gives its
// default. The one change either makes is that get_shield_status forgets an
// engine child that has ended.

#include "core/context.h"
#include "models.h"

namespace core {

// The host safety report: the engine search, the app data directory and the
// safe-mode test. Runs the engine search (and `which` when the fixed places
// hold nothing).
models::EnvironmentSafety get_environment_safety(Services& services);

// Built from scratch at every call: the safety report, the engine child
// (reaped without waiting when it has ended), the live system proxy (never
// read in safe mode), the routing mode, the status message and the saved
// profile. Takes the three state locks one after another, each alone; runs
// the engine search, the proxy query and the profile read with none held.
models::ShieldStatus get_shield_status(CoreContext& ctx);

// The saved first hop as the status shows it; none without one.
std::optional<std::string> local_vpn_target_text(const models::ServerProfile& profile);

}  // namespace core
