/*
 * Maps each enumeration to its JSON string table and decides when a profile's ISP landing counts
 * as active. It also derives which exit IP follows from that choice.
 */
#include "models.h"

#include "util/text.h"

namespace models {

namespace {

// One table per enumeration, in member order: its JSON strings.
constexpr std::string_view ROUTING_MODE_NAMES[] = {"rule", "global"};
constexpr std::string_view ISP_SCOPE_NAMES[] = {"ai_only", "all_overseas"};
constexpr std::string_view ISP_PROTOCOL_NAMES[] = {"socks5", "http"};
constexpr std::string_view RELAY_MODE_NAMES[] = {"local_vpn", "dedicated_vps"};
constexpr std::string_view LOCAL_VPN_KIND_NAMES[] = {"local_proxy", "tun_passthrough"};

}  // namespace

std::span<const std::string_view> enum_names(RoutingMode) { return ROUTING_MODE_NAMES; }
std::span<const std::string_view> enum_names(IspScope) { return ISP_SCOPE_NAMES; }
std::span<const std::string_view> enum_names(IspProtocol) { return ISP_PROTOCOL_NAMES; }
std::span<const std::string_view> enum_names(RelayMode) { return RELAY_MODE_NAMES; }
std::span<const std::string_view> enum_names(LocalVpnKind) { return LOCAL_VPN_KIND_NAMES; }

// Indexes the table by the member's numeric value, so every table needs one entry per member, in
// declaration order.
std::string_view to_string(RoutingMode v) { return enum_names(v)[static_cast<size_t>(v)]; }
std::string_view to_string(IspScope v) { return enum_names(v)[static_cast<size_t>(v)]; }
std::string_view to_string(IspProtocol v) { return enum_names(v)[static_cast<size_t>(v)]; }
std::string_view to_string(RelayMode v) { return enum_names(v)[static_cast<size_t>(v)]; }
std::string_view to_string(LocalVpnKind v) { return enum_names(v)[static_cast<size_t>(v)]; }

std::string default_localhost() { return "127.0.0.1"; }

// Any one of these makes the landing inactive: a missing landing, enabled == false, port 0, or a
// server that is blank after trimming. The server returned is the stored one, untrimmed.
std::optional<IspLandingConfig> ServerProfile::active_isp() const {
    if (!isp_landing || !isp_landing->enabled || isp_landing->port == 0 ||
        tovrin::trim_view(isp_landing->server).empty())
        return std::nullopt;
    return isp_landing;
}

std::string ServerProfile::expected_claude_egress_ip() const {
    // With an active landing whose server is " host ", the result is "host", whatever server_ip
    // holds.
    if (auto isp = active_isp()) return tovrin::trim(isp->server);
    return tovrin::trim(server_ip);
}

}  // namespace models
