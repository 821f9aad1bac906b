// The profile store against a temporary home directory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "mihomo_manager/mihomo_manager.h"
#include "models_json.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Builds a local-VPN profile with a non-ASCII label and a password containing a double quote, so
// saving must escape both and loading must restore them.
models::ServerProfile sample_profile(const std::string& label = "家用线路") {
    models::ServerProfile p;
    p.relay_mode = models::RelayMode::LocalVpn;
    p.local_vpn = models::LocalVpnConfig{};
    p.local_vpn->port = 7890;
    p.label = label;
    p.server_ip = "127.0.0.1:7890";
    p.provisioned_at = "2024-05-01T08:00:00+00:00";
    models::IspLandingConfig isp;
    isp.enabled = true;
    isp.server = "203.0.113.9";
    isp.port = 1080;
    isp.username = "user";
    isp.password = "p\"ss";
    p.isp_landing = isp;
    return p;
}

// Masks with 07777 to keep the permission and special bits and drop the file-type bits, so an
// owner-only regular file compares equal to 0600.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// Each test gets a fresh temporary HOME and an unset XDG_DATA_HOME, so the store resolves to the
// path that dir_ and file_ spell out. home_ is declared first because the members after it read
// its path during construction.
class StoreTest : public ::testing::Test {
  protected:
    TempDir home_;
    ScopedEnv home_env_{"HOME", home_.path().string()};
    ScopedEnv xdg_env_{"XDG_DATA_HOME", std::nullopt};
    fs::path dir_ = home_.path() / ".local/share/tovrin";
    fs::path file_ = dir_ / "profile.json";
};

// Runs `body` as a user without privileges (root ignores file permissions);
// it answers "" on success or what went wrong.
std::string as_unprivileged(uid_t uid, const std::function<std::string()>& body) {
    // Without root the process cannot switch users, so body runs in-process as the current user
    // and the uid argument is ignored.
    if (::geteuid() != 0) return body();
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    // The forked child sets the gid before the uid, because after dropping the uid it could no
    // longer change the gid. It then writes body's result into the pipe, and the parent reads
    // until EOF.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string out = (::setgid(uid) == 0 && ::setuid(uid) == 0) ? body() : "setuid failed";
        // _exit ends the child without running the copied test framework's exit handlers or
        // destructors, which belong to the parent.
        if (::write(fds[1], out.data(), out.size()) < 0) _exit(2);
        _exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that exits abnormally, or fails to write its result, is reported as "child failed"
    // rather than as an empty string, which would read as success. A failed user switch arrives as
    // the text "setuid failed".
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
    return out;
}

// With no file, load succeeds with an empty optional. Delete also succeeds and creates nothing,
// not even the .local directory.
TEST_F(StoreTest, NoProfileLoadsAsNoneAndDeleteChangesNothing) {
    auto loaded = mihomo_manager::load_saved_profile();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_FALSE(loaded->has_value());
    EXPECT_TRUE(mihomo_manager::delete_saved_profile().ok());
    EXPECT_FALSE(fs::exists(home_.path() / ".local"));
}

TEST_F(StoreTest, SaveCreatesTheChainAndWritesPrettyOwnerOnly) {
    auto profile = sample_profile();
    ASSERT_TRUE(mihomo_manager::save_profile_to_disk(profile).ok());
    std::string text = read_file(file_);
    EXPECT_EQ(text, json::to_pretty(profile));
    // The pretty form ends right at the closing brace, with no trailing newline.
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(mode_of(file_), 0600u);
    auto loaded = mihomo_manager::load_saved_profile();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ(**loaded, profile);
    // Nothing but the profile is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(StoreTest, SaveReplacesAWiderFileAndLeavesItOwnerOnly) {
    fs::create_directories(dir_);
    write_file(file_, "old");
    // Widening the old file to 0644 first checks that the save sets owner-only itself rather than
    // keeping the previous mode.
    ASSERT_EQ(::chmod(file_.c_str(), 0644), 0);
    ASSERT_TRUE(mihomo_manager::save_profile_to_disk(sample_profile("second")).ok());
    EXPECT_EQ(mode_of(file_), 0600u);
    EXPECT_EQ((*mihomo_manager::load_saved_profile())->label, "second");
}

TEST_F(StoreTest, DeleteRemovesTheFileAndKeepsTheDirectory) {
    ASSERT_TRUE(mihomo_manager::save_profile_to_disk(sample_profile()).ok());
    ASSERT_TRUE(mihomo_manager::delete_saved_profile().ok());
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_TRUE(fs::is_directory(dir_));
    EXPECT_FALSE(mihomo_manager::load_saved_profile()->has_value());
}

TEST_F(StoreTest, OtherLayoutsAndShapesAreRead) {
    fs::create_directories(dir_);
    auto profile = sample_profile();
    // Compact JSON followed by whitespace still loads. The next test shows that trailing
    // non-whitespace characters are refused.
    write_file(file_, json::to_compact(profile) + "\n\t ");
    EXPECT_EQ(**mihomo_manager::load_saved_profile(), profile);
    // The array form is read by position. In this row the ninth element gives the routing mode
    // Global and the eleventh gives the hysteria version "v1".
    write_file(file_, R"(["local_vpn",null,"a","b","c",{},[],null,"global",null,"v1"])");
    auto loaded = mihomo_manager::load_saved_profile();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ((*loaded)->routing_mode, models::RoutingMode::Global);
    EXPECT_EQ((*loaded)->hysteria_version, std::optional<std::string>("v1"));
}

TEST_F(StoreTest, BadFilesAreReportedAndLeftAsTheyWere) {
    struct Case {
        const char* content;
        const char* message;
    };
    // Error texts must match exactly. Their prefix tells a read failure (the invalid UTF-8 case)
    // apart from a parse failure, and the parser's line and column are kept.
    const std::array cases = {
        Case{"", "解析本地档案失败: EOF while parsing a value at line 1 column 0"},
        Case{"{\"label\":\"a\",\"server_ip\":\"b\",\"provisioned_at\":\"c\"}\n}",
             "解析本地档案失败: trailing characters at line 2 column 1"},
        Case{"{\"label\":\"a\"}",
             "解析本地档案失败: missing field `server_ip` at line 1 column 13"},
        Case{"{\"label\":\"\xff\"}", "读取本地档案失败: stream did not contain valid UTF-8"},
        Case{"\xef\xbb\xbf{}", "解析本地档案失败: expected value at line 1 column 1"},
    };
    fs::create_directories(dir_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        write_file(file_, c.content);
        auto loaded = mihomo_manager::load_saved_profile();
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error(), c.message);
        // After each failed load the file's bytes must be unchanged, so a bad file is never
        // rewritten or removed.
        EXPECT_EQ(read_file(file_), c.content);
    }
}

TEST_F(StoreTest, DirectoryInPlaceOfTheFileFailsEveryOperation) {
    // create_directories on file_ turns the profile path itself into a directory, with dir_ as its
    // parent, so load, save and delete all meet error 21.
    fs::create_directories(file_);
    auto loaded = mihomo_manager::load_saved_profile();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), "读取本地档案失败: Is a directory (os error 21)");
    auto saved = mihomo_manager::save_profile_to_disk(sample_profile());
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "写入本地档案失败: Is a directory (os error 21)");
    auto deleted = mihomo_manager::delete_saved_profile();
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(deleted.error(), "删除本地档案失败: Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(file_));
    // The failed save left no temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(StoreTest, FileInPlaceOfTheDirectoryFailsTheSave) {
    fs::create_directories(dir_.parent_path());
    // dir_ becomes a regular file. Save fails while creating the data directory, load reports no
    // profile, and the file's content is left as it was.
    write_file(dir_, "not a directory");
    auto saved = mihomo_manager::save_profile_to_disk(sample_profile());
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "创建数据目录失败: File exists (os error 17)");
    auto loaded = mihomo_manager::load_saved_profile();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_FALSE(loaded->has_value());
    EXPECT_EQ(read_file(dir_), "not a directory");

    // A file further up the chain is reported too.
    fs::remove(dir_);
    fs::remove(dir_.parent_path());
    // Replacing the parent of dir_ with an empty file makes the failure happen one level higher,
    // giving error 20 instead of error 17.
    write_file(dir_.parent_path(), "");
    saved = mihomo_manager::save_profile_to_disk(sample_profile());
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "创建数据目录失败: Not a directory (os error 20)");
}

TEST_F(StoreTest, PermissionFailuresKeepThePreviousProfile) {
    auto profile = sample_profile();
    ASSERT_TRUE(mihomo_manager::save_profile_to_disk(profile).ok());
    // Open the sandbox to the unprivileged user, then take rights away.
    for (fs::path p = dir_; p != home_.path().parent_path(); p = p.parent_path())
        ::chmod(p.c_str(), 0777);
    // As root, the file and directory are given to the uid the child will run as, so that child
    // may chmod them. Without root, the current user already owns them.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(file_.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
    }
    std::string problem = as_unprivileged(65534, [&]() -> std::string {
        // A write-only file (0200) must make the read fail with error 13 while the file stays in
        // place.
        if (::chmod(file_.c_str(), 0200) != 0) return "chmod file";
        auto loaded = mihomo_manager::load_saved_profile();
        if (loaded.ok() || loaded.error() != "读取本地档案失败: Permission denied (os error 13)")
            return "load: " + (loaded.ok() ? std::string("ok") : loaded.error());
        // Making the directory 0555 denies creating or replacing entries in it. The save must then
        // fail, and the earlier profile must still load unchanged.
        if (::chmod(file_.c_str(), 0600) != 0 || ::chmod(dir_.c_str(), 0555) != 0)
            return "chmod dir";
        models::ServerProfile other = profile;
        other.label = "other";
        auto saved = mihomo_manager::save_profile_to_disk(other);
        if (saved.ok() || saved.error() != "写入本地档案失败: Permission denied (os error 13)")
            return "save: " + (saved.ok() ? std::string("ok") : saved.error());
        loaded = mihomo_manager::load_saved_profile();
        if (!loaded.ok() || !loaded->has_value() || **loaded != profile)
            return "previous profile lost";
        // With the directory still read-only, removing the profile is denied too.
        auto deleted = mihomo_manager::delete_saved_profile();
        if (deleted.ok() || deleted.error() != "删除本地档案失败: Permission denied (os error 13)")
            return "delete: " + (deleted.ok() ? std::string("ok") : deleted.error());
        return "";
    });
    ::chmod(dir_.c_str(), 0755);
    // The directory mode was restored just above, before this check, so the temporary home can be
    // removed whichever way the child ended.
    EXPECT_EQ(problem, "");
    EXPECT_TRUE(fs::exists(file_));
}

TEST_F(StoreTest, WithoutAnyHomeTheStoreUsesTheWorkingDirectory) {
    // A uid with no user-database entry, together with an unset HOME, leaves the store no home
    // directory, so get_app_data_dir falls back to ./tovrin under the working directory.
    if (::geteuid() != 0) GTEST_SKIP() << "needs a user without a user-database entry";
    constexpr uid_t kNoEntry = 54321;
    if (::getpwuid(kNoEntry)) GTEST_SKIP() << "uid " << kNoEntry << " has an entry";
    // The sandbox home is opened to everyone so the unprivileged child can chdir into it and
    // create the directory there.
    ASSERT_EQ(::chmod(home_.path().c_str(), 0777), 0);
    ScopedEnv no_home("HOME", std::nullopt);
    std::string problem = as_unprivileged(kNoEntry, [&]() -> std::string {
        if (::chdir(home_.path().c_str()) != 0) return "chdir";
        if (mihomo_manager::get_app_data_dir() != fs::path("./tovrin")) return "dir";
        auto saved = mihomo_manager::save_profile_to_disk(sample_profile());
        if (!saved.ok()) return saved.error();
        auto loaded = mihomo_manager::load_saved_profile();
        if (!loaded.ok() || !loaded->has_value()) return "load";
        return "";
    });
    EXPECT_EQ(problem, "");
    // The file lands in the sandbox because the child changed into it. The parent reads it only
    // after the child has exited.
    EXPECT_EQ(read_file(home_.path() / "tovrin/profile.json"), json::to_pretty(sample_profile()));
}

TEST_F(StoreTest, OverlappingSavesAndLoadsNeverSeeAHalfWrittenFile) {
    constexpr int kThreads = 6, kRounds = 40;
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &bad] {
            // Labels of different lengths make torn writes visible.
            auto profile = sample_profile(std::string(static_cast<size_t>(t) * 300 + 1, 'x'));
            for (int i = 0; i < kRounds; ++i) {
                if (!mihomo_manager::save_profile_to_disk(profile).ok()) ++bad;
                auto loaded = mihomo_manager::load_saved_profile();
                if (!loaded.ok() || !loaded->has_value()) {
                    ++bad;
                    continue;
                }
                const std::string& label = (*loaded)->label;
                if (label.find_first_not_of('x') != std::string::npos || label.size() % 300 != 1)
                    ++bad;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
