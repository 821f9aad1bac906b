#pragma once
// Finding the user's own VPN or proxy (the first hop), telling SOCKS5 from
// HTTP, and reaching the static ISP landing through that first hop.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models.h"
#include "platform/runtime.h"
#include "util/result.h"

namespace sysproxy {
struct SavedSystemProxy;
}

namespace local_vpn {

// Ports common local proxy clients listen on, probed on 127.0.0.1 in this order.
inline constexpr std::array<uint16_t, 13> COMMON_LOCAL_PROXY_PORTS = {
    7890, 7892, 7897, 7891, 10808, 10809, 1080, 2080, 2081, 20171, 8889, 8080, 8888};

// Limits of one candidate's probe.
inline constexpr std::chrono::milliseconds PROBE_CONNECT_LIMIT{120};
inline constexpr std::chrono::milliseconds PROBE_IO_LIMIT{150};

// Where a candidate came from; the label shows in the result's detail.
inline constexpr std::string_view LABEL_SYSTEM_PROXY = "系统代理";
inline constexpr std::string_view LABEL_BACKUP = "原系统 VPN";
inline constexpr std::string_view LABEL_COMMON_PORT = "本机监听端口";

struct Candidate {
    std::string host;
    uint16_t port = 0;
    std::string_view label;
    bool operator==(const Candidate&) const = default;
};

// Scans for the first hop: the current system proxy, the proxy from before
// the takeover (the backup in runtime_dir), the common local ports, then a
// tunnel adapter carrying the default route. Blocks; never fails.
models::DetectedLocalVpn detect_local_vpn(const std::filesystem::path& runtime_dir);

// Reads a system proxy server text ("127.0.0.1:7890", "web=h:p;secure=h:p",
// "socks5://localhost:1080") into a host and a port; "localhost" becomes
// "127.0.0.1".
std::optional<std::pair<std::string, uint16_t>> parse_proxy_server_str(std::string_view text);

// Tells a listening local proxy's protocol: SOCKS5 when it accepts the
// no-authentication greeting, HTTP when it refuses it but takes a second
// connection, none otherwise. The host must be an IP literal ("[v6]" for
// IPv6); names are never looked up. Blocks for at most the probe limits.
std::optional<models::IspProtocol> probe_local_proxy_protocol(const std::string& host,
                                                              uint16_t port);

// Opens a TCP tunnel to the ISP landing: through the first hop with SOCKS5
// or HTTP CONNECT (never with credentials), or directly for a tunnel adapter.
// An HTTP first hop is never sent a host holding control characters.
platform::Task<tovrin::Result<platform::TcpStream>> open_tunnel_to_isp(models::LocalVpnConfig hop,
                                                                       std::string isp_host,
                                                                       uint16_t isp_port);

// Decides the ISP landing's protocol by talking to it through the first hop;
// the stored protocol when it was set explicitly; a guess by port when
// nothing answers. Never fails.
platform::Task<models::IspProtocol> auto_detect_isp_protocol(models::IspLandingConfig isp,
                                                             models::LocalVpnConfig hop);

// The decision with the IPv4 echo service's host given, which the HTTP test
// asks the landing to CONNECT to on port 443.
platform::Task<models::IspProtocol> detect_isp_protocol_via(models::IspLandingConfig isp,
                                                            models::LocalVpnConfig hop,
                                                            std::string echo_host);

// RFC 4648 Base64, standard alphabet, "=" padding.
std::string base64_encode(std::string_view bytes);

// The steps of detection, exposed so each can be checked on its own.
// `current` is the live system proxy, `backup` the one saved before the
// shield took over.
std::vector<Candidate> collect_candidates(const std::optional<sysproxy::SavedSystemProxy>& current,
                                          const std::optional<sysproxy::SavedSystemProxy>& backup);
// Probes the candidates in order; the first protocol wins and the process
// listening on its port is looked up. Without a winner, the routing table
// decides between a tunnel adapter and nothing found.
models::DetectedLocalVpn scan_candidates(const std::vector<Candidate>& candidates,
                                         std::optional<std::string> raw_system_proxy);
// The process name in `lsof -F c` output: the first "c" line with text.
std::optional<std::string> parse_lsof_command(std::string_view output);
// Tunnel adapters ("utun*") carrying a default route (or one of its halves)
// in `netstat -rn -f inet` output, in order of first appearance.
std::vector<std::string> parse_tunnel_adapters(std::string_view output);
// True when an HTTP answer's status line reads status 200.
bool is_http_200(std::string_view answer);

}  // namespace local_vpn
