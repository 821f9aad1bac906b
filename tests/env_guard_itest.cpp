// The environment guard end to end against the macOS host stand-in and a
// local geo-IP service: apply, restore, status and the backup file.

#include <gtest/gtest.h>

#include <array>
#include <regex>

#include "env_guard/env_guard.h"
#include "support/guard_host.h"
#include "support/http_server.h"

using testsupport::CannedResponse;
using testsupport::HttpServer;
using testsupport::localtime_link;

namespace {

using namespace testsupport::browsers;

// The four browser domains compared together by policies().
constexpr std::array<const char*, 4> kDomains = {kChrome, kEdge, kBrave, kArc};

// Where /etc/localtime points once the zone is Tokyo.
constexpr const char* kTokyoLink = "/var/db/timezone/zoneinfo/Asia/Tokyo";

// Fixture for the guard end to end. Only the primary service answers, and every public address
// resolves to Tokyo. runtime_ sits two levels below data_, so a test can put a file where the
// middle directory should be.
class EnvGuard : public testsupport::GuardHost {
  protected:
    // Every public address is in Tokyo; the secondary service never answers.
    HttpServer primary_{
        CannedResponse::json(R"({"success":true,"timezone":{"id":"Asia/Tokyo","abbr":"JST"}})")};
    // An immediately invoked lambda builds the hang-up response inside the member initialiser.
    HttpServer secondary_{[] {
        CannedResponse r;
        r.hang_up = true;
        return r;
    }()};
    testsupport::ScopedEnv primary_env_{"TOVRIN_ENDPOINT_GEO_PRIMARY", primary_.base_url()};
    testsupport::ScopedEnv secondary_env_{"TOVRIN_ENDPOINT_GEO_SECONDARY", secondary_.base_url()};
    testsupport::TempDir data_;
    std::filesystem::path runtime_ = data_.path() / "tovrin" / "runtime";

    // Three zone files are laid out: Tokyo as the target, Berlin as the starting zone, and Los
    // Angeles as the fallback and as a zone the user may choose.
    void SetUp() override {
        testsupport::lay_out_zones(root(), {"Asia/Tokyo", "Europe/Berlin", "America/Los_Angeles"});
        testsupport::set_zone(root(), "Europe/Berlin");
    }

    std::filesystem::path backup_file() const { return runtime_ / "prev_env_guard.json"; }

    std::map<std::string, std::optional<std::string>> policies() const {
        std::map<std::string, std::optional<std::string>> m;
        for (const char* d : kDomains) m[d] = policy(d);
        return m;
    }

    // Defaults to a public address, so the lookup happens and the target is Tokyo.
    tovrin::Result<models::EnvGuardStatus> apply(std::string_view isp = "8.8.8.8") {
        return env_guard::apply_for_isp(runtime_, isp, std::nullopt);
    }
};

// Each case checks apply then restore against a host set up from scratch. prompts counts admin
// prompts over both steps. It is 2 when the zone moves and moves back. It is 0 when the zone
// already matched. It is 1 when the apply prompt was refused, since restore has nothing to undo,
// or when no original zone was known, since restore skips the zone.
TEST_F(EnvGuard, ApplyThenRestoreBringsTheHostBackExactly) {
    struct Case {
        const char* name;
        bool more_browsers;  // Edge installed, Brave preferences file, Arc installed
        std::optional<std::string> chrome, edge, brave, arc;
        std::optional<std::string> zone;  // none: /etc/localtime missing
        const char* apply_prompt;
        const char* restore_prompt;
        const char* apply_detail;
        const char* restore_detail;
        std::string link_after_restore;
        size_t prompts;
    };
    const std::array cases = {
        Case{"bare host, both prompts accepted", false, std::nullopt, std::nullopt, std::nullopt,
             std::nullopt, "Europe/Berlin", "accept", "accept",
             "已自动加固 WebRTC（Chrome）且系统时区已切换为 "
             "Asia/Tokyo（已打开的浏览器重启一次即生效）",
             "已还原浏览器 WebRTC 策略 · 已还原原有系统时区 (Europe/Berlin)", kBerlinLink, 2},
        Case{"every browser, keys set", true, "default", std::nullopt, kPolicy,
             "default_public_interface_only", "Europe/Berlin", "accept", "accept",
             "已自动加固 WebRTC（Chrome / Edge / Brave / Arc）且系统时区已切换为 "
             "Asia/Tokyo（已打开的浏览器重启一次即生效）",
             "已还原浏览器 WebRTC 策略 · 已还原原有系统时区 (Europe/Berlin)", kBerlinLink, 2},
        Case{"zone already equal", true, std::nullopt, "default", std::nullopt, std::nullopt,
             "Asia/Tokyo", "accept", "accept",
             "已自动加固 WebRTC（Chrome / Edge / Brave / Arc）且系统时区已与 ISP 一致 "
             "(Asia/Tokyo)（已打开的浏览器重启一次即生效）",
             "已还原浏览器 WebRTC 策略 · 系统时区已是原时区 (Asia/Tokyo)", kTokyoLink, 0},
        Case{"apply prompt cancelled", false, "default", std::nullopt, std::nullopt, std::nullopt,
             "Europe/Berlin", "cancel", "accept",
             "已自动加固 WebRTC（Chrome）；时区未变更（用户取消了 macOS "
             "时区切换授权，可稍后在护盾页点击「同步时区与 WebRTC」重试）",
             "已还原浏览器 WebRTC 策略 · 系统时区已是原时区 (Europe/Berlin)", kBerlinLink, 1},
        Case{"apply prompt failing", true, std::nullopt, std::nullopt, "default", std::nullopt,
             "Europe/Berlin", "fail", "accept",
             "已自动加固 WebRTC（Chrome / Edge / Brave / Arc）；时区未变更（切换 macOS 时区失败: "
             "0:160: execution error: The administrator user name or password was incorrect. "
             "(-60005)，可稍后在护盾页点击「同步时区与 WebRTC」重试）",
             "已还原浏览器 WebRTC 策略 · 系统时区已是原时区 (Europe/Berlin)", kBerlinLink, 1},
        Case{"unreadable zone", false, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
             std::nullopt, "accept", "accept",
             "已自动加固 WebRTC（Chrome）且系统时区已切换为 "
             "Asia/Tokyo（已打开的浏览器重启一次即生效）",
             "已还原浏览器 WebRTC 策略 · 未记录原时区，跳过时区还原", kTokyoLink, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing Library drops preferences files, and removing Applications drops installed
        // apps. A case without more_browsers therefore leaves only kChrome in play, as its detail
        // text shows.
        std::filesystem::remove_all(home_.path() / "Library");
        std::filesystem::remove_all(root() / "Applications");
        std::filesystem::remove_all(runtime_);
        // Replaces the host state wholesale, so policies and call logs from the previous case go
        // with it.
        host_.set_state({{"admin_prompt", c.apply_prompt}});
        if (c.more_browsers) {
            install_app("/Applications/Microsoft Edge.app");
            add_preferences_file(kBrave);
            install_app("/Applications/Arc.app");
        }
        set_policy(kChrome, c.chrome);
        set_policy(kEdge, c.edge);
        set_policy(kBrave, c.brave);
        set_policy(kArc, c.arc);
        // The link is removed first and recreated only when the case names a zone, so std::nullopt
        // means no /etc/localtime at all.
        std::filesystem::remove(root() / "etc/localtime");
        if (c.zone) testsupport::set_zone(root(), *c.zone);
        const auto policies_before = policies();

        auto applied = apply();
        ASSERT_TRUE(applied.ok()) << applied.error();
        EXPECT_EQ(applied->detail, c.apply_detail);
        // Every successful apply leaves a record on disk for restore to use.
        EXPECT_TRUE(applied->has_backup);
        EXPECT_EQ(applied->target_timezone, "Asia/Tokyo");
        EXPECT_EQ(applied->original_timezone, c.zone);
        ASSERT_TRUE(std::filesystem::exists(backup_file()));
        EXPECT_EQ(policy(kChrome), kPolicy);
        if (c.more_browsers) {
            EXPECT_EQ(policy(kArc), kPolicy);
        }

        set_prompt(c.restore_prompt);
        auto restored = env_guard::restore_env_guard(runtime_);
        ASSERT_TRUE(restored.ok()) << restored.error();
        EXPECT_EQ(restored->detail, c.restore_detail);
        EXPECT_FALSE(restored->has_backup);
        EXPECT_FALSE(std::filesystem::exists(backup_file()));
        // Restore must bring back every key exactly, including keys that did not exist before:
        // those stay unset, not set to a default.
        EXPECT_EQ(policies(), policies_before);
        EXPECT_EQ(localtime_link(root()), c.link_after_restore);
        EXPECT_EQ(osascript_calls().size(), c.prompts);
    }
}

// When the restore prompt is cancelled or fails, the browsers are still given back, but the zone
// stays Tokyo. The record keeps only the owed zone. A later accepted restore then finishes the
// zone, leaving alone a browser the user changed in between.
TEST_F(EnvGuard, RestoreThatCannotPutTheZoneBackKeepsWhatIsOwed) {
    struct Case {
        const char* answer;
        const char* zone_text;
    };
    constexpr std::array cases = {
        Case{"cancel", "还原 macOS 时区失败: 0:159: execution error: User canceled. (-128)"},
        Case{"fail",
             "还原 macOS 时区失败: 0:159: execution error: The administrator user name or "
             "password was incorrect. (-60005)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        std::filesystem::remove_all(runtime_);
        testsupport::set_zone(root(), "Europe/Berlin");
        // Only kChrome has a key, holding default, so the apply records it as existing with that
        // value.
        host_.set_state({{"defaults", {{kChrome, {{"WebRtcIPHandlingPolicy", "default"}}}}}});
        ASSERT_TRUE(apply().ok());
        ASSERT_EQ(localtime_link(root()), kTokyoLink);

        set_prompt(c.answer);
        auto restored = env_guard::restore_env_guard(runtime_);
        ASSERT_TRUE(restored.ok()) << restored.error();
        EXPECT_EQ(restored->detail, std::string("已还原浏览器 WebRTC 策略 · ") + c.zone_text);
        EXPECT_EQ(policy(kChrome), "default");
        EXPECT_EQ(localtime_link(root()), kTokyoLink);
        // The original zone is still owed; the browsers are not.
        EXPECT_TRUE(restored->has_backup);
        auto kept = env_guard::load_backup(runtime_);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->original_timezone, "Europe/Berlin");
        // The browser entries are dropped once they are put back. This is why the later hand
        // change to kChrome survives the second restore.
        EXPECT_TRUE(kept->webrtc_entries.empty());

        // The user changes a browser by hand; the next restore must not undo that.
        set_policy(kChrome, "user choice");
        set_prompt("accept");
        auto again = env_guard::restore_env_guard(runtime_);
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_EQ(again->detail, "已还原浏览器 WebRTC 策略 · 已还原原有系统时区 (Europe/Berlin)");
        EXPECT_EQ(localtime_link(root()), kBerlinLink);
        EXPECT_EQ(policy(kChrome), "user choice");
        EXPECT_FALSE(std::filesystem::exists(backup_file()));
    }
}

// The undo of one browser fails: a write error, or a failed delete for kChrome, which had no key
// before. The third case also fails the read after the delete, and an unreadable key is not taken
// as removed. In every case only that browser's entry stays on record, and a clean restore then
// finishes.
TEST_F(EnvGuard, RestoreThatCannotPutABrowserBackKeepsItOnRecord) {
    struct Case {
        const char* name;
        const char* domain;
        nlohmann::json failure;  // what makes the browser's undo fail
    };
    const Case cases[] = {
        {"value written back", kEdge, {{"defaults_write_errors", {{kEdge, "locked"}}}}},
        {"key deleted",
         kChrome,
         {{"inject",
           {{{"tool", "defaults"}, {"args_prefix", {"delete", kChrome}}, {"times", 1}}}}}},
        // A read that fails says nothing of the key: it is no proof of its removal.
        {"key deleted, read back refused",
         kChrome,
         {{"inject",
           {{{"tool", "defaults"}, {"args_prefix", {"delete", kChrome}}, {"times", 1}},
            {{"tool", "defaults"}, {"args_prefix", {"read", kChrome}}, {"times", 1}}}}}},
    };
    // Installing the kEdge app brings kEdge into the apply alongside kChrome.
    install_app("/Applications/Microsoft Edge.app");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(runtime_);
        testsupport::set_zone(root(), "Europe/Berlin");
        host_.set_state({{"defaults", {{kEdge, {{"WebRtcIPHandlingPolicy", "default"}}}}}});
        const auto original = policies();
        ASSERT_TRUE(apply().ok());

        // The failure is merged into the state only after the apply, so just the restore's calls
        // are affected.
        edit_state([&](nlohmann::json& s) { s.update(c.failure); });
        auto restored = env_guard::restore_env_guard(runtime_);
        ASSERT_TRUE(restored.ok()) << restored.error();
        EXPECT_EQ(localtime_link(root()), kBerlinLink);
        EXPECT_EQ(policy(c.domain), kPolicy);
        // Only the browser still owed stays on record.
        EXPECT_TRUE(restored->has_backup);
        auto kept = env_guard::load_backup(runtime_);
        ASSERT_TRUE(kept);
        ASSERT_EQ(kept->webrtc_entries.size(), 1u);
        EXPECT_EQ(kept->webrtc_entries[0].target, c.domain);

        // Clearing both failure kinds lets the next restore complete and delete the record.
        edit_state([](nlohmann::json& s) {
            s.erase("defaults_write_errors");
            s.erase("inject");
        });
        ASSERT_TRUE(env_guard::restore_env_guard(runtime_).ok());
        EXPECT_EQ(policies(), original);
        EXPECT_FALSE(std::filesystem::exists(backup_file()));
    }
}

// A restore that puts the zone back but not kEdge keeps a record with no original zone, an empty
// applied zone and timezone_applied false. The status therefore shows no target and no original.
TEST_F(EnvGuard, KeptRecordWhoseZoneWasPutBackNamesNoZone) {
    // Berlin -> Tokyo; then a restore puts the zone back but not Edge.
    const auto keep_edge_owed = [&] {
        std::filesystem::remove_all(runtime_);
        host_.set_state({{"defaults", {{kEdge, {{"WebRtcIPHandlingPolicy", "default"}}}}}});
        testsupport::set_zone(root(), "Europe/Berlin");
        ASSERT_TRUE(apply().ok());
        ASSERT_EQ(localtime_link(root()), kTokyoLink);
        // Only kEdge's write fails, so the zone part of this restore still succeeds.
        fail_writes_to(kEdge, "locked");
        auto restored = env_guard::restore_env_guard(runtime_);
        ASSERT_TRUE(restored.ok()) << restored.error();
        EXPECT_EQ(localtime_link(root()), kBerlinLink);
        EXPECT_TRUE(restored->has_backup);
        EXPECT_EQ(restored->target_timezone, std::nullopt);
        EXPECT_EQ(restored->original_timezone, std::nullopt);
        EXPECT_FALSE(restored->timezone_synced);
        auto kept = env_guard::load_backup(runtime_);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->original_timezone, std::nullopt);
        EXPECT_EQ(kept->applied_iana_timezone, "");
        EXPECT_EQ(kept->applied_windows_timezone, "");
        EXPECT_FALSE(kept->timezone_applied);
        ASSERT_EQ(kept->webrtc_entries.size(), 1u);
        EXPECT_EQ(kept->webrtc_entries[0].target, kEdge);
        // The write failure is cleared, so whatever follows can finish kEdge.
        edit_state([](nlohmann::json& s) { s.erase("defaults_write_errors"); });
    };
    install_app("/Applications/Microsoft Edge.app");
    {
        SCOPED_TRACE("the user sets another zone, then apply and restore");
        // The user moves to Los Angeles. A new apply over the kept record takes Los Angeles as the
        // original, since the record names none, and keeps the owed kEdge entry. Restore then
        // returns both.
        keep_edge_owed();
        testsupport::set_zone(root(), "America/Los_Angeles");
        auto again = apply();
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_EQ(again->original_timezone, "America/Los_Angeles");
        EXPECT_EQ(localtime_link(root()), kTokyoLink);
        auto restored = env_guard::restore_env_guard(runtime_);
        ASSERT_TRUE(restored.ok()) << restored.error();
        EXPECT_EQ(restored->detail,
                  "已还原浏览器 WebRTC 策略 · 已还原原有系统时区 (America/Los_Angeles)");
        EXPECT_EQ(localtime_link(root()), kLosAngelesLink);
        EXPECT_EQ(policy(kEdge), "default");
        EXPECT_FALSE(std::filesystem::exists(backup_file()));
    }
    {
        SCOPED_TRACE("restore again");
        // With no original on record, restore leaves the user's Los Angeles zone as it is and only
        // gives kEdge back.
        keep_edge_owed();
        testsupport::set_zone(root(), "America/Los_Angeles");
        auto restored = env_guard::restore_env_guard(runtime_);
        ASSERT_TRUE(restored.ok()) << restored.error();
        EXPECT_EQ(restored->detail, "已还原浏览器 WebRTC 策略 · 未记录原时区，跳过时区还原");
        EXPECT_EQ(localtime_link(root()), kLosAngelesLink);
        EXPECT_EQ(policy(kEdge), "default");
        EXPECT_FALSE(std::filesystem::exists(backup_file()));
    }
}

// A cancelled restore leaves Berlin owed while the host sits on Tokyo. The next apply must keep
// Berlin rather than take the current Tokyo as the original.
TEST_F(EnvGuard, ApplyAfterAnUnfinishedRestoreKeepsTheOwedOriginal) {
    ASSERT_TRUE(apply().ok());
    set_prompt("cancel");
    ASSERT_TRUE(env_guard::restore_env_guard(runtime_).ok());
    set_prompt("accept");
    auto again = apply();
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->original_timezone, "Europe/Berlin");
}

// The record is fixed text: pretty-printed, keys in a set order, and applied_at written as a UTC
// time with +00:00 and 0, 3, 6 or 9 fraction digits. No other file is left in the runtime
// directory.
TEST_F(EnvGuard, WritesTheBackupAsPrettyJsonInKeyOrder) {
    install_app("/Applications/Microsoft Edge.app");
    set_policy(kEdge, "default");
    ASSERT_TRUE(apply().ok());
    std::string text = testsupport::read_file(backup_file());
    std::smatch m;
    // applied_at changes on every run, so it is captured here and spliced into the expected text.
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"re("applied_at": "([^"]*)")re")));
    EXPECT_TRUE(std::regex_match(
        m[1].str(),
        std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
        << m[1];
    EXPECT_EQ(text, R"({
  "original_timezone": "Europe/Berlin",
  "applied_iana_timezone": "Asia/Tokyo",
  "applied_windows_timezone": "Tokyo Standard Time",
  "timezone_applied": true,
  "webrtc_entries": [
    {
      "browser": "Chrome",
      "target": "com.google.Chrome",
      "existed": false,
      "previous_value": null
    },
    {
      "browser": "Edge",
      "target": "com.microsoft.edgemac",
      "existed": true,
      "previous_value": "default"
    }
  ],
  "applied_at": ")" + m[1].str() +
                        "\"\n}");
    // Nothing is left beside it.
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(runtime_)) ++files;
    EXPECT_EQ(files, 1u);
}

// The second apply finds the zone already Tokyo and kChrome already kPolicy. The record keeps the
// first apply's Berlin original and the first entries (kChrome existed, default), not the values
// the guard itself wrote.
TEST_F(EnvGuard, SecondApplyKeepsTheOriginalZoneAndTheFirstEntries) {
    set_policy(kChrome, "default");
    ASSERT_TRUE(apply().ok());
    ASSERT_EQ(localtime_link(root()), kTokyoLink);
    auto second = apply();
    ASSERT_TRUE(second.ok()) << second.error();
    auto b = env_guard::load_backup(runtime_);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->original_timezone, "Europe/Berlin");
    EXPECT_EQ(b->webrtc_entries,
              (std::vector<env_guard::WebRtcEntryBackup>{{"Chrome", kChrome, true, "default"}}));
    EXPECT_EQ(second->detail,
              "已自动加固 WebRTC（Chrome）且系统时区已与 ISP 一致 "
              "(Asia/Tokyo)（已打开的浏览器重启一次即生效）");
}

// With no link at first, the first apply sets Tokyo. The second apply must still record no
// original, rather than Tokyo.
TEST_F(EnvGuard, SecondApplyDoesNotTakeTheGuardsOwnZoneForTheOriginal) {
    std::filesystem::remove(root() / "etc/localtime");
    ASSERT_TRUE(apply().ok());
    ASSERT_EQ(localtime_link(root()), kTokyoLink);
    auto second = apply();
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(second->original_timezone, std::nullopt);
    EXPECT_EQ(env_guard::load_backup(runtime_)->original_timezone, std::nullopt);
}

// An empty address, a private address and a hostname all take the Los Angeles fallback with its
// paired zone name. The fake services see no request at all.
TEST_F(EnvGuard, AddressesWithoutALookupGetTheFallbackZone) {
    for (const char* isp : {"", "10.0.0.8", "isp.example.net"}) {
        SCOPED_TRACE(isp);
        std::filesystem::remove_all(runtime_);
        auto r = apply(isp);
        ASSERT_TRUE(r.ok()) << r.error();
        auto b = env_guard::load_backup(runtime_);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->applied_iana_timezone, "America/Los_Angeles");
        EXPECT_EQ(b->applied_windows_timezone, "Pacific Standard Time");
        EXPECT_EQ(localtime_link(root()), "/var/db/timezone/zoneinfo/America/Los_Angeles");
    }
    EXPECT_EQ(primary_.request_count() + secondary_.request_count(), 0u);
}

// skip 1 lets the first read of kChrome through, and every later read fails with that stderr. The
// apply still succeeds but reports its browsers as unprotected. The detail text still names two
// browsers.
TEST_F(EnvGuard, ApplyNamesChromeAndEdgeWhenNothingReadsAsProtected) {
    // The apply's own look at Chrome goes through; every read after its write fails.
    edit_state([](nlohmann::json& s) {
        s["inject"] = {{{"tool", "defaults"},
                        {"args_prefix", {"read", kChrome}},
                        {"skip", 1},
                        {"stderr", "unreadable"}}};
    });
    auto r = apply();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r->webrtc_protected);
    EXPECT_EQ(r->detail,
              "已自动加固 WebRTC（Chrome / Edge）且系统时区已切换为 "
              "Asia/Tokyo（已打开的浏览器重启一次即生效）");
}

// A second apply whose kChrome write fails returns the write error. It leaves the record as it
// was, leaves the Berlin zone, and raises no prompt, so the zone step never runs after a failed
// browser write.
TEST_F(EnvGuard, FailedBrowserWriteLeavesZoneAndBackupAlone) {
    set_policy(kChrome, "default");
    ASSERT_TRUE(apply().ok());
    testsupport::set_zone(root(), "Europe/Berlin");
    const std::string before = testsupport::read_file(backup_file());
    // Replacing the state resets kChrome to default, so the second apply needs a write, and that
    // write is the one made to fail.
    host_.set_state({{"defaults", {{kChrome, {{"WebRtcIPHandlingPolicy", "default"}}}}}});
    fail_writes_to(kChrome, "Could not write domain com.google.Chrome; exiting");

    auto r = apply();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "写入 Chrome WebRTC 策略失败: Could not write domain com.google.Chrome; exiting");
    EXPECT_EQ(testsupport::read_file(backup_file()), before);
    EXPECT_EQ(localtime_link(root()), kBerlinLink);
    EXPECT_TRUE(osascript_calls().empty());
}

// A plain file where the runtime's parent directory belongs makes directory creation fail with os
// error 20. A directory at the record's path makes saving fail with os error 21. Either way, the
// apply changes nothing on the host.
TEST_F(EnvGuard, UnusableRuntimeDirectoryOrBackupPathFailsTheApply) {
    testsupport::write_file(data_.path() / "tovrin", "a file where the directory should be");
    auto r = apply();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "创建运行时目录失败: Not a directory (os error 20)");
    EXPECT_TRUE(osascript_calls().empty());

    std::filesystem::remove(data_.path() / "tovrin");
    // Creating this path also creates runtime_ itself, so the directory step now succeeds and the
    // save is what fails.
    std::filesystem::create_directories(backup_file());  // a directory in the file's place
    auto w = apply();
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error(), "保存环境加固备份失败: Is a directory (os error 21)");
    // The record of the originals comes first: without it nothing changes,
    // and no temporary file is left behind.
    EXPECT_EQ(localtime_link(root()), kBerlinLink);
    EXPECT_TRUE(osascript_calls().empty());
    EXPECT_EQ(policy(kChrome), std::nullopt);
    // The only entry is the directory standing in for the record, so no temporary file was left
    // beside it.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(runtime_)) ++entries;
    EXPECT_EQ(entries, 1u);
}

// Each broken record reads as no record. Status shows no backup, restore reports nothing to
// restore, and the file is never touched. The six cases are bad syntax, empty, invalid bytes,
// missing required keys, an array of the wrong length, and a wrong value type. A later apply then
// succeeds despite the broken file.
TEST_F(EnvGuard, UnreadableBackupCountsAsNoneAndIsNeverRemovedByReading) {
    const std::array<std::string, 6> broken = {
        "{not json",
        "",
        "\xff\xfe",
        R"({"applied_iana_timezone":"Asia/Tokyo"})",
        R"(["Europe/Berlin","Asia/Tokyo","Tokyo Standard Time",true,[]])",
        R"({"original_timezone":"Europe/Berlin","applied_iana_timezone":"Asia/Tokyo","applied_windows_timezone":"x","timezone_applied":"yes","webrtc_entries":[],"applied_at":"t"})",
    };
    std::filesystem::create_directories(runtime_);
    for (const auto& text : broken) {
        SCOPED_TRACE(text);
        testsupport::write_file(backup_file(), text);
        EXPECT_FALSE(env_guard::load_backup(runtime_));
        auto status = env_guard::get_env_guard_status(runtime_);
        EXPECT_FALSE(status.has_backup);
        auto restored = env_guard::restore_env_guard(runtime_);
        ASSERT_TRUE(restored.ok());
        EXPECT_EQ(restored->detail, "未检测到环境修改记录，当前无需还原。");
        EXPECT_EQ(testsupport::read_file(backup_file()), text);
    }
    EXPECT_TRUE(osascript_calls().empty());
    ASSERT_TRUE(apply().ok());
    EXPECT_TRUE(env_guard::load_backup(runtime_));
}

// Missing optional keys read as std::nullopt. The array form, with values in field order, is also
// accepted, including a nested array per entry.
TEST_F(EnvGuard, BackupReadsMissingOptionalKeysAsNullAndTheArrayShape) {
    std::filesystem::create_directories(runtime_);
    testsupport::write_file(backup_file(), R"({"applied_iana_timezone":"Asia/Tokyo",
        "applied_windows_timezone":"Tokyo Standard Time","timezone_applied":false,
        "webrtc_entries":[{"browser":"Chrome","target":"com.google.Chrome","existed":false}],
        "applied_at":"2024-01-02T03:04:05+00:00"})");
    auto b = env_guard::load_backup(runtime_);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->original_timezone, std::nullopt);
    EXPECT_EQ(b->webrtc_entries.at(0).previous_value, std::nullopt);

    testsupport::write_file(backup_file(),
                            R"([null,"Asia/Tokyo","Tokyo Standard Time",true,)"
                            R"([["Chrome","com.google.Chrome",true,"default"]],"t"])");
    auto a = env_guard::load_backup(runtime_);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->webrtc_entries.at(0).previous_value, "default");
}

// Status is built without any write. A browser protected by hand counts, even with no record. A
// recorded zone that differs from the current one only in letter case counts as synced.
// DISABLE_NON_PROXIED_UDP also counts as protected. With no protected browser, the first detail
// form is used, and a missing link shows as Unknown.
TEST_F(EnvGuard, StatusReportsBrowsersZoneAndBackup) {
    // Protected by hand, no backup.
    set_policy(kEdge, kPolicy);
    auto s = env_guard::get_env_guard_status(runtime_);
    EXPECT_TRUE(s.webrtc_protected);
    EXPECT_EQ(s.webrtc_browsers, std::vector<std::string>{"Edge"});
    EXPECT_FALSE(s.has_backup);
    EXPECT_EQ(s.target_timezone, std::nullopt);
    EXPECT_EQ(s.current_timezone, "Europe/Berlin");
    EXPECT_EQ(s.detail, "已加固浏览器 WebRTC（Edge）；当前系统时区为 Europe/Berlin");

    // A backup whose zone differs only in letter case counts as synced.
    std::filesystem::create_directories(runtime_);
    testsupport::write_file(backup_file(), R"({"original_timezone":"Asia/Tokyo",
        "applied_iana_timezone":"europe/BERLIN","applied_windows_timezone":"x",
        "timezone_applied":true,"webrtc_entries":[],"applied_at":"t"})");
    set_policy(kArc, "DISABLE_NON_PROXIED_UDP");
    s = env_guard::get_env_guard_status(runtime_);
    EXPECT_TRUE(s.timezone_synced);
    EXPECT_TRUE(s.has_backup);
    EXPECT_EQ(s.target_timezone, "europe/BERLIN");
    EXPECT_EQ(s.original_timezone, "Asia/Tokyo");
    EXPECT_EQ(s.detail, "已加固浏览器 WebRTC（Edge / Arc）并同步系统时区为 europe/BERLIN");

    // No protected browser: the first form, backup or not.
    set_policy(kEdge, std::nullopt);
    set_policy(kArc, std::nullopt);
    std::filesystem::remove(root() / "etc/localtime");
    s = env_guard::get_env_guard_status(runtime_);
    EXPECT_FALSE(s.webrtc_protected);
    EXPECT_FALSE(s.timezone_synced);
    EXPECT_EQ(s.current_timezone, "Unknown");
    EXPECT_EQ(s.detail, "尚未应用环境加固（当前系统时区：Unknown）");
}

// Safe mode on, here given as TRUE, refuses both apply and restore with the same error. It leaves
// host state, record and zone exactly as they were, while status still reads the record.
TEST_F(EnvGuard, SafeModeRefusesApplyAndRestoreButAnswersStatus) {
    set_policy(kChrome, "default");
    ASSERT_TRUE(apply().ok());
    const std::string backup = testsupport::read_file(backup_file());
    const auto state_before = host_.state();

    testsupport::ScopedEnv safe("TOVRIN_SAFE_MODE", "TRUE");
    auto a = apply();
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error(), "当前处于 TOVRIN_SAFE_MODE=1 安全模式，已拦截系统网络写操作。");
    auto r = env_guard::restore_env_guard(runtime_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), a.error());
    EXPECT_EQ(host_.state(), state_before);
    EXPECT_EQ(testsupport::read_file(backup_file()), backup);
    EXPECT_EQ(localtime_link(root()), kTokyoLink);
    EXPECT_TRUE(env_guard::get_env_guard_status(runtime_).has_backup);
}

}  // namespace
