// Stop, emergency restore and clear: the engine first (also in safe mode),
// then the host settings outside safe mode.

#include <mutex>

#include "core/runtime_state.h"
#include "core/services.h"
#include "core/shield.h"
#include "core/state_ops.h"
#include "core/status.h"
#include "util/text.h"

namespace core {
namespace {

constexpr const char* SAFE_STOP_MESSAGE = "只读保护模式：未改动宿主机系统网络。";
constexpr const char* SAFE_EMERGENCY_MESSAGE = "只读保护模式：未改动宿主机系统网络与环境设置。";

}  // namespace

tovrin::Result<models::ShieldStatus> stop_shield(CoreContext& ctx) {
    {
        std::lock_guard<std::mutex> ops(ctx.state.shield_ops);
        if (!stop_engine_unless_poisoned(ctx.state)) return tovrin::fail(LOCK_POISONED);
        std::string message;
        if (!ctx.services.assert_mutations_allowed().ok()) {
            message = SAFE_STOP_MESSAGE;
        } else {
            auto restored = ctx.services.restore_system_proxy(ctx.services.get_runtime_dir(),
                                                              models::MIXED_PORT);
            message = tovrin::fill("护盾已关闭 · {}", {proxy_restore_text(restored)});
        }
        write_message(ctx.state, std::move(message));
    }
    return get_shield_status(ctx);
}

tovrin::Result<models::ShieldStatus> emergency_restore_network(CoreContext& ctx) {
    {
        std::lock_guard<std::mutex> ops(ctx.state.shield_ops);
        if (!stop_engine_unless_poisoned(ctx.state)) return tovrin::fail(LOCK_POISONED);
        const auto runtime_dir = ctx.services.get_runtime_dir();
        std::string message;
        if (!ctx.services.assert_mutations_allowed().ok()) {
            message = SAFE_EMERGENCY_MESSAGE;
        } else {
            // It takes effect: environment-guard applies that arrived before
            // it are called off.
            ctx.state.guard_restores.note();
            auto restored = ctx.services.restore_system_proxy(runtime_dir, models::MIXED_PORT);
            // The environment is put back even when the proxy restore failed.
            auto env = ctx.services.restore_env_guard(runtime_dir);
            std::string env_part =
                env.ok() ? env->detail : tovrin::fill("环境还原提示：{}", {env.error()});
            message =
                tovrin::fill("已执行全面恢复 · {} · {}", {proxy_restore_text(restored), env_part});
        }
        write_message(ctx.state, std::move(message));
    }
    return get_shield_status(ctx);
}

tovrin::Status clear_profile(CoreContext& ctx) {
    const uint64_t request = ctx.state.profile_requests.note();
    std::lock_guard<std::mutex> ops(ctx.state.shield_ops);
    if (!stop_engine_unless_poisoned(ctx.state)) return tovrin::fail(LOCK_POISONED);
    if (ctx.services.assert_mutations_allowed().ok()) {
        auto restored =
            ctx.services.restore_system_proxy(ctx.services.get_runtime_dir(), models::MIXED_PORT);
        // Deleting the profile behind a proxy that still points at a dead
        // port would leave the user offline: keep it so they can retry.
        if (!restored.ok()) return tovrin::fail(proxy_restore_text(restored));
    }
    // Under the file's lock: a change that waited and writes after this
    // sees every part written, and one that wrote before it is deleted with
    // the file.
    std::lock_guard<std::mutex> file(ctx.state.profile_file);
    auto deleted = ctx.services.delete_saved_profile();
    if (deleted.ok())
        for (ProfilePart part : ALL_PROFILE_PARTS) ctx.state.profile_parts.wrote(part, request);
    return deleted;
}

}  // namespace core
