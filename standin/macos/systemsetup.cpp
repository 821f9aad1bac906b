// `systemsetup -settimezone ZONE` and `systemsetup -gettimezone`.
// No state keys of its own: the zone is the link <root>/etc/localtime.

#include <unistd.h>

#include "timezone.h"

namespace standin {
namespace {

// Searched in this order, so a zone laid out in both folders links into the first. Each folder
// ends in a slash so a zone name can be appended directly.
constexpr const char* kZoneDirs[] = {"/var/db/timezone/zoneinfo/", "/usr/share/zoneinfo/"};

// Empty names, absolute names and any .. are refused, so the joined path stays inside a zone
// folder. The allowed characters are the ones osascript's parse accepts.
bool plain_zone_name(const std::string& zone) {
    if (zone.empty() || zone.front() == '/' || zone.find("..") != std::string::npos) return false;
    for (unsigned char c : zone)
        if (!std::isalnum(c) && c != '/' && c != '_' && c != '-' && c != '+') return false;
    return true;
}

}  // namespace

int set_timezone(Invocation& inv, const std::string& zone) {
    namespace fs = std::filesystem;
    std::optional<std::string> target;
    if (plain_zone_name(zone)) {
        for (const char* dir : kZoneDirs) {
            std::error_code ec;
            // dir + 1 drops the leading slash so the folder is joined under inv.root rather than
            // replacing it, while the link keeps the absolute macOS path: Asia/Tokyo checks
            // root/var/db/timezone/zoneinfo/Asia/Tokyo and links to
            // /var/db/timezone/zoneinfo/Asia/Tokyo.
            if (fs::is_regular_file(inv.root / (std::string(dir + 1) + zone), ec)) {
                target = std::string(dir) + zone;
                break;
            }
        }
    }
    if (!target) {
        inv.err += "Invalid time zone: " + zone + "\n";
        return 1;
    }
    fs::path link = inv.root / "etc/localtime";
    // The link is built under a pid-named name and renamed over etc/localtime, so the old link is
    // replaced in one step. Removing a leftover of that name first keeps create_symlink from
    // failing.
    fs::path tmp = inv.root / ("etc/.localtime." + std::to_string(getpid()));
    std::error_code ec;
    fs::create_directories(link.parent_path(), ec);
    fs::remove(tmp, ec);
    fs::create_symlink(*target, tmp, ec);
    if (!ec) fs::rename(tmp, link, ec);
    if (ec) {
        inv.err += "Error: cannot set time zone: " + ec.message() + "\n";
        return 1;
    }
    inv.out += "Set TimeZone: " + zone + "\n";
    return 0;
}

std::optional<std::string> current_timezone(const Invocation& inv) {
    std::error_code ec;
    auto text = std::filesystem::read_symlink(inv.root / "etc/localtime", ec).string();
    if (ec) return std::nullopt;
    // The first folder prefixing the link text is stripped: /usr/share/zoneinfo/Europe/Paris gives
    // Europe/Paris. A missing link or a target outside both folders gives none.
    for (std::string_view dir : kZoneDirs)
        if (text.rfind(dir, 0) == 0) return text.substr(dir.size());
    return std::nullopt;
}

namespace {

int systemsetup_main(Invocation& inv) {
    const auto& a = inv.args;
    if (a.size() == 2 && a[0] == "-settimezone") return set_timezone(inv, a[1]);
    if (a.size() == 1 && a[0] == "-gettimezone") {
        // GMT is printed when the link names no zone.
        inv.out += "Time Zone: " + current_timezone(inv).value_or("GMT") + "\n";
        return 0;
    }
    inv.err += "systemsetup: only -settimezone ZONE and -gettimezone are answered here\n";
    return 1;
}

static Register reg("systemsetup", &systemsetup_main);

}  // namespace
}  // namespace standin
