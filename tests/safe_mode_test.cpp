/*
 * Tests the safe-mode gate and the environment report. The fixture points TOVRIN_HOST_ROOT at a
 * temporary directory, so the anchor file is looked up under it rather than on the real host. The
 * tests establish the precedence: an anchor present at the looked-up path locks mutations whatever
 * the variable says. The variable alone switches safe mode on only for a few exact spellings. The
 * report also passes the caller's own values through unchanged. A last test checks that the app
 * data directory is recomputed from HOME and XDG_DATA_HOME at each call.
 */
#include "safe_mode.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <optional>

#include "mihomo_manager/mihomo_manager.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

constexpr const char* kHostLock =
    "安全硬锁拦截：检测到宿主机已有 com.orvell.egress 防泄漏工程，严禁修改本机防火墙或启动 "
    "TUN！请在独立 Windows 测试机或干净虚拟机中执行。";
constexpr const char* kEnvLock = "当前处于 TOVRIN_SAFE_MODE=1 安全模式，已拦截系统网络写操作。";
constexpr const char* kAnchorReason =
    "检测到本机已存在生产级防泄漏锚点 (com.orvell.egress)，已强制锁定 Safe "
    "Mode：禁止修改本机防火墙、代理或启动内核。";
constexpr const char* kEnvReason =
    "环境变量 TOVRIN_SAFE_MODE=1 已启用：仅允许只读预览与体检，不修改系统网络。";
constexpr const char* kNormalReason =
    "当前为独立运行环境，允许启动隔离 mihomo 内核并自动接管系统代理。";

class SafeMode : public ::testing::Test {
  protected:
    // Members initialise in declaration order, so the temporary root exists before host points the
    // variable at its path.
    TempDir root;
    ScopedEnv host{"TOVRIN_HOST_ROOT", root.path().string()};
    fs::path anchor() const { return root / "etc/pf.anchors/com.orvell.egress"; }
    void make_anchor_dir() { fs::create_directories(anchor().parent_path()); }
};

}  // namespace

TEST_F(SafeMode, VariableValuesThatSwitchItOn) {
    struct Case {
        std::optional<const char*> value;
        bool on;
    };
    // Only "1" and "true" in any letter case switch the mode on. Surrounding whitespace, a leading
    // zero, a trailing newline, other words, the empty string and a lone 0xff byte all leave it
    // off.
    const std::array cases = {
        Case{std::nullopt, false}, Case{"1", true},       Case{"true", true},  Case{"TRUE", true},
        Case{"True", true},        Case{"tRuE", true},    Case{" 1", false},   Case{"1 ", false},
        Case{"01", false},         Case{"0", false},      Case{"yes", false},  Case{"on", false},
        Case{"", false},           Case{"true\n", false}, Case{"\xff", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? *c.value : "(unset)");
        // nullopt unsets the variable, so the first case covers its absence rather than an empty
        // value.
        ScopedEnv env("TOVRIN_SAFE_MODE",
                      c.value ? std::optional<std::string>(*c.value) : std::nullopt);
        auto gate = safe_mode::assert_mutations_allowed();
        auto report = safe_mode::detect_environment_safety(std::nullopt, false, "/data");
        // The gate refuses exactly when the mode is on, and the report's flag and reason must
        // agree with it on every case.
        EXPECT_EQ(gate.ok(), !c.on);
        if (c.on) {
            EXPECT_EQ(gate.error(), kEnvLock);
        }
        EXPECT_EQ(report.safe_mode, c.on);
        EXPECT_FALSE(report.host_orvell_detected);
        EXPECT_EQ(report.reason, c.on ? kEnvReason : kNormalReason);
    }
}

TEST_F(SafeMode, AnchorWinsOverVariable) {
    make_anchor_dir();
    // An empty file is enough, since the check concerns the anchor's presence and not its
    // contents.
    testsupport::write_file(anchor(), "");
    ScopedEnv env("TOVRIN_SAFE_MODE", "1");
    auto gate = safe_mode::assert_mutations_allowed();
    ASSERT_FALSE(gate.ok());
    // With both the anchor and the variable present, the anchor's lock message is reported, so the
    // anchor is checked first.
    EXPECT_EQ(gate.error(), kHostLock);
    auto report = safe_mode::detect_environment_safety(std::nullopt, false, "/data");
    EXPECT_TRUE(report.safe_mode);
    EXPECT_TRUE(report.host_orvell_detected);
    EXPECT_EQ(report.reason, kAnchorReason);
}

TEST_F(SafeMode, AnchorKinds) {
    ScopedEnv env("TOVRIN_SAFE_MODE", std::nullopt);
    make_anchor_dir();
    // A dangling link counts as absent.
    fs::create_symlink(root / "nowhere", anchor());
    EXPECT_TRUE(safe_mode::assert_mutations_allowed().ok());
    fs::remove(anchor());
    // A directory counts as present.
    fs::create_directory(anchor());
    // A directory at the anchor path still locks, so the check is not limited to regular files.
    EXPECT_EQ(safe_mode::assert_mutations_allowed().error(), kHostLock);
    // Removing it takes effect at the very next call.
    fs::remove(anchor());
    // The gate sees the removal at once, so the result is not cached between calls.
    EXPECT_TRUE(safe_mode::assert_mutations_allowed().ok());
}

TEST_F(SafeMode, ReportCarriesCallerValues) {
    ScopedEnv env("TOVRIN_SAFE_MODE", std::nullopt);
    auto none = safe_mode::detect_environment_safety(std::nullopt, false, "/a");
    EXPECT_EQ(none.os, "macos");
    EXPECT_FALSE(none.mihomo_binary_found);
    EXPECT_FALSE(none.mihomo_binary_path.has_value());
    EXPECT_FALSE(none.ssh_binary_found);
    EXPECT_EQ(none.app_data_dir, "/a");
    // An empty string is a path given; found depends only on whether a value was passed, not on
    // its content.
    auto empty = safe_mode::detect_environment_safety(std::string(), false, "/a");
    EXPECT_TRUE(empty.mihomo_binary_found);  // an empty path is still a path given
    auto some = safe_mode::detect_environment_safety("/opt/mihomo", true, "/b");
    EXPECT_TRUE(some.mihomo_binary_found);
    EXPECT_EQ(some.mihomo_binary_path, "/opt/mihomo");
    EXPECT_TRUE(some.ssh_binary_found);
}

TEST(AppDataDir, FollowsHomeAtEveryCall) {
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    {
        ScopedEnv home("HOME", "/home/one");
        // With XDG_DATA_HOME unset, the directory is HOME plus .local/share and the app folder.
        // When XDG_DATA_HOME is set, it replaces that whole prefix.
        EXPECT_EQ(mihomo_manager::get_app_data_dir(), fs::path("/home/one/.local/share/tovrin"));
    }
    {
        ScopedEnv home("HOME", "/home/two");
        EXPECT_EQ(mihomo_manager::get_app_data_dir(), fs::path("/home/two/.local/share/tovrin"));
    }
    ScopedEnv data("XDG_DATA_HOME", "/xdg");
    EXPECT_EQ(mihomo_manager::get_app_data_dir(), fs::path("/xdg/tovrin"));
}
