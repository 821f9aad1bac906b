// Local VPN detection against the macOS host stand-in (lsof, netstat) and
// live loopback proxies.

#include <gtest/gtest.h>

#include "local_vpn.h"
#include "support/hostroot.h"
#include "support/peers.h"
#include "support/sandbox.h"

namespace {

using local_vpn::Candidate;
using models::IspProtocol;
using models::LocalVpnKind;
using nlohmann::json;

const std::string kNothingFound =
    "暂未检测到运行中的本机 VPN。请先开启电脑上的 VPN 软件，再点击「重新检测」。";

Candidate loopback(uint16_t port, std::string_view label = local_vpn::LABEL_COMMON_PORT) {
    return {"127.0.0.1", port, label};
}

TEST(ScanCandidates, FirstAnsweringCandidateWinsAndNamesItsProcess) {
    testsupport::HostRoot host;
    uint16_t socks_port = testsupport::free_port();
    auto socks = testsupport::start_microsocks(socks_port);
    auto later = testsupport::silent_listener();
    host.set_state({{"listeners",
                     {{{"port", socks_port}, {"pid", 812}, {"command", "ClashX Pro"}},
                      {{"port", later->port()}, {"command", "other"}}}}});

    auto got = local_vpn::scan_candidates(
        {loopback(testsupport::free_port(), local_vpn::LABEL_SYSTEM_PROXY),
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
    EXPECT_EQ(got.detail, "已通过原系统 VPN识别本机 VPN：ClashX Pro · 127.0.0.1:" +
                              std::to_string(socks_port) + "（SOCKS5）");
    EXPECT_EQ(later->accepted(), 0);  // probing stopped at the winner
}

TEST(ScanCandidates, WithoutAListeningProcessTheDetailHasNoName) {
    testsupport::HostRoot host;
    testsupport::TempDir dir;
    uint16_t port = testsupport::free_port();
    auto http = testsupport::start_tinyproxy(dir, port);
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
    host.set_state(
        {{"network", {{"default_route", {{"interface", "en0"}, {"gateway", "192.168.1.1"}}}}},
         {"routes",
          {{{"destination", "0/1"}, {"gateway", "198.18.0.1"}, {"netif", "utun4"}},
           {{"destination", "10.8/16"}, {"netif", "utun9"}},
           {{"destination", "128.0/1"}, {"gateway", "198.18.0.1"}, {"netif", "utun5"}},
           {{"destination", "0.0.0.0/1"}, {"netif", "utun4"}}}}});
    auto got = local_vpn::scan_candidates({loopback(testsupport::free_port())}, "10.0.0.1:3128");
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
    for (bool remove_tool : {false, true}) {
        SCOPED_TRACE(remove_tool);
        if (remove_tool) std::filesystem::remove(host.path() / "usr/sbin/netstat");
        auto got = local_vpn::scan_candidates({loopback(testsupport::free_port())}, std::nullopt);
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

}  // namespace
