// The browsers' WebRTC policy against the macOS host stand-in's defaults.

#include <gtest/gtest.h>

#include <array>
#include <regex>

#include "env_guard/env_guard.h"
#include "platform/process.h"
#include "support/guard_host.h"
#include "support/kill_harness.h"
#include "support/sandbox.h"

namespace {

using namespace testsupport::browsers;

using env_guard::WebRtcEntryBackup;

// Adds nothing to GuardHost; the helpers called unqualified below, such as set_policy, policy and
// fail_writes_to, are not declared in this file.
class WebRtcPolicy : public testsupport::GuardHost {};

TEST_F(WebRtcPolicy, HandlesChromeAlwaysAndOthersWhenInstalledOrWithPreferences) {
    install_app("/Applications/Microsoft Edge.app");
    add_preferences_file(kBrave);
    // The backup is expected to hold this value trimmed of the spaces and newline around it.
    set_policy(kEdge, "  default_public_interface_only \n");
    set_policy(kArc, "default");

    auto r = env_guard::apply_webrtc_policies(std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error();
    // Entries come in the order Chrome, Edge, Brave. The bool and optional record whether a value
    // existed before this run and what it was, so Chrome and Brave, which had nothing set, get
    // false and no value. Chrome is listed even though it was neither installed nor given a
    // preferences file.
    EXPECT_EQ(r.value(), (std::vector<WebRtcEntryBackup>{
                             {"Chrome", kChrome, false, std::nullopt},
                             {"Edge", kEdge, true, "default_public_interface_only"},
                             {"Brave", kBrave, false, std::nullopt},
                         }));
    EXPECT_EQ(policy(kChrome), kPolicy);
    EXPECT_EQ(policy(kEdge), kPolicy);
    EXPECT_EQ(policy(kBrave), kPolicy);
    EXPECT_EQ(policy(kArc), "default");  // not installed, no preferences: untouched
}

TEST_F(WebRtcPolicy, CarriesEarlierEntriesAndDropsSkippedBrowsers) {
    // Chrome already holds kPolicy, as if written by the earlier run. Reading it afresh would
    // record kPolicy, so the expected entry shows that the recorded default is carried over
    // instead.
    set_policy(kChrome, kPolicy);
    const std::vector<WebRtcEntryBackup> previous = {
        {"Chrome", kChrome, true, "default"},
        {"Arc", kArc, false, std::nullopt},  // Arc is gone now
    };
    auto r = env_guard::apply_webrtc_policies(previous);
    ASSERT_TRUE(r.ok()) << r.error();
    // Only Chrome is left. Edge and Brave are neither installed nor given preferences here, and
    // Arc's old entry is dropped.
    EXPECT_EQ(r.value(), (std::vector<WebRtcEntryBackup>{{"Chrome", kChrome, true, "default"}}));
}

TEST_F(WebRtcPolicy, FailedWritePutsThisRunsEarlierWritesBack) {
    install_app("/Applications/Microsoft Edge.app");
    install_app("/Applications/Brave Browser.app");
    install_app("/Applications/Arc.app");
    // Chrome starts at default, so the rollback has to write default back rather than delete the
    // key. Edge has no value, so its rollback is a delete.
    set_policy(kChrome, "default");
    // Edge has no value; Brave's write fails; Arc comes after and stays untouched.
    set_policy(kArc, "default");
    fail_writes_to(kBrave, "Could not write domain com.brave.Browser; exiting");

    auto r = env_guard::apply_webrtc_policies(std::nullopt);
    ASSERT_FALSE(r.ok());
    // The message is a fixed prefix with the browser name, followed by the tool's stderr stripped
    // of nothing but what the tool printed.
    EXPECT_EQ(r.error(),
              "写入 Brave WebRTC 策略失败: Could not write domain com.brave.Browser; exiting");
    EXPECT_EQ(policy(kChrome), "default");
    EXPECT_EQ(policy(kEdge), std::nullopt);
    EXPECT_EQ(policy(kBrave), std::nullopt);
    EXPECT_EQ(policy(kArc), "default");
}

TEST_F(WebRtcPolicy, FailedRerunPutsBackTheValueFoundNotTheRecordedOne) {
    install_app("/Applications/Microsoft Edge.app");
    set_policy(kChrome, kPolicy);  // protected by an earlier run
    fail_writes_to(kEdge, "boom");
    auto r = env_guard::apply_webrtc_policies(
        std::vector<WebRtcEntryBackup>{{"Chrome", kChrome, true, "default"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "写入 Edge WebRTC 策略失败: boom");
    // Chrome keeps kPolicy, the value this run read before writing. The earlier entry's recorded
    // default is not what the rollback applies.
    EXPECT_EQ(policy(kChrome), kPolicy);
}

TEST_F(WebRtcPolicy, WriteToolThatCannotStartIsReported) {
    auto plan = env_guard::plan_webrtc_policies(std::nullopt);
    ASSERT_TRUE(plan.ok()) << plan.error();
    // The tool is removed only after planning, because planning reads every browser through the
    // same tool and would fail first (see the ToolGone case below).
    std::filesystem::remove(root() / "usr/bin/defaults");
    auto r = env_guard::write_webrtc_policies(plan.value());
    ASSERT_FALSE(r.status.ok());
    EXPECT_EQ(r.status.error(),
              "写入 Chrome WebRTC 策略失败: No such file or directory (os error 2)");
    // Nothing can be read back either: not known to be put back.
    EXPECT_FALSE(r.put_back);
}

// A value that cannot be read is not known to be unset: nothing is planned,
// so no rollback or restore can ever delete it.
TEST_F(WebRtcPolicy, ABrowserThatCannotBeReadStopsThePlan) {
    install_app("/Applications/Microsoft Edge.app");
    set_policy(kEdge, "default");
    // Answer lets an injected tool reply decide the outcome, AppExiting plans in a child after
    // end_running_tools, and ToolGone deletes the tool itself.
    enum class Way { Answer, AppExiting, ToolGone };
    struct Case {
        const char* name;
        // A list of rules written into the host state under "inject". Each rule names the tool,
        // the leading arguments it matches, and the exit code and stderr it answers with.
        nlohmann::json inject;
        Way way;
        std::string error;
    };
    // The first two rules match only Edge's read, so Chrome is read normally and the error names
    // Edge. The last two cases stop the very first read, which is Chrome's.
    const std::array cases = {
        Case{"read refused",
             {{{"tool", "defaults"},
               {"args_prefix", {"read", kEdge}},
               {"exit", 1},
               {"stderr", "Operation not permitted\n"}}},
             Way::Answer,
             "读取 Edge WebRTC 策略失败: Operation not permitted"},
        Case{
            "read fails without a word",
            {{{"tool", "defaults"}, {"args_prefix", {"read", kEdge}}, {"exit", 3}, {"stderr", ""}}},
            Way::Answer,
            "读取 Edge WebRTC 策略失败: 退出码 3"},
        // The tool is there; the exit only stops this run from starting it.
        Case{"the app is exiting", nlohmann::json::array(), Way::AppExiting,
             "读取 Chrome WebRTC 策略失败: Operation canceled (os error 125)"},
        // Named as the write it could not make either.
        Case{"tool cannot start", nlohmann::json::array(), Way::ToolGone,
             "写入 Chrome WebRTC 策略失败: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case replaces the whole inject list, so no rule from an earlier case survives; the
        // empty array clears it.
        edit_state([&](nlohmann::json& s) { s["inject"] = c.inject; });
        // ToolGone is the last case, so no later case needs the removed tool.
        if (c.way == Way::ToolGone) std::filesystem::remove(root() / "usr/bin/defaults");
        std::string error;
        if (c.way == Way::AppExiting) {
            // The exit refuses tools for good: only in a child of the test.
            const std::filesystem::path answer = root() / "answer";
            // The child's memory is not shared with the test, so the outcome comes back through a
            // file. The child must end normally or the file's contents mean nothing.
            ASSERT_EQ(testsupport::run_in_child([&] {
                          platform::end_running_tools();
                          auto plan = env_guard::plan_webrtc_policies(std::nullopt);
                          // A plan that wrongly succeeds writes "planned", which fails the
                          // comparison visibly instead of leaving an empty read.
                          testsupport::write_file(answer, plan.ok() ? "planned" : plan.error());
                      }),
                      testsupport::Ended::Normally);
            error = testsupport::read_file(answer);
        } else {
            auto plan = env_guard::plan_webrtc_policies(std::nullopt);
            ASSERT_FALSE(plan.ok());
            error = plan.error();
        }
        EXPECT_EQ(error, c.error);
    }
}

// Nothing is installed here, yet all four browsers are read.
TEST_F(WebRtcPolicy, ProtectedBrowsersAreReadWhetherInstalledOrNot) {
    set_policy(kChrome, "DISABLE_NON_PROXIED_UDP");
    set_policy(kEdge, "disable_non_proxied_udp_x");
    set_policy(kBrave, "default");
    set_policy(kArc, "  disable_non_proxied_udp  ");
    // The match ignores case and surrounding spaces: Chrome's upper-case value and Arc's padded
    // value count, while Edge's value with the added suffix and Brave's default do not.
    EXPECT_EQ(env_guard::read_protected_browsers(), (std::vector<std::string>{"Chrome", "Arc"}));
    // Arc's padded value comes back trimmed and equal to kPolicy, which also shows that kPolicy is
    // the lower-case form.
    EXPECT_EQ(env_guard::read_mac_default_string(kArc), kPolicy);
    EXPECT_EQ(env_guard::read_mac_default_string("com.example.none"), std::nullopt);
    // A value made only of spaces is treated as unset, the same as a missing domain.
    set_policy(kBrave, "   ");
    EXPECT_EQ(env_guard::read_mac_default_string(kBrave), std::nullopt);
}

TEST_F(WebRtcPolicy, UndoRestoresDeletesOrLeavesAsRecorded) {
    set_policy(kChrome, kPolicy);
    set_policy(kEdge, "user set this later");
    set_policy(kBrave, kPolicy);
    // Recorded as existing with a value, so that value is written back.
    EXPECT_TRUE(env_guard::undo_webrtc_entry({"Chrome", kChrome, true, "default"}));
    // Recorded as not existing, so the key is deleted, even though it was changed after the run.
    EXPECT_TRUE(env_guard::undo_webrtc_entry({"Edge", kEdge, false, std::nullopt}));
    // Recorded as existing with no value known, so the current value is left as it is.
    EXPECT_TRUE(env_guard::undo_webrtc_entry({"Brave", kBrave, true, std::nullopt}));
    // Nothing to delete: the tool fails, yet the browser is as recorded.
    EXPECT_TRUE(env_guard::undo_webrtc_entry({"Arc", kArc, false, std::nullopt}));
    // A write that fails leaves the browser owed.
    fail_writes_to(kEdge, "locked");
    // The write fails, so the call reports false and Edge keeps the state left by the delete
    // above.
    EXPECT_FALSE(env_guard::undo_webrtc_entry({"Edge", kEdge, true, "default"}));
    EXPECT_EQ(policy(kChrome), "default");
    EXPECT_EQ(policy(kEdge), std::nullopt);
    EXPECT_EQ(policy(kBrave), kPolicy);
}

TEST_F(WebRtcPolicy, DefaultsToolAnswersAMissingValueAsMacOSDoes) {
    // A read names the pair whether or not the domain has any value; a delete
    // of a missing key names the domain. Both after the tool's log line.
    set_policy(kEdge, "default");
    struct Case {
        std::vector<std::string> args;
        const char* last_line;
    };
    // Chrome's domain has no values at all, while Edge has a value under another key; both reads
    // still give the same pair message.
    const std::array cases = {
        Case{{"read", kChrome, kPolicyKey},
             "The domain/default pair of (com.google.Chrome, WebRtcIPHandlingPolicy) does not "
             "exist"},
        Case{{"read", kEdge, "OtherKey"},
             "The domain/default pair of (com.microsoft.edgemac, OtherKey) does not exist"},
        Case{{"delete", kChrome, kPolicyKey}, "Defaults have not been changed."},
        Case{{"delete", kEdge, "OtherKey"}, "Defaults have not been changed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
        auto run = platform::run_tool("/usr/bin/defaults", c.args);
        ASSERT_TRUE(run.ok()) << run.error();
        EXPECT_EQ(run->exit_code, 1);
        EXPECT_EQ(run->stdout_text, "");
        std::string err = run->stderr_text;
        ASSERT_FALSE(err.empty());
        // The trailing newline is stripped so that the last line can be cut out after the final
        // remaining '\n'.
        ASSERT_EQ(err.back(), '\n');
        err.pop_back();
        // The first line must be a log header: a timestamp to milliseconds, the tool name with two
        // bracketed numbers, a space, then a line break.
        EXPECT_TRUE(std::regex_search(
            err, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} defaults\[\d+:\d+\] \n)")))
            << err;
        EXPECT_EQ(err.substr(err.rfind('\n') + 1), c.last_line);
        if (c.args[0] == "delete") {
            // Deletes also carry the domain line, somewhere between the header and the last line.
            EXPECT_NE(err.find("Domain (" + c.args[1] + ") not found.\n"), std::string::npos);
        }
    }
}

}  // namespace
