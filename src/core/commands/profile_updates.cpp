// Changes to the saved profile and the routing mode. None of them touches
// the engine or the system proxy: a running engine keeps its settings until
// the next shield start.

#include <utility>

#include "core/commands/commands.h"
#include "core/commands/steps.h"
#include "core/runtime_state.h"
#include "core/services.h"
#include "core/status.h"

namespace core::commands {

using tovrin::Result;

namespace {
constexpr const char* NO_SAVED_PROFILE = "尚未保存防泄漏配置，请先填写静态 ISP。";
constexpr const char* LANDING_REQUIRED = "请保留有效的静态 ISP 作为落地出口。";
}  // namespace

platform::Task<Result<models::ServerProfile>> save_profile(CoreContext& ctx,
                                                           models::ServerProfile profile) {
    Services& services = ctx.services;
    if (auto saved = services.save_profile_to_disk(profile); !saved.ok()) co_return saved.message();
    auto align = align_environment(ctx, services.get_app_data_dir() / "runtime", profile);
    co_await std::move(align);
    co_return profile;
}

platform::Task<Result<models::ServerProfile>> update_isp_landing(
    CoreContext& ctx, std::optional<models::IspLandingConfig> isp_landing) {
    Services& services = ctx.services;

    auto loaded = services.load_saved_profile();
    if (!loaded.ok()) co_return loaded.message();
    if (!loaded->has_value()) co_return tovrin::fail(NO_SAVED_PROFILE);
    if (!isp_landing) co_return tovrin::fail(LANDING_REQUIRED);
    auto landing = normalise_landing(std::move(*isp_landing));
    if (!landing) co_return tovrin::fail(INVALID_LANDING);

    models::ServerProfile profile = std::move(**loaded);
    // Without a saved first hop there is nothing to test the landing through.
    if (profile.local_vpn) {
        auto detect = services.auto_detect_isp_protocol(*landing, *profile.local_vpn);
        models::IspProtocol protocol = co_await std::move(detect);
        landing->protocol = protocol;
    }
    profile.label = default_label(landing->server);
    profile.isp_landing = std::move(*landing);

    if (auto saved = services.save_profile_to_disk(profile); !saved.ok()) co_return saved.message();
    auto align = align_environment(ctx, services.get_runtime_dir(), profile);
    co_await std::move(align);
    co_return profile;
}

Result<models::ShieldStatus> set_routing_mode(CoreContext& ctx, models::RoutingMode mode) {
    {
        auto current = ctx.state.routing_mode.lock();
        if (current.poisoned()) return tovrin::fail(LOCK_POISONED);
        *current = mode;
    }
    // Best effort: the runtime mode is what the next start renders with.
    auto loaded = ctx.services.load_saved_profile();
    if (loaded.ok() && loaded->has_value()) {
        models::ServerProfile profile = std::move(**loaded);
        profile.routing_mode = mode;
        (void)ctx.services.save_profile_to_disk(profile);
    }
    return get_shield_status(ctx);
}

}  // namespace core::commands
