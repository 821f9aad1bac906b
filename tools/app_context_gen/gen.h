#pragma once
// Build-time generator of the application context: reads app/ and the panel's
// build output, checks every constant, and writes the C++ table the app links.
// A check that fails stops the build with its message.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace appgen {

// Each check answers nothing when the value is good, else why it is not.
std::optional<std::string> check_version(const std::string& text);
std::optional<std::string> check_identifier(const std::string& text);
std::optional<std::string> check_dev_url(const std::string& text);
std::optional<std::string> check_window_label(const std::string& text);
std::optional<std::string> check_window_pattern(const std::string& text);

struct WindowSpec {
    std::string label, title, page, theme;
    int width = 0, height = 0, min_width = 0, min_height = 0;
    bool center = false;
};

struct GrantSpec {
    std::string module, command, window_pattern;
    std::vector<std::string> scope;
};

struct Asset {
    std::string key;  // "/index.html", "/assets/index-XXXXXXXX.js", ...
    std::string bytes;
};

struct Manifest {
    std::string product_name, version, identifier, description, authors, package_name;
    std::string frontend_dist, dev_url;
    std::vector<std::string> icons;
    std::vector<WindowSpec> windows;
    std::vector<GrantSpec> grant;
};

// Reads app.json and its capability files from `app_dir` and checks every
// value; `version` comes from the build. Throws std::runtime_error with the
// reason on the first bad value.
Manifest load_manifest(const std::filesystem::path& app_dir, const std::string& version);
// The same checks on an already parsed spec (the tests feed bad values here).
void validate(const Manifest& spec);

// Exactly the three files of the panel's build: index.html, one
// assets/index-XXXXXXXX.js and one assets/index-XXXXXXXX.css; anything more
// or less throws.
std::vector<Asset> read_panel(const std::filesystem::path& dist);

// 8-bit RGBA rows from the top; throws unless the PNG is `size` x `size`.
std::vector<std::uint8_t> decode_png_rgba(const std::filesystem::path& png, int size);

std::string brotli_compress(const std::string& bytes);  // quality 11

// The generated C++ source.
std::string emit(const Manifest& spec, const std::vector<Asset>& assets,
                 const std::vector<std::uint8_t>& icon_rgba, std::size_t& compressed_total);

}  // namespace appgen
