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

platform::Task<tovrin::Result<models::EnvGuardStatus>> apply_guard(
    CoreContext& ctx, std::filesystem::path runtime_dir, std::string isp_address,
    std::optional<models::LocalVpnConfig> hop, Since guard) {
    Services& services = ctx.services;
    AppRuntimeState* state = &ctx.state;
    // Geo lookups and the administrator prompt block: off the task pool.
    auto job = platform::run_blocking([&services, state, runtime_dir, isp_address, hop, guard] {
        return services.apply_for_isp(runtime_dir, isp_address, hop, [state, guard] {
            return state->quitting.load(std::memory_order_seq_cst) || guard.overtaken();
        });
    });
    tovrin::Result<models::EnvGuardStatus> applied = co_await std::move(job);
    // A restore that came after the apply ended writes its own message: this
    // one stands only while none came.
    if (applied.ok())
        write_message_unless(ctx.state, applied->detail, [guard] { return guard.overtaken(); });
    co_return applied;
}

platform::Task<void> align_environment(CoreContext& ctx, std::filesystem::path runtime_dir,
                                       models::ServerProfile profile, Since guard) {
    if (!ctx.services.assert_mutations_allowed().ok()) co_return;
    auto active = profile.active_isp();
    std::string isp_address = active ? active->server : std::string();
    try {
        auto applied = apply_guard(ctx, std::move(runtime_dir), std::move(isp_address),
                                   profile.local_vpn, guard);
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
