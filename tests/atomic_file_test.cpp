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
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"backup.json"});
}

TEST(WriteFileAtomic, FailureLeavesNoTemporaryAndKeepsTheTarget) {
    TempDir dir;
    fs::create_directories(dir / "taken/inner");
    auto onto_dir = tovrin::write_file_atomic(dir / "taken", "x");
    EXPECT_EQ(onto_dir.error(), "Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(dir / "taken/inner"));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});

    auto no_dir = tovrin::write_file_atomic(dir / "missing/file", "x");
    EXPECT_EQ(no_dir.error(), "No such file or directory (os error 2)");
}
