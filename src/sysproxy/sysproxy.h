#pragma once
// The macOS system proxy: reading the effective setting, choosing the network
// services in use, pointing them at the engine with backups in the runtime
// directory, and putting the saved settings back.
//
// Every system tool is run by absolute path through platform::run_tool, so on
// other systems the host stand-in answers.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "platform/process.h"
#include "util/result.h"

namespace sysproxy {

// ---- Records ----------------------------------------------------------------

// The effective system proxy in one line, as read live and as backed up.
struct SavedSystemProxy {
    uint32_t proxy_enable = 0;   // 1 when an enabled proxy with host and port was found
    std::string proxy_server;    // "host:port", empty when proxy_enable is 0
    std::string proxy_override;  // exception entries joined with ";"
    bool operator==(const SavedSystemProxy&) const = default;
};

// One proxy kind of one network service, as networksetup reports it.
struct MacProxyEntry {
    bool enabled = false;
    std::string server;
    uint16_t port = 0;
    bool operator==(const MacProxyEntry&) const = default;
};

// The saved settings of one network service.
struct MacServiceProxyBackup {
    std::string service;
    MacProxyEntry web;
    MacProxyEntry secure_web;
    MacProxyEntry socks;
    std::vector<std::string> bypass_domains;
    bool operator==(const MacServiceProxyBackup&) const = default;
};

// Field tables of the backup records (see json/json.h); every key required.
json::Record json_record(json::tag<SavedSystemProxy>);
json::Record json_record(json::tag<MacProxyEntry>);
json::Record json_record(json::tag<MacServiceProxyBackup>);

// A network service with the device of its hardware port.
struct ServicePair {
    std::string service;
    std::string device;
    bool operator==(const ServicePair&) const = default;
};

// Backup files in the runtime directory.
inline constexpr const char* SUMMARY_BACKUP_FILE = "prev_sysproxy.json";
inline constexpr const char* SERVICE_BACKUP_FILE = "prev_sysproxy_macos.json";

// Set on every target service: loopback, local names, private and link-local
// ranges, carrier-grade NAT, and the overlay mesh VPN's host names.
inline constexpr std::array<std::string_view, 9> TAKEOVER_BYPASS_DOMAINS = {
    "127.0.0.1",      "localhost",      "*.local",       "10.0.0.0/8", "172.16.0.0/12",
    "192.168.0.0/16", "169.254.0.0/16", "100.64.0.0/10", "*.ts.net",
};

// ---- Effective system proxy and the summary backup --------------------------

// `scutil --proxy` read into a summary; none when the tool cannot be run or
// does not end with exit code 0.
std::optional<SavedSystemProxy> read_current_system_proxy();

// True when the effective proxy is enabled and its server names
// "127.0.0.1:PORT" or "localhost:PORT".
bool is_system_proxy_pointing_to_us(uint16_t port);

// prev_sysproxy.json in `dir`; none when absent, unreadable or malformed.
// Never changes the file.
std::optional<SavedSystemProxy> load_saved_backup(const std::filesystem::path& dir);

// ---- networksetup access and service selection ------------------------------

// Runs one networksetup change command; the failure names the arguments and
// the tool's own message.
tovrin::Status run_networksetup(const std::vector<std::string>& args);

// The services to take over, in order: those on the default route's device,
// then those on other active "en" devices with an IPv4 address; failing both,
// the one named Wi-Fi, else the first not on a bridge, else the first. Empty
// when the service order cannot be listed.
std::vector<std::string> list_target_network_services();

// Every network service by name, disabled ones included; none when the
// listing cannot be run or fails.
std::optional<std::vector<std::string>> list_all_network_services();

// One proxy kind of `service` ("-getwebproxy", "-getsecurewebproxy" or
// "-getsocksfirewallproxy"), for a check of whether it points at us:
// whatever the tool printed is read, and the default entry when the tool
// cannot run.
MacProxyEntry read_mac_service_proxy_entry(const std::string& service, std::string_view get_verb);

// The reads for what is to be overwritten: a setting that cannot be read is
// not taken for "off" or "none". Fails with why it is not known (the tool's
// words or how it ended; the OS error when it cannot be started): the tool
// was killed, a proxy answer lacks its "Enabled", "Server" or "Port" line or
// its port is not a number from 0 to 65535, or the bypass query failed or
// printed a line beginning with "** Error". A whole proxy answer is read
// whatever the exit code; the bypass entries come in the tool's order.
tovrin::Result<MacProxyEntry> read_known_proxy_entry(const std::string& service,
                                                     std::string_view get_verb);
tovrin::Result<std::vector<std::string>> read_known_bypass_domains(const std::string& service);

// ---- Takeover and restore ---------------------------------------------------

// Backs up the current settings and points every target service at
// 127.0.0.1:port. Answers the takeover text. The backup is decided per
// service and per entry from networksetup: an entry that still points at
// 127.0.0.1:port keeps what an earlier, not yet restored backup holds for it
// (so a second takeover, or one after a crash or a failed restore, never
// replaces the user's settings by ours); every other entry is backed up as
// it is now. A target's setting that cannot be read (read_known_*) stops the
// takeover before anything changes, with "读取 {service} 的{setting}失败: {why}";
// an earlier backup's service that is no longer a target keeps its record
// then. The backup is written before anything changes. A failure part-way
// puts the services already changed back from that backup. Once every one
// is back, a backup of this takeover's own is removed, with the summary it
// wrote; one that kept anything of an earlier backup, or that something not
// put back still needs, stays for a later restore.
tovrin::Result<std::string> enable_system_proxy(const std::filesystem::path& runtime_dir,
                                                uint16_t port);

// Gives back what prev_sysproxy_macos.json saved, but only what is still
// ours: each proxy kind of each saved service is read first and given back
// when it is on at 127.0.0.1:port or localhost:port, or cannot be read; one
// on at its saved host and port where the saved one is off (a restore cut
// short) is switched off; anything else is the user's own, or was given
// back already, and stays. A bypass list is given back while it is the
// takeover's or cannot be read. A saved service that no longer exists is
// skipped (and named in the text, which then leaves out the part naming
// restored services when there is none); then any entry of any service
// that still points at 127.0.0.1:port is switched off. Both backups are
// deleted once all is given back; a failed proxy write ends the restore, a
// failed bypass write ("还原 {service} 的代理绕过列表失败: {why}") lets it
// go on, and either keeps both files for the next restore. Without a usable
// backup, only the switching off is done. Safe to run again: a further run
// changes nothing.
tovrin::Result<std::string> restore_system_proxy(const std::filesystem::path& runtime_dir,
                                                 uint16_t port);

// Some entry of some network service, disabled services included, is on at
// 127.0.0.1:port or localhost:port. Reads only; false when the services
// cannot be listed.
bool is_any_service_pointing_to_us(uint16_t port);

// A takeover that was never undone: its per-service backup is in
// `runtime_dir` and is_any_service_pointing_to_us. Reads only; no tool runs
// without the backup.
bool takeover_left_over(const std::filesystem::path& runtime_dir, uint16_t port);

// Puts one saved proxy kind of `service` back: host and port, then its state.
// An entry that was off, incomplete, or pointed at ourselves ends switched off.
tovrin::Status restore_mac_proxy_entry(const std::string& service, std::string_view set_verb,
                                       std::string_view state_verb, const MacProxyEntry& entry,
                                       uint16_t port);

// ---- Pure pieces (for tests) ------------------------------------------------

// The entry names 127.0.0.1:port or localhost:port (any ASCII case), on or off.
bool entry_points_at(const MacProxyEntry& entry, uint16_t port);

// The backup a takeover writes: `now` holds each service's settings as read
// now, targets first. An entry (or bypass list) that is ours keeps the one
// `earlier` holds for that service, and so does an entry found on at exactly
// the host and port `earlier` holds for it switched off (a restore cut
// short); a service that is not a target is kept
// only while something of it is still ours. `kept` tells whether anything
// of `earlier` was kept.
std::vector<MacServiceProxyBackup> merge_service_backups(
    const std::vector<MacServiceProxyBackup>& now, size_t target_count,
    const std::vector<MacServiceProxyBackup>& earlier, uint16_t port, bool& kept);

// The output of `networksetup -listallnetworkservices`.
std::vector<std::string> parse_all_services(std::string_view text);

// Decimal digits with one optional leading "+", 0..65535; anything else is
// none (read_port) or 0 (parse_port).
std::optional<uint16_t> read_port(std::string_view text);
uint16_t parse_port(std::string_view text);

// The output of `scutil --proxy`.
SavedSystemProxy parse_scutil_proxy(std::string_view text);

// The summary server contains "127.0.0.1:PORT" or "localhost:PORT".
bool points_to_port(const SavedSystemProxy& proxy, uint16_t port);

// Enabled services with their devices from `networksetup -listnetworkserviceorder`.
std::vector<ServicePair> parse_service_order(std::string_view text);

// The interface named by `route -n get default`, if any.
std::optional<std::string> parse_default_interface(std::string_view text);

// `ifconfig DEVICE` says "status: active" and has an IPv4 address.
bool is_active_interface_output(std::string_view text);

// The target choice over listed pairs; `is_active` is asked once per pair
// whose device begins with "en", in pair order.
std::vector<std::string> choose_target_services(
    const std::vector<ServicePair>& pairs, const std::optional<std::string>& default_interface,
    const std::function<bool(const std::string& device)>& is_active);

// The output of a networksetup proxy getter.
MacProxyEntry parse_proxy_entry(std::string_view text);

// The output of `networksetup -getproxybypassdomains`.
std::vector<std::string> parse_bypass_domains(std::string_view text);

// A proxy getter's run as read_known_proxy_entry takes it.
tovrin::Result<MacProxyEntry> proxy_entry_of(const platform::ToolOutput& run);

// A bypass query's run as read_known_bypass_domains takes it.
tovrin::Result<std::vector<std::string>> bypass_domains_of(const platform::ToolOutput& run);

}  // namespace sysproxy
