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

platform::Task<void> align_environment(CoreContext& ctx, std::filesystem::path runtime_dir,
                                       models::ServerProfile profile) {
    Services& services = ctx.services;
    if (!services.assert_mutations_allowed().ok()) co_return;
    auto active = profile.active_isp();
    std::string isp_address = active ? active->server : std::string();
    std::optional<models::LocalVpnConfig> hop = profile.local_vpn;

    std::optional<tovrin::Result<models::EnvGuardStatus>> applied;
    try {
        // Geo lookups and the administrator prompt block: off the task pool.
        auto job = platform::run_blocking([&services, runtime_dir, isp_address, hop] {
            return services.apply_for_isp(runtime_dir, isp_address, hop);
        });
        applied.emplace(co_await std::move(job));
    } catch (...) {
        // A guard that broke down counts as a failed guard: dropped.
    }
    if (applied && applied->ok()) write_message(ctx.state, (*applied)->detail);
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
