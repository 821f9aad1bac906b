/*
 * Unit tests for the shared text helpers and the platform layer: placeholder filling, OS error
 * text, Unicode trimming, lossy UTF-8 decoding, RFC 3339 time stamps, host paths, the home
 * directory and running external tools. The platform tests steer lookups through the
 * TOVRIN_HOST_ROOT and HOME variables, set with ScopedEnv for the scope of one case, and build
 * fake tools inside a TempDir. One test enters a private network namespace and is skipped when
 * that cannot be done.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include "platform/host.h"
#include "platform/process.h"
#include "support/sandbox.h"
#include "util/text.h"

using namespace std::chrono;

// Each "{}" takes the next argument, left to right. Slots beyond the arguments stay as "{}", and
// arguments beyond the slots are dropped.
TEST(Fill, FillsPlaceholdersInOrderAndKeepsExtraOnes) {
    EXPECT_EQ(tovrin::fill("读取本地档案失败: {}", {"boom"}), "读取本地档案失败: boom");
    EXPECT_EQ(tovrin::fill("{} and {}", {"a", "b"}), "a and b");
    EXPECT_EQ(tovrin::fill("{} and {}", {"a"}), "a and {}");
    EXPECT_EQ(tovrin::fill("no slots", {"a"}), "no slots");
}

TEST(OsError, NamesDescriptionAndNumber) {
    // The text is the system description followed by "(os error N)", here with the Linux numbers 2
    // and 13.
    EXPECT_EQ(tovrin::os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(tovrin::os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Zero-width space is not Unicode White_Space, so it is kept. Invalid bytes such as 0xFF are
    // not treated as space either, so the spaces next to them survive.
    constexpr std::array cases = {
        Case{"  a b  ", "a b"},
        Case{"\t\n\r\v\f x \x0b", "x"},
        Case{"\u3000全角\u3000", "全角"},
        Case{"\u00a0nbsp\u2029", "nbsp"},
        Case{"\u200bzero-width\u200b", "\u200bzero-width\u200b"},  // not White_Space
        Case{"   ", ""},
        Case{"", ""},
        Case{"\xff bad \xff", "\xff bad \xff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(tovrin::trim(c.in), c.out);
    }
}

// e4 b8 is a valid start of a three-byte sequence cut short by 'b', so it is one maximal invalid
// run. In ed a0 80 the sequence fails at a0, since only 80..9f may follow ed, which leaves three
// single-byte runs.
TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidRun) {
    EXPECT_EQ(tovrin::utf8_lossy("ok 中文"), "ok 中文");
    EXPECT_EQ(tovrin::utf8_lossy("a\xff"
                                 "b"),
              "a\uFFFD"
              "b");
    // A truncated three-byte sequence is one replacement, not two.
    EXPECT_EQ(tovrin::utf8_lossy("a\xe4\xb8"
                                 "b"),
              "a\uFFFD"
              "b");
    // Surrogates encoded in UTF-8 are invalid: each byte is replaced.
    EXPECT_EQ(tovrin::utf8_lossy("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");
    EXPECT_TRUE(tovrin::is_valid_utf8("中文"));
    // c0 af is an overlong two-byte form and is therefore invalid.
    EXPECT_FALSE(tovrin::is_valid_utf8("\xc0\xaf"));
}

// 1500 µs is not a whole number of milliseconds, so it takes six digits, .001500; 7 ns needs all
// nine.
TEST(Rfc3339, FractionDigitsAreTheFewestOfThreeSixNine) {
    auto base = system_clock::time_point(seconds(1700000000));
    EXPECT_EQ(tovrin::rfc3339_utc(base), "2023-11-14T22:13:20+00:00");
    EXPECT_EQ(tovrin::rfc3339_utc(base + milliseconds(5)), "2023-11-14T22:13:20.005+00:00");
    EXPECT_EQ(tovrin::rfc3339_utc(base + microseconds(1500)), "2023-11-14T22:13:20.001500+00:00");
    EXPECT_EQ(tovrin::rfc3339_utc(base + nanoseconds(7)), "2023-11-14T22:13:20.000000007+00:00");
}

TEST(HostPath, PrefixesTheHostRootFromTheEnvironment) {
    testsupport::ScopedEnv root("TOVRIN_HOST_ROOT", "/tmp/hostroot");
    EXPECT_EQ(platform::host_path("/usr/sbin/networksetup"), "/tmp/hostroot/usr/sbin/networksetup");
    EXPECT_EQ(platform::host_path("/etc/localtime"), "/tmp/hostroot/etc/localtime");
}

// An empty HOME counts as unset. In both cases the result falls back to the current user's passwd
// entry.
TEST(HomeDir, FallsBackToUserDatabaseWhenHomeIsEmpty) {
    const passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    const std::string from_database = pw->pw_dir;
    struct Case {
        std::optional<std::string> home;
        std::string expected;
    };
    const Case cases[] = {
        {"/home/elsewhere", "/home/elsewhere"},
        {"", from_database},
        {std::nullopt, from_database},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.home.value_or("(unset)"));
        testsupport::ScopedEnv home("HOME", c.home);
        EXPECT_EQ(platform::home_dir(), std::filesystem::path(c.expected));
    }
}

TEST(RunTool, ReturnsExitCodeAndBothOutputs) {
    testsupport::TempDir dir;
    testsupport::ScopedEnv root("TOVRIN_HOST_ROOT", dir.path().string());
    std::filesystem::create_directories(dir / "usr/bin");
    testsupport::write_file(dir / "usr/bin/tool",
                            "#!/bin/sh\nprintf 'out:%s' \"$1\"\nprintf 'bad\\377' >&2\nexit 3\n");
    // owner_all sets the execute bit that the runner needs.
    std::filesystem::permissions(dir / "usr/bin/tool", std::filesystem::perms::owner_all);
    // The argument's space, semicolon and $( ) must reach the tool verbatim, showing that no shell
    // parses it. The 0xFF byte the script prints on stderr becomes U+FFFD.
    auto out = platform::run_tool("/usr/bin/tool", {"a b; $(x)"});
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->exit_code, 3);
    EXPECT_EQ(out->stdout_text, "out:a b; $(x)");
    EXPECT_EQ(out->stderr_text, "bad\uFFFD");
}

TEST(RunTool, MissingToolIsAnOsError) {
    testsupport::TempDir dir;
    testsupport::ScopedEnv root("TOVRIN_HOST_ROOT", dir.path().string());
    // With the root at an empty directory the tool path does not exist, and the error follows the
    // os_error_text format.
    auto out = platform::run_tool("/usr/sbin/networksetup", {});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), "No such file or directory (os error 2)");
}

TEST(RunTool, BareNameIsLookedUpOnPath) {
    auto out = platform::run_tool("sh", {"-c", "echo hi"});
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->stdout_text, "hi\n");
}

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/netns.h"

TEST(PrivateNetns, FixedPortIsFreeInsideAndLoopbackWorks) {
    // A nonempty reason means the namespace could not be entered, and the test is then skipped
    // rather than failed.
    std::string why = testsupport::enter_private_netns();
    if (!why.empty()) GTEST_SKIP() << why;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Port 17890 may be taken on the host. Inside the fresh namespace the bind must succeed and
    // loopback must accept a connection.
    a.sin_port = htons(17890);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(s, 1), 0);
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(c);
    close(s);
}

#include <fcntl.h>

TEST(RunTool, ToolInheritsNoDescriptorOfOurs) {
    // Opened without close-on-exec on purpose: the runner must still keep it.
    int leaky = open("/dev/null", O_RDONLY);
    // At least 3, so the probe never looks at standard input, output or error.
    ASSERT_GE(leaky, 3);
    std::string probe =
        "[ -e /proc/$$/fd/" + std::to_string(leaky) + " ] && echo open || echo closed";
    auto out = platform::run_program("/bin/sh", {"-c", probe});
    close(leaky);
    ASSERT_TRUE(out.ok()) << out.error();
    // "closed" shows that the inherited descriptor was not open in the child program.
    EXPECT_EQ(out->stdout_text, "closed\n");
}
