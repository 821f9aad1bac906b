#include "core/commands/steps.h"

#include <utility>

#include "core/runtime_state.h"
#include "core/services.h"
#include "core/state_ops.h"
#include "util/text.h"

namespace core::commands {

std::optional<models::IspLandingConfig> normalise_landing(models::IspLandingConfig landing) {
    landing.enabled = true;
    landing.server = tovrin::trim(landing.server);
    if (landing.server.empty() || landing.port == 0) return std::nullopt;
    return landing;
}

std::string default_label(std::string_view server) {
    return tovrin::fill("静态 ISP 护盾 ({})", {server});
}

platform::Task<models::DetectedLocalVpn> scan_local_vpn(Services& services) {
    std::filesystem::path runtime_dir = services.get_app_data_dir() / "runtime";
    auto job = platform::run_blocking(
        [&services, runtime_dir] { return services.detect_local_vpn(runtime_dir); });
    models::DetectedLocalVpn found = co_await std::move(job);
    co_return found;
}

env_guard::GuardTarget guard_target(const models::ServerProfile& profile) {
    auto active = profile.active_isp();
    return {active ? active->server : std::string(), profile.local_vpn};
}

platform::Task<tovrin::Result<models::EnvGuardStatus>> apply_guard(
    CoreContext& ctx, std::filesystem::path runtime_dir, env_guard::GuardTarget target,
    Since restores) {
    Services& services = ctx.services;
    AppRuntimeState* state = &ctx.state;
    auto called_off = [state, restores] {
        return state->quitting.load(std::memory_order_seq_cst) || restores.overtaken();
    };
    // A profile saved during the lookups is what the user wants aligned to;
    // one that is gone or unreadable leaves the target as looked up.
    auto current = [&services]() -> std::optional<env_guard::GuardTarget> {
        auto loaded = services.load_saved_profile();
        if (!loaded.ok() || !loaded->has_value()) return std::nullopt;
        return guard_target(**loaded);
    };
    // Geo lookups and the administrator prompt block: off the task pool.
    auto job = platform::run_blocking([&services, runtime_dir, target, called_off, current] {
        return services.apply_for_isp(runtime_dir, target.isp_address, target.first_hop, called_off,
                                      current);
    });
    tovrin::Result<models::EnvGuardStatus> applied = co_await std::move(job);
    // A restore that came after the apply ended writes its own message: this
    // one stands only while none came.
    if (applied.ok())
        write_message_unless(ctx.state, applied->detail,
                             [restores] { return restores.overtaken(); });
    co_return applied;
}

platform::Task<void> align_environment(CoreContext& ctx, std::filesystem::path runtime_dir,
                                       models::ServerProfile profile, Since restores) {
    if (!ctx.services.assert_mutations_allowed().ok()) co_return;
    try {
        auto applied = apply_guard(ctx, std::move(runtime_dir), guard_target(profile), restores);
        (void)co_await std::move(applied);
    } catch (...) {
        // A guard that broke down counts as a failed guard: dropped.
    }
}

std::string describe(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
    }
    return "unknown error";
}

}  // namespace core::commands
