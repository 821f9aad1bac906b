// The tunnel through the first hop to the ISP landing, and the ISP landing's
// protocol decision built on it.

#include <algorithm>
#include <array>

#include "local_vpn/local_vpn.h"
#include "platform/endpoints.h"
#include "platform/socket.h"
#include "util/text.h"

namespace local_vpn {
namespace {

using namespace std::chrono_literals;
using models::IspProtocol;
using models::LocalVpnConfig;
using platform::Task;
using platform::TcpStream;
using tovrin::fail;
using tovrin::Result;
using tovrin::UserMessage;

constexpr platform::Millis kDirectConnectLimit = 3000ms;
constexpr platform::Millis kHopConnectLimit = 2000ms;
constexpr platform::Millis kHttpAnswerLimit = 3000ms;
constexpr platform::Millis kSocksMethodLimit = 2000ms;
constexpr platform::Millis kSocksReplyLimit = 3000ms;
// Sends and the bound-address read have no limit of their own in the
// protocol; a stalled first hop must still not hold the caller forever.
constexpr platform::Millis kSendLimit = 3000ms;
constexpr platform::Millis kTestAnswerLimit = 1800ms;

constexpr std::string_view kHopGreeting("\x05\x01\x00", 3);
constexpr std::string_view kLandingGreeting("\x05\x02\x00\x02", 4);

std::string hostport(std::string_view host, uint16_t port) {
    return tovrin::fill("{}:{}", {host, std::to_string(port)});
}

// A failed step: its own time-out text when the limit struck, else the
// system's error text alone.
UserMessage step_error(const std::error_code& ec, std::string_view timeout_text) {
    if (platform::is_time_limit(ec)) return fail(std::string(timeout_text));
    return fail(platform::error_text(ec));
}

Task<Result<TcpStream>> connect_direct(std::string host, uint16_t port) {
    auto c = co_await platform::connect_tcp(hostport(host, port), kDirectConnectLimit);
    if (platform::is_time_limit(c.error)) co_return fail("连接 ISP 超时");
    if (c.error) co_return fail("连接 ISP 失败: " + platform::error_text(c.error));
    co_return std::move(c.stream);
}

Task<Result<TcpStream>> connect_hop(std::string host, uint16_t port) {
    auto c = co_await platform::connect_tcp(hostport(host, port), kHopConnectLimit);
    if (platform::is_time_limit(c.error)) co_return fail("连接本机 VPN 超时");
    if (c.error) co_return fail("连接本机 VPN 失败: " + platform::error_text(c.error));
    co_return std::move(c.stream);
}

// A control character (CR and LF above all) would end the request line or
// header early and let the host add lines of its own to what the first hop
// reads.
bool has_control_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
    });
}

Task<Result<TcpStream>> http_connect(TcpStream stream, std::string host, uint16_t port) {
    if (has_control_character(host)) co_return fail("本机 VPN HTTP CONNECT 隧道建立失败");
    std::string target = hostport(host, port);
    std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    if (auto ec = co_await stream.write_all(request, kSendLimit))
        co_return step_error(ec, "经本机 VPN HTTP 隧道超时");
    std::array<char, 512> buf{};
    auto r = co_await stream.read_some(buf.data(), buf.size(), kHttpAnswerLimit);
    if (platform::is_time_limit(r.error)) co_return fail("经本机 VPN HTTP 隧道超时");
    // An end of stream is an empty answer, not a read error.
    if (r.error && !platform::is_end_of_stream(r.error))
        co_return fail(platform::error_text(r.error));
    std::string answer = tovrin::utf8_lossy(std::string_view(buf.data(), r.bytes));
    if (!is_http_200(answer)) co_return fail("本机 VPN HTTP CONNECT 隧道建立失败");
    co_return std::move(stream);
}

// The reply code a SOCKS5 first hop gives for a host it cannot reach.
constexpr unsigned char kHostUnreachable = 0x04;

UserMessage forward_failed(unsigned char code) {
    return fail(tovrin::fill("本机 VPN 转发至 ISP 失败 (code={})", {std::to_string(code)}));
}

// The CONNECT request's address: an IPv4 literal as four octets, anything
// else (IPv6 literals included) as a name of at most 255 bytes.
std::optional<std::string> socks_address(const std::string& host) {
    if (auto v4 = platform::parse_ipv4(host)) {
        std::string out(1, '\x01');
        out.append(reinterpret_cast<const char*>(&*v4), 4);
        return out;
    }
    if (host.size() > 255) return std::nullopt;
    std::string out(1, '\x03');
    out.push_back(static_cast<char>(host.size()));
    out += host;
    return out;
}

Task<Result<TcpStream>> socks5_connect(TcpStream stream, std::string host, uint16_t port) {
    if (auto ec = co_await stream.write_all(kHopGreeting, kSendLimit))
        co_return step_error(ec, "本机 VPN SOCKS5 握手超时");
    std::array<unsigned char, 2> method{};
    if (auto ec = co_await stream.read_exact(method.data(), method.size(), kSocksMethodLimit))
        co_return step_error(ec, "本机 VPN SOCKS5 握手超时");
    if (method[0] != 0x05 || method[1] != 0x00) co_return fail("本机 VPN SOCKS5 握手失败");

    // A host holding a NUL byte is no name that resolves, and a first hop
    // would cut it at the NUL and connect to what comes before. It fails as
    // such a name does, without being sent.
    if (host.find('\0') != std::string::npos) co_return forward_failed(kHostUnreachable);
    auto address = socks_address(host);
    if (!address) co_return fail("ISP 主机名过长");
    std::string request("\x05\x01\x00", 3);
    request += *address;
    request.push_back(static_cast<char>(port >> 8));
    request.push_back(static_cast<char>(port & 0xFF));
    if (auto ec = co_await stream.write_all(request, kSendLimit))
        co_return step_error(ec, "经本机 VPN 连接 ISP 超时");

    std::array<unsigned char, 4> head{};
    if (auto ec = co_await stream.read_exact(head.data(), head.size(), kSocksReplyLimit))
        co_return step_error(ec, "经本机 VPN 连接 ISP 超时");
    if (head[0] != 0x05 || head[1] != 0x00) co_return forward_failed(head[1]);

    std::size_t bound = 0;
    if (head[3] == 0x01) {
        bound = 6;
    } else if (head[3] == 0x04) {
        bound = 18;
    } else if (head[3] == 0x03) {
        unsigned char len = 0;
        if (auto ec = co_await stream.read_exact(&len, 1, kSocksReplyLimit))
            co_return step_error(ec, "经本机 VPN 连接 ISP 超时");
        bound = static_cast<std::size_t>(len) + 2;
    }
    if (bound > 0) {
        std::array<char, 257> skip{};
        if (auto ec = co_await stream.read_exact(skip.data(), bound, kSocksReplyLimit))
            co_return step_error(ec, "经本机 VPN 连接 ISP 超时");
    }
    co_return std::move(stream);
}

Task<Result<TcpStream>> through_hop(LocalVpnConfig hop, std::string host, uint16_t port) {
    auto connected = co_await connect_hop(hop.host, hop.port);
    if (!connected) co_return connected.message();
    if (hop.protocol == IspProtocol::Http) {
        auto tunnel = co_await http_connect(std::move(*connected), std::move(host), port);
        co_return tunnel;
    }
    auto tunnel = co_await socks5_connect(std::move(*connected), std::move(host), port);
    co_return tunnel;
}

// The SOCKS5 test: a greeting offering no authentication and user name with
// password. A SOCKS5 landing answers 05 whatever it picks; an HTTP one often
// answers with an error page starting "HTTP".
Task<std::optional<IspProtocol>> socks5_test(LocalVpnConfig hop, std::string host, uint16_t port) {
    auto tunnel = co_await open_tunnel_to_isp(std::move(hop), std::move(host), port);
    if (!tunnel) co_return std::nullopt;
    std::optional<IspProtocol> answer;
    if (!co_await tunnel->write_all(kLandingGreeting, kTestAnswerLimit)) {
        std::array<unsigned char, 2> reply{};
        if (!co_await tunnel->read_exact(reply.data(), reply.size(), kTestAnswerLimit)) {
            if (reply[0] == 0x05)
                answer = IspProtocol::Socks5;
            else if (reply[0] == 'H' && reply[1] == 'T')
                answer = IspProtocol::Http;
        }
    }
    tunnel->close();
    co_return answer;
}

Task<std::optional<IspProtocol>> http_test(LocalVpnConfig hop, models::IspLandingConfig isp,
                                           std::string host, std::string echo_host) {
    auto tunnel = co_await open_tunnel_to_isp(std::move(hop), std::move(host), isp.port);
    if (!tunnel) co_return std::nullopt;
    std::string target = echo_host + ":443";
    std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (isp.password && isp.username && !isp.username->empty())
        request += "Proxy-Authorization: Basic " +
                   base64_encode(*isp.username + ":" + *isp.password) + "\r\n";
    request += "\r\n";
    std::optional<IspProtocol> answer;
    if (!co_await tunnel->write_all(request, kTestAnswerLimit)) {
        std::array<char, 16> buf{};
        auto r = co_await tunnel->read_some(buf.data(), buf.size(), kTestAnswerLimit);
        if (!r.error && r.bytes >= 5 && std::string_view(buf.data(), 5) == "HTTP/")
            answer = IspProtocol::Http;
    }
    tunnel->close();
    co_return answer;
}

}  // namespace

bool is_http_200(std::string_view answer) {
    // Only the status line counts: "HTTP/<version> 200" followed by a space,
    // the line end or the end of what was read.
    std::string_view line = answer.substr(0, answer.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 5 || line.substr(0, 5) != "HTTP/") return false;
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) return false;
    std::string_view rest = line.substr(sp + 1);
    if (rest.substr(0, 3) != "200") return false;
    return rest.size() == 3 || rest[3] == ' ';
}

Task<Result<TcpStream>> open_tunnel_to_isp(LocalVpnConfig hop, std::string isp_host,
                                           uint16_t isp_port) {
    if (hop.kind == models::LocalVpnKind::TunPassthrough) {
        auto direct = co_await connect_direct(std::move(isp_host), isp_port);
        co_return direct;
    }
    // A failed step drops the stream, which closes the connection.
    auto tunnel = co_await through_hop(std::move(hop), std::move(isp_host), isp_port);
    co_return tunnel;
}

Task<IspProtocol> detect_isp_protocol_via(models::IspLandingConfig isp, LocalVpnConfig hop,
                                          std::string echo_host) {
    if (isp.explicit_protocol) co_return isp.protocol;
    std::string host = tovrin::trim(isp.server);
    auto by_socks = co_await socks5_test(hop, host, isp.port);
    if (by_socks) co_return *by_socks;
    auto by_http = co_await http_test(hop, isp, host, std::move(echo_host));
    if (by_http) co_return *by_http;
    const auto& guesses = models::HTTP_PORT_GUESSES;
    bool http_port = std::find(guesses.begin(), guesses.end(), isp.port) != guesses.end();
    co_return http_port ? IspProtocol::Http : IspProtocol::Socks5;
}

Task<IspProtocol> auto_detect_isp_protocol(models::IspLandingConfig isp, LocalVpnConfig hop) {
    std::string echo_host = endpoints::host(endpoints::Service::Ipv4Echo);
    auto decided =
        co_await detect_isp_protocol_via(std::move(isp), std::move(hop), std::move(echo_host));
    co_return decided;
}

}  // namespace local_vpn
