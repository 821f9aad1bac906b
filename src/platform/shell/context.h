#pragma once
// The application context: the one constant value the shell is assembled
// from (package data, the window definition, the grant, the default window
// icon and the embedded panel files). Built once at start-up, then only read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

enum class Theme { system, light, dark };

struct Version {
    int major = 0;
    int minor = 0;
    int patch = 0;
    std::string text;  // as written, e.g. "0.3.0"
};

struct PackageInfo {
    std::string name;
    Version version;
    std::string description;
    std::string authors;
    std::string package_name;
};

// One window declared by the context (the shell creates it when it starts).
struct WindowDef {
    std::string label;
    std::string title;
    std::string page;  // asset key of the page, without the leading "/"
    Size inner_size{800, 600};
    std::optional<Size> min_inner_size;
    bool centered = false;
    bool resizable = true;
    Theme theme = Theme::system;
};

struct Config {
    std::string product_name;
    std::string version;
    std::string identifier;  // reverse-domain; names the single-instance socket
    std::vector<WindowDef> windows;
};

// The grant: which of the shell's own commands a page may call. Deny by
// default; an entry admits one command for the windows whose label matches
// its pattern ("*" matches any run of characters), from the local origin only.
struct GrantEntry {
    std::string module;
    std::string command;
    std::string window_pattern;
    std::vector<std::string> scope_allow;  // URL patterns; empty = no scope
};

struct Grant {
    std::vector<GrantEntry> entries;

    // The entry that admits `module`/`command` for a page in window `label`
    // at `origin`, or null. Only the shell's own origin is ever admitted.
    const GrantEntry* find(std::string_view module, std::string_view command,
                           std::string_view label, std::string_view origin) const;
};

// Glob match with "*" as the only wildcard (any run, also empty).
bool glob_match(std::string_view pattern, std::string_view text);

// 32 x 32 (or other) 8-bit RGBA pixels, rows from the top.
struct Icon {
    int width = 0;
    int height = 0;
    std::span<const std::uint8_t> rgba;
};

struct AssetEntry {
    std::string_view key;  // absolute path, e.g. "/index.html"
    std::span<const std::uint8_t> brotli;
};

// The panel's files, each one Brotli stream. Lookup decompresses on every
// call and keeps nothing.
class AssetTable {
  public:
    AssetTable() = default;
    explicit AssetTable(std::span<const AssetEntry> entries) : entries_(entries) {}

    // The file's bytes, or nothing for a key outside the table or a stream
    // that does not decompress.
    std::optional<std::string> get(std::string_view key) const;
    std::span<const AssetEntry> entries() const { return entries_; }

  private:
    std::span<const AssetEntry> entries_;
};

// The content type the scheme sends for a key, by its extension.
std::string_view content_type_for(std::string_view key);

struct AppContext {
    PackageInfo package;
    Config config;
    Grant grant;
    std::optional<Icon> default_window_icon;
    AssetTable assets;
};

// The shell's own origin: the page's scheme and host.
inline constexpr std::string_view kAppScheme = "tovrin";
inline constexpr std::string_view kAppOrigin = "tovrin://localhost";

// The policy every response of the app scheme carries.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-src 'none'";

}  // namespace shell
