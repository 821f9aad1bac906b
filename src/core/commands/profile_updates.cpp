// Changes to the saved profile and the routing mode. None of them touches
// the engine or the system proxy: a running engine keeps its settings until
// the next shield start. Each write of the profile file is one
// read-modify-write under the file's lock, and writes only its own fields.

#include <mutex>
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

ProfileRequest ProfileRequest::arrive(AppRuntimeState& state, Kind kind) {
    ProfileRequest r;
    r.replacements = kind == Kind::Replacement ? Since::noted(state.profile_replacements)
                                               : Since::now(state.profile_replacements);
    r.landings = kind == Kind::LandingUpdate ? Since::noted(state.landing_updates)
                                             : Since::now(state.landing_updates);
    r.modes = Since::now(state.mode_sets);
    r.guard = guard_apply_arrives(state);
    return r;
}

platform::Task<Result<models::ServerProfile>> save_profile(CoreContext& ctx,
                                                           models::ServerProfile profile,
                                                           ProfileRequest request) {
    Services& services = ctx.services;
    {
        std::lock_guard<std::mutex> file(ctx.state.profile_file);
        if (request.replacements.overtaken()) co_return tovrin::fail(PROFILE_CHANGE_OVERTAKEN);
        if (auto saved = services.save_profile_to_disk(profile); !saved.ok())
            co_return saved.message();
    }
    auto align =
        align_environment(ctx, services.get_app_data_dir() / "runtime", profile, request.guard);
    co_await std::move(align);
    co_return profile;
}

platform::Task<Result<models::ServerProfile>> save_profile(CoreContext& ctx,
                                                           models::ServerProfile profile) {
    return save_profile(ctx, std::move(profile),
                        ProfileRequest::arrive(ctx.state, ProfileRequest::Kind::Replacement));
}

platform::Task<Result<models::ServerProfile>> update_isp_landing(
    CoreContext& ctx, std::optional<models::IspLandingConfig> isp_landing, ProfileRequest request) {
    Services& services = ctx.services;

    auto loaded = services.load_saved_profile();
    if (!loaded.ok()) co_return loaded.message();
    if (!loaded->has_value()) co_return tovrin::fail(NO_SAVED_PROFILE);
    if (!isp_landing) co_return tovrin::fail(LANDING_REQUIRED);
    auto landing = normalise_landing(std::move(*isp_landing));
    if (!landing) co_return tovrin::fail(INVALID_LANDING);

    // Without a saved first hop there is nothing to test the landing through.
    if (const auto& hop = (*loaded)->local_vpn) {
        auto detect = services.auto_detect_isp_protocol(*landing, *hop);
        models::IspProtocol protocol = co_await std::move(detect);
        landing->protocol = protocol;
    }

    // The detection takes seconds: the profile is read again as it is now,
    // and only the landing and the label are written.
    models::ServerProfile profile;
    {
        std::lock_guard<std::mutex> file(ctx.state.profile_file);
        if (request.replacements.overtaken() || request.landings.overtaken())
            co_return tovrin::fail(PROFILE_CHANGE_OVERTAKEN);
        auto current = services.load_saved_profile();
        if (!current.ok()) co_return current.message();
        if (!current->has_value()) co_return tovrin::fail(NO_SAVED_PROFILE);
        profile = std::move(**current);
        profile.label = default_label(landing->server);
        profile.isp_landing = std::move(*landing);
        if (auto saved = services.save_profile_to_disk(profile); !saved.ok())
            co_return saved.message();
    }
    auto align = align_environment(ctx, services.get_runtime_dir(), profile, request.guard);
    co_await std::move(align);
    co_return profile;
}

platform::Task<Result<models::ServerProfile>> update_isp_landing(
    CoreContext& ctx, std::optional<models::IspLandingConfig> isp_landing) {
    return update_isp_landing(
        ctx, std::move(isp_landing),
        ProfileRequest::arrive(ctx.state, ProfileRequest::Kind::LandingUpdate));
}

Result<models::ShieldStatus> set_routing_mode(CoreContext& ctx, models::RoutingMode mode) {
    {
        auto current = ctx.state.routing_mode.lock();
        if (current.poisoned()) return tovrin::fail(LOCK_POISONED);
        *current = mode;
        // Under the mode lock: a quick setup that sets its own mode sees it.
        ctx.state.mode_sets.note();
    }
    // Best effort: the runtime mode is what the next start renders with.
    {
        std::lock_guard<std::mutex> file(ctx.state.profile_file);
        auto loaded = ctx.services.load_saved_profile();
        if (loaded.ok() && loaded->has_value()) {
            models::ServerProfile profile = std::move(**loaded);
            profile.routing_mode = mode;
            (void)ctx.services.save_profile_to_disk(profile);
        }
    }
    return get_shield_status(ctx);
}

}  // namespace core::commands
