// An apply whose browser write fails puts this run's earlier writes back;
// when one of them cannot be put back (the exit refusing tools, a failing
// tool) the record of the originals must stay for the next restore.

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <thread>

#include "env_guard/env_guard.h"
#include "platform/process.h"
#include "support/core_tool_hold.h"
#include "support/guard_host.h"
#include "support/kill_harness.h"

namespace {

using namespace testsupport::browsers;

using env_guard::WebRtcEntryBackup;
using testsupport::localtime_link;

class ApplyRollback : public testsupport::GuardHost {
  protected:
    testsupport::TempDir data_;
    std::filesystem::path runtime_ = data_.path() / "runtime";

    void SetUp() override { lay_out_users_browsers_and_zone(); }

    std::filesystem::path backup_file() const { return runtime_ / "prev_env_guard.json"; }

    std::map<std::string, std::optional<std::string>> policies() const {
        std::map<std::string, std::optional<std::string>> m;
        for (const char* d : {kChrome, kEdge, kBrave, kArc}) m[d] = policy(d);
        return m;
    }

    std::vector<WebRtcEntryBackup> users_entries() const {
        const auto chrome = policy(kChrome);
        return {{"Chrome", kChrome, chrome.has_value(), chrome},
                {"Edge", kEdge, true, "default"},
                {"Brave", kBrave, true, "default_public_interface_only"}};
    }

    // Runs an apply in a child process, as the app, and ends it as the app's
    // exit does while the write to `domain` runs: the write is killed and
    // every tool after it (the put-back included) is refused. `took_effect`:
    // the write got through before it was killed. The apply's answer.
    std::string apply_with_exit_during_write_to(const char* domain, bool took_effect) {
        const std::filesystem::path answer = data_.path() / "answer";
        testsupport::ToolHold hold(host_, "usr/bin/defaults", {"write", domain});
        const pid_t app = testsupport::fork_child([&] {
            std::string error;
            std::thread apply([&] {
                auto r = env_guard::apply_for_isp(runtime_, "", std::nullopt);
                error = r.ok() ? "applied" : r.error();
            });
            if (!hold.wait_arrival()) ::_exit(3);
            if (took_effect) set_policy(domain, kPolicy);
            platform::end_running_tools();
            apply.join();
            testsupport::write_file(answer, error);
            ::_exit(0);
        });
        EXPECT_GT(app, 0);
        EXPECT_EQ(testsupport::reap(app), testsupport::Ended::Normally);
        return testsupport::read_file(answer);
    }

    // The record holds every browser's original and the zone as it was.
    void expect_originals_on_record(const std::vector<WebRtcEntryBackup>& entries) {
        auto kept = env_guard::load_backup(runtime_);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->webrtc_entries, entries);
        EXPECT_EQ(kept->original_timezone, "Europe/Berlin");
        EXPECT_FALSE(kept->timezone_applied);
    }
};

TEST_F(ApplyRollback, ExitDuringABrowserWriteKeepsTheOriginalsForTheNextRestore) {
    const auto originals = policies();
    const auto entries = users_entries();
    const std::string answer = apply_with_exit_during_write_to(kEdge, false);
    EXPECT_EQ(answer.rfind("写入 Edge WebRTC 策略失败: ", 0), 0u) << answer;
    EXPECT_EQ(policy(kChrome), kPolicy);
    expect_originals_on_record(entries);
    EXPECT_EQ(localtime_link(root()), kBerlinLink);

    // The next run of the app, where tools run again.
    auto restored = env_guard::restore_env_guard(runtime_);
    ASSERT_TRUE(restored.ok()) << restored.error();
    EXPECT_EQ(policies(), originals);
    EXPECT_EQ(localtime_link(root()), kBerlinLink);
    EXPECT_FALSE(std::filesystem::exists(backup_file()));
    EXPECT_TRUE(osascript_calls().empty());
}

// The write the exit ends may already have taken effect: the first
// browser's, with no earlier write to put back, must not let the record go.
TEST_F(ApplyRollback, ExitEndingAWriteThatTookEffectKeepsTheOriginals) {
    const auto originals = policies();
    const auto entries = users_entries();
    const std::string answer = apply_with_exit_during_write_to(kChrome, true);
    EXPECT_EQ(answer.rfind("写入 Chrome WebRTC 策略失败: ", 0), 0u) << answer;
    EXPECT_EQ(policy(kChrome), kPolicy);
    expect_originals_on_record(entries);

    auto restored = env_guard::restore_env_guard(runtime_);
    ASSERT_TRUE(restored.ok()) << restored.error();
    EXPECT_EQ(policies(), originals);
    EXPECT_FALSE(std::filesystem::exists(backup_file()));
}

TEST_F(ApplyRollback, BrowserNotPutBackKeepsTheRecordOfItsOriginal) {
    struct Case {
        const char* name;
        std::optional<std::string> chrome;  // Chrome's own value
        nlohmann::json inject;              // what fails while Chrome is put back
        bool kept;
        std::optional<std::string> chrome_after;
    };
    const std::array cases = {
        Case{"value written back fails",
             "default",
             {{{"tool", "defaults"},
               {"args_prefix", {"write", kChrome, kPolicyKey, "-string", "default"}}}},
             true,
             kPolicy},
        Case{"key deleted fails",
             std::nullopt,
             {{{"tool", "defaults"}, {"args_prefix", {"delete", kChrome}}}},
             true,
             kPolicy},
        // The plan's read of Chrome goes through; the read after the put-back fails.
        Case{"put-back cannot be read",
             std::nullopt,
             {{{"tool", "defaults"}, {"args_prefix", {"read", kChrome}}, {"skip", 1}}},
             true,
             std::nullopt},
        Case{"every write put back", "default", nlohmann::json::array(), false, "default"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(runtime_);
        set_policy(kChrome, c.chrome);
        const auto originals = policies();
        const auto entries = users_entries();
        fail_writes_to(kEdge, "Could not write domain com.microsoft.edgemac; exiting");
        edit_state([&](nlohmann::json& s) { s["inject"] = c.inject; });

        auto r = env_guard::apply_for_isp(runtime_, "", std::nullopt);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(
            r.error(),
            "写入 Edge WebRTC 策略失败: Could not write domain com.microsoft.edgemac; exiting");
        EXPECT_EQ(localtime_link(root()), kBerlinLink);
        EXPECT_TRUE(osascript_calls().empty());

        edit_state([](nlohmann::json& s) {
            s.erase("inject");
            s.erase("defaults_write_errors");
        });
        EXPECT_EQ(policy(kChrome), c.chrome_after);
        if (!c.kept) {
            EXPECT_EQ(policies(), originals);
            EXPECT_FALSE(std::filesystem::exists(backup_file()));
            continue;
        }
        expect_originals_on_record(entries);
        ASSERT_TRUE(env_guard::restore_env_guard(runtime_).ok());
        EXPECT_EQ(policies(), originals);
        EXPECT_FALSE(std::filesystem::exists(backup_file()));
    }
}

}  // namespace

namespace {

// Edge's value cannot be read once, and its write fails: the apply must not
// take the unread value for "none" and delete the user's own on rollback.
TEST_F(ApplyRollback, ABrowserThatCannotBeReadIsNeverTouched) {
    for (const bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "over an earlier record" : "first apply");
        std::filesystem::remove_all(runtime_);
        set_policy(kChrome, std::nullopt);
        set_policy(kEdge, "default");
        set_policy(kBrave, "default_public_interface_only");
        if (earlier) {
            set_policy(kEdge, std::nullopt);  // the earlier apply saw Edge unset
            ASSERT_TRUE(env_guard::apply_for_isp(runtime_, "", std::nullopt).ok());
            set_policy(kEdge, "default");  // the user set Edge since
        }
        const auto before = policies();
        const std::string zone_before = localtime_link(root());
        const std::optional<std::string> record_before =
            earlier ? std::optional(testsupport::read_file(backup_file())) : std::nullopt;
        edit_state([](nlohmann::json& s) {
            s["inject"] = {{{"tool", "defaults"},
                            {"args_prefix", {"read", kEdge}},
                            {"times", 1},
                            {"exit", 1},
                            {"stderr", "defaults: killed while reading\n"}}};
        });
        fail_writes_to(kEdge, "Could not write domain com.microsoft.edgemac; exiting");

        auto r = env_guard::apply_for_isp(runtime_, "", std::nullopt);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "读取 Edge WebRTC 策略失败: defaults: killed while reading");

        edit_state([](nlohmann::json& s) {
            s.erase("inject");
            s.erase("defaults_write_errors");
        });
        EXPECT_EQ(policies(), before);
        EXPECT_EQ(localtime_link(root()), zone_before);
        if (record_before) {
            EXPECT_EQ(testsupport::read_file(backup_file()), *record_before);
        } else {
            EXPECT_FALSE(std::filesystem::exists(backup_file()));
        }
    }
}

}  // namespace
