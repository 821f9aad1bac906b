// Writing the engine configuration into the runtime folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "mihomo_manager/mihomo_manager.h"
#include "support/sandbox.h"
#include "templates/templates.h"

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

// Tests write_runtime_config under a throwaway HOME, with the umask set to 0 so any restrictive
// mode on the file must come from the code under test rather than from the process mask. The first
// test checks that a fresh home gets its data and runtime folders created and an owner-only
// config.yaml whose text equals the template render for the returned secret. The second checks
// that every call draws a new secret and fully replaces a longer, wider file. The third checks
// that failures report the failing step along with the system error text and errno. mode_of keeps
// only the permission bits of st_mode.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

models::ServerProfile profile_with_password() {
    models::ServerProfile p;
    p.relay_mode = models::RelayMode::LocalVpn;
    models::IspLandingConfig isp;
    isp.enabled = true;
    isp.server = "203.0.113.7";
    isp.port = 1080;
    isp.username = "user";
    isp.password = "pass-word";
    p.isp_landing = isp;
    return p;
}

class RuntimeConfig : public ::testing::Test {
  protected:
    // umask returns the previous mask, which TearDown puts back.
    void SetUp() override { umask_ = umask(0); }
    void TearDown() override { umask(umask_); }

    TempDir home;
    ScopedEnv env_home{"HOME", home.path().string()};
    ScopedEnv env_xdg{"XDG_DATA_HOME", std::nullopt};
    mode_t umask_ = 0;
};

}  // namespace

TEST_F(RuntimeConfig, FirstStartCreatesFoldersAndAnOwnerOnlyFile) {
    const auto profile = profile_with_password();
    // Nothing exists yet, so the write must create the whole folder chain itself.
    ASSERT_FALSE(fs::exists(mihomo_manager::get_app_data_dir()));
    auto written = mihomo_manager::write_runtime_config(profile, models::RoutingMode::Global);
    ASSERT_TRUE(written.ok()) << written.error();

    const fs::path runtime = mihomo_manager::get_app_data_dir() / "runtime";
    EXPECT_EQ(mihomo_manager::get_runtime_dir(), runtime);
    EXPECT_EQ(written->config_path, runtime / "config.yaml");
    // With umask 0, a 0600 result means the code sets the mode explicitly.
    EXPECT_EQ(mode_of(written->config_path), 0600u);
    EXPECT_EQ(
        testsupport::read_file(written->config_path),
        templates::render_mihomo_config(profile, models::RoutingMode::Global, written->secret));
    EXPECT_NE(testsupport::read_file(written->config_path).find(written->secret),
              std::string::npos);
}

TEST_F(RuntimeConfig, EveryCallDrawsANewSecretAndReplacesAWiderFile) {
    const auto profile = profile_with_password();
    auto first = mihomo_manager::write_runtime_config(profile, models::RoutingMode::Rule);
    ASSERT_TRUE(first.ok()) << first.error();
    // Someone widened it, and left more text than the next render has.
    testsupport::write_file(first->config_path, std::string(100000, '#'));
    fs::permissions(first->config_path, fs::perms(0644));

    auto second = mihomo_manager::write_runtime_config(profile, models::RoutingMode::Rule);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_NE(first->secret, second->secret);
    EXPECT_EQ(mode_of(second->config_path), 0600u);
    EXPECT_EQ(testsupport::read_file(second->config_path),
              templates::render_mihomo_config(profile, models::RoutingMode::Rule, second->secret));
}

TEST_F(RuntimeConfig, FailuresNameTheStepAndTheSystemError) {
    const fs::path app = mihomo_manager::get_app_data_dir();
    fs::create_directories(app);
    // A plain file where the runtime folder belongs makes folder creation fail with error 17, and
    // the file must be left untouched.
    testsupport::write_file(app / "runtime", "not a folder");
    auto blocked =
        mihomo_manager::write_runtime_config(profile_with_password(), models::RoutingMode::Rule);
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error(), "创建 runtime 目录失败: File exists (os error 17)");
    EXPECT_EQ(testsupport::read_file(app / "runtime"), "not a folder");

    fs::remove(app / "runtime");
    // A folder named config.yaml makes opening it for writing fail with error 21.
    fs::create_directories(app / "runtime" / "config.yaml");
    auto unwritable =
        mihomo_manager::write_runtime_config(profile_with_password(), models::RoutingMode::Rule);
    ASSERT_FALSE(unwritable.ok());
    EXPECT_EQ(unwritable.error(), "写入 mihomo config.yaml 失败: Is a directory (os error 21)");
}
