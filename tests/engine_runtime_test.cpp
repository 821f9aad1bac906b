// The engine's runtime folder: geo files, controller secret, owner-only
// configuration file, and the log tail.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "mihomo_manager/mihomo_manager.h"
#include "mihomo_manager/mihomo_manager_detail.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

// The 62 characters a controller secret may contain: upper case letters, lower case letters and
// digits.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Returns only the permission bits, with the file type masked off by 07777; a failed stat fails
// the test and yields 0 from the zeroed struct.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

class ScopedUmask {
  public:
    // umask returns the previous mask, which the destructor puts back.
    explicit ScopedUmask(mode_t m) : old_(umask(m)) {}
    ~ScopedUmask() { umask(old_); }

  private:
    mode_t old_;
};

}  // namespace

TEST(ControllerSecret, TwentyFourAlphanumericsAndFresh) {
    std::set<std::string> seen;
    // All 200 draws must be 24 characters from the alphabet and all distinct; a single duplicate
    // shrinks the set below 200.
    for (int i = 0; i < 200; ++i) {
        std::string s = mihomo_manager::detail::generate_controller_secret();
        ASSERT_EQ(s.size(), 24u);
        for (char c : s) ASSERT_NE(kAlphabet.find(c), std::string_view::npos) << s;
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(ControllerSecret, EveryCharacterIsEquallyLikely) {
    // 120000 draws: about 1935 per character. Reducing a random byte modulo 62
    // would make the first 8 characters a quarter more likely; an alphabet
    // that misses characters shows up as zeros.
    std::map<char, int> counts;
    constexpr int kSecrets = 5000;
    for (int i = 0; i < kSecrets; ++i)
        for (char c : mihomo_manager::detail::generate_controller_secret()) ++counts[c];
    // Every one of the 62 characters must appear at least once.
    ASSERT_EQ(counts.size(), kAlphabet.size());
    // 5000 × 24 / 62 ≈ 1935.5, so the bounds accept counts from about 1645 to 2226.
    const double mean = kSecrets * 24.0 / kAlphabet.size();
    for (auto [c, n] : counts) {
        SCOPED_TRACE(std::string(1, c));
        EXPECT_GT(n, mean * 0.85);
        EXPECT_LT(n, mean * 1.15);
    }
}

TEST(RuntimeFiles, CreateDirAllMakesParentsAndReportsABlockingFile) {
    TempDir t;
    // create_dir_all returns an errno value, 0 on success, and succeeds again on a folder that
    // already exists.
    EXPECT_EQ(mihomo_manager::detail::create_dir_all(t / "a/b/c"), 0);
    EXPECT_TRUE(fs::is_directory(t / "a/b/c"));
    EXPECT_EQ(mihomo_manager::detail::create_dir_all(t / "a/b/c"), 0);

    testsupport::write_file(t / "file", "x");
    // A plain file at the target gives EEXIST; a file in the middle of the path gives ENOTDIR.
    EXPECT_EQ(mihomo_manager::detail::create_dir_all(t / "file"), EEXIST);
    EXPECT_EQ(mihomo_manager::detail::create_dir_all(t / "file/runtime"), ENOTDIR);
}

TEST(RuntimeFiles, ConfigFileIsOwnerOnlyAlsoOverAWiderOne) {
    TempDir t;
    // With a umask of 0, the 0600 mode can only come from write_owner_only itself and not from the
    // process mask.
    ScopedUmask open_umask(0);
    const fs::path fresh = t / "fresh.yaml";
    ASSERT_EQ(mihomo_manager::detail::write_owner_only(fresh, "secret: a\n"), 0);
    EXPECT_EQ(mode_of(fresh), 0600u);
    EXPECT_EQ(testsupport::read_file(fresh), "secret: a\n");

    const fs::path old = t / "old.yaml";
    testsupport::write_file(old, "a much longer text than the new one\n");
    fs::permissions(old, fs::perms(0666));
    // An existing file with wider permissions and longer contents is narrowed to 0600, and none of
    // its old text survives past the new one.
    ASSERT_EQ(mihomo_manager::detail::write_owner_only(old, "secret: b\n"), 0);
    EXPECT_EQ(mode_of(old), 0600u);
    EXPECT_EQ(testsupport::read_file(old), "secret: b\n");

    fs::create_directory(t / "dir.yaml");
    // A folder at the target is reported as EISDIR.
    EXPECT_EQ(mihomo_manager::detail::write_owner_only(t / "dir.yaml", "x"), EISDIR);
}

TEST(GeoFiles, FirstSourceWinsAndExistingFilesStay) {
    TempDir t;
    const fs::path contents = t / "tovrin.app/Contents";
    const fs::path exe_dir = contents / "MacOS";
    const fs::path runtime = t / "runtime";
    fs::create_directories(runtime);
    struct Source {
        fs::path dir;
        const char* name;
    };
    // Each file's text names where it came from.
    const std::array sources = {
        Source{exe_dir / "runtime", "geosite.dat"},
        Source{exe_dir / "geo", "geosite.dat"},
        Source{exe_dir / "geo", "geoip.dat"},
        Source{contents / "Resources/runtime", "geoip.dat"},
        Source{contents / "Resources/runtime", "country.mmdb"},
        Source{contents / "Resources/geo", "GeoSite.dat"},
        Source{contents / "Resources", "GeoIP.dat"},
        Source{contents / "Resources", "Country.mmdb"},
        Source{contents / "Resources", "unrelated.txt"},
    };
    for (const auto& s : sources) {
        fs::create_directories(s.dir);
        testsupport::write_file(s.dir / s.name, s.dir.string());
    }
    // A folder where a file was expected is passed over.
    fs::create_directories(exe_dir / "runtime" / "country.mmdb");
    // Already in place: never refreshed from the bundle.
    testsupport::write_file(runtime / "Country.mmdb", "kept");

    mihomo_manager::detail::copy_geo_files(exe_dir, runtime);

    struct Expect {
        const char* name;
        std::string content;
    };
    const std::array expected = {
        Expect{"geosite.dat", (exe_dir / "runtime").string()},
        Expect{"geoip.dat", (exe_dir / "geo").string()},
        Expect{"country.mmdb", (contents / "Resources/runtime").string()},
        Expect{"GeoSite.dat", (contents / "Resources/geo").string()},
        Expect{"GeoIP.dat", (contents / "Resources").string()},
        Expect{"Country.mmdb", "kept"},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(testsupport::read_file(runtime / e.name), e.content);
    }
    // Files with other names, such as unrelated.txt, are not copied.
    EXPECT_FALSE(fs::exists(runtime / "unrelated.txt"));
}

TEST(GeoFiles, NothingToDoWithoutAnExecutableFolder) {
    TempDir t;
    // With no executable folder there is nowhere to look, so the runtime folder stays empty.
    mihomo_manager::detail::copy_geo_files(std::nullopt, t.path());
    EXPECT_TRUE(fs::is_empty(t.path()));
}

TEST(EngineLog, TailKeepsTheLastSixLines) {
    TempDir home;
    ScopedEnv env_home("HOME", home.path().string());
    ScopedEnv env_xdg("XDG_DATA_HOME", std::nullopt);
    const fs::path log = mihomo_manager::get_mihomo_log_path();
    // The log lives in the runtime folder under the app data dir that HOME decides while
    // XDG_DATA_HOME is unset.
    EXPECT_EQ(log, mihomo_manager::get_app_data_dir() / "runtime" / "mihomo.log");
    // A missing log gives an empty tail rather than an error.
    EXPECT_EQ(mihomo_manager::read_mihomo_log_tail(), "");  // no log yet
    fs::create_directories(log.parent_path());

    struct Case {
        const char* name;
        std::string content;
        std::string tail;
    };
    // The tail is the last six lines joined with " | ": ten lines keep 5 to 10, an empty line
    // still counts and shows as nothing before the first separator, a carriage return before a
    // line feed is dropped, and text that is not UTF-8 gives an empty tail.
    const std::array cases = {
        Case{"ten lines", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", "5 | 6 | 7 | 8 | 9 | 10"},
        Case{"three lines", "a\nb\nc\n", "a | b | c"},
        Case{"empty", "", ""},
        Case{"last line without line feed", "a\nb", "a | b"},
        Case{"carriage returns before line feeds", "a\r\nb\r\n", "a | b"},
        Case{"empty lines inside count", "1\n\n3\n4\n5\n6\n7\n", " | 3 | 4 | 5 | 6 | 7"},
        Case{"Chinese text", "启动失败\n", "启动失败"},
        Case{"not UTF-8", "ok\n\xff\xfe\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::write_file(log, c.content);
        EXPECT_EQ(mihomo_manager::read_mihomo_log_tail(), c.tail);
    }
}
