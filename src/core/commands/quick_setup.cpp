// Quick setup: what the user typed becomes a whole new local-VPN profile.

#include <mutex>
#include <utility>

#include "core/commands/commands.h"
#include "core/commands/steps.h"
#include "core/profile_writes.h"
#include "core/runtime_state.h"
#include "core/services.h"
#include "core/shield.h"
#include "util/text.h"

namespace core::commands {
namespace {

using tovrin::Result;

// The answer when the scan completes but reports no VPN.
constexpr const char* NOTHING_FOUND =
    "未检测到运行中的本机 VPN。请先开启电脑上的 VPN 软件，或展开下方手动填写本机 VPN 端口。";

std::string server_address(const models::LocalVpnConfig& hop) {
    if (hop.kind == models::LocalVpnKind::TunPassthrough) return "local-tun-vpn";
    return tovrin::trim(hop.host) + ":" + std::to_string(hop.port);
}

}  // namespace

platform::Task<Result<models::ServerProfile>> setup_local_vpn_isp(
    CoreContext& ctx, models::LocalVpnQuickSetupInput input, ProfileRequest request) {
    Services& services = ctx.services;

    // The landing is checked first, so an invalid one fails before any scan or detection.
    auto landing = normalise_landing(std::move(input.isp_landing));
    if (!landing) co_return tovrin::fail(INVALID_LANDING);

    models::LocalVpnConfig hop;
    // A hop given in the input skips the scan entirely.
    if (input.local_vpn) {
        hop = *input.local_vpn;
    } else {
        std::optional<models::DetectedLocalVpn> found;
        std::exception_ptr failed;
        try {
            auto scan = scan_local_vpn(services);
            found.emplace(co_await std::move(scan));
        } catch (...) {
            failed = std::current_exception();
        }
        // found stays empty only when the scan threw; the captured exception is described in the
        // answer.
        if (!found)
            co_return tovrin::fail(tovrin::fill("扫描本机 VPN 失败: {}", {describe(failed)}));
        if (!found->detected) co_return tovrin::fail(NOTHING_FOUND);
        hop = first_hop_from(*found);
    }

    // The detected protocol replaces whatever protocol the input landing carried.
    auto detect = services.auto_detect_isp_protocol(*landing, hop);
    models::IspProtocol protocol = co_await std::move(detect);
    landing->protocol = protocol;

    models::ServerProfile profile;
    profile.relay_mode = models::RelayMode::LocalVpn;
    profile.local_vpn = hop;
    // A label that is blank after trimming falls back to the default built from the landing
    // server.
    std::string label = input.label ? tovrin::trim(*input.label) : std::string();
    profile.label = label.empty() ? default_label(landing->server) : label;
    profile.server_ip = server_address(hop);
    profile.provisioned_at = tovrin::rfc3339_utc(services.now());
    profile.isp_landing = *landing;
    profile.routing_mode = input.routing_mode;

    models::ServerProfile saved;
    {
        // The scan and the detection take seconds: what a later request
        // wrote meanwhile (a save, a landing, a mode, a clear) stands, and
        // the rest of the new profile is written around it.
        std::lock_guard<std::mutex> file(ctx.state.profile_file);
        PartsWrite write = whole_profile_write(ctx, request.number, profile);
        // No parts left means later requests wrote every part, so nothing of this profile is
        // saved.
        if (write.parts.empty()) co_return tovrin::fail(PROFILE_CHANGE_OVERTAKEN);
        if (auto stored = save_parts(ctx, request.number, write); !stored.ok())
            co_return stored.message();
        // Only a mode that was saved is set: a failed save changes no mode.
        if (write.has(ProfilePart::Mode)) {
            auto mode = ctx.state.routing_mode.lock();
            // With a poisoned lock, the runtime mode stays as it was even though the file now
            // holds the new mode.
            if (!mode.poisoned()) *mode = input.routing_mode;
        }
        saved = std::move(write.profile);
    }

    // Runs after the file lock is released, with the restore reference point taken when the
    // request arrived.
    auto align = align_environment(ctx, services.get_runtime_dir(), saved, request.restores);
    co_await std::move(align);
    co_return saved;
}

platform::Task<Result<models::ServerProfile>> setup_local_vpn_isp(
    CoreContext& ctx, models::LocalVpnQuickSetupInput input) {
    // This overload takes the request number and reference point when it is called.
    return setup_local_vpn_isp(ctx, std::move(input), ProfileRequest::arrive(ctx.state));
}

}  // namespace core::commands
