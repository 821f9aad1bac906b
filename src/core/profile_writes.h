#pragma once
// Changes of profile.json by requests that may overlap. Each is one
// read-modify-write under AppRuntimeState::profile_file: the profile as it
// is on disk now, with the parts of this request laid over it that no later
// request has written. A part is stamped with the request's number once it
// is saved.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/context.h"
#include "core/requests.h"
#include "models.h"
#include "util/result.h"

namespace core {

struct PartsWrite {
    models::ServerProfile profile;   // what is to be saved
    std::vector<ProfilePart> parts;  // the parts of the request that go in; none: overruled
    bool has(ProfilePart part) const {
        return std::find(parts.begin(), parts.end(), part) != parts.end();
    }
};

// `mine`'s parts among `parts` that `request` may still write, laid over `base`.
PartsWrite lay_over(const PartStamps& stamps, uint64_t request, models::ServerProfile base,
                    const models::ServerProfile& mine, std::span<const ProfilePart> parts);

// Under profile_file: a whole new profile (save, quick setup) laid over the
// profile as it is on disk. With none on disk (or an unreadable one) the
// base is `mine` with the runtime routing mode, which a mode set since then
// wrote.
PartsWrite whole_profile_write(CoreContext& ctx, uint64_t request,
                               const models::ServerProfile& mine);

// Under profile_file: saves the write and, once saved, stamps its parts.
tovrin::Status save_parts(CoreContext& ctx, uint64_t request, const PartsWrite& write);

}  // namespace core
