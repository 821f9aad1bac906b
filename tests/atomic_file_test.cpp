/*
 * Checks write_file_atomic and remove_stale_temporaries inside a temporary folder: the replaced
 * file's text and mode under a chosen umask, the error text and leftovers when a write fails, and
 * the removal of temporaries left by other processes. names_in lists a folder's entries sorted, so
 * each test compares the whole folder with an expected list.
 */
#include "util/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(WriteFileAtomic, CreatesAndReplacesWithDefaultPermissions) {
    TempDir dir;
    const fs::path file = dir / "backup.json";
    {
        // With umask 022 and no mode given, the expected result is 0644. The mask is restored
        // before the asserts so a failing assert cannot leave it changed for later tests.
        const mode_t old_mask = ::umask(022);
        const bool first = tovrin::write_file_atomic(file, "first").ok();
        const bool second = tovrin::write_file_atomic(file, "second, longer").ok();
        ::umask(old_mask);
        ASSERT_TRUE(first);
        ASSERT_TRUE(second);
    }
    EXPECT_EQ(read_file(file), "second, longer");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
    // Only the target remains: no temporary is left after either write.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"backup.json"});
}

TEST(WriteFileAtomic, FailureLeavesNoTemporaryAndKeepsTheTarget) {
    TempDir dir;
    fs::create_directories(dir / "taken/inner");
    auto onto_dir = tovrin::write_file_atomic(dir / "taken", "x");
    // Errors read as the system text with "(os error N)"; the directory and its contents survive
    // the failed write.
    EXPECT_EQ(onto_dir.error(), "Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(dir / "taken/inner"));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});

    auto no_dir = tovrin::write_file_atomic(dir / "missing/file", "x");
    EXPECT_EQ(no_dir.error(), "No such file or directory (os error 2)");
}

TEST(WriteFileAtomic, ModeGivenIsTheModeWhateverTheMask) {
    TempDir dir;
    const fs::path file = dir / "profile.json";
    write_file(file, "old");
    fs::permissions(file, fs::perms::all);
    // Umask 0277 would strip the owner's write bit; the given 0600 still applies and replaces the
    // old 0777 mode.
    const mode_t old_mask = ::umask(0277);
    const bool ok = tovrin::write_file_atomic(file, "new", 0600).ok();
    ::umask(old_mask);
    ASSERT_TRUE(ok);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// A writer killed between creating its temporary and the rename leaves it
// behind; the next write of the same file removes it, and only it.
TEST(WriteFileAtomic, LeftoverTemporariesOfOtherProcessesGoAtTheNextWrite) {
    TempDir dir;
    const fs::path file = dir / "profile.json";
    // Only names of the form .profile.json.tmp-PID-N for another pid count as stale. This
    // process's own temporary, another file's temporary, a non-numeric pid, a missing counter and
    // a plain sibling are all kept.
    const std::string mine = ".profile.json.tmp-" + std::to_string(::getpid()) + "-999";
    const std::vector<std::string> stale = {".profile.json.tmp-1-0", ".profile.json.tmp-4242-17"};
    const std::vector<std::string> kept = {mine, ".other.json.tmp-1-0", ".profile.json.tmp-x-1",
                                           ".profile.json.tmp-12", "profile.json.bak"};
    for (const auto& n : stale) write_file(dir / n, "secret");
    for (const auto& n : kept) write_file(dir / n, "keep");

    ASSERT_TRUE(tovrin::write_file_atomic(file, "new").ok());
    std::vector<std::string> want = kept;
    want.push_back("profile.json");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names_in(dir.path()), want);

    // remove_stale_temporaries called on its own does the same cleanup as a write.
    for (const auto& n : stale) write_file(dir / n, "secret");
    tovrin::remove_stale_temporaries(file);
    EXPECT_EQ(names_in(dir.path()), want);
}
