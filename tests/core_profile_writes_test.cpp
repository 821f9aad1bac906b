// The parts of a profile that overlapping requests write apart: every field
// belongs to exactly one part, and a request writes only the parts that no
// request numbered after it has written.

#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/profile_writes.h"
#include "core/requests.h"
#include "models_json.h"

namespace {

using core::ProfilePart;

// Two profiles that differ in every field.
models::ServerProfile first() {
    models::ServerProfile p;
    p.relay_mode = models::RelayMode::DedicatedVps;
    p.label = "first";
    p.server_ip = "203.0.113.1";
    p.provisioned_at = "2026-01-01T00:00:00+00:00";
    p.reality.port = 443;
    p.hysteria2.port = 8443;
    models::IspLandingConfig isp;
    isp.server = "198.51.100.1";
    isp.port = 1080;
    p.isp_landing = isp;
    p.routing_mode = models::RoutingMode::Rule;
    p.xray_version = "1.0";
    return p;
}

models::ServerProfile second() {
    models::ServerProfile p;
    p.relay_mode = models::RelayMode::LocalVpn;
    models::LocalVpnConfig hop;
    hop.port = 7890;
    p.local_vpn = hop;
    p.label = "second";
    p.server_ip = "127.0.0.1:7890";
    p.provisioned_at = "2026-02-02T00:00:00+00:00";
    p.reality.uuid = "u";
    p.hysteria2.password = "h";
    models::IspLandingConfig isp;
    isp.server = "198.51.100.2";
    isp.port = 3128;
    p.isp_landing = isp;
    p.routing_mode = models::RoutingMode::Global;
    p.hysteria_version = "2.0";
    return p;
}

// How many top-level fields of the two profiles differ.
int differing_fields(const models::ServerProfile& a, const models::ServerProfile& b) {
    nlohmann::json ja = nlohmann::json::parse(::json::to_compact(a));
    nlohmann::json jb = nlohmann::json::parse(::json::to_compact(b));
    int n = 0;
    for (auto it = ja.begin(); it != ja.end(); ++it)
        if (jb.at(it.key()) != it.value()) ++n;
    return n;
}

TEST(ProfileParts, EveryFieldBelongsToExactlyOnePart) {
    ASSERT_EQ(differing_fields(first(), second()),
              static_cast<int>(nlohmann::json::parse(::json::to_compact(first())).size()));
    const std::array<int, 4> fields_of = {3, 2, 1, 5};  // first hop, landing, mode, rest
    models::ServerProfile all = first();
    int total = 0;
    for (ProfilePart part : core::ALL_PROFILE_PARTS) {
        SCOPED_TRACE(static_cast<int>(part));
        models::ServerProfile one = first();
        core::copy_part(one, second(), part);
        const int changed = differing_fields(first(), one);
        EXPECT_EQ(changed, fields_of[static_cast<size_t>(part)]);
        total += changed;
        core::copy_part(all, second(), part);
    }
    // No field is in two parts, and none is in no part.
    EXPECT_EQ(all, second());
    EXPECT_EQ(total, differing_fields(first(), second()));
}

TEST(ProfileParts, ARequestWritesOnlyWhatNoLaterRequestWrote) {
    core::PartStamps stamps;
    stamps.wrote(ProfilePart::Mode, 5);     // a mode set, request 5
    stamps.wrote(ProfilePart::Landing, 3);  // a landing update, request 3

    struct Case {
        uint64_t request;
        std::vector<ProfilePart> written;
    };
    const Case cases[] = {
        {2, {ProfilePart::FirstHop, ProfilePart::Rest}},
        {4, {ProfilePart::FirstHop, ProfilePart::Landing, ProfilePart::Rest}},
        {6, {ProfilePart::FirstHop, ProfilePart::Landing, ProfilePart::Mode, ProfilePart::Rest}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        core::PartsWrite w =
            core::lay_over(stamps, c.request, first(), second(), core::ALL_PROFILE_PARTS);
        EXPECT_EQ(w.parts, c.written);
        models::ServerProfile expected = first();
        for (ProfilePart part : c.written) core::copy_part(expected, second(), part);
        EXPECT_EQ(w.profile, expected);
    }
    // A stamp never goes back: an earlier request's write cannot undo a later one's mark.
    stamps.wrote(ProfilePart::Mode, 4);
    EXPECT_FALSE(stamps.may_write(ProfilePart::Mode, 5));
    EXPECT_TRUE(stamps.may_write(ProfilePart::Mode, 6));
}

// A read mark sees every write of a part since the read, whatever the
// writer's number: a request numbered before the reader whose write lands
// after the read changed what the reader stands on, as does a later one.
TEST(ProfileParts, AReadMarkSeesEveryWriteSinceTheRead) {
    core::PartStamps stamps;
    stamps.wrote(ProfilePart::FirstHop, 5);
    const core::ReadMark read(stamps);  // request 6 reads here
    for (ProfilePart part : core::ALL_PROFILE_PARTS) EXPECT_FALSE(read.written_since(stamps, part));

    struct Case {
        const char* name;
        ProfilePart part;
        uint64_t request;
    };
    const Case cases[] = {
        {"an earlier request, after a later one's write", ProfilePart::FirstHop, 4},
        {"an earlier request, first to write", ProfilePart::Landing, 2},
        {"a later request", ProfilePart::Mode, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core::PartStamps now = stamps;
        now.wrote(c.part, c.request);
        for (ProfilePart part : core::ALL_PROFILE_PARTS)
            EXPECT_EQ(read.written_since(now, part), part == c.part);
    }
}

}  // namespace
