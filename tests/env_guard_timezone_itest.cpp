// Setting and reading the system time zone against the macOS host stand-in.

#include <gtest/gtest.h>

#include <array>

#include "env_guard/env_guard.h"
#include "platform/process.h"
#include "support/guard_host.h"

namespace {

using testsupport::GuardHost;
using testsupport::localtime_link;

// Zone files for Tokyo, Berlin and Los_Angeles go under the system zone folder and Perth only
// under the shared folder, and every test starts at Europe/Berlin. set_system_timezone falls back
// to America/Los_Angeles for names it cannot use, so that zone must stay laid out here.
class SystemTimezone : public GuardHost {
  protected:
    void SetUp() override {
        testsupport::lay_out_zones(root(), {"Asia/Tokyo", "Europe/Berlin", "America/Los_Angeles"});
        // Perth exists only in the shared folder, so the shared-folder-only case can show the new
        // link pointing into /usr/share/zoneinfo.
        testsupport::lay_out_zones(root(), {"Australia/Perth"}, testsupport::kShareZoneDir);
        testsupport::set_zone(root(), "Europe/Berlin");
    }
};

// Reading works from the link text alone: only an absolute link under /var/db/timezone/zoneinfo/
// or /usr/share/zoneinfo/ whose remainder has at least one slash and no dot segments gives a zone,
// and every other shape reads as "Unknown". The three-level Buenos_Aires zone is never laid out,
// yet it is still read, so the target file does not need to exist.
TEST_F(SystemTimezone, ReadsTheZoneFromTheLocaltimeLink) {
    struct Case {
        const char* name;
        std::optional<std::string> link;  // none: no link at all
        bool plain_file;
        const char* zone;
    };
    const std::array cases = {
        Case{"zone folder", "/var/db/timezone/zoneinfo/Europe/Berlin", false, "Europe/Berlin"},
        Case{"shared folder", "/usr/share/zoneinfo/Asia/Tokyo", false, "Asia/Tokyo"},
        Case{"three levels", "/var/db/timezone/zoneinfo/America/Argentina/Buenos_Aires", false,
             "America/Argentina/Buenos_Aires"},
        Case{"relative link", "../var/db/timezone/zoneinfo/Europe/Berlin", false, "Unknown"},
        Case{"other folder", "/opt/zoneinfo/Europe/Berlin", false, "Unknown"},
        Case{"no slash in the rest", "/var/db/timezone/zoneinfo/UTC", false, "Unknown"},
        Case{"folder only", "/var/db/timezone/zoneinfo/", false, "Unknown"},
        Case{"dots in the rest", "/var/db/timezone/zoneinfo/Asia/../Asia/Tokyo", false, "Unknown"},
        Case{"no link", std::nullopt, false, "Unknown"},
        Case{"plain file", std::nullopt, true, "Unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing etc/localtime before each case keeps an earlier case's link from carrying over,
        // and the no-link case depends on this.
        std::filesystem::remove(root() / "etc/localtime");
        if (c.link) testsupport::set_localtime_link(root(), *c.link);
        // A regular file with zone data but no link still reads as "Unknown".
        if (c.plain_file) testsupport::write_file(root() / "etc/localtime", "TZif");
        EXPECT_EQ(env_guard::read_current_system_timezone(), c.zone);
    }
}

// Each case gives the outcome or failure text, where the link ends up and how many prompts ran. An
// equal zone returns its own message without any prompt. A name that is not installed, or that has
// surrounding white space, is switched to America/Los_Angeles. A cancel returns fixed text, and a
// failure prefixes osascript's stderr.
TEST_F(SystemTimezone, SetsTheZoneThroughTheAdministratorPrompt) {
    struct Case {
        const char* name;
        std::string requested;
        const char* prompt;
        std::optional<std::string> outcome;  // none: failure
        std::string message;                 // outcome or failure text
        std::string link_after;
        size_t prompts;
    };
    const std::string berlin = "/var/db/timezone/zoneinfo/Europe/Berlin";
    const std::array cases = {
        Case{"accepted", "Asia/Tokyo", "accept", "系统时区已切换为 Asia/Tokyo", "",
             "/var/db/timezone/zoneinfo/Asia/Tokyo", 1},
        Case{"already equal", "Europe/Berlin", "accept", "系统时区已与 ISP 一致 (Europe/Berlin)",
             "", berlin, 0},
        Case{"installed in the shared folder only", "Australia/Perth", "accept",
             "系统时区已切换为 Australia/Perth", "", "/usr/share/zoneinfo/Australia/Perth", 1},
        Case{"not installed", "Asia/Kathmandu", "accept", "系统时区已切换为 America/Los_Angeles",
             "", "/var/db/timezone/zoneinfo/America/Los_Angeles", 1},
        Case{"white space around", " Asia/Tokyo ", "accept", "系统时区已切换为 America/Los_Angeles",
             "", "/var/db/timezone/zoneinfo/America/Los_Angeles", 1},
        Case{"cancelled", "Asia/Tokyo", "cancel", std::nullopt, "用户取消了 macOS 时区切换授权",
             berlin, 1},
        Case{"failed", "Asia/Tokyo", "fail", std::nullopt,
             "切换 macOS 时区失败: 0:160: execution error: The administrator user name or "
             "password was incorrect. (-60005)",
             berlin, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Accepted cases move the link, so Berlin is set again before each case.
        testsupport::set_zone(root(), "Europe/Berlin");
        // admin_prompt tells the host's osascript whether the prompt is accepted, cancelled or
        // fails.
        host_.set_state({{"admin_prompt", c.prompt}});
        auto r = env_guard::set_system_timezone(c.requested);
        if (c.outcome) {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(r.value(), *c.outcome);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.message);
        }
        EXPECT_EQ(localtime_link(root()), c.link_after);
        auto calls = osascript_calls();
        ASSERT_EQ(calls.size(), c.prompts);
        if (c.prompts) {
            // The prompt names the zone that is actually set. For the Kathmandu case that is
            // America/Los_Angeles, not the requested name.
            std::string zone = calls[0]["zone"];
            EXPECT_EQ(calls[0]["prompt"],
                      "tovrin 需要系统授权，将 macOS 时区同步为静态 ISP 归属地 (" + zone + ")");
        }
    }
}

TEST_F(SystemTimezone, UnknownCurrentZoneNeverCountsAsEqual) {
    std::filesystem::remove(root() / "etc/localtime");
    // With no link the current zone is "Unknown", so the request is applied through one prompt
    // rather than reported as already equal.
    auto r = env_guard::set_system_timezone("Asia/Tokyo");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), "系统时区已切换为 Asia/Tokyo");
    EXPECT_EQ(osascript_calls().size(), 1u);
}

TEST_F(SystemTimezone, PromptThatCannotStartIsReported) {
    // Without the osascript tool the launch itself fails, and the OS error text is passed on after
    // a fixed prefix.
    std::filesystem::remove(root() / "usr/bin/osascript");
    auto r = env_guard::set_system_timezone("Asia/Tokyo");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "调用 macOS 授权窗口失败: No such file or directory (os error 2)");
}

// Every name fails the zone-name check, so the call still succeeds with one prompt but falls back
// to America/Los_Angeles.
TEST_F(SystemTimezone, HostileZoneNamesNeverReachTheCommand) {
    // Each is laid out as a zone file where the file system allows it, so
    // only the name check can keep it out.
    const std::array<std::string, 10> hostile = {
        "Asia/Tokyo'; touch /tmp/owned; echo '",
        "Asia/Tokyo\"; do shell script \"id",
        "Asia/Tokyo;id",
        "Asia/$(id)",
        "Asia/`id`",
        "Asia/../Asia/Tokyo",
        "Asia/To kyo",
        "Asia/Tokyo\n",
        "A/" + std::string(63, 'b'),
        "Asia/Tokyo|id",
    };
    for (const auto& zone : hostile) {
        SCOPED_TRACE(zone);
        std::error_code ec;
        auto file = root() / "var/db/timezone/zoneinfo" / zone;
        // The error_code overload keeps names that the file system cannot hold from throwing here.
        std::filesystem::create_directories(file.parent_path(), ec);
        testsupport::write_file(file, "TZif");
        host_.set_state(nlohmann::json::object());
        testsupport::set_zone(root(), "Europe/Berlin");

        auto r = env_guard::set_system_timezone(zone);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r.value(), "系统时区已切换为 America/Los_Angeles");
        auto calls = osascript_calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_FALSE(calls[0].value("refused", false));
        EXPECT_EQ(calls[0]["zone"], "America/Los_Angeles");
        // args[1] is the whole statement handed to osascript, and no part of the rejected name may
        // appear in it.
        EXPECT_EQ(calls[0]["args"][1].get<std::string>().find(zone), std::string::npos);
    }
}

TEST_F(SystemTimezone, AdministratorPromptErrorsReadAsOsascriptWritesThem) {
    // osascript puts the statement's character range before the error, so the
    // end offset follows the statement's length (the prompt's Chinese
    // characters count once each).
    struct Case {
        const char* zone;
        // Apply and Restore use different prompt text: "同步为静态 ISP 归属地" is 13 characters and
        // "还原为原时区" is 6.
        env_guard::TimezonePrompt prompt;
        const char* answer;
        std::string error;
    };
    using enum env_guard::TimezonePrompt;
    // The zone appears twice in the statement, once in the command and once in the prompt.
    // Buenos_Aires is 20 characters longer than Tokyo, so 160 grows by 40 to 200. Berlin beats
    // GMT+8 by 4, giving 159 against 151. Berlin under Restore is 160 + 6 − 7 = 159.
    const std::array cases = {
        Case{"Asia/Tokyo", Apply, "cancel", "0:160: execution error: User canceled. (-128)"},
        Case{"America/Argentina/Buenos_Aires", Apply, "cancel",
             "0:200: execution error: User canceled. (-128)"},
        Case{"Europe/Berlin", Restore, "fail",
             "0:159: execution error: The administrator user name or password was incorrect. "
             "(-60005)"},
        Case{"Etc/GMT+8", Restore, "fail",
             "0:151: execution error: The administrator user name or password was incorrect. "
             "(-60005)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.answer);
        set_prompt(c.answer);
        // This runs the built statement directly through run_tool, without set_system_timezone.
        // Both answers end with exit code 1 and leave the link at Berlin.
        auto args = env_guard::admin_timezone_command(c.zone, c.prompt);
        ASSERT_TRUE(args);
        auto run = platform::run_tool("/usr/bin/osascript", *args);
        ASSERT_TRUE(run.ok()) << run.error();
        EXPECT_EQ(run->exit_code, 1);
        EXPECT_EQ(run->stderr_text, c.error + "\n");
        EXPECT_EQ(localtime_link(root()), "/var/db/timezone/zoneinfo/Europe/Berlin");
    }
}

}  // namespace
