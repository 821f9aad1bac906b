// The effective system proxy (scutil --proxy) and the summary backup.

#include <fstream>
#include <sstream>
#include <utility>

#include "platform/host.h"
#include "platform/process.h"
#include "sysproxy/sysproxy.h"
#include "sysproxy/sysproxy_detail.h"
#include "util/text.h"

namespace sysproxy {

namespace detail {

// Binary mode keeps the bytes unchanged. bad() catches read errors after the copy, and text that
// is not UTF-8 counts as unreadable. An empty file yields an empty string.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = std::move(ss).str();
    if (!tovrin::is_valid_utf8(text)) return std::nullopt;
    return text;
}

}  // namespace detail

// "+8080" gives 8080. "65536" fails at its last digit, and the check after each digit stops long
// input before v can overflow. "", "+" and "-1" give none.
std::optional<uint16_t> read_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint32_t>(c - '0');
        if (v > 65535) return std::nullopt;
    }
    return static_cast<uint16_t>(v);
}

uint16_t parse_port(std::string_view text) { return read_port(text).value_or(0); }

// Inside the ExceptionsList braces, each "N : entry" line adds its value, and "}" ends the list.
// Other keys are matched by prefix. "HTTPSProxy" also starts with "HTTP", but its remainder
// "SProxy" matches no field, so only the HTTPS kind takes it.
SavedSystemProxy parse_scutil_proxy(std::string_view text) {
    struct Kind {
        bool enabled = false;
        std::string host;
        uint16_t port = 0;
    };
    Kind web, secure_web, socks;
    std::vector<std::string> exceptions;
    bool in_exceptions = false;
    const std::pair<std::string_view, Kind*> kinds[] = {
        {"HTTP", &web}, {"HTTPS", &secure_web}, {"SOCKS", &socks}};

    for (std::string_view raw : tovrin::split_lines(text)) {
        std::string_view line = tovrin::trim_view(raw);
        const size_t colon = line.find(':');
        if (in_exceptions) {
            if (line == "}") {
                in_exceptions = false;
            } else if (colon != std::string_view::npos) {
                std::string entry = tovrin::trim(line.substr(colon + 1));
                if (!entry.empty()) exceptions.push_back(std::move(entry));
            }
            continue;
        }
        if (line.starts_with("ExceptionsList") && line.find('<') != std::string_view::npos) {
            in_exceptions = true;
            continue;
        }
        if (colon == std::string_view::npos) continue;
        std::string_view key = tovrin::trim_view(line.substr(0, colon));
        std::string_view value = tovrin::trim_view(line.substr(colon + 1));
        // Nesting is not tracked: a later key anywhere replaces an earlier one.
        for (auto& [prefix, kind] : kinds) {
            if (!key.starts_with(prefix)) continue;
            const std::string_view field = key.substr(prefix.size());
            if (field == "Enable")
                kind->enabled = value == "1";
            else if (field == "Proxy")
                kind->host = value;
            else if (field == "Port")
                kind->port = parse_port(value);
        }
    }

    SavedSystemProxy out;
    for (const Kind* k : {&web, &secure_web, &socks}) {
        if (k->enabled && !k->host.empty() && k->port != 0) {
            out.proxy_enable = 1;
            out.proxy_server = k->host + ":" + std::to_string(k->port);
            break;
        }
    }
    // Exceptions are kept whether or not any proxy is enabled.
    out.proxy_override = tovrin::join(exceptions, ";");
    return out;
}

// A disabled summary never matches. Otherwise the server text is searched for the loopback address
// or localhost followed by the port.
bool points_to_port(const SavedSystemProxy& proxy, uint16_t port) {
    if (proxy.proxy_enable == 0) return false;
    const std::string p = std::to_string(port);
    return proxy.proxy_server.find("127.0.0.1:" + p) != std::string::npos ||
           proxy.proxy_server.find("localhost:" + p) != std::string::npos;
}

std::optional<SavedSystemProxy> read_current_system_proxy() {
    auto run = platform::run_tool(platform::tools::SCUTIL, {"--proxy"});
    // None means the setting is unknown, not that there is no proxy;
    // is_system_proxy_pointing_to_us treats it as false.
    if (!run || !run->success()) return std::nullopt;
    return parse_scutil_proxy(run->stdout_text);
}

bool is_system_proxy_pointing_to_us(uint16_t port) {
    auto current = read_current_system_proxy();
    return current && points_to_port(*current, port);
}

std::optional<SavedSystemProxy> load_saved_backup(const std::filesystem::path& dir) {
    // A missing, unreadable, non-UTF-8 or undecodable file all give none.
    auto text = detail::read_text_file(dir / SUMMARY_BACKUP_FILE);
    if (!text) return std::nullopt;
    return detail::decode_summary(*text);
}

}  // namespace sysproxy
