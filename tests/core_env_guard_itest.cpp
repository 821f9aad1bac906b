// Environment-guard commands that overlap, as a double click or a save
// right before an emergency restore makes them: the real guard against the
// macOS host stand-in, one tool call held until the test lets it go. Whatever
// ran side by side, a last restore gives the user's browsers and zone back.

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "env_guard/env_guard.h"
#include "mihomo_manager/mihomo_manager.h"
#include "models_json.h"
#include "support/core_harness.h"
#include "support/core_tool_hold.h"
#include "support/guard_host.h"
#include "support/network_host.h"
#include "support/timezone_host.h"

namespace fs = std::filesystem;
using testsupport::CommandAnswer;
using testsupport::ToolHold;

namespace {

// Longer than any of these commands takes on the stand-in when nothing
// holds it back.
constexpr std::chrono::milliseconds kRunsThrough{1500};

// A private landing address: the fallback zone, and no lookup.
constexpr const char* kLanding = "10.1.2.3";

class OverlappingGuard : public testsupport::GuardCommandsHost {
  protected:
    void SetUp() override { lay_out(kLanding); }
    static models::ServerProfile profile() { return GuardCommandsHost::profile(kLanding); }

    std::future<CommandAnswer> call_async(std::string name, std::string args = "{}") {
        return std::async(std::launch::async, [this, name, args] { return core.call(name, args); });
    }

    // The last restore the user would make, and what it must give back.
    void expect_restore_gives_everything_back(
        const std::map<std::string, std::optional<std::string>>& original) {
        CommandAnswer restored = core.call("restore_env_guard");
        ASSERT_TRUE(restored.ok) << restored.payload;
        EXPECT_EQ(observed(), original);
        EXPECT_FALSE(fs::exists(record()));
    }
};

}  // namespace

// A double click: both applies align to the same saved profile, neither
// calls the other off, and the second must not read any value of the
// first's as the user's originals.
TEST_F(OverlappingGuard, TwoAppliesSideBySideKeepTheUsersOriginals) {
    const auto original = observed();
    // The first apply stops at its first look at the browsers.
    ToolHold hold(host_, "usr/bin/defaults", {"read", "com.google.Chrome"});
    auto first = call_async("apply_env_guard_now");
    ASSERT_TRUE(hold.wait_arrival());
    auto second = call_async("apply_env_guard_now");
    (void)second.wait_for(kRunsThrough);
    hold.release();

    CommandAnswer a = first.get();
    CommandAnswer b = second.get();
    ASSERT_TRUE(a.ok) << a.payload;
    ASSERT_TRUE(b.ok) << b.payload;
    const auto backup = env_guard::load_backup(record().parent_path());
    ASSERT_TRUE(backup.has_value());
    EXPECT_EQ(backup->original_timezone, "Europe/Berlin");
    for (const auto& e : backup->webrtc_entries) {
        SCOPED_TRACE(e.target);
        EXPECT_EQ(e.previous_value, original.at(e.target));
    }
    expect_restore_gives_everything_back(original);
}

// A profile save (which applies the guard) while an emergency restore waits
// for the administrator prompt: the restore must not remove a record whose
// changes it never undid.
TEST_F(OverlappingGuard, ASaveDuringAnEmergencyRestoreLeavesWhatItAppliedOnRecord) {
    const auto original = observed();
    ASSERT_TRUE(core.call("apply_env_guard_now").ok);
    ASSERT_NE(observed(), original);

    // The restore stops at the prompt that puts the zone back.
    ToolHold hold(host_, "usr/bin/osascript", {});
    auto emergency = call_async("emergency_restore_network");
    ASSERT_TRUE(hold.wait_arrival());
    auto save = call_async("save_profile", R"({"profile":)" + ::json::to_compact(profile()) + "}");
    (void)save.wait_for(kRunsThrough);
    hold.release();

    CommandAnswer restored = emergency.get();
    CommandAnswer saved = save.get();
    ASSERT_TRUE(restored.ok) << restored.payload;
    ASSERT_TRUE(saved.ok) << saved.payload;
    // Whatever the save applied is on record, so it can be undone.
    EXPECT_EQ(fs::exists(record()), observed() != original);
    expect_restore_gives_everything_back(original);
}
