#include "models.h"

#include "util/text.h"

namespace models {

std::string_view to_string(RoutingMode v) { return v == RoutingMode::Rule ? "rule" : "global"; }
std::string_view to_string(IspScope v) {
    return v == IspScope::AiOnly ? "ai_only" : "all_overseas";
}
std::string_view to_string(IspProtocol v) { return v == IspProtocol::Socks5 ? "socks5" : "http"; }
std::string_view to_string(RelayMode v) {
    return v == RelayMode::LocalVpn ? "local_vpn" : "dedicated_vps";
}
std::string_view to_string(LocalVpnKind v) {
    return v == LocalVpnKind::LocalProxy ? "local_proxy" : "tun_passthrough";
}

std::string default_localhost() { return "127.0.0.1"; }

std::optional<IspLandingConfig> ServerProfile::active_isp() const {
    if (!isp_landing || !isp_landing->enabled || isp_landing->port == 0 ||
        tovrin::trim_view(isp_landing->server).empty())
        return std::nullopt;
    return isp_landing;
}

std::string ServerProfile::expected_claude_egress_ip() const {
    if (auto isp = active_isp()) return tovrin::trim(isp->server);
    return tovrin::trim(server_ip);
}

}  // namespace models
