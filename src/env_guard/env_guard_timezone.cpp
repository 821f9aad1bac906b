// Time-zone alignment: the geo-IP lookup of the ISP exit address, the
// Windows name for the record, setting the zone through the administrator
// prompt and reading the current zone.

#include <nlohmann/json.hpp>
#include <utility>

#include "env_guard/env_guard.h"
#include "platform/endpoints.h"
#include "platform/host.h"
#include "platform/process.h"
#include "util/text.h"

namespace env_guard {
namespace {

// The two places macOS keeps zone files, checked in this order. zone_installed accepts a zone
// found under either one. read_current_system_timezone strips whichever of these prefixes the
// /etc/localtime link starts with.
constexpr std::string_view kZoneDirs[] = {"/var/db/timezone/zoneinfo/", "/usr/share/zoneinfo/"};
// Shown in the administrator prompt when applying. Its {} gets the target zone, which
// admin_timezone_command has already checked, so no quote can end the AppleScript string early.
constexpr std::string_view kApplyPrompt =
    "tovrin 需要系统授权，将 macOS 时区同步为静态 ISP 归属地 ({})";
// The same prompt for a restore, picked by TimezonePrompt::Restore.
constexpr std::string_view kRestorePrompt = "tovrin 需要系统授权，将 macOS 时区还原为原时区 ({})";

// The zone-name rules on the text exactly as it stands.
bool zone_rules_hold(std::string_view z) {
    // Nothing is trimmed here, unlike is_valid_iana_tz, so " Asia/Tokyo" fails on its space. "UTC"
    // fails below because it has no "/", while "Etc/GMT+8" passes.
    if (z.empty() || z.size() > 64) return false;
    if (z.find('/') == std::string_view::npos || z.find("..") != std::string_view::npos)
        return false;
    if (z.front() == '/' || z.back() == '/') return false;
    // Any byte outside the listed set fails the name, including spaces, quotes, dots and non-ASCII
    // bytes. This keeps shell and AppleScript metacharacters out of admin_timezone_command.
    for (unsigned char c : z) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '+' || c == '-' || c == '/' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Strict dotted decimal: four parts 0..255, no leading zeros, nothing else.
std::optional<std::array<unsigned, 4>> parse_ipv4(std::string_view s) {
    std::array<unsigned, 4> parts{};
    for (size_t i = 0; i < 4; ++i) {
        size_t len = 0;
        while (len < s.size() && s[len] >= '0' && s[len] <= '9') ++len;
        if (len == 0 || len > 3 || (len > 1 && s[0] == '0')) return std::nullopt;
        unsigned v = 0;
        for (size_t k = 0; k < len; ++k) v = v * 10 + static_cast<unsigned>(s[k] - '0');
        if (v > 255) return std::nullopt;
        parts[i] = v;
        s.remove_prefix(len);
        if (i < 3) {
            if (s.empty() || s.front() != '.') return std::nullopt;
            s.remove_prefix(1);
        }
    }
    if (!s.empty()) return std::nullopt;
    return parts;
}

// IANA name -> Windows zone name. Australia/Brisbane is deliberately AUS Eastern.
struct WindowsZone {
    std::string_view iana;
    std::string_view windows;
};

// Searched linearly by exact name, and the first match wins. A name not listed, such as
// "Asia/Karachi", gets the default in iana_to_windows_tz.
constexpr std::array<WindowsZone, 79> kWindowsZones = {{
    {"US/Alaska", "Alaskan Standard Time"},
    {"America/Juneau", "Alaskan Standard Time"},
    {"America/Anchorage", "Alaskan Standard Time"},
    {"US/Hawaii", "Hawaiian Standard Time"},
    {"Pacific/Honolulu", "Hawaiian Standard Time"},
    {"US/Pacific", "Pacific Standard Time"},
    {"America/Tijuana", "Pacific Standard Time"},
    {"America/Vancouver", "Pacific Standard Time"},
    {"America/Los_Angeles", "Pacific Standard Time"},
    {"US/Eastern", "Eastern Standard Time"},
    {"America/Toronto", "Eastern Standard Time"},
    {"America/Detroit", "Eastern Standard Time"},
    {"America/New_York", "Eastern Standard Time"},
    {"America/Montreal", "Eastern Standard Time"},
    {"America/Kentucky/Louisville", "Eastern Standard Time"},
    {"America/Indiana/Indianapolis", "Eastern Standard Time"},
    {"US/Central", "Central Standard Time"},
    {"America/Chicago", "Central Standard Time"},
    {"America/Winnipeg", "Central Standard Time"},
    {"America/Menominee", "Central Standard Time"},
    {"America/Indiana/Knox", "Central Standard Time"},
    {"US/Arizona", "US Mountain Standard Time"},
    {"America/Phoenix", "US Mountain Standard Time"},
    {"US/Mountain", "Mountain Standard Time"},
    {"America/Boise", "Mountain Standard Time"},
    {"America/Denver", "Mountain Standard Time"},
    {"America/Edmonton", "Mountain Standard Time"},
    {"America/Halifax", "Atlantic Standard Time"},
    {"America/Mexico_City", "Central Standard Time (Mexico)"},
    {"America/Sao_Paulo", "E. South America Standard Time"},
    {"America/Argentina/Buenos_Aires", "Argentina Standard Time"},
    {"Asia/Tokyo", "Tokyo Standard Time"},
    {"Asia/Seoul", "Korea Standard Time"},
    {"Asia/Macau", "China Standard Time"},
    {"Asia/Shanghai", "China Standard Time"},
    {"Asia/Hong_Kong", "China Standard Time"},
    {"Asia/Chongqing", "China Standard Time"},
    {"Asia/Taipei", "Taipei Standard Time"},
    {"Asia/Manila", "Singapore Standard Time"},
    {"Asia/Singapore", "Singapore Standard Time"},
    {"Asia/Kuala_Lumpur", "Singapore Standard Time"},
    {"Asia/Bangkok", "SE Asia Standard Time"},
    {"Asia/Jakarta", "SE Asia Standard Time"},
    {"Asia/Ho_Chi_Minh", "SE Asia Standard Time"},
    {"Asia/Kolkata", "India Standard Time"},
    {"Asia/Calcutta", "India Standard Time"},
    {"Asia/Dubai", "Arabian Standard Time"},
    {"Asia/Jerusalem", "Israel Standard Time"},
    {"Europe/London", "GMT Standard Time"},
    {"Europe/Dublin", "GMT Standard Time"},
    {"Europe/Lisbon", "GMT Standard Time"},
    {"Europe/Rome", "W. Europe Standard Time"},
    {"Europe/Oslo", "W. Europe Standard Time"},
    {"Europe/Berlin", "W. Europe Standard Time"},
    {"Europe/Vienna", "W. Europe Standard Time"},
    {"Europe/Zurich", "W. Europe Standard Time"},
    {"Europe/Amsterdam", "W. Europe Standard Time"},
    {"Europe/Stockholm", "W. Europe Standard Time"},
    {"Europe/Copenhagen", "W. Europe Standard Time"},
    {"Europe/Paris", "Romance Standard Time"},
    {"Europe/Madrid", "Romance Standard Time"},
    {"Europe/Brussels", "Romance Standard Time"},
    {"Europe/Warsaw", "Central European Standard Time"},
    {"Europe/Prague", "Central European Standard Time"},
    {"Europe/Budapest", "Central European Standard Time"},
    {"Europe/Riga", "FLE Standard Time"},
    {"Europe/Sofia", "FLE Standard Time"},
    {"Europe/Tallinn", "FLE Standard Time"},
    {"Europe/Vilnius", "FLE Standard Time"},
    {"Europe/Helsinki", "FLE Standard Time"},
    {"Europe/Athens", "GTB Standard Time"},
    {"Europe/Bucharest", "GTB Standard Time"},
    {"Europe/Istanbul", "Turkey Standard Time"},
    {"Europe/Moscow", "Russian Standard Time"},
    {"Australia/Perth", "W. Australia Standard Time"},
    {"Australia/Sydney", "AUS Eastern Standard Time"},
    {"Australia/Brisbane", "AUS Eastern Standard Time"},
    {"Australia/Melbourne", "AUS Eastern Standard Time"},
    {"Pacific/Auckland", "New Zealand Standard Time"},
}};

// True when the zone's file exists under either directory, resolved through platform::host_path. A
// filesystem error counts as absent, because the error_code overload returns false instead of
// throwing.
bool zone_installed(std::string_view zone) {
    for (std::string_view dir : kZoneDirs) {
        std::error_code ec;
        if (std::filesystem::exists(platform::host_path(std::string(dir) + std::string(zone)), ec))
            return true;
    }
    return false;
}

// The body as a JSON object; none for anything else.
std::optional<nlohmann::json> json_object(const tovrin::Result<platform::HttpResponse>& r) {
    // Each of these ends as none: a failed request, an unreadable body, non-JSON text (parse
    // returns a discarded value when exceptions are off), or JSON that is an array or scalar.
    if (!r.ok() || r->body_error) return std::nullopt;
    nlohmann::json j = nlohmann::json::parse(r->body, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object()) return std::nullopt;
    return j;
}

// Expects {"success": true, "timezone": {"id": "..."}}. A missing field or a field of another type
// gives none, so a partial answer falls through to the secondary service.
std::optional<std::string> primary_zone(const platform::HttpClient& client,
                                        std::string_view address) {
    auto j = json_object(client.get(endpoints::geo_primary_lookup(address)));
    if (!j) return std::nullopt;
    auto success = j->find("success");
    if (success == j->end() || !success->is_boolean() || !success->get<bool>()) return std::nullopt;
    auto tz = j->find("timezone");
    if (tz == j->end() || !tz->is_object()) return std::nullopt;
    auto id = tz->find("id");
    if (id == tz->end() || !id->is_string()) return std::nullopt;
    std::string zone = id->get<std::string>();
    if (!is_valid_iana_tz(zone)) return std::nullopt;
    return zone;
}

std::optional<std::string> secondary_zone(const platform::HttpClient& client,
                                          std::string_view address) {
    // The secondary reply must have "status" equal to the string "success" and "timezone" as a
    // plain string. A boolean or an object there is refused.
    auto j = json_object(client.get(endpoints::geo_secondary_lookup(address)));
    if (!j) return std::nullopt;
    auto status = j->find("status");
    if (status == j->end() || !status->is_string() || status->get<std::string>() != "success")
        return std::nullopt;
    auto tz = j->find("timezone");
    if (tz == j->end() || !tz->is_string()) return std::nullopt;
    std::string zone = tz->get<std::string>();
    if (!is_valid_iana_tz(zone)) return std::nullopt;
    return zone;
}

}  // namespace

bool is_public_ipv4(std::string_view address) {
    // Surrounding whitespace is ignored, and the rest must be strict dotted decimal.
    auto ip = parse_ipv4(tovrin::trim_view(address));
    if (!ip) return false;
    auto [a, b, c, d] = *ip;
    if (a == 10 || a == 127) return false;
    if (a == 172 && b >= 16 && b <= 31) return false;
    if (a == 192 && b == 168) return false;
    if (a == 169 && b == 254) return false;
    if (a == 0 && b == 0 && c == 0 && d == 0) return false;
    if (a == 192 && b == 0 && c == 2) return false;
    if (a == 198 && b == 51 && c == 100) return false;
    if (a == 203 && b == 0 && c == 113) return false;
    return true;
}

bool is_valid_iana_tz(std::string_view zone) { return zone_rules_hold(tovrin::trim_view(zone)); }

std::string_view iana_to_windows_tz(std::string_view zone) {
    // The name is trimmed and then matched case-sensitively, so "asia/tokyo" gets "Pacific
    // Standard Time".
    std::string_view name = tovrin::trim_view(zone);
    for (const auto& w : kWindowsZones)
        if (w.iana == name) return w.windows;
    return "Pacific Standard Time";
}

platform::HttpClient build_geo_client(const std::optional<models::LocalVpnConfig>& first_hop) {
    // Both the proxied and the direct attempt share these options. The 4 s per-request limit is
    // converted to milliseconds.
    platform::HttpClientOptions options{
        .user_agent = std::string(GEO_USER_AGENT),
        .total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(GEO_REQUEST_TIMEOUT),
        .proxy = std::nullopt,
    };
    // Only a local proxy with a nonzero port is used as a proxy; any other first hop gets the
    // direct client. An HTTP first hop gets "http", anything else gets "socks5h", where the proxy
    // resolves the lookup host's name. The host is trimmed before it goes into the proxy URL.
    if (first_hop && first_hop->kind == models::LocalVpnKind::LocalProxy && first_hop->port != 0) {
        std::string scheme = first_hop->protocol == models::IspProtocol::Http ? "http" : "socks5h";
        platform::HttpClientOptions proxied = options;
        proxied.proxy = tovrin::fill(
            "{}://{}:{}", {scheme, tovrin::trim(first_hop->host), std::to_string(first_hop->port)});
        // If the proxied client cannot be built, this falls through to a direct client instead of
        // failing.
        if (auto client = platform::HttpClient::build(std::move(proxied)); client.ok())
            return *client;
    }
    if (auto client = platform::HttpClient::build(std::move(options)); client.ok()) return *client;
    // Last resort is a default-constructed client, which is why this function never fails.
    return platform::HttpClient();
}

std::optional<std::string> query_iana_timezone_with_client(const platform::HttpClient& client,
                                                           std::string_view address) {
    // The secondary service is asked only when the primary gives no zone that passes the check.
    if (auto zone = primary_zone(client, address)) return zone;
    return secondary_zone(client, address);
}

std::string resolve_isp_iana_timezone(std::string_view isp_address,
                                      const std::optional<models::LocalVpnConfig>& first_hop) {
    std::string address = tovrin::trim(isp_address);
    if (!is_public_ipv4(address)) return std::string(FALLBACK_IANA_TIMEZONE);
    // With a first hop, two clients are tried in turn, and each asks the primary then the
    // secondary service. Only a miss on both clients reaches the fallback.
    if (first_hop) {
        if (auto zone = query_iana_timezone_with_client(build_geo_client(first_hop), address))
            return *zone;
    }
    if (auto zone = query_iana_timezone_with_client(build_geo_client(std::nullopt), address))
        return *zone;
    return std::string(FALLBACK_IANA_TIMEZONE);
}

std::optional<std::vector<std::string>> admin_timezone_command(std::string_view zone,
                                                               TimezonePrompt prompt) {
    // The zone goes unescaped into a single-quoted shell word inside an
    // AppleScript string: only a name that passes the rules as it stands may.
    if (!zone_rules_hold(zone)) return std::nullopt;
    std::string prompt_text =
        tovrin::fill(prompt == TimezonePrompt::Apply ? kApplyPrompt : kRestorePrompt, {zone});
    // The zone sits in single quotes inside the double-quoted AppleScript string. For example,
    // "Asia/Tokyo" gives the systemsetup tool with -settimezone 'Asia/Tokyo'.
    std::string shell_command =
        tovrin::fill("{} -settimezone '{}'", {platform::tools::SYSTEMSETUP, zone});
    std::string statement =
        tovrin::fill("do shell script \"{}\" with administrator privileges with prompt \"{}\"",
                     {shell_command, prompt_text});
    // "-e" and the statement are returned as two separate arguments. osascript therefore gets the
    // whole statement as one script, with no further shell splitting of the outer text.
    return std::vector<std::string>{"-e", statement};
}

tovrin::Result<std::string> set_system_timezone(std::string_view zone) {
    // The zone is checked exactly as given and must also exist as a file. Example: "Mars/Base"
    // passes the name rules but is not installed, so America/Los_Angeles is set instead.
    std::string target = zone_rules_hold(zone) && zone_installed(zone)
                             ? std::string(zone)
                             : std::string(FALLBACK_IANA_TIMEZONE);
    // If the zone is already set, this answers success without showing the prompt. An unreadable
    // current zone reads as "Unknown", which never equals a target, so the prompt is shown.
    if (read_current_system_timezone() == target)
        return tovrin::fill("系统时区已与 ISP 一致 ({})", {target});

    auto args = admin_timezone_command(target, TimezonePrompt::Apply);
    if (!args) return tovrin::fail(tovrin::fill("切换 macOS 时区失败: {}", {"invalid zone"}));
    auto run = platform::run_tool(platform::tools::OSASCRIPT, *args);
    // This branch is a failure of run_tool itself, as opposed to osascript exiting with an error.
    // It is reported as the authorization window failing.
    if (!run.ok()) return tovrin::fail(tovrin::fill("调用 macOS 授权窗口失败: {}", {run.error()}));
    if (run->success()) return tovrin::fill("系统时区已切换为 {}", {target});
    std::string err = tovrin::trim(run->stderr_text);
    // "User canceled" or AppleScript's error number -128 in stderr means the user dismissed the
    // prompt. Any other stderr text is reported as a failed switch.
    if (err.find("User canceled") != std::string::npos || err.find("-128") != std::string::npos)
        return tovrin::fail("用户取消了 macOS 时区切换授权");
    return tovrin::fail(tovrin::fill("切换 macOS 时区失败: {}", {err}));
}

std::string read_current_system_timezone() {
    std::error_code ec;
    std::filesystem::path link = platform::host_path("/etc/localtime");
    // symlink_status does not follow the link. A regular file, a missing path or an error all give
    // UNKNOWN_TIMEZONE.
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(link, ec))) {
        return std::string(UNKNOWN_TIMEZONE);
    }
    auto target = std::filesystem::read_symlink(link, ec);
    if (ec) return std::string(UNKNOWN_TIMEZONE);
    // The link target is used exactly as written. A relative target such as
    // "../usr/share/zoneinfo/Asia/Tokyo" matches neither prefix and gives UNKNOWN_TIMEZONE.
    std::string text = tovrin::utf8_lossy(target.native());
    for (std::string_view dir : kZoneDirs) {
        // Example: "/var/db/timezone/zoneinfo/Europe/Paris" gives "Europe/Paris". The first
        // matching prefix decides: if the rest fails the name check (e.g. "UTC"), the result is
        // UNKNOWN_TIMEZONE without trying the other directory.
        if (text.compare(0, dir.size(), dir) == 0) {
            std::string rest = text.substr(dir.size());
            if (is_valid_iana_tz(rest)) return rest;
            break;
        }
    }
    return std::string(UNKNOWN_TIMEZONE);
}

}  // namespace env_guard
