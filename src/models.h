/*
 * Declares the plain records the program moves between its panel, its profile store and its
 * checks, along with their enumerations and the fixed local ports. Each record is an aggregate
 * with member defaults and a defaulted operator==, which compares every member in declaration
 * order, so whole values can be compared at once. ServerProfile alone has behaviour: active_isp
 * and expected_claude_egress_ip both read its isp_landing and server_ip. Enumeration values double
 * as indexes into the string tables behind enum_names and to_string, and that fixes their member
 * order.
 */
#pragma once
// The records exchanged with the panel and kept on disk, the enumerations,
// and the fixed local endpoints. JSON forms live in models_json.h.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace models {

// Fixed local endpoints of the engine.
inline constexpr std::string_view LOOPBACK_HOST = "127.0.0.1";
// MIXED_PORT and CONTROLLER_PORT also serve as the starting values of ShieldStatus.
inline constexpr uint16_t MIXED_PORT = 17890;
inline constexpr uint16_t CONTROLLER_PORT = 19090;
inline constexpr uint16_t DNS_LISTEN_PORT = 15353;
// Ports local VPN detection never takes for the user's proxy.
inline constexpr std::array<uint16_t, 4> OWN_PORTS = {DNS_LISTEN_PORT, MIXED_PORT, CONTROLLER_PORT,
                                                      58159};
inline constexpr uint16_t DEFAULT_LOCAL_VPN_PORT = 7890;
inline constexpr uint16_t DEFAULT_LOCAL_RELAY_PORT = 7892;
// Ports taken for HTTP proxies when the protocol is neither given nor detected.
inline constexpr std::array<uint16_t, 7> HTTP_PORT_GUESSES = {3128, 8000,  8080, 8888,
                                                              9000, 12323, 51523};

// Enumerations: member 0 first, as in their JSON string tables.
enum class RoutingMode { Rule, Global };
// Appending a member here needs a matching string at the end of its table in models.cpp, or
// to_string reads past the table.
enum class IspScope { AiOnly, AllOverseas };
enum class IspProtocol { Socks5, Http };
enum class RelayMode { LocalVpn, DedicatedVps };
enum class LocalVpnKind { LocalProxy, TunPassthrough };

// Each enumeration's JSON strings in member order (the argument only picks
// the table).
std::span<const std::string_view> enum_names(RoutingMode);
std::span<const std::string_view> enum_names(IspScope);
std::span<const std::string_view> enum_names(IspProtocol);
std::span<const std::string_view> enum_names(RelayMode);
std::span<const std::string_view> enum_names(LocalVpnKind);

// The JSON strings ("rule", "socks5", ...).
std::string_view to_string(RoutingMode v);
std::string_view to_string(IspScope v);
std::string_view to_string(IspProtocol v);
std::string_view to_string(RelayMode v);
std::string_view to_string(LocalVpnKind v);

// A new "127.0.0.1" each call: the default host of a first hop.
std::string default_localhost();

// An ISP landing hop. active_isp accepts it only when enabled is true, server is non-blank and
// port is non-zero.
struct IspLandingConfig {
    bool enabled = false;
    IspProtocol protocol = IspProtocol::Socks5;
    bool explicit_protocol = false;
    std::string server;
    // 0 means unset: active_isp treats a landing with port 0 as absent.
    uint16_t port = 0;
    std::optional<std::string> username;
    std::optional<std::string> password;
    IspScope scope = IspScope::AiOnly;
    bool operator==(const IspLandingConfig&) const = default;
};

struct LocalVpnConfig {
    LocalVpnKind kind = LocalVpnKind::LocalProxy;
    IspProtocol protocol = IspProtocol::Socks5;
    std::string host = default_localhost();
    uint16_t port = 0;
    std::optional<std::string> process_name;
    std::optional<std::string> label;
    bool operator==(const LocalVpnConfig&) const = default;
};

// Only isp_landing is listed without defaulted in its JSON record.
struct LocalVpnQuickSetupInput {
    IspLandingConfig isp_landing;
    std::optional<LocalVpnConfig> local_vpn;
    RoutingMode routing_mode = RoutingMode::Rule;
    std::optional<std::string> label;
    bool operator==(const LocalVpnQuickSetupInput&) const = default;
};

struct RealityConfig {
    uint16_t port = 0;
    std::string uuid;
    std::string public_key;
    std::string short_id;
    std::string sni;
    std::string flow;
    bool operator==(const RealityConfig&) const = default;
};

struct Hysteria2Config {
    uint16_t port = 0;
    std::string password;
    std::string sni;
    std::string sha256_pin;
    bool operator==(const Hysteria2Config&) const = default;
};

// The record that the profile store saves as profile.json. relay_mode starts at DedicatedVps here,
// unlike ShieldStatus, whose relay_mode starts at LocalVpn.
struct ServerProfile {
    RelayMode relay_mode = RelayMode::DedicatedVps;
    std::optional<LocalVpnConfig> local_vpn;
    std::string label;
    std::string server_ip;
    std::string provisioned_at;
    RealityConfig reality;
    Hysteria2Config hysteria2;
    // Absent or inactive landings both make expected_claude_egress_ip fall back to server_ip.
    std::optional<IspLandingConfig> isp_landing;
    RoutingMode routing_mode = RoutingMode::Rule;
    std::optional<std::string> xray_version;
    std::optional<std::string> hysteria_version;
    bool operator==(const ServerProfile&) const = default;

    // The ISP landing when it is active: present, enabled, a server that is
    // not blank after trimming, a non-zero port. Returned as stored.
    std::optional<IspLandingConfig> active_isp() const;
    // The exit IP the AI service should see: the active landing's trimmed
    // server, else the trimmed server_ip.
    std::string expected_claude_egress_ip() const;
};

struct EnvironmentSafety {
    std::string os;
    bool safe_mode = false;
    std::string reason;
    bool host_orvell_detected = false;
    bool mihomo_binary_found = false;
    std::optional<std::string> mihomo_binary_path;
    bool ssh_binary_found = false;
    std::string app_data_dir;
    bool operator==(const EnvironmentSafety&) const = default;
};

// The port fields start at the fixed engine ports, so a default-built status already reports them.
struct ShieldStatus {
    bool shield_active = false;
    bool mihomo_running = false;
    bool killswitch_active = false;
    bool sysproxy_active = false;
    RelayMode relay_mode = RelayMode::LocalVpn;
    std::optional<std::string> local_vpn_target;
    RoutingMode routing_mode = RoutingMode::Rule;
    bool safe_mode = false;
    std::optional<std::string> active_server_ip;
    std::optional<std::string> active_isp_ip;
    std::optional<std::string> expected_egress_ip;
    uint16_t mixed_port = MIXED_PORT;
    uint16_t controller_port = CONTROLLER_PORT;
    std::string last_message;
    bool operator==(const ShieldStatus&) const = default;
};

struct EnvGuardStatus {
    bool webrtc_protected = false;
    std::vector<std::string> webrtc_browsers;
    std::string current_timezone;
    std::optional<std::string> target_timezone;
    std::optional<std::string> original_timezone;
    bool timezone_synced = false;
    bool has_backup = false;
    std::string detail;
    bool operator==(const EnvGuardStatus&) const = default;
};

struct DryRunBundle {
    std::string mihomo_config;
    std::string windows_firewall_script;
    std::string macos_pf_anchor;
    std::string server_install_script;
    bool operator==(const DryRunBundle&) const = default;
};

// detected, kind, protocol, host and port default to false, member 0, member 0, empty and 0, so a
// default value reads as "nothing found".
struct DetectedLocalVpn {
    bool detected = false;
    LocalVpnKind kind = LocalVpnKind::LocalProxy;
    IspProtocol protocol = IspProtocol::Socks5;
    std::string host;
    uint16_t port = 0;
    std::optional<std::string> process_name;
    std::optional<std::string> raw_system_proxy;
    std::vector<std::string> tun_adapters;
    std::string detail;
    bool operator==(const DetectedLocalVpn&) const = default;
};

struct ProbeItem {
    std::string id;
    std::string name;
    std::string status;
    std::string detail;
    std::optional<uint64_t> latency_ms;
    bool operator==(const ProbeItem&) const = default;
};

// probes holds one ProbeItem per check; overall and each item's status are free strings, not
// enumerations.
struct HealthCheckReport {
    std::string checked_at;
    std::string overall;
    std::optional<std::string> detected_ipv4;
    std::optional<std::string> cloudflare_ip;
    std::optional<std::string> cloudflare_loc;
    std::optional<std::string> cloudflare_colo;
    std::optional<std::string> expected_server_ip;
    std::optional<std::string> relay_vps_ip;
    bool isp_chained = false;
    std::vector<ProbeItem> probes;
    bool operator==(const HealthCheckReport&) const = default;
};

// reachable, latency_ms and error are separate fields; nothing in the type ties them together.
struct PortProbeResult {
    std::string host;
    uint16_t port = 0;
    bool reachable = false;
    std::optional<uint64_t> latency_ms;
    std::optional<std::string> error;
    bool operator==(const PortProbeResult&) const = default;
};

}  // namespace models
