// The generated application context: the embedded panel files, the window
// definition, the grant and the default window icon.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "startup/app_context.h"

namespace {

shell::AppContext context() {
    return app_context::build_app_context(app_context::embedded_assets());
}

// key_like returns the first key that ends with ext and is longer than it, or an empty string if
// none does. An empty result then fails the regex checks in the callers.
std::string key_like(const shell::AssetTable& table, const std::string& ext) {
    for (const auto& e : table.entries())
        if (e.key.size() > ext.size() && e.key.substr(e.key.size() - ext.size()) == ext)
            return std::string(e.key);
    return {};
}

TEST(AppContextAssets, HoldsExactlyThePageScriptAndStyleSheet) {
    auto assets = app_context::embedded_assets();
    // The table holds exactly three entries: the page, one script and one stylesheet.
    ASSERT_EQ(assets.entries().size(), 3u);
    // The name has eight characters from the letters, digits, underscore and hyphen between
    // "index-" and the extension.
    std::regex name(R"(^/assets/index-[A-Za-z0-9_-]{8}\.(js|css)$)");
    const std::string js = key_like(assets, ".js"), css = key_like(assets, ".css");
    EXPECT_TRUE(std::regex_match(js, name)) << js;
    EXPECT_TRUE(std::regex_match(css, name)) << css;
    for (const std::string& key : {std::string("/index.html"), js, css}) {
        SCOPED_TRACE(key);
        auto bytes = assets.get(key);
        ASSERT_TRUE(bytes.has_value());
        // Over 100 bytes after get shows that each entry decodes to real content, not an empty
        // string.
        EXPECT_GT(bytes->size(), 100u);
    }
    auto page = assets.get("/index.html");
    ASSERT_TRUE(page);
    // The page names the files of its own build.
    EXPECT_NE(page->find("\"" + js + "\""), std::string::npos);
    EXPECT_NE(page->find("\"" + css + "\""), std::string::npos);
}

TEST(AppContextAssets, KeysOutsideTheTableYieldNothing) {
    auto assets = app_context::embedded_assets();
    // Lookup is exact: there is no stripping of a leading slash, case folding, trailing-slash or
    // ".." handling, query removal, or directory index.
    for (const char* key : {"index.html", "/", "", "/INDEX.HTML", "/index.html/", "/assets/",
                            "/../index.html", "/index.html?x=1", "/favicon.ico"}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(assets.get(key).has_value());
    }
}

std::vector<std::uint8_t> compress(const std::string& s) {
    // BrotliEncoderMaxCompressedSize bounds the output. n goes in as the buffer's capacity and
    // comes back as the bytes actually written, which the resize applies.
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(s.size()) + 16);
    std::size_t n = out.size();
    // Quality 11 is Brotli's highest, and 22 is the log2 of the sliding window size.
    EXPECT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, s.size(),
                                      reinterpret_cast<const std::uint8_t*>(s.data()), &n,
                                      out.data()));
    out.resize(n);
    return out;
}

TEST(AppContextAssets, CorruptOrTruncatedStreamsYieldNothing) {
    // A long run of one character plus a distinct tail, so a decoder that stopped early would miss
    // the tail.
    const std::string text(20000, 'x');
    auto good = compress(text + "tail");
    auto truncated =
        std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
    auto flipped = good;
    // XOR with a nonzero value always changes the middle byte.
    flipped[flipped.size() / 2] ^= 0x5a;
    auto trailing = good;
    // A complete stream followed by one extra byte must also be rejected, so get requires the
    // stream to end exactly at the end of the data.
    trailing.push_back(0x00);
    const std::vector<std::uint8_t> garbage = {'n', 'o', 't', ' ', 'b', 'r', 'o', 't', 'l', 'i'};
    const std::vector<std::uint8_t> empty;
    std::vector<shell::AssetEntry> entries = {
        {"/good", good},         {"/truncated", truncated}, {"/flipped", flipped},
        {"/trailing", trailing}, {"/garbage", garbage},     {"/empty", empty},
    };
    // The table is built from hand-made entries rather than the embedded ones, so decoding is
    // checked against known input.
    shell::AssetTable table(entries);
    EXPECT_EQ(table.get("/good"), text + "tail");
    for (const char* key : {"/truncated", "/flipped", "/trailing", "/garbage", "/empty"}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(table.get(key).has_value());
    }
}

TEST(AppContextAssets, ContentTypesByExtension) {
    struct Case {
        const char* key;
        const char* type;
    };
    // "/js" has no dot, so a name merely ending in those letters is not treated as a script.
    constexpr Case cases[] = {
        {"/index.html", "text/html"},
        {"/assets/index-AbCd_123.js", "text/javascript"},
        {"/assets/index-AbCd_123.css", "text/css"},
        {"/x.bin", "application/octet-stream"},
        {"/js", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(shell::content_type_for(c.key), c.type);
    }
}

// The tags of the page in order, attributes as written.
std::vector<std::string> tags(const std::string& html) {
    std::vector<std::string> out;
    // Each tag is matched as "<" through the next ">", and the text between tags is ignored.
    std::regex tag(R"(<[^>]+>)");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), tag);
         it != std::sregex_iterator(); ++it)
        out.push_back(it->str());
    return out;
}

TEST(AppContextPage, HasExactlyTheStructureThePanelNeeds) {
    auto assets = app_context::embedded_assets();
    auto page = assets.get("/index.html");
    ASSERT_TRUE(page);
    const std::string js = key_like(assets, ".js"), css = key_like(assets, ".css");
    const std::vector<std::string> expected = {
        "<!doctype html>",
        "<html lang=\"zh-CN\">",
        "<head>",
        "<meta charset=\"UTF-8\" />",
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\" />",
        "<title>",
        "</title>",
        "<script type=\"module\" crossorigin src=\"" + js + "\">",
        "</script>",
        "<link rel=\"stylesheet\" crossorigin href=\"" + css + "\">",
        "</head>",
        "<body class=\"bg-[#F5F5F7] text-[#1D1D1F] antialiased selection:bg-[#007AFF]/15 "
        "selection:text-[#007AFF]\">",
        "<div id=\"root\">",
        "</div>",
        "</body>",
        "</html>",
    };
    // Comparing the count first makes an extra or missing tag fail clearly before the element-wise
    // check.
    auto got = tags(*page);
    ASSERT_EQ(got.size(), expected.size()) << *page;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        // The doctype's case is the build tool's; the rest is exact.
        if (i == 0)
            EXPECT_TRUE(std::regex_match(got[i], std::regex("<!doctype html>", std::regex::icase)));
        else
            EXPECT_EQ(got[i], expected[i]);
    }
    // The title's text, an empty #root and no inline script or style.
    EXPECT_NE(page->find("<title>tovrin</title>"), std::string::npos);
    EXPECT_NE(page->find("<div id=\"root\"></div>"), std::string::npos);
    // The script element has nothing between its open and close tags.
    EXPECT_TRUE(std::regex_search(*page, std::regex(R"(<script[^>]*></script>)")));
    EXPECT_EQ(page->find("style="), std::string::npos);
}

TEST(AppContext, DeclaresTheMainWindowAndPackage) {
    auto c = context();
    EXPECT_EQ(c.package.name, "tovrin");
    // The version text and its parsed fields must agree with each other.
    EXPECT_EQ(c.package.version.text, "0.3.0");
    EXPECT_EQ(c.package.version.major, 0);
    EXPECT_EQ(c.package.version.minor, 3);
    EXPECT_EQ(c.package.version.patch, 0);
    EXPECT_EQ(c.config.product_name, "tovrin");
    EXPECT_EQ(c.package.description,
              "Dedicated static ISP anti-leak desktop shield for Claude & AI workflows");
    ASSERT_EQ(c.config.windows.size(), 1u);
    const auto& w = c.config.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "tovrin");
    EXPECT_EQ(w.page, "index.html");
    EXPECT_EQ(w.inner_size, (shell::Size{1060, 740}));
    ASSERT_TRUE(w.min_inner_size);
    EXPECT_EQ(*w.min_inner_size, (shell::Size{920, 620}));
    EXPECT_TRUE(w.centered);
    EXPECT_EQ(w.theme, shell::Theme::light);
}

TEST(AppContext, DefaultWindowIconIsTheBlueSquareWithAWhiteShield) {
    auto c = context();
    ASSERT_TRUE(c.default_window_icon);
    const auto& icon = *c.default_window_icon;
    ASSERT_EQ(icon.width, 32);
    ASSERT_EQ(icon.height, 32);
    ASSERT_EQ(icon.rgba.size(), 4096u);
    // Pixels are row-major with 4 bytes each (R, G, B, A), giving 32 × 32 × 4 = 4096 bytes. For
    // example, px(4, 16) starts at (16 × 32 + 4) × 4 = 2064.
    auto px = [&](int x, int y) { return &icon.rgba[static_cast<std::size_t>((y * 32 + x) * 4)]; };
    EXPECT_EQ(px(0, 0)[3], 0) << "rounded corner is transparent";
    const auto* blue = px(4, 16);  // inside the square, left of the shield
    EXPECT_EQ(blue[3], 255);
    // Index 2 is blue and index 0 is red, so this pixel must be mostly blue and fully opaque.
    EXPECT_GT(blue[2], 200);
    EXPECT_LT(blue[0], 100);
    const auto* outline = px(16, 5);  // the shield's white top edge
    EXPECT_GT(outline[0], 200);
    EXPECT_GT(outline[1], 200);
    EXPECT_GT(outline[2], 200);
}

}  // namespace
