/*
 * Merges one request's profile into the one on disk part by part. whole_profile_write picks the
 * base, lay_over copies in only the parts that no later request has stamped, and save_parts saves
 * the result and only then stamps those parts; callers hold profile_file across both calls.
 */
#include "core/profile_writes.h"

#include <utility>

#include "core/runtime_state.h"
#include "core/services.h"

namespace core {

void copy_part(models::ServerProfile& onto, const models::ServerProfile& from, ProfilePart part) {
    switch (part) {
        case ProfilePart::FirstHop:
            onto.relay_mode = from.relay_mode;
            onto.local_vpn = from.local_vpn;
            onto.server_ip = from.server_ip;
            break;
        case ProfilePart::Landing:
            onto.isp_landing = from.isp_landing;
            onto.label = from.label;
            break;
        case ProfilePart::Mode:
            onto.routing_mode = from.routing_mode;
            break;
        case ProfilePart::Rest:
            onto.provisioned_at = from.provisioned_at;
            onto.reality = from.reality;
            onto.hysteria2 = from.hysteria2;
            onto.xray_version = from.xray_version;
            onto.hysteria_version = from.hysteria_version;
            break;
    }
}

PartsWrite lay_over(const PartStamps& stamps, uint64_t request, models::ServerProfile base,
                    const models::ServerProfile& mine, std::span<const ProfilePart> parts) {
    PartsWrite write{std::move(base), {}};
    for (ProfilePart part : parts) {
        // Stamps decide, not arrival order: for request 5 whose Mode part was saved by request 7,
        // 5 > 7 is false, so Mode is skipped and the base keeps request 7's mode.
        if (!stamps.may_write(part, request)) continue;
        copy_part(write.profile, mine, part);
        write.parts.push_back(part);
    }
    return write;
}

PartsWrite whole_profile_write(CoreContext& ctx, uint64_t request,
                               const models::ServerProfile& mine) {
    auto loaded = ctx.services.load_saved_profile();
    models::ServerProfile base = mine;
    if (loaded.ok() && loaded->has_value()) {
        base = std::move(**loaded);
    } else {
        // With no readable profile, the runtime mode is kept, since a mode set may have changed it
        // after mine was built; a poisoned lock leaves mine's own mode.
        auto mode = ctx.state.routing_mode.lock();
        if (!mode.poisoned()) base.routing_mode = *mode;
    }
    return lay_over(ctx.state.profile_parts, request, std::move(base), mine, ALL_PROFILE_PARTS);
}

tovrin::Status save_parts(CoreContext& ctx, uint64_t request, const PartsWrite& write) {
    // Fully overruled: nothing is saved and no stamp moves, yet the answer is success.
    if (write.parts.empty()) return {};
    if (auto saved = ctx.services.save_profile_to_disk(write.profile); !saved.ok()) return saved;
    // Parts are stamped only after a successful save, so a failed write overrules nothing.
    for (ProfilePart part : write.parts) ctx.state.profile_parts.wrote(part, request);
    return {};
}

}  // namespace core
