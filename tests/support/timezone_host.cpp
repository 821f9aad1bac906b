/*
 * Lays out the simulated macOS time zone under a host root: placeholder zone files, and an
 * etc/localtime symlink that is read back as its raw text without following it.
 */
#include "support/timezone_host.h"

#include "support/sandbox.h"

namespace testsupport {

void lay_out_zones(const std::filesystem::path& root, std::initializer_list<std::string_view> zones,
                   std::string_view dir) {
    for (std::string_view zone : zones) {
        // substr(1) drops the leading slash so the path lands under root instead of replacing it:
        // kZoneDir and "UTC" give <root>/var/db/timezone/zoneinfo/UTC.
        auto file = root / std::string(dir.substr(1)) / std::string(zone);
        std::filesystem::create_directories(file.parent_path());
        write_file(file, "TZif");
    }
}

void set_localtime_link(const std::filesystem::path& root, const std::string& text) {
    auto link = root / "etc/localtime";
    std::filesystem::create_directories(link.parent_path());
    std::error_code ec;
    // create_symlink fails on an existing path, so any old link is removed first; when there is
    // none, only ec is set.
    std::filesystem::remove(link, ec);
    std::filesystem::create_symlink(text, link);
}

void set_zone(const std::filesystem::path& root, std::string_view zone) {
    set_localtime_link(root, std::string(kZoneDir) + std::string(zone));
}

std::string localtime_link(const std::filesystem::path& root) {
    std::error_code ec;
    auto text = std::filesystem::read_symlink(root / "etc/localtime", ec);
    return ec ? "<no link>" : text.string();
}

}  // namespace testsupport
