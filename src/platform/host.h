#pragma once
// The host-path seam. Every absolute host path (system tools, /etc files) goes
// through host_path(): unchanged on macOS, below a host root elsewhere so the
// stand-ins can answer in place of the real system.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The macOS system tools the app runs, by their absolute paths (run_tool maps
// them through host_path). The one place these paths are written.
namespace tools {
inline constexpr const char* NETWORKSETUP = "/usr/sbin/networksetup";
inline constexpr const char* SCUTIL = "/usr/sbin/scutil";
inline constexpr const char* ROUTE = "/sbin/route";
inline constexpr const char* IFCONFIG = "/sbin/ifconfig";
inline constexpr const char* DEFAULTS = "/usr/bin/defaults";
inline constexpr const char* OSASCRIPT = "/usr/bin/osascript";
inline constexpr const char* SYSTEMSETUP = "/usr/sbin/systemsetup";
inline constexpr const char* LSOF = "/usr/sbin/lsof";
inline constexpr const char* NETSTAT = "/usr/sbin/netstat";
}  // namespace tools

// The root that host paths are resolved under: TOVRIN_HOST_ROOT when set and
// non-empty, else the root laid out by the build. Empty on macOS.
std::filesystem::path host_root();

// Maps an absolute macOS path ("/usr/sbin/networksetup") to where it lives here.
std::filesystem::path host_path(std::string_view absolute);

// The user's home directory: $HOME when set and non-empty, else the user
// database entry of the current user; none when neither gives one.
std::optional<std::filesystem::path> home_dir();

// The per-user application-data base: macOS "~/Library/Application Support";
// elsewhere $XDG_DATA_HOME (when absolute) or "~/.local/share". None without a home.
std::optional<std::filesystem::path> user_data_dir();

}  // namespace platform
