// Changes to the saved profile and the routing mode. None of them touches
// the engine or the system proxy: a running engine keeps its settings until
// the next shield start. Each write of the profile file is one
// read-modify-write under the file's lock, and writes only its own fields.

#include <mutex>
#include <utility>

#include "core/commands/commands.h"
#include "core/commands/steps.h"
#include "core/profile_writes.h"
#include "core/runtime_state.h"
#include "core/services.h"
#include "core/status.h"

namespace core::commands {

using tovrin::Result;

namespace {
constexpr const char* NO_SAVED_PROFILE = "尚未保存防泄漏配置，请先填写静态 ISP。";
constexpr const char* LANDING_REQUIRED = "请保留有效的静态 ISP 作为落地出口。";
}  // namespace

ProfileRequest ProfileRequest::arrive(AppRuntimeState& state) {
    ProfileRequest r;
    r.number = state.profile_requests.note();
    r.restores = guard_apply_arrives(state);
    return r;
}

platform::Task<Result<models::ServerProfile>> save_profile(CoreContext& ctx,
                                                           models::ServerProfile profile,
                                                           ProfileRequest request) {
    Services& services = ctx.services;
    models::ServerProfile saved;
    {
        // The whole profile, less what a later request wrote before this task ran.
        std::lock_guard<std::mutex> file(ctx.state.profile_file);
        PartsWrite write = whole_profile_write(ctx, request.number, profile);
        if (write.parts.empty()) co_return tovrin::fail(PROFILE_CHANGE_OVERTAKEN);
        if (auto stored = save_parts(ctx, request.number, write); !stored.ok())
            co_return stored.message();
        saved = std::move(write.profile);
    }
    auto align =
        align_environment(ctx, services.get_app_data_dir() / "runtime", saved, request.restores);
    co_await std::move(align);
    co_return saved;
}

platform::Task<Result<models::ServerProfile>> save_profile(CoreContext& ctx,
                                                           models::ServerProfile profile) {
    return save_profile(ctx, std::move(profile), ProfileRequest::arrive(ctx.state));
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
        if (!ctx.state.profile_parts.may_write(ProfilePart::Landing, request.number))
            co_return tovrin::fail(PROFILE_CHANGE_OVERTAKEN);
        auto current = services.load_saved_profile();
        if (!current.ok()) co_return current.message();
        if (!current->has_value()) co_return tovrin::fail(NO_SAVED_PROFILE);
        models::ServerProfile mine;
        mine.label = default_label(landing->server);
        mine.isp_landing = std::move(*landing);
        constexpr ProfilePart parts[] = {ProfilePart::Landing};
        PartsWrite write =
            lay_over(ctx.state.profile_parts, request.number, std::move(**current), mine, parts);
        if (auto stored = save_parts(ctx, request.number, write); !stored.ok())
            co_return stored.message();
        profile = std::move(write.profile);
    }
    auto align = align_environment(ctx, services.get_runtime_dir(), profile, request.restores);
    co_await std::move(align);
    co_return profile;
}

platform::Task<Result<models::ServerProfile>> update_isp_landing(
    CoreContext& ctx, std::optional<models::IspLandingConfig> isp_landing) {
    return update_isp_landing(ctx, std::move(isp_landing), ProfileRequest::arrive(ctx.state));
}

Result<models::ShieldStatus> set_routing_mode(CoreContext& ctx, models::RoutingMode mode) {
    const uint64_t request = ctx.state.profile_requests.note();
    {
        std::lock_guard<std::mutex> file(ctx.state.profile_file);
        // Only a request numbered after this one could have set the mode since.
        const bool mine = ctx.state.profile_parts.may_write(ProfilePart::Mode, request);
        {
            auto current = ctx.state.routing_mode.lock();
            if (current.poisoned()) return tovrin::fail(LOCK_POISONED);
            if (mine) *current = mode;
        }
        if (mine) {
            // Best effort: the runtime mode is what the next start renders with.
            auto loaded = ctx.services.load_saved_profile();
            if (loaded.ok() && loaded->has_value()) {
                models::ServerProfile profile = std::move(**loaded);
                profile.routing_mode = mode;
                (void)ctx.services.save_profile_to_disk(profile);
            }
            ctx.state.profile_parts.wrote(ProfilePart::Mode, request);
        }
    }
    return get_shield_status(ctx);
}

}  // namespace core::commands
