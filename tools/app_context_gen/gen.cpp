#include "gen.h"

#include <brotli/encode.h>
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

namespace appgen {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) fail("cannot read " + p.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

nlohmann::json read_json(const fs::path& p) {
    auto j = nlohmann::json::parse(read_file(p), nullptr, false);
    if (j.is_discarded() || !j.is_object()) fail(p.string() + ": not a JSON object");
    return j;
}

std::string str(const nlohmann::json& j, const char* key, const std::string& where) {
    if (!j.contains(key) || !j[key].is_string()) fail(where + ": \"" + key + "\" must be a string");
    return j[key].get<std::string>();
}

int num(const nlohmann::json& j, const char* key, const std::string& where) {
    if (!j.contains(key) || !j[key].is_number_integer())
        fail(where + ": \"" + key + "\" must be an integer");
    return j[key].get<int>();
}

// A C++ string literal of any bytes (octal escapes never swallow what follows).
std::string literal(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f && c != '?') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    return out + "\"";
}

std::string byte_array(const std::string& name, const std::uint8_t* data, std::size_t size) {
    std::string out = "alignas(16) const std::uint8_t " + name + "[] = {";
    char buf[8];
    for (std::size_t i = 0; i < size; ++i) {
        if (i % 24 == 0) out += "\n   ";
        std::snprintf(buf, sizeof buf, " %u,", data[i]);
        out += buf;
    }
    return out + "\n};\n";
}

}  // namespace

std::optional<std::string> check_version(const std::string& text) {
    static const std::regex semver(
        R"(^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*))"
        R"((-(0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*)(\.(0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*))*)?)"
        R"((\+[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?$)");
    if (!std::regex_match(text, semver))
        return "version \"" + text + "\" is not a semantic version";
    return std::nullopt;
}

std::optional<std::string> check_identifier(const std::string& text) {
    static const std::regex reverse_domain(
        R"(^[A-Za-z][A-Za-z0-9-]*(\.[A-Za-z0-9][A-Za-z0-9-]*)+$)");
    if (!std::regex_match(text, reverse_domain))
        return "identifier \"" + text + "\" is not a reverse-domain name";
    return std::nullopt;
}

std::optional<std::string> check_dev_url(const std::string& text) {
    static const std::regex url(R"(^https?://[A-Za-z0-9.-]+(:[0-9]{1,5})?(/[A-Za-z0-9._~/-]*)?$)");
    if (!std::regex_match(text, url))
        return "development address \"" + text + "\" is not an http(s) URL";
    return std::nullopt;
}

std::optional<std::string> check_window_label(const std::string& text) {
    static const std::regex label(R"(^[A-Za-z0-9_/:-]+$)");
    if (!std::regex_match(text, label)) return "window label \"" + text + "\" is malformed";
    return std::nullopt;
}

std::optional<std::string> check_window_pattern(const std::string& text) {
    static const std::regex pattern(R"(^[A-Za-z0-9_/:*-]+$)");
    if (!std::regex_match(text, pattern)) return "window pattern \"" + text + "\" is malformed";
    return std::nullopt;
}

void validate(const Manifest& spec) {
    auto check = [](std::optional<std::string> why) {
        if (why) fail(*why);
    };
    if (spec.product_name.empty()) fail("product name is empty");
    check(check_version(spec.version));
    check(check_identifier(spec.identifier));
    check(check_dev_url(spec.dev_url));
    if (spec.icons.empty() || fs::path(spec.icons.front()).extension() != ".png")
        fail("the first icon must be a PNG (the default window icon)");
    if (spec.windows.empty()) fail("no window is declared");
    std::set<std::string> labels;
    for (const auto& w : spec.windows) {
        check(check_window_label(w.label));
        if (!labels.insert(w.label).second)
            fail("window label \"" + w.label + "\" is declared twice");
        if (w.page.empty() || w.page.front() == '/')
            fail("window \"" + w.label + "\": page must be a relative key");
        if (w.width <= 0 || w.height <= 0 || w.min_width < 0 || w.min_height < 0)
            fail("window \"" + w.label + "\": sizes must be positive");
        if (w.min_width > w.width || w.min_height > w.height)
            fail("window \"" + w.label + "\": minimum size exceeds the size");
        if (w.theme != "light" && w.theme != "dark" && w.theme != "system")
            fail("window \"" + w.label + "\": theme must be light, dark or system");
    }
    for (const auto& g : spec.grant) {
        check(check_window_pattern(g.window_pattern));
        if (g.module.empty() || g.command.empty()) fail("grant entry without module or command");
        for (const auto& s : g.scope)
            if (s.empty()) fail("grant entry " + g.command + ": empty scope pattern");
    }
}

Manifest load_manifest(const fs::path& app_dir, const std::string& version) {
    const std::string where = (app_dir / "app.json").string();
    auto j = read_json(app_dir / "app.json");
    Manifest spec;
    spec.version = version;
    spec.product_name = str(j, "productName", where);
    spec.identifier = str(j, "identifier", where);
    const auto& pkg = j.value("package", nlohmann::json::object());
    spec.description = str(pkg, "description", where + " package");
    spec.authors = str(pkg, "authors", where + " package");
    spec.package_name = str(pkg, "packageName", where + " package");
    const auto& build = j.value("build", nlohmann::json::object());
    spec.frontend_dist = str(build, "frontendDist", where + " build");
    spec.dev_url = str(build, "devUrl", where + " build");
    for (const auto& icon : j.value("icons", nlohmann::json::array())) {
        if (!icon.is_string()) fail(where + ": icons must be strings");
        spec.icons.push_back(icon.get<std::string>());
    }
    for (const auto& w : j.value("windows", nlohmann::json::array())) {
        WindowSpec ws;
        ws.label = str(w, "label", where + " window");
        ws.title = str(w, "title", where + " window");
        ws.page = str(w, "page", where + " window");
        ws.theme = w.contains("theme") ? str(w, "theme", where + " window") : "system";
        ws.width = num(w, "width", where + " window");
        ws.height = num(w, "height", where + " window");
        ws.min_width = w.contains("minWidth") ? num(w, "minWidth", where + " window") : 0;
        ws.min_height = w.contains("minHeight") ? num(w, "minHeight", where + " window") : 0;
        ws.center = w.value("center", false);
        spec.windows.push_back(ws);
    }
    for (const auto& cap : j.value("capabilities", nlohmann::json::array())) {
        if (!cap.is_string()) fail(where + ": capabilities must be file names");
        const fs::path file = app_dir / cap.get<std::string>();
        auto c = read_json(file);
        auto windows = c.value("windows", nlohmann::json::array());
        for (const auto& cmd : c.value("commands", nlohmann::json::array())) {
            for (const auto& pattern : windows) {
                if (!pattern.is_string()) fail(file.string() + ": window patterns must be strings");
                GrantSpec g;
                g.module = str(cmd, "module", file.string());
                g.command = str(cmd, "command", file.string());
                g.window_pattern = pattern.get<std::string>();
                for (const auto& s : cmd.value("scope", nlohmann::json::array())) {
                    if (!s.is_string()) fail(file.string() + ": scope patterns must be strings");
                    g.scope.push_back(s.get<std::string>());
                }
                spec.grant.push_back(g);
            }
        }
    }
    validate(spec);
    return spec;
}

std::vector<Asset> read_panel(const fs::path& dist) {
    static const std::regex asset_name(R"(^index-[A-Za-z0-9_-]{8}\.(js|css)$)");
    if (!fs::is_directory(dist))
        fail("panel build output " + dist.string() + " is missing (run `make panel`)");
    std::vector<Asset> out;
    int js = 0, css = 0;
    for (const auto& e : fs::recursive_directory_iterator(dist)) {
        if (e.is_directory()) {
            if (fs::relative(e.path(), dist) != "assets")
                fail("unexpected folder in the panel build: " + e.path().string());
            continue;
        }
        std::string rel = fs::relative(e.path(), dist).generic_string();
        std::string name = e.path().filename().string();
        if (rel == "index.html") {
        } else if (rel.rfind("assets/", 0) == 0 && std::regex_match(name, asset_name)) {
            (e.path().extension() == ".js" ? js : css) += 1;
        } else {
            fail("unexpected file in the panel build: " + rel);
        }
        out.push_back({"/" + rel, read_file(e.path())});
    }
    if (out.size() != 3 || js != 1 || css != 1)
        fail("the panel build must hold exactly index.html, one script and one style sheet");
    std::sort(out.begin(), out.end(), [](const Asset& a, const Asset& b) { return a.key < b.key; });
    return out;
}

std::vector<std::uint8_t> decode_png_rgba(const fs::path& path, int size) {
    std::string bytes = read_file(path);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        fail(path.string() + ": not a PNG (" + image.message + ")");
    if (static_cast<int>(image.width) != size || static_cast<int>(image.height) != size) {
        png_image_free(&image);
        fail(path.string() + ": must be " + std::to_string(size) + "x" + std::to_string(size));
    }
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr))
        fail(path.string() + ": cannot decode (" + image.message + ")");
    return rgba;
}

std::string brotli_compress(const std::string& bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                               bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                               &size, reinterpret_cast<std::uint8_t*>(out.data())))
        fail("brotli compression failed");
    out.resize(size);
    return out;
}

std::string emit(const Manifest& spec, const std::vector<Asset>& assets,
                 const std::vector<std::uint8_t>& icon_rgba, std::size_t& compressed_total) {
    std::ostringstream o;
    o << "// Generated from app/ and the panel's build output. Do not edit.\n"
         "#include <array>\n#include <cstdint>\n\n#include \"startup/app_context.h\"\n\n"
         "namespace app_context {\nnamespace {\n\n";
    compressed_total = 0;
    for (std::size_t i = 0; i < assets.size(); ++i) {
        std::string z = brotli_compress(assets[i].bytes);
        compressed_total += z.size();
        o << byte_array("kAsset" + std::to_string(i),
                        reinterpret_cast<const std::uint8_t*>(z.data()), z.size());
    }
    o << byte_array("kIcon", icon_rgba.data(), icon_rgba.size());
    o << "\nconst std::array<shell::AssetEntry, " << assets.size() << "> kAssets = {{\n";
    for (std::size_t i = 0; i < assets.size(); ++i)
        o << "    {" << literal(assets[i].key) << ", kAsset" << i << "},\n";
    o << "}};\n\n}  // namespace\n\n";
    o << "shell::AssetTable embedded_assets() { return shell::AssetTable(kAssets); }\n\n";
    o << "std::size_t embedded_brotli_bytes() { return " << compressed_total << "; }\n\n";

    // Parse the version the generator already checked.
    int major = 0, minor = 0, patch = 0;
    std::sscanf(spec.version.c_str(), "%d.%d.%d", &major, &minor, &patch);
    o << "shell::AppContext build_app_context(shell::AssetTable assets) {\n"
         "    shell::AppContext c;\n";
    o << "    c.package.name = " << literal(spec.product_name) << ";\n";
    o << "    c.package.version = shell::Version{" << major << ", " << minor << ", " << patch
      << ", " << literal(spec.version) << "};\n";
    o << "    c.package.description = " << literal(spec.description) << ";\n";
    o << "    c.package.authors = " << literal(spec.authors) << ";\n";
    o << "    c.package.package_name = " << literal(spec.package_name) << ";\n";
    o << "    c.config.product_name = " << literal(spec.product_name) << ";\n";
    o << "    c.config.version = " << literal(spec.version) << ";\n";
    o << "    c.config.identifier = " << literal(spec.identifier) << ";\n";
    for (const auto& w : spec.windows) {
        o << "    {\n        shell::WindowDef w;\n";
        o << "        w.label = " << literal(w.label) << ";\n";
        o << "        w.title = " << literal(w.title) << ";\n";
        o << "        w.page = " << literal(w.page) << ";\n";
        o << "        w.inner_size = shell::Size{" << w.width << ", " << w.height << "};\n";
        if (w.min_width || w.min_height)
            o << "        w.min_inner_size = shell::Size{" << w.min_width << ", " << w.min_height
              << "};\n";
        o << "        w.centered = " << (w.center ? "true" : "false") << ";\n";
        o << "        w.theme = shell::Theme::" << w.theme << ";\n";
        o << "        c.config.windows.push_back(std::move(w));\n    }\n";
    }
    for (const auto& g : spec.grant) {
        o << "    c.grant.entries.push_back(shell::GrantEntry{" << literal(g.module) << ", "
          << literal(g.command) << ", " << literal(g.window_pattern) << ", {";
        for (const auto& s : g.scope) o << literal(s) << ", ";
        o << "}});\n";
    }
    o << "    c.default_window_icon = shell::Icon{32, 32, kIcon};\n";
    o << "    c.assets = assets;\n    return c;\n}\n\n}  // namespace app_context\n";
    return o.str();
}

}  // namespace appgen
