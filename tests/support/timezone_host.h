#pragma once
// The simulated macOS time zone under a host root: zone folders with empty
// zone files, and "/etc/localtime" as a link whose text is a macOS path.

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace testsupport {

inline constexpr std::string_view kZoneDir = "/var/db/timezone/zoneinfo/";
inline constexpr std::string_view kShareZoneDir = "/usr/share/zoneinfo/";

// Creates an empty zone file for each name under `dir` (a macOS path).
void lay_out_zones(const std::filesystem::path& root, std::initializer_list<std::string_view> zones,
                   std::string_view dir = kZoneDir);

// Makes <root>/etc/localtime a link with exactly this text.
void set_localtime_link(const std::filesystem::path& root, const std::string& text);

// Points /etc/localtime at a zone file under the main zone folder.
void set_zone(const std::filesystem::path& root, std::string_view zone);

// The link's text, or "<no link>".
std::string localtime_link(const std::filesystem::path& root);

}  // namespace testsupport
