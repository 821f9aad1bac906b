// Local VPN detection: candidates, the protocol probe, the listening process
// and the tunnel adapters of the routing table.

#include "local_vpn/local_vpn.h"

#include <algorithm>

#include "platform/host.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "sysproxy/sysproxy.h"
#include "util/text.h"

namespace local_vpn {
namespace {

using models::DetectedLocalVpn;
using models::IspProtocol;

// Ports in OWN_PORTS are never offered as candidates, so the program does not detect itself as a
// local proxy.
bool is_own_port(uint16_t port) {
    return std::find(models::OWN_PORTS.begin(), models::OWN_PORTS.end(), port) !=
           models::OWN_PORTS.end();
}

// Decimal digits, optionally after one "+", at most 65535.
std::optional<uint16_t> read_port(std::string_view s) {
    // One leading '+' is allowed, so "+8080" reads as 8080.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint32_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // The limit is checked after every digit, so the value never wraps: "65536" and "999999"
        // both give nullopt.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

std::optional<std::pair<std::string, uint16_t>> parse_entry(std::string_view entry) {
    std::string_view e = tovrin::trim_view(entry);
    if (auto eq = e.find('='); eq != std::string_view::npos)
        e = tovrin::trim_view(e.substr(eq + 1));
    if (auto scheme = e.find("://"); scheme != std::string_view::npos)
        e = tovrin::trim_view(e.substr(scheme + 3));
    // The last colon splits host from port, so everything before it, colons included, stays in the
    // host.
    auto colon = e.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string host = tovrin::trim(e.substr(0, colon));
    auto port = read_port(tovrin::trim_view(e.substr(colon + 1)));
    // Port 0 and an empty host are refused along with unreadable ports.
    if (!port || *port == 0 || host.empty()) return std::nullopt;
    if (tovrin::iequals_ascii(host, "localhost")) host = std::string(models::LOOPBACK_HOST);
    return std::make_pair(std::move(host), *port);
}

// Newline is left out because the text has already been split into lines.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

std::optional<std::string> listening_process(uint16_t port) {
    auto run = platform::run_tool(
        platform::tools::LSOF, {"-nP", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN", "-F", "c"});
    if (!run || !run->success()) return std::nullopt;
    return parse_lsof_command(run->stdout_text);
}

std::vector<std::string> tunnel_adapters() {
    // Reads the IPv4 routing table numerically; any failure gives an empty list, which
    // scan_candidates treats as no tunnel.
    auto run = platform::run_tool(platform::tools::NETSTAT, {"-rn", "-f", "inet"});
    if (!run || !run->success()) return {};
    return parse_tunnel_adapters(run->stdout_text);
}

}  // namespace

models::DetectedLocalVpn detect_local_vpn(const std::filesystem::path& runtime_dir) {
    auto current = sysproxy::read_current_system_proxy();
    // The raw proxy text is kept for the result only when the current system proxy is enabled and
    // not blank.
    std::optional<std::string> raw;
    if (current && current->proxy_enable == 1 && !tovrin::trim_view(current->proxy_server).empty())
        raw = current->proxy_server;
    auto backup = sysproxy::load_saved_backup(runtime_dir);
    return scan_candidates(collect_candidates(current, backup), std::move(raw));
}

std::optional<std::pair<std::string, uint16_t>> parse_proxy_server_str(std::string_view text) {
    std::string_view t = tovrin::trim_view(text);
    if (t.empty()) return std::nullopt;
    if (t.find(';') == std::string_view::npos) return parse_entry(t);
    while (true) {
        auto semi = t.find(';');
        if (auto found = parse_entry(t.substr(0, semi))) return found;
        if (semi == std::string_view::npos) return std::nullopt;
        t.remove_prefix(semi + 1);
    }
}

std::optional<IspProtocol> probe_local_proxy_protocol(const std::string& host, uint16_t port) {
    auto addr = platform::parse_socket_address(host + ":" + std::to_string(port));
    // A host and port that do not form a socket address, or a connect that fails within
    // PROBE_CONNECT_LIMIT, give nullopt: nothing is taken to be listening.
    if (!addr) return std::nullopt;
    std::error_code ec;
    auto first = platform::BlockingSocket::connect(*addr, PROBE_CONNECT_LIMIT, ec);
    if (ec) return std::nullopt;
    (void)first.set_timeouts(PROBE_IO_LIMIT, PROBE_IO_LIMIT);
    static constexpr unsigned char kGreeting[] = {0x05, 0x01, 0x00};
    if (!first.send_all(kGreeting, sizeof kGreeting)) {
        unsigned char reply[2] = {};
        if (!first.recv_exact(reply, sizeof reply) && reply[0] == 0x05 && reply[1] == 0x00)
            return IspProtocol::Socks5;
    }
    // Not a SOCKS5 proxy without authentication: a second connection, made
    // while the first is still open, tells an HTTP proxy from a dead port.
    auto second = platform::BlockingSocket::connect(*addr, PROBE_CONNECT_LIMIT, ec);
    if (ec) return std::nullopt;
    return IspProtocol::Http;
}

std::vector<Candidate> collect_candidates(const std::optional<sysproxy::SavedSystemProxy>& current,
                                          const std::optional<sysproxy::SavedSystemProxy>& backup) {
    std::vector<Candidate> out;
    // Duplicates are matched on host and port, so the same port under another host spelling is
    // still probed separately.
    auto has = [&](std::string_view host, uint16_t port) {
        return std::any_of(out.begin(), out.end(),
                           [&](const Candidate& c) { return c.host == host && c.port == port; });
    };
    // Order sets probing priority: the current system proxy, then the saved backup, then the
    // common ports on the loopback host.
    if (current && current->proxy_enable == 1 &&
        !tovrin::trim_view(current->proxy_server).empty()) {
        if (auto hp = parse_proxy_server_str(current->proxy_server); hp && !is_own_port(hp->second))
            out.push_back({hp->first, hp->second, LABEL_SYSTEM_PROXY});
    }
    if (backup && backup->proxy_enable == 1) {
        if (auto hp = parse_proxy_server_str(backup->proxy_server);
            hp && !is_own_port(hp->second) && !has(hp->first, hp->second))
            out.push_back({hp->first, hp->second, LABEL_BACKUP});
    }
    // A common port already present for the loopback host is not added twice.
    for (uint16_t port : COMMON_LOCAL_PROXY_PORTS) {
        if (is_own_port(port) || has(models::LOOPBACK_HOST, port)) continue;
        out.push_back({std::string(models::LOOPBACK_HOST), port, LABEL_COMMON_PORT});
    }
    return out;
}

models::DetectedLocalVpn scan_candidates(const std::vector<Candidate>& candidates,
                                         std::optional<std::string> raw_system_proxy) {
    DetectedLocalVpn out;
    out.raw_system_proxy = std::move(raw_system_proxy);
    // Candidates are probed one at a time in order, and the first that answers ends the scan, so
    // later ones are never contacted.
    for (const auto& c : candidates) {
        auto protocol = probe_local_proxy_protocol(c.host, c.port);
        if (!protocol) continue;
        out.detected = true;
        out.kind = models::LocalVpnKind::LocalProxy;
        out.protocol = *protocol;
        out.host = c.host;
        out.port = c.port;
        // The process is looked up by port alone, without the host.
        out.process_name = listening_process(c.port);
        std::string process = out.process_name ? *out.process_name + " · " : std::string();
        // The placeholders take, in order: the label, the process name with a separator (empty
        // when it is unknown), the host, the port and the protocol word.
        out.detail = tovrin::fill("已通过{}识别本机 VPN：{}{}:{}（{}）",
                                  {c.label, process, c.host, std::to_string(c.port),
                                   *protocol == IspProtocol::Socks5 ? "SOCKS5" : "HTTP"});
        return out;
    }
    // The routing table is read only when no candidate answered.
    out.tun_adapters = tunnel_adapters();
    if (!out.tun_adapters.empty()) {
        out.detected = true;
        out.kind = models::LocalVpnKind::TunPassthrough;
        out.protocol = IspProtocol::Http;
        out.host = std::string(models::LOOPBACK_HOST);
        // Port 0 here means there is no local proxy to connect to; traffic goes through the tunnel
        // adapter.
        out.port = 0;
        out.detail = tovrin::fill("已检测到全局 VPN 虚拟网卡（{}），将直接借道该 VPN 串联静态 ISP",
                                  {out.tun_adapters.front()});
        return out;
    }
    // When nothing is detected, the result still carries defaults: SOCKS5 on the loopback host at
    // DEFAULT_LOCAL_VPN_PORT.
    out.detected = false;
    out.kind = models::LocalVpnKind::LocalProxy;
    out.protocol = IspProtocol::Socks5;
    out.host = std::string(models::LOOPBACK_HOST);
    out.port = models::DEFAULT_LOCAL_VPN_PORT;
    out.detail = "暂未检测到运行中的本机 VPN。请先开启电脑上的 VPN 软件，再点击「重新检测」。";
    return out;
}

std::optional<std::string> parse_lsof_command(std::string_view output) {
    std::string text = tovrin::utf8_lossy(output);
    for (std::string_view line : tovrin::split_lines(text)) {
        // Only the first non-empty command name is returned, even when several processes listen on
        // the port.
        if (line.empty() || line.front() != 'c') continue;
        std::string name = tovrin::trim(line.substr(1));
        if (!name.empty()) return name;
    }
    return std::nullopt;
}

std::vector<std::string> parse_tunnel_adapters(std::string_view output) {
    // These are the destination spellings that identify a default route or one of its two halves.
    static constexpr std::string_view kDefaultHalves[] = {"0/1", "default", "128.0/1", "0.0.0.0/1",
                                                          "128.0.0.0/1"};
    std::string text = tovrin::utf8_lossy(output);
    std::vector<std::string> adapters;
    for (std::string_view line : tovrin::split_lines(text)) {
        std::vector<std::string_view> cols;
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && is_blank(line[i])) ++i;
            std::size_t start = i;
            while (i < line.size() && !is_blank(line[i])) ++i;
            if (i > start) cols.push_back(line.substr(start, i - start));
        }
        // The fourth column is the interface name; only routes through interfaces whose names
        // begin with "utun" count.
        if (cols.size() < 4 || cols[3].substr(0, 4) != "utun") continue;
        if (std::find(std::begin(kDefaultHalves), std::end(kDefaultHalves), cols[0]) ==
            std::end(kDefaultHalves))
            continue;
        std::string name(cols[3]);
        // Names are kept in first-seen order without repeats, so the first one, used in the detail
        // text, comes from the earliest matching route.
        if (std::find(adapters.begin(), adapters.end(), name) == adapters.end())
            adapters.push_back(std::move(name));
    }
    return adapters;
}

std::string base64_encode(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Every three input bytes, and any final partial group, become four output characters: 4 bytes
    // reserve 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) {
        return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k]));
    };
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += kAlphabet[n >> 18 & 63];
        out += kAlphabet[n >> 12 & 63];
        out += kAlphabet[n >> 6 & 63];
        out += kAlphabet[n & 63];
    }
    std::size_t rest = bytes.size() - i;
    // One leftover byte gives two characters and "==": for "M" (77), the top six bits are 19,
    // giving 'T', and the low two bits shifted up are 16, giving 'Q', so the output is "TQ==".
    if (rest == 1) {
        uint32_t n = at(i) << 16;
        out += kAlphabet[n >> 18 & 63];
        out += kAlphabet[n >> 12 & 63];
        out += "==";
    } else if (rest == 2) {
        uint32_t n = at(i) << 16 | at(i + 1) << 8;
        out += kAlphabet[n >> 18 & 63];
        out += kAlphabet[n >> 12 & 63];
        out += kAlphabet[n >> 6 & 63];
        out += '=';
    }
    return out;
}

}  // namespace local_vpn
