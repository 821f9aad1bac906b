// Where the engine executable is looked for, and what `which` may answer.

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "mihomo_manager/mihomo_manager.h"
#include "mihomo_manager/mihomo_manager_detail.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

// A private PATH holding only a fake `which` that prints `output` and exits
// with `status`.
class FakeWhich {
  public:
    // Tests where find_mihomo_binary_from and find_mihomo_binary look for the engine, using a
    // temporary tree laid out like a packaged app, plus a working folder and a data folder.
    // FakeWhich swaps PATH for a folder holding only a shell script, so the `which` fallback can
    // be scripted case by case. The order test puts a file at each of seven candidate spots and
    // turns them into folders one at a time, showing that the first existing file wins and `which`
    // is asked last. Other cases cover how which's output is trimmed, its exit status, a missing
    // which, and the public lookup searching the data folder and the current working folder.
    FakeWhich(const std::string& output, int status) {
        fs::path script = dir_ / "which";
        // A single quote cannot be escaped inside a sh single-quoted string, so each ' becomes
        // '\'' (close, escaped quote, reopen); for example, it's becomes it'\''s.
        std::string quoted;
        for (char c : output) {
            if (c == '\'')
                quoted += "'\\''";
            else
                quoted += c;
        }
        // printf '%s' prints the text verbatim, with no added newline and no % expansion, so each
        // case controls its line endings exactly.
        testsupport::write_file(script, "#!/bin/sh\nprintf '%s' '" + quoted + "'\nexit " +
                                            std::to_string(status) + "\n");
        // The script must be executable to be found through PATH.
        fs::permissions(script, fs::perms(0755));
    }

  private:
    TempDir dir_;
    // Declared after dir_, so the folder exists before PATH points at it; destruction runs in
    // reverse, so PATH is restored before the folder is removed.
    ScopedEnv path_{"PATH", dir_.path().string()};
};

void make_file(const fs::path& p) {
    fs::create_directories(p.parent_path());
    testsupport::write_file(p, "engine");
}

class EngineLookup : public ::testing::Test {
  protected:
    TempDir root;
    // A packaged layout: <root>/tovrin.app/Contents/MacOS is the executable's folder.
    fs::path contents = root / "tovrin.app/Contents";
    fs::path exe_dir = contents / "MacOS";
    fs::path cwd = root / "work";
    fs::path app = root / "data/tovrin";
};

}  // namespace

TEST_F(EngineLookup, CandidatesAreTriedInOrderAndFoldersAreSkipped) {
    const std::array<fs::path, 7> candidates = {
        exe_dir / "mihomo",
        exe_dir / "binaries/mihomo",
        contents / "Resources/binaries/mihomo",
        contents / "Resources/mihomo",
        cwd / "binaries/mihomo",
        cwd / "tovrin/binaries/mihomo",
        app / "bin/mihomo",
    };
    for (const auto& c : candidates) make_file(c);
    const fs::path elsewhere = root / "usr/local/bin/mihomo";
    make_file(elsewhere);
    // A real file outside every candidate spot, returned by which once every candidate is blocked.
    FakeWhich which(elsewhere.string() + "\n", 0);

    for (const auto& expected : candidates) {
        SCOPED_TRACE(expected.string());
        EXPECT_EQ(mihomo_manager::detail::find_mihomo_binary_from(exe_dir, cwd, app), expected);
        // A folder of the same name is no engine: the next place must win.
        fs::remove(expected);
        fs::create_directory(expected);
    }
    // All seven spots are now folders, so only which's answer is left.
    EXPECT_EQ(mihomo_manager::detail::find_mihomo_binary_from(exe_dir, cwd, app), elsewhere);
}

TEST_F(EngineLookup, UnknownFoldersLeaveOnlyTheDataFolder) {
    make_file(cwd / "binaries/mihomo");
    make_file(app / "bin/mihomo");
    // which fails with no output, so it contributes nothing.
    FakeWhich which("", 1);
    // With no executable folder and no working folder, the data folder's bin/mihomo is the only
    // place searched, and the file under cwd is ignored.
    EXPECT_EQ(mihomo_manager::detail::find_mihomo_binary_from(std::nullopt, std::nullopt, app),
              app / "bin/mihomo");
    fs::remove(app / "bin/mihomo");
    EXPECT_EQ(mihomo_manager::detail::find_mihomo_binary_from(std::nullopt, std::nullopt, app),
              std::nullopt);
}

TEST_F(EngineLookup, WhichAnswerIsTakenFromItsFirstLine) {
    const fs::path engine = root / "opt/mihomo";
    make_file(engine);
    const fs::path folder = root / "opt/mihomo-dir";
    fs::create_directories(folder);
    const std::string e = engine.string();
    struct Case {
        const char* name;
        std::string output;
        int status;
        std::optional<fs::path> expected;
    };
    // The first line is trimmed of surrounding spaces, tabs and \r; a blank first line gives
    // nothing even when the second line names a real engine; a nonzero status discards the output;
    // and the named path must exist but may be a folder.
    const std::array cases = {
        Case{"line feed", e + "\n", 0, engine},
        Case{"carriage return and line feed", e + "\r\n", 0, engine},
        Case{"no line end", e, 0, engine},
        Case{"white space and a second line", "  " + e + " \t\n/other/mihomo\n", 0, engine},
        Case{"a folder is accepted", folder.string() + "\n", 0, folder},
        Case{"missing path", (root / "nowhere/mihomo").string() + "\n", 0, std::nullopt},
        Case{"failure status", e + "\n", 1, std::nullopt},
        Case{"empty output", "", 0, std::nullopt},
        Case{"blank first line", "\n" + e + "\n", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWhich which(c.output, c.status);
        // No candidate spot holds a file in this test, so the result comes from which alone.
        EXPECT_EQ(mihomo_manager::detail::find_mihomo_binary_from(exe_dir, cwd, app), c.expected);
    }
}

TEST_F(EngineLookup, NoWhichOnThePathMeansNoEngine) {
    TempDir empty;
    // PATH names only an empty folder, so there is no which to run.
    ScopedEnv path("PATH", empty.path().string());
    EXPECT_EQ(mihomo_manager::detail::find_mihomo_binary_from(exe_dir, cwd, app), std::nullopt);
}

TEST_F(EngineLookup, PublicLookupUsesWorkingDirectoryAndDataFolder) {
    ScopedEnv home("HOME", (root / "home").string());
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    FakeWhich which("", 1);
    const fs::path data_engine = mihomo_manager::get_app_data_dir() / "bin/mihomo";
    make_file(data_engine);
    fs::create_directories(cwd);
    std::optional<fs::path> from_data, from_tree;
    {
        // Put back even when a step throws, so later tests run where they expect.
        struct ScopedCwd {
            fs::path old = fs::current_path();
            ~ScopedCwd() {
                std::error_code ec;
                fs::current_path(old, ec);
            }
        } restore;
        fs::current_path(cwd);
        // At this point only the data folder holds an engine.
        from_data = mihomo_manager::find_mihomo_binary();
        make_file(cwd / "tovrin/binaries/mihomo");
        // Once the file under the working folder exists, it wins over the data folder, matching
        // the order shown in the first test.
        from_tree = mihomo_manager::find_mihomo_binary();
    }

    EXPECT_EQ(from_data, data_engine);
    EXPECT_EQ(from_tree, fs::path(cwd / "tovrin/binaries/mihomo"));
}
