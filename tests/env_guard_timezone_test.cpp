// Pure parts of the time-zone alignment: address and zone-name checks, the
// Windows map, and the administrator statement.

#include <gtest/gtest.h>

#include <array>

#include "env_guard/env_guard.h"

namespace {

TEST(IsPublicIpv4, ClassifiesAddresses) {
    struct Case {
        const char* address;
        bool is_public;
    };
    constexpr std::array cases = {
        Case{"8.8.8.8", true},
        Case{"  8.8.8.8\t", true},
        Case{"\u30008.8.8.8\u3000", true},
        Case{"100.64.0.1", true},  // shared address space is public here
        Case{"255.255.255.255", true},
        Case{"224.0.0.1", true},
        Case{"0.1.2.3", true},
        Case{"172.15.255.255", true},
        Case{"172.32.0.0", true},
        Case{"192.0.3.1", true},
        Case{"10.1.2.3", false},
        Case{"127.0.0.1", false},
        Case{"172.16.0.1", false},
        Case{"172.31.255.255", false},
        Case{"192.168.1.10", false},
        Case{"169.254.1.1", false},
        Case{"0.0.0.0", false},
        Case{"192.0.2.1", false},
        Case{"198.51.100.7", false},
        Case{"203.0.113.9", false},
        Case{"", false},
        Case{"example.com", false},
        Case{"010.1.2.3", false},
        Case{"1.2.3", false},
        Case{"1.2.3.4.5", false},
        Case{"1.2.3.256", false},
        Case{"1.2.3.4 ", true},
        Case{"1.2.3. 4", false},
        Case{"1.2.3.4/24", false},
        Case{"+1.2.3.4", false},
        Case{"1..2.3", false},
        Case{"::1", false},
        Case{"1.2.3.0004", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(env_guard::is_public_ipv4(c.address), c.is_public);
    }
}

// The name is trimmed first. It then needs at least one inner slash, no leading or trailing slash,
// no dot segment and no space or non-ASCII character. Plus and minus are allowed for Etc/GMT
// offsets, and at most 64 bytes are accepted, so "A/" plus 62 letters passes.
TEST(IsValidIanaTz, AppliesTheZoneNameRules) {
    struct Case {
        std::string zone;
        bool valid;
    };
    const std::array cases = {
        Case{"Asia/Tokyo", true},
        Case{"Etc/GMT+8", true},
        Case{"Etc/GMT-14", true},
        Case{"America/Argentina/Buenos_Aires", true},
        Case{" Asia/Tokyo\n", true},  // checked after trimming
        Case{"UTC", false},
        Case{"/Asia/Tokyo", false},
        Case{"Asia/Tokyo/", false},
        Case{"Asia/../etc", false},
        Case{"Asia/To kyo", false},
        Case{"Asia/Tōkyō", false},
        Case{"", false},
        Case{"   ", false},
        Case{"/", false},
        Case{"A/" + std::string(62, 'b'), true},   // 64 bytes
        Case{"A/" + std::string(63, 'b'), false},  // 65 bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        EXPECT_EQ(env_guard::is_valid_iana_tz(c.zone), c.valid);
    }
}

// The lookup trims the name and then matches it case-sensitively, so "asia/tokyo" misses. Aliases
// such as Asia/Calcutta and US/Arizona have their own entries, and any miss, including an empty
// name, gives Pacific Standard Time.
TEST(IanaToWindowsTz, MapsKnownZonesAndFallsBackToPacific) {
    struct Case {
        const char* iana;
        const char* windows;
    };
    constexpr std::array cases = {
        Case{"Asia/Tokyo", "Tokyo Standard Time"},
        Case{"  Asia/Tokyo  ", "Tokyo Standard Time"},
        Case{"asia/tokyo", "Pacific Standard Time"},
        Case{"Asia/Kathmandu", "Pacific Standard Time"},
        Case{"", "Pacific Standard Time"},
        Case{"Australia/Brisbane", "AUS Eastern Standard Time"},
        Case{"America/Mexico_City", "Central Standard Time (Mexico)"},
        Case{"America/Indiana/Knox", "Central Standard Time"},
        Case{"US/Arizona", "US Mountain Standard Time"},
        Case{"Asia/Calcutta", "India Standard Time"},
        Case{"Europe/Lisbon", "GMT Standard Time"},
        Case{"Pacific/Auckland", "New Zealand Standard Time"},
        Case{"America/Los_Angeles", "Pacific Standard Time"},
        Case{"Europe/Copenhagen", "W. Europe Standard Time"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.iana);
        EXPECT_EQ(env_guard::iana_to_windows_tz(c.iana), c.windows);
    }
}

// The arguments are "-e" and one AppleScript statement that runs systemsetup with the zone in
// single quotes. The prompt text is the only part that depends on the prompt kind.
TEST(AdminTimezoneCommand, BuildsTheExactStatementWithEitherPrompt) {
    auto apply = env_guard::admin_timezone_command("Asia/Tokyo", env_guard::TimezonePrompt::Apply);
    ASSERT_TRUE(apply);
    EXPECT_EQ(*apply,
              (std::vector<std::string>{
                  "-e",
                  "do shell script \"/usr/sbin/systemsetup -settimezone 'Asia/Tokyo'\" with "
                  "administrator privileges with prompt \"tovrin 需要系统授权，将 macOS "
                  "时区同步为静态 ISP 归属地 (Asia/Tokyo)\""}));
    auto restore =
        env_guard::admin_timezone_command("Etc/GMT+8", env_guard::TimezonePrompt::Restore);
    // Only the statement is checked here, since the "-e" argument does not depend on the prompt
    // kind.
    ASSERT_TRUE(restore);
    EXPECT_EQ(restore->at(1),
              "do shell script \"/usr/sbin/systemsetup -settimezone 'Etc/GMT+8'\" with "
              "administrator privileges with prompt \"tovrin 需要系统授权，将 macOS "
              "时区还原为原时区 (Etc/GMT+8)\"");
}

TEST(AdminTimezoneCommand, NoTextOutsideTheZoneRulesReachesTheStatement) {
    // Unlike is_valid_iana_tz, the command builder does not trim the name, so any text outside the
    // name rules gives no arguments at all. That includes quotes, a backslash, shell
    // metacharacters and the empty name.
    const std::array<std::string, 14> hostile = {
        "Asia/Tokyo'; rm -rf ~; echo '",
        "Asia/Tokyo\"",
        "Asia/\"Tokyo",
        "Asia/Tokyo;id",
        "$(id)/x",
        "Asia/`id`",
        "Asia/../../etc/passwd",
        "Asia/To kyo",
        " Asia/Tokyo",  // trimmed it would pass: the untrimmed text is what counts
        "Asia/Tokyo\n",
        "A/" + std::string(63, 'b'),
        "Asia/Tokyo\\",
        "Asia/Tokyo&&id",
        "",
    };
    for (const auto& zone : hostile) {
        SCOPED_TRACE(zone);
        // Each prompt kind builds its own statement, so the rejection is checked for both.
        EXPECT_FALSE(env_guard::admin_timezone_command(zone, env_guard::TimezonePrompt::Apply));
        EXPECT_FALSE(env_guard::admin_timezone_command(zone, env_guard::TimezonePrompt::Restore));
    }
}

}  // namespace
