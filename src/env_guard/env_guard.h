#pragma once
// The environment guard: brings the host in line with the static ISP
// landing's location. Browsers are told to keep WebRTC inside the proxy
// (through their macOS preferences), the system time zone is set to the zone
// of the ISP exit address (a geo-IP lookup, then the administrator prompt),
// and what was replaced is kept in "prev_env_guard.json" so both can be
// undone.
//
// Everything here blocks the calling thread: tool runs, the administrator
// prompt (until the user answers) and the geo lookups (at most four requests
// of 4 s each). The core runs `apply_for_isp` on the blocking pool from its
// asynchronous task; restore and status run inside their commands.

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models.h"
#include "platform/http_client.h"
#include "util/result.h"
#include "version.h"

namespace env_guard {

// Asked before each change an apply makes: true once a request that came
// later (a restore) has taken over.
using CallOff = std::function<bool()>;
inline constexpr std::string_view APPLY_CALLED_OFF =
    "环境同步已取消：之后收到了还原请求或程序正在退出，以最后一次操作为准。";

// What an apply aligns to: the ISP address and the first hop its lookups
// go through.
struct GuardTarget {
    std::string isp_address;
    std::optional<models::LocalVpnConfig> first_hop;
    bool operator==(const GuardTarget&) const = default;
};
// Asked once an apply holds its turn: what it is to align to now, as saved
// since its lookups began; none keeps what it looked up.
using CurrentTarget = std::function<std::optional<GuardTarget>()>;

// ---- Time zone ---------------------------------------------------------

// The zone used whenever no better one is known.
inline constexpr std::string_view FALLBACK_IANA_TIMEZONE = "America/Los_Angeles";
// What reading the current zone gives when it cannot be read.
inline constexpr std::string_view UNKNOWN_TIMEZONE = "Unknown";

inline constexpr std::string_view GEO_USER_AGENT = TOVRIN_PRODUCT_NAME "/" TOVRIN_VERSION;
inline constexpr std::chrono::seconds GEO_REQUEST_TIMEOUT{4};

// Whether the trimmed text is a strict dotted-decimal IPv4 address outside
// the private, loopback, link-local, 0.0.0.0 and documentation ranges.
bool is_public_ipv4(std::string_view address);

// The zone-name check on the trimmed text: 1 to 64 bytes of ASCII letters,
// digits, "+", "-", "/", "_", holding a "/" but not at either end, no "..".
bool is_valid_iana_tz(std::string_view zone);

// The Windows zone name of an IANA zone (trimmed, exact match), else
// "Pacific Standard Time". Only ever recorded, never applied.
std::string_view iana_to_windows_tz(std::string_view zone);

// The geo-lookup client: user agent, 4 s per request, and through the first
// hop when it is a local proxy with a port. Never fails.
platform::HttpClient build_geo_client(const std::optional<models::LocalVpnConfig>& first_hop);

// Asks the primary then the secondary geo-IP service for the zone of
// `address` (put into the path as given). None when neither gives a zone
// that passes the check.
std::optional<std::string> query_iana_timezone_with_client(const platform::HttpClient& client,
                                                           std::string_view address);

// The zone of the ISP exit address: through the first hop first, then
// direct; FALLBACK_IANA_TIMEZONE for anything but a public IPv4 address or
// when no lookup answers. Never fails.
std::string resolve_isp_iana_timezone(std::string_view isp_address,
                                      const std::optional<models::LocalVpnConfig>& first_hop);

// Sets the system zone through the administrator prompt and waits for the
// answer. A zone that is not a valid, installed zone name is replaced by
// FALLBACK_IANA_TIMEZONE. Answers the outcome text, or one of
// "调用 macOS 授权窗口失败: {}", "用户取消了 macOS 时区切换授权",
// "切换 macOS 时区失败: {}".
tovrin::Result<std::string> set_system_timezone(std::string_view zone);

// The zone "/etc/localtime" links to, or UNKNOWN_TIMEZONE.
std::string read_current_system_timezone();

enum class TimezonePrompt { Apply, Restore };

// The arguments of `/usr/bin/osascript` for the administrator time-zone
// statement. None unless `zone` itself, exactly as given, passes the
// zone-name check: nothing else ever reaches the shell command.
std::optional<std::vector<std::string>> admin_timezone_command(std::string_view zone,
                                                               TimezonePrompt prompt);

// ---- Browser WebRTC policy ---------------------------------------------

inline constexpr std::string_view WEBRTC_POLICY_KEY = "WebRtcIPHandlingPolicy";
inline constexpr std::string_view WEBRTC_POLICY_VALUE = "disable_non_proxied_udp";

struct WebRtcBrowser {
    std::string_view label;
    std::string_view domain;    // preferences domain: the bundle identifier
    std::string_view app_path;  // macOS application path
};

inline constexpr std::array<WebRtcBrowser, 4> WEBRTC_BROWSERS = {{
    {"Chrome", "com.google.Chrome", "/Applications/Google Chrome.app"},
    {"Edge", "com.microsoft.edgemac", "/Applications/Microsoft Edge.app"},
    {"Brave", "com.brave.Browser", "/Applications/Brave Browser.app"},
    {"Arc", "company.thebrowser.Browser", "/Applications/Arc.app"},
}};

// One browser's policy value from before the guard first protected it.
struct WebRtcEntryBackup {
    std::string browser;  // label
    std::string target;   // preferences domain; entries are matched by it
    bool existed = false;
    std::optional<std::string> previous_value;  // trimmed
    bool operator==(const WebRtcEntryBackup&) const = default;
};

// The browser's current policy value (trimmed); none when unset or unreadable.
std::optional<std::string> read_mac_default_string(std::string_view domain);

// Writes the policy for Chrome (always) and every other browser that is
// installed or has a preferences file, in table order. An entry of
// `previous` (matched by domain) is carried over unchanged; other browsers
// get an entry of their current value. On a failed write, this run's earlier
// writes are put back and "写入 {} WebRTC 策略失败: {}" is returned.
tovrin::Result<std::vector<WebRtcEntryBackup>> apply_webrtc_policies(
    const std::optional<std::vector<WebRtcEntryBackup>>& previous);

// One browser about to be protected: its backup entry (carried over from
// `previous` or made from the current value) and the value it has now.
struct PlannedWebRtcWrite {
    std::string_view label;
    WebRtcEntryBackup entry;
    std::optional<std::string> current;
};

// apply_webrtc_policies in two halves, so that the entries can be recorded
// before anything changes: which browsers are handled and their entries...
// A browser whose value cannot be read (the tool fails, is killed, is
// refused because the app is exiting, or its end cannot be waited for) is
// not known to be unset: "读取 {} WebRTC 策略失败: {}", and nothing is
// planned. A tool that cannot be spawned at all answers
// "写入 {} WebRTC 策略失败: {}", as its writes would.
tovrin::Result<std::vector<PlannedWebRtcWrite>> plan_webrtc_policies(
    const std::optional<std::vector<WebRtcEntryBackup>>& previous);

// How the writes of a plan ended.
struct WebRtcWrites {
    // A failed write's "写入 {} WebRTC 策略失败: {}", or APPLY_CALLED_OFF.
    tovrin::Status status;
    bool called_off = false;  // stopped before a write; nothing was put back
    // After a failed write: whether every earlier write of the plan was put
    // back (read back as the value it had). False leaves changes that only
    // the record of the originals can undo.
    bool put_back = true;
};

// ...then the writes, in plan order. `called_off` is asked before each
// write; once it is true the writes stop there, with nothing put back. On a
// failed write the earlier writes are put back to the values they had.
WebRtcWrites write_webrtc_policies(const std::vector<PlannedWebRtcWrite>& plan,
                                   const CallOff& called_off = {});

// Labels of the browsers whose current value is the policy (ASCII case ignored).
std::vector<std::string> read_protected_browsers();

// Puts one browser's recorded value back (or deletes the key when it had
// none). True when the browser now holds what the entry records (read back;
// an entry without a readable value counts as done).
bool undo_webrtc_entry(const WebRtcEntryBackup& entry);

// ---- Environment guard -------------------------------------------------

inline constexpr std::string_view BACKUP_FILE_NAME = "prev_env_guard.json";

struct EnvGuardBackup {
    std::optional<std::string> original_timezone;
    std::string applied_iana_timezone;
    std::string applied_windows_timezone;
    bool timezone_applied = false;
    std::vector<WebRtcEntryBackup> webrtc_entries;
    std::string applied_at;
    bool operator==(const EnvGuardBackup&) const = default;
};

// Applies and restores in this process take turns, in the order they ask:
// from reading the record to its last write (or removal) no other runs. A
// restore therefore waits, at most, for the applies and restores that asked
// before it to finish their turn: each turn is the browsers' tool runs, the
// administrator prompt (until the user answers it) and the record's writes;
// the geo lookups and the status read are outside it.
//
// Protects the browsers, aligns the time zone with `isp_address` and records
// what it replaced. The record of the originals is written before the first
// change (a crash part-way leaves what a restore needs), and originals an
// earlier record holds are kept. Fails on the safe-mode gate, the runtime
// directory, a browser write, or a backup write. After a failed browser
// write the earlier record is put back only once every write of this run
// was put back; otherwise the record of the originals stays for the next
// restore.
//
// `called_off` (empty: never) is asked once the turn is held, before each
// browser write and before the time zone. Once true the apply stops with
// APPLY_CALLED_OFF and changes nothing more; what it changed is in the
// record, which names no zone this apply did not set.
//
// `current_target` (empty: never) is asked once the turn is held. When it
// names another target than the one looked up, the apply gives its turn up
// and looks up again for that one: it never holds the turn while it looks up.
tovrin::Result<models::EnvGuardStatus> apply_for_isp(
    const std::filesystem::path& runtime_dir, std::string_view isp_address,
    const std::optional<models::LocalVpnConfig>& first_hop, const CallOff& called_off = {},
    const CurrentTarget& current_target = {});

// Undoes what the backup records. Fails only on the safe-mode gate. The
// backup is removed only when everything in it was put back; otherwise it
// keeps what is still to do (the original zone, the browsers not put back).
// A kept record whose zone was put back names no zone at all (no original,
// an empty applied zone): the next apply then takes the zone set now.
tovrin::Result<models::EnvGuardStatus> restore_env_guard(const std::filesystem::path& runtime_dir);

// The guard's state. Never fails.
models::EnvGuardStatus get_env_guard_status(const std::filesystem::path& runtime_dir);

// The backup, or none when it is missing or cannot be read (never removed here).
std::optional<EnvGuardBackup> load_backup(const std::filesystem::path& runtime_dir);

}  // namespace env_guard
