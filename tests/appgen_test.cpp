// The build-time generator of the application context: every bad constant
// and every wrong panel build stops the build.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "gen.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;

// A manifest that validate accepts. Each case below spoils one field of a fresh copy, so a throw
// can be pinned to that single change.
appgen::Manifest good_manifest() {
    appgen::Manifest s;
    s.product_name = "tovrin";
    s.version = "0.3.0";
    s.identifier = "dev.tovrin.shield";
    s.dev_url = "http://localhost:5173/";
    s.icons = {"icons/32x32.png"};
    s.windows = {{"main", "tovrin", "index.html", "light", 1060, 740, 920, 620, true}};
    s.grant = {{"opener", "open_url", "main", {"https://*"}}};
    return s;
}

TEST(AppContextGenerator, AcceptsTheShippedConstants) {
    EXPECT_NO_THROW(appgen::validate(good_manifest()));
}

TEST(AppContextGenerator, RefusesBadConstants) {
    struct Case {
        const char* what;
        std::function<void(appgen::Manifest&)> spoil;
    };
    // Every case must make validate throw std::runtime_error: malformed versions, identifiers, dev
    // URLs, window labels and sizes, themes, pages, icons, grant patterns and scopes.
    const Case cases[] = {
        {"empty version", [](auto& s) { s.version = ""; }},
        {"two-part version", [](auto& s) { s.version = "0.3"; }},
        {"leading zero", [](auto& s) { s.version = "0.03.0"; }},
        {"v prefix", [](auto& s) { s.version = "v0.3.0"; }},
        {"trailing text", [](auto& s) { s.version = "0.3.0 beta"; }},
        {"empty pre-release", [](auto& s) { s.version = "0.3.0-"; }},
        {"identifier one word", [](auto& s) { s.identifier = "tovrin"; }},
        {"identifier space", [](auto& s) { s.identifier = "dev.tov rin"; }},
        {"dev url scheme", [](auto& s) { s.dev_url = "ftp://localhost/"; }},
        {"dev url garbage", [](auto& s) { s.dev_url = "localhost:5173"; }},
        {"empty label", [](auto& s) { s.windows[0].label = ""; }},
        {"label with space", [](auto& s) { s.windows[0].label = "ma in"; }},
        {"duplicate label", [](auto& s) { s.windows.push_back(s.windows[0]); }},
        {"empty pattern", [](auto& s) { s.grant[0].window_pattern = ""; }},
        {"pattern with bracket", [](auto& s) { s.grant[0].window_pattern = "ma[in"; }},
        {"min above size", [](auto& s) { s.windows[0].min_width = 2000; }},
        {"zero size", [](auto& s) { s.windows[0].height = 0; }},
        {"unknown theme", [](auto& s) { s.windows[0].theme = "sepia"; }},
        {"absolute page", [](auto& s) { s.windows[0].page = "/index.html"; }},
        {"no windows", [](auto& s) { s.windows.clear(); }},
        {"first icon not png", [](auto& s) { s.icons = {"icons/icon.icns"}; }},
        {"empty product", [](auto& s) { s.product_name = ""; }},
        {"empty scope", [](auto& s) { s.grant[0].scope = {""}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh good manifest per case keeps one spoiled field from leaking into the next case.
        auto s = good_manifest();
        c.spoil(s);
        EXPECT_THROW(appgen::validate(s), std::runtime_error);
    }
    // Pre-release and build suffixes are valid versions: check_version returns an empty optional
    // for each.
    for (const char* v : {"1.2.3-rc.1", "10.20.30+build.5", "1.0.0-alpha-a.b-c"}) {
        SCOPED_TRACE(v);
        EXPECT_FALSE(appgen::check_version(v).has_value());
    }
}

// Creates missing parent folders first so nested asset paths can be written; binary mode writes
// the text unchanged.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

TEST(AppContextGenerator, TakesExactlyThePanelsThreeFiles) {
    struct Case {
        const char* what;
        std::vector<const char*> files;
        bool ok;
    };
    const Case cases[] = {
        {"the three",
         {"index.html", "assets/index-AbCd_1-2.js", "assets/index-AbCd_1-2.css"},
         true},
        {"no style sheet", {"index.html", "assets/index-AbCd_1-2.js"}, false},
        {"two scripts",
         {"index.html", "assets/index-AbCd_1-2.js", "assets/index-ZZZZZZZZ.js",
          "assets/index-AbCd_1-2.css"},
         false},
        {"a split chunk",
         {"index.html", "assets/index-AbCd_1-2.js", "assets/index-AbCd_1-2.css",
          "assets/vendor-AbCd_1-2.js"},
         false},
        {"a public file",
         {"index.html", "favicon.svg", "assets/index-AbCd_1-2.js", "assets/index-AbCd_1-2.css"},
         false},
        {"short hash", {"index.html", "assets/index-Ab.js", "assets/index-AbCd_1-2.css"}, false},
        {"no page", {"assets/index-AbCd_1-2.js", "assets/index-AbCd_1-2.css"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir;
        // Each file's content names the file, so the bytes checked below show which file a key was
        // read from.
        for (const char* f : c.files) write(dir / f, std::string("content of ") + f);
        if (c.ok) {
            // The checks expect the style sheet first and index.html last, keyed with a leading
            // slash, which matches sorting by key: /assets/…css before /assets/…js before
            // /index.html.
            auto assets = appgen::read_panel(dir.path());
            ASSERT_EQ(assets.size(), 3u);
            EXPECT_EQ(assets[0].key, "/assets/index-AbCd_1-2.css");
            EXPECT_EQ(assets[2].key, "/index.html");
            EXPECT_EQ(assets[2].bytes, "content of index.html");
        } else {
            // Every other layout throws: a missing style sheet or page, a second script, a split
            // chunk, a public file, or a hash too short.
            EXPECT_THROW(appgen::read_panel(dir.path()), std::runtime_error);
        }
    }
    // A panel folder that does not exist fails the same way.
    EXPECT_THROW(appgen::read_panel("/nonexistent/dist"), std::runtime_error);
}

TEST(AppContextGenerator, IconMustBeA32PixelPng) {
    const fs::path icons = fs::path(TOVRIN_TEST_SOURCE_DIR) / "app" / "icons";
    // A 32 by 32 image decodes to 32 × 32 × 4 = 4096 RGBA bytes; a larger PNG or a non-PNG icon
    // throws.
    EXPECT_EQ(appgen::decode_png_rgba(icons / "32x32.png", 32).size(), 4096u);
    EXPECT_THROW(appgen::decode_png_rgba(icons / "128x128.png", 32), std::runtime_error);
    EXPECT_THROW(appgen::decode_png_rgba(icons / "icon.ico", 32), std::runtime_error);
}

// The tool run as the build runs it: a bad version in a copy of app/ fails
// with a message, and so does a panel build with a stray file.
TEST(AppContextGenerator, ToolFailsTheBuildOnBadInput) {
    // The generator is looked for in tools beside the test binary folder; the test stops here if
    // it was not built.
    const fs::path tool =
        fs::path(TOVRIN_TEST_BIN_DIR).parent_path() / "tools" / "tovrin-app-context-gen";
    ASSERT_TRUE(fs::exists(tool)) << tool;
    testsupport::TempDir dir;
    // A copy of app is used so the real folder stays untouched; the three panel files go under
    // web/dist beside it.
    fs::copy(fs::path(TOVRIN_TEST_SOURCE_DIR) / "app", dir / "app", fs::copy_options::recursive);
    for (const char* f : {"index.html", "assets/index-AbCd_1-2.js", "assets/index-AbCd_1-2.css"})
        write(dir / "web" / "dist" / f, "x");
    auto run = [&](const std::string& version) {
        // The version is single-quoted so text with spaces reaches the tool as one argument; all
        // output goes to the log file.
        std::string cmd = tool.string() + " --app-dir " + (dir / "app").string() + " --version '" +
                          version + "' --out " + (dir / "out.cpp").string() + " > " +
                          (dir / "log").string() + " 2>&1";
        int rc = std::system(cmd.c_str());
        // The tool's exit code, or -1 when it did not end normally.
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    };
    EXPECT_EQ(run("0.3.0"), 0);
    EXPECT_TRUE(fs::exists(dir / "out.cpp"));
    // A two-part version fails the build with exit 1.
    EXPECT_EQ(run("0.3"), 1);
    write(dir / "web" / "dist" / "robots.txt", "x");
    // A stray file in the panel build fails the run even with a good version.
    EXPECT_EQ(run("0.3.0"), 1);
}

}  // namespace
