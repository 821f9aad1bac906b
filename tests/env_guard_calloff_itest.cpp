// An apply called off by a later request: it stops before its next change,
// and what it changed stays on record for the restore that took over.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <thread>

#include "env_guard/env_guard.h"
#include "support/core_tool_hold.h"
#include "support/guard_host.h"
#include "support/http_server.h"

namespace {

using namespace testsupport::browsers;

using env_guard::WebRtcEntryBackup;
using testsupport::localtime_link;

// The user's originals as lay_out_users_browsers_and_zone sets them.
const std::vector<WebRtcEntryBackup> kUsersEntries = {
    {"Chrome", kChrome, false, std::nullopt},
    {"Edge", kEdge, true, "default"},
    {"Brave", kBrave, true, "default_public_interface_only"},
};

// Fixture for an apply that is called off partway. Members are initialised in declaration order,
// so primary_ exists before primary_env_ reads its base_url, and data_ exists before runtime_ is
// built from its path. SetUp gives the host the users' browsers and zone, a Tokyo zone file, and
// an accepting admin prompt. That way an apply that is never called off can go all the way to the
// zone change.
class ApplyCalledOff : public testsupport::GuardHost {
  protected:
    // Every public address is in Tokyo.
    testsupport::HttpServer primary_{testsupport::CannedResponse::json(
        R"({"success":true,"timezone":{"id":"Asia/Tokyo","abbr":"JST"}})")};
    // Points the primary geo lookup at the local server, so the public address below resolves to
    // Asia/Tokyo without leaving the machine.
    testsupport::ScopedEnv primary_env_{"TOVRIN_ENDPOINT_GEO_PRIMARY", primary_.base_url()};
    testsupport::TempDir data_;
    // The runtime directory is removed between rounds by the tests, so it starts out absent each
    // time.
    std::filesystem::path runtime_ = data_.path() / "runtime";

    // Without the Asia/Tokyo zone file, a full apply would have no zone to link to. Accepting the
    // prompt means only the call-off, not the user, can keep the zone from changing.
    void SetUp() override {
        lay_out_users_browsers_and_zone();
        testsupport::lay_out_zones(root(), {"Asia/Tokyo"});
        set_prompt("accept");
    }

    // The record path is compared byte for byte before and after a stopped apply, to show it was
    // neither written nor rewritten.
    std::filesystem::path backup_file() const { return runtime_ / "prev_env_guard.json"; }

    // Snapshots all four domains, including kArc. Comparing two maps checks every browser at once,
    // with std::nullopt standing for a key that is not set.
    std::map<std::string, std::optional<std::string>> policies() const {
        std::map<std::string, std::optional<std::string>> m;
        for (const char* d : {kChrome, kEdge, kBrave, kArc}) m[d] = policy(d);
        return m;
    }

    // Tokyo, unless called off.
    tovrin::Result<models::EnvGuardStatus> apply_tokyo(const env_guard::CallOff& off) {
        // A public address, so the lookup goes to primary_ and yields Asia/Tokyo. No hop is
        // passed, so the lookup is direct.
        return env_guard::apply_for_isp(runtime_, "8.8.8.8", std::nullopt, off);
    }

    // Runs apply_tokyo while the write of `held` is parked, calls it off
    // there, then lets the write finish.
    tovrin::Result<models::EnvGuardStatus> apply_called_off_during_write_to(const char* held) {
        testsupport::ToolHold hold(host_, "usr/bin/defaults", {"write", held});
        // Atomic because the apply thread reads it through the call-off predicate while this
        // thread sets it.
        std::atomic<bool> off{false};
        std::optional<tovrin::Result<models::EnvGuardStatus>> result;
        // The apply runs on its own thread because the hold blocks it. The result goes into an
        // optional so it can be filled there and read only after join.
        std::thread t([&] { result.emplace(apply_tokyo([&] { return off.load(); })); });
        // off is set only after the apply reaches the held write. Every check before that write
        // therefore returned false, and the first check after it returns true.
        const bool arrived = hold.wait_arrival();
        off = true;
        // Release comes after off is set. If the order were reversed, the apply could pass its
        // next check before the call-off lands.
        hold.release();
        // Joining before returning keeps result from being read while the thread may still write
        // it.
        t.join();
        // EXPECT rather than ASSERT: a gtest ASSERT returns from the function, which this non-void
        // helper cannot do.
        EXPECT_TRUE(arrived);
        return std::move(*result);
    }

    // Tool calls that change something: browser writes and deletes, prompts.
    size_t changing_calls() const {
        size_t n = 0;
        // value() with an empty-array default treats a state that has no calls key as zero calls.
        for (const auto& c : host_.state().value("calls", nlohmann::json::array())) {
            const std::string tool = c["tool"];
            // A call with no arguments gets an empty verb. For defaults that still counts as
            // changing, since only read is excluded.
            const std::string verb = c["args"].empty() ? "" : c["args"][0].get<std::string>();
            if (tool == "osascript" || tool == "systemsetup" ||
                (tool == "defaults" && verb != "read"))
                ++n;
        }
        return n;
    }
};

// Calls the apply off at its very first check. This is run once on a fresh runtime and once over a
// record left by an earlier apply.
TEST_F(ApplyCalledOff, WhenItsTurnComesChangesNothing) {
    for (const bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "over an earlier record" : "first apply");
        // Clears any record from the previous round, so the first round starts with no record at
        // all.
        std::filesystem::remove_all(runtime_);
        if (earlier) {
            // An empty ISP address takes the fallback zone, which leaves an earlier record in
            // place for the second round.
            ASSERT_TRUE(env_guard::apply_for_isp(runtime_, "", std::nullopt).ok());
        }
        const auto policies_before = policies();
        const std::string zone_before = localtime_link(root());
        const std::optional<std::string> record_before =
            earlier ? std::optional(testsupport::read_file(backup_file())) : std::nullopt;
        // Empties the call log, so changing_calls sees only the stopped apply's own calls.
        edit_state([](nlohmann::json& s) { s["calls"] = nlohmann::json::array(); });

        int asked = 0;
        // ++asked > 0 is already true on the first call. asked staying at 1 shows the apply asks
        // once and then stops.
        auto r = apply_tokyo([&] { return ++asked > 0; });
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), env_guard::APPLY_CALLED_OFF);
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(policies(), policies_before);
        EXPECT_EQ(localtime_link(root()), zone_before);
        EXPECT_EQ(changing_calls(), 0u);
        if (record_before) {
            EXPECT_EQ(testsupport::read_file(backup_file()), *record_before);
        } else {
            EXPECT_FALSE(std::filesystem::exists(backup_file()));
        }
    }
}

// Calls the apply off while the kEdge write is parked. kChrome comes before kEdge, and kBrave
// after.
TEST_F(ApplyCalledOff, DuringABrowserWriteStopsThereAndRestoreGivesTheOriginalsBack) {
    const auto originals = policies();

    auto r = apply_called_off_during_write_to(kEdge);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), env_guard::APPLY_CALLED_OFF);
    // The write under way finished; the next browser and the zone were not touched.
    EXPECT_EQ(policy(kChrome), kPolicy);
    EXPECT_EQ(policy(kEdge), kPolicy);
    EXPECT_EQ(policy(kBrave), originals.at(kBrave));
    EXPECT_EQ(localtime_link(root()), kBerlinLink);
    EXPECT_TRUE(osascript_calls().empty());
    // The record was written before any change. It already lists all three entries with their
    // originals, including kBrave, which was never written, and timezone_applied stays false.
    auto kept = env_guard::load_backup(runtime_);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->webrtc_entries, kUsersEntries);
    EXPECT_EQ(kept->original_timezone, "Europe/Berlin");
    EXPECT_FALSE(kept->timezone_applied);

    // Restore works from that record. It gives back every browser, the written ones and the
    // untouched kBrave alike, and then removes the record.
    auto restored = env_guard::restore_env_guard(runtime_);
    ASSERT_TRUE(restored.ok()) << restored.error();
    EXPECT_EQ(policies(), originals);
    EXPECT_EQ(localtime_link(root()), kBerlinLink);
    EXPECT_FALSE(std::filesystem::exists(backup_file()));
}

// Calls the apply off during the last browser write, so the zone change is the step that never
// runs.
TEST_F(ApplyCalledOff, BeforeTheZoneRaisesNoPromptAndKeepsTheOriginals) {
    // The record names no zone the stopped apply never set: the first apply's
    // names none at all, so the status shows no target.
    struct Case {
        const char* name;
        bool earlier;  // an apply to the fallback zone came first
        const char* applied_zone;
        const char* applied_windows;
        bool timezone_applied;
        const char* zone_link;
        std::optional<std::string> target;
    };
    // On a first apply, the record has an empty applied zone and timezone_applied false. Over an
    // earlier apply with an empty address, the record keeps that apply's fallback Los Angeles
    // zone, marked applied, and the link still points there.
    const std::array cases = {
        Case{"first apply", false, "", "", false, kBerlinLink, std::nullopt},
        Case{"over an earlier record", true, "America/Los_Angeles", "Pacific Standard Time", true,
             kLosAngelesLink, "America/Los_Angeles"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(runtime_);
        // Taken before the earlier apply, so restore has to reach the user's originals, not what
        // the earlier apply left.
        const auto originals = policies();
        if (c.earlier) {
            ASSERT_TRUE(env_guard::apply_for_isp(runtime_, "", std::nullopt).ok());
        }
        // Counted after the earlier apply's own prompt, so only prompts from the stopped apply
        // would change this number.
        const size_t prompts = osascript_calls().size();

        // Brave is the last browser: the next step is the zone.
        auto r = apply_called_off_during_write_to(kBrave);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), env_guard::APPLY_CALLED_OFF);
        EXPECT_EQ(policy(kBrave), kPolicy);
        EXPECT_EQ(osascript_calls().size(), prompts);
        EXPECT_EQ(localtime_link(root()), c.zone_link);
        auto kept = env_guard::load_backup(runtime_);
        ASSERT_TRUE(kept);
        // Berlin stays the original even over the earlier record, whose apply had already moved
        // the zone.
        EXPECT_EQ(kept->original_timezone, "Europe/Berlin");
        EXPECT_EQ(kept->applied_iana_timezone, c.applied_zone);
        EXPECT_EQ(kept->applied_windows_timezone, c.applied_windows);
        EXPECT_EQ(kept->timezone_applied, c.timezone_applied);
        EXPECT_EQ(kept->webrtc_entries, kUsersEntries);
        // The status target comes from the recorded applied zone: none when it is empty, Los
        // Angeles when the earlier apply set it.
        EXPECT_EQ(env_guard::get_env_guard_status(runtime_).target_timezone, c.target);

        ASSERT_TRUE(env_guard::restore_env_guard(runtime_).ok());
        EXPECT_EQ(policies(), originals);
        // Both cases end back on Berlin. The second case undoes the earlier apply's zone change as
        // well.
        EXPECT_EQ(localtime_link(root()), kBerlinLink);
        EXPECT_FALSE(std::filesystem::exists(backup_file()));
    }
}

// ++asked < 0 is false for every positive count, so the apply is never called off.
TEST_F(ApplyCalledOff, NeverCalledOffAppliesInFull) {
    int asked = 0;
    auto r = apply_tokyo([&] { return ++asked < 0; });
    ASSERT_TRUE(r.ok()) << r.error();
    // Once at the turn, before each of the three browsers, before the zone.
    EXPECT_EQ(asked, 5);
    EXPECT_EQ(localtime_link(root()), "/var/db/timezone/zoneinfo/Asia/Tokyo");
    EXPECT_EQ(env_guard::load_backup(runtime_)->applied_iana_timezone, "Asia/Tokyo");
}

}  // namespace
