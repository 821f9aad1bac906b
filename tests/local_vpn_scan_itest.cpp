// Local VPN detection against the macOS host stand-in (lsof, netstat) and
// live loopback proxies.

#include <gtest/gtest.h>

#include "local_vpn/local_vpn.h"
#include "support/hostroot.h"
#include "support/netns.h"
#include "support/peers.h"
#include "support/sandbox.h"

namespace {

using local_vpn::Candidate;
using models::IspProtocol;
using models::LocalVpnKind;
using nlohmann::json;

// The message shown when neither a proxy nor a tunnel adapter is found.
const std::string kNothingFound =
    "暂未检测到运行中的本机 VPN。请先开启电脑上的 VPN 软件，再点击「重新检测」。";

// A loopback candidate. The label chooses the source named in the detail text and defaults to the
// common-port label.
Candidate loopback(uint16_t port, std::string_view label = local_vpn::LABEL_COMMON_PORT) {
    return {"127.0.0.1", port, label};
}

TEST(ScanCandidates, FirstAnsweringCandidateWinsAndNamesItsProcess) {
    testsupport::HostRoot host;
    auto socks = testsupport::start_microsocks(0);
    const uint16_t socks_port = socks.port();
    auto later = testsupport::silent_listener();
    host.set_state({{"listeners",
                     {{{"port", socks_port}, {"pid", 812}, {"command", "ClashX Pro"}},
                      {{"port", later->port()}, {"command", "other"}}}}});

    const testsupport::ClosedPort closed;
    auto got = local_vpn::scan_candidates(
        {loopback(closed.port(), local_vpn::LABEL_SYSTEM_PROXY),
         loopback(socks_port, local_vpn::LABEL_BACKUP), loopback(later->port())},
        "127.0.0.1:17890");
    EXPECT_TRUE(got.detected);
    EXPECT_EQ(got.kind, LocalVpnKind::LocalProxy);
    EXPECT_EQ(got.protocol, IspProtocol::Socks5);
    EXPECT_EQ(got.host, "127.0.0.1");
    EXPECT_EQ(got.port, socks_port);
    EXPECT_EQ(got.process_name, "ClashX Pro");
    EXPECT_EQ(got.raw_system_proxy, "127.0.0.1:17890");
    EXPECT_TRUE(got.tun_adapters.empty());
    // The detail joins the winner's label text, the process name, host:port and the protocol in
    // parentheses.
    EXPECT_EQ(got.detail, "已通过原系统 VPN识别本机 VPN：ClashX Pro · 127.0.0.1:" +
                              std::to_string(socks_port) + "（SOCKS5）");
    EXPECT_EQ(later->accepted(), 0);  // probing stopped at the winner
}

TEST(ScanCandidates, WithoutAListeningProcessTheDetailHasNoName) {
    testsupport::HostRoot host;
    testsupport::TempDir dir;
    auto http = testsupport::start_tinyproxy(dir, 0);
    const uint16_t port = http.port();
    // lsof finds nothing (exit 1), and then cannot be run at all.
    for (bool remove_tool : {false, true}) {
        SCOPED_TRACE(remove_tool);
        if (remove_tool) std::filesystem::remove(host.path() / "usr/sbin/lsof");
        auto got = local_vpn::scan_candidates({loopback(port)}, std::nullopt);
        EXPECT_TRUE(got.detected);
        EXPECT_EQ(got.protocol, IspProtocol::Http);
        EXPECT_EQ(got.process_name, std::nullopt);
        EXPECT_EQ(got.raw_system_proxy, std::nullopt);
        EXPECT_EQ(got.detail,
                  "已通过本机监听端口识别本机 VPN：127.0.0.1:" + std::to_string(port) + "（HTTP）");
    }
}

TEST(ScanCandidates, TunnelAdaptersWhenNoProxyAnswers) {
    testsupport::HostRoot host;
    // Only the split default halves 0/1 and 128.0/1 mark a tunnel adapter. The 10.8/16 route on
    // utun9 is ignored, and the second utun4 route is not listed twice. The list keeps route order
    // and the detail names only its first entry.
    host.set_state(
        {{"network", {{"default_route", {{"interface", "en0"}, {"gateway", "192.168.1.1"}}}}},
         {"routes",
          {{{"destination", "0/1"}, {"gateway", "198.18.0.1"}, {"netif", "utun4"}},
           {{"destination", "10.8/16"}, {"netif", "utun9"}},
           {{"destination", "128.0/1"}, {"gateway", "198.18.0.1"}, {"netif", "utun5"}},
           {{"destination", "0.0.0.0/1"}, {"netif", "utun4"}}}}});
    const testsupport::ClosedPort closed;
    auto got = local_vpn::scan_candidates({loopback(closed.port())}, "10.0.0.1:3128");
    EXPECT_TRUE(got.detected);
    EXPECT_EQ(got.kind, LocalVpnKind::TunPassthrough);
    EXPECT_EQ(got.protocol, IspProtocol::Http);
    EXPECT_EQ(got.host, "127.0.0.1");
    EXPECT_EQ(got.port, 0);
    EXPECT_EQ(got.process_name, std::nullopt);
    EXPECT_EQ(got.raw_system_proxy, "10.0.0.1:3128");
    EXPECT_EQ(got.tun_adapters, (std::vector<std::string>{"utun4", "utun5"}));
    EXPECT_EQ(got.detail, "已检测到全局 VPN 虚拟网卡（utun4），将直接借道该 VPN 串联静态 ISP");
}

TEST(ScanCandidates, NothingFound) {
    testsupport::HostRoot host;
    // A default route on a physical interface and a tunnel route elsewhere add nothing.
    host.set_state({{"network", {{"default_route", {{"interface", "en0"}}}}},
                    {"routes", {{{"destination", "10.8/16"}, {"netif", "utun3"}}}}});
    const testsupport::ClosedPort closed;
    for (bool remove_tool : {false, true}) {
        SCOPED_TRACE(remove_tool);
        if (remove_tool) std::filesystem::remove(host.path() / "usr/sbin/netstat");
        auto got = local_vpn::scan_candidates({loopback(closed.port())}, std::nullopt);
        EXPECT_FALSE(got.detected);
        EXPECT_EQ(got.kind, LocalVpnKind::LocalProxy);
        EXPECT_EQ(got.protocol, IspProtocol::Socks5);
        EXPECT_EQ(got.host, "127.0.0.1");
        EXPECT_EQ(got.port, 7890);
        EXPECT_EQ(got.process_name, std::nullopt);
        EXPECT_TRUE(got.tun_adapters.empty());
        EXPECT_EQ(got.detail, kNothingFound);
    }
}

// ---- whole detection, at the fixed ports, in a private network namespace ---

json service_with_web_proxy(const std::string& host, uint16_t port) {
    // An empty host means the service has no web proxy entry at all.
    json svc = {{"name", "Wi-Fi"}, {"device", "en0"}};
    if (!host.empty()) svc["web"] = {{"enabled", true}, {"server", host}, {"port", port}};
    return svc;
}

// One active Wi-Fi service on en0, a physical default route, and listeners on 7891 and 8080. These
// two let detection name the process for those ports.
json host_state(const std::string& proxy_host, uint16_t proxy_port, json routes = json::array()) {
    return {{"network",
             {{"services", {service_with_web_proxy(proxy_host, proxy_port)}},
              {"default_route", {{"interface", "en0"}, {"gateway", "192.168.1.1"}}},
              {"interfaces", {{"en0", {{"status", "active"}, {"inet", {"192.168.1.23"}}}}}}}},
            {"routes", std::move(routes)},
            {"listeners",
             {{{"port", 7891}, {"command", "Surge"}}, {{"port", 8080}, {"command", "tinyproxy"}}}}};
}

// Writes the saved earlier proxy setting that detection reads from the runtime directory.
void write_backup(const std::filesystem::path& runtime_dir, int enable, const std::string& server) {
    std::filesystem::create_directories(runtime_dir);
    testsupport::write_file(
        runtime_dir / "prev_sysproxy.json",
        json{{"proxy_enable", enable}, {"proxy_server", server}, {"proxy_override", ""}}.dump(2));
}

TEST(DetectLocalVpn, StandInStatesAndLiveProxiesAtTheCommonPorts) {
    // The scenarios use fixed ports, so a private network namespace keeps them apart from this
    // machine's services. Each block's servers go out of scope at the end of the block.
    if (auto why = testsupport::enter_private_netns(); !why.empty()) GTEST_SKIP() << why;
    testsupport::HostRoot host;
    testsupport::TempDir dir;
    const auto runtime_dir = dir.path() / "runtime";

    {
        SCOPED_TRACE("system proxy set, a proxy on it and one on 7890");
        host.set_state(host_state("127.0.0.1", 7891));
        auto on_7890 = testsupport::start_microsocks(7890);
        auto on_7891 = testsupport::start_microsocks(7891);
        auto got = local_vpn::detect_local_vpn(runtime_dir);
        EXPECT_TRUE(got.detected);
        // Both 7890 and 7891 answer, and the system proxy's 7891 is chosen ahead of the common
        // port.
        EXPECT_EQ(got.port, 7891);
        EXPECT_EQ(got.protocol, IspProtocol::Socks5);
        EXPECT_EQ(got.process_name, "Surge");
        EXPECT_EQ(got.raw_system_proxy, "127.0.0.1:7891");
        EXPECT_EQ(got.detail, "已通过系统代理识别本机 VPN：Surge · 127.0.0.1:7891（SOCKS5）");
    }
    {
        SCOPED_TRACE("shield on: the backup is the user's proxy, own port untouched");
        host.set_state(host_state("127.0.0.1", 17890));
        write_backup(runtime_dir, 1, "127.0.0.1:10808");
        auto shield = testsupport::silent_listener("127.0.0.1", 17890);
        auto user = testsupport::start_microsocks(10808);
        auto common = testsupport::start_microsocks(7890);
        auto got = local_vpn::detect_local_vpn(runtime_dir);
        // The system proxy points at 17890 here, and detection takes the backup's 10808 without
        // connecting to 17890. The raw system proxy still reports 17890.
        EXPECT_EQ(got.port, 10808);
        EXPECT_EQ(got.raw_system_proxy, "127.0.0.1:17890");
        EXPECT_EQ(got.detail, "已通过原系统 VPN识别本机 VPN：127.0.0.1:10808（SOCKS5）");
        EXPECT_EQ(shield->accepted(), 0);
        // The backup is removed so the following blocks do not see it.
        std::filesystem::remove(runtime_dir / "prev_sysproxy.json");
    }
    {
        SCOPED_TRACE("backup only");
        host.set_state(host_state("", 0));
        write_backup(runtime_dir, 1, "localhost:2080");
        auto user = testsupport::start_microsocks(2080);
        auto got = local_vpn::detect_local_vpn(runtime_dir);
        EXPECT_EQ(got.port, 2080);
        // The backup names localhost, and the result reports the address 127.0.0.1.
        EXPECT_EQ(got.host, "127.0.0.1");
        EXPECT_EQ(got.raw_system_proxy, std::nullopt);
        EXPECT_EQ(got.detail, "已通过原系统 VPN识别本机 VPN：127.0.0.1:2080（SOCKS5）");
        std::filesystem::remove(runtime_dir / "prev_sysproxy.json");
    }
    {
        SCOPED_TRACE("common port only, an HTTP proxy");
        host.set_state(host_state("", 0));
        auto http = testsupport::start_tinyproxy(dir, 8080);
        auto got = local_vpn::detect_local_vpn(runtime_dir);
        EXPECT_EQ(got.port, 8080);
        EXPECT_EQ(got.protocol, IspProtocol::Http);
        EXPECT_EQ(got.detail, "已通过本机监听端口识别本机 VPN：tinyproxy · 127.0.0.1:8080（HTTP）");
    }
    {
        SCOPED_TRACE("own ports only");
        host.set_state(host_state("127.0.0.1", 19090));
        write_backup(runtime_dir, 1, "127.0.0.1:58159");
        std::vector<std::unique_ptr<testsupport::TcpServer>> own;
        // Listens on every own port. None of them may be probed, so nothing is detected even with
        // a system proxy and a backup set.
        for (uint16_t port : models::OWN_PORTS)
            own.push_back(testsupport::silent_listener("127.0.0.1", port));
        auto got = local_vpn::detect_local_vpn(runtime_dir);
        EXPECT_FALSE(got.detected);
        EXPECT_EQ(got.raw_system_proxy, "127.0.0.1:19090");
        EXPECT_EQ(got.detail, kNothingFound);
        for (const auto& l : own) EXPECT_EQ(l->accepted(), 0);
        std::filesystem::remove(runtime_dir / "prev_sysproxy.json");
    }
    {
        SCOPED_TRACE("tunnel route");
        // Both default halves on utun3 give a single adapter.
        host.set_state(host_state("", 0,
                                  {{{"destination", "0/1"}, {"netif", "utun3"}},
                                   {{"destination", "128.0/1"}, {"netif", "utun3"}}}));
        auto got = local_vpn::detect_local_vpn(runtime_dir);
        EXPECT_TRUE(got.detected);
        EXPECT_EQ(got.kind, LocalVpnKind::TunPassthrough);
        EXPECT_EQ(got.tun_adapters, std::vector<std::string>{"utun3"});
    }
    {
        SCOPED_TRACE("nothing, and no scutil at all");
        host.set_state(host_state("", 0));
        // Without scutil no system proxy is read, and the nothing-found defaults come back.
        std::filesystem::remove(host.path() / "usr/sbin/scutil");
        auto got = local_vpn::detect_local_vpn(runtime_dir);
        EXPECT_FALSE(got.detected);
        EXPECT_EQ(got.port, 7890);
        EXPECT_EQ(got.raw_system_proxy, std::nullopt);
        EXPECT_EQ(got.detail, kNothingFound);
    }
}

}  // namespace
