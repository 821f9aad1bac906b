// The TCP port probe against loopback listeners: open, refused, a full
// backlog that never completes the handshake, names that resolve or not.

#include <gtest/gtest.h>

#include "health_checker.h"
#include "support/netns.h"
#include "support/peers.h"
#include "support/sandbox.h"

namespace {

models::PortProbeResult probe(const std::string& host, uint16_t port) {
    return platform::block_on(health_checker::probe_tcp_port(host, port));
}

TEST(ProbeTcpPort, ListeningPortIsReachable) {
    auto server = testsupport::silent_listener();
    auto r = probe("127.0.0.1", server->port());
    EXPECT_EQ(r.host, "127.0.0.1");
    EXPECT_EQ(r.port, server->port());
    EXPECT_TRUE(r.reachable);
    ASSERT_TRUE(r.latency_ms.has_value());
    EXPECT_LT(*r.latency_ms, 5000u);
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_TRUE(testsupport::wait_for([&] { return server->accepted() == 1; }));
}

TEST(ProbeTcpPort, NameResolvingToALaterListeningAddress) {
    // "localhost" may give ::1 first; only 127.0.0.1 listens.
    auto server = testsupport::silent_listener("127.0.0.1");
    auto r = probe("localhost", server->port());
    EXPECT_TRUE(r.reachable) << r.error.value_or("");
    EXPECT_EQ(r.host, "localhost");
}

TEST(ProbeTcpPort, IPv6LiteralInBrackets) {
    auto server = testsupport::silent_listener("::1");
    auto r = probe("[::1]", server->port());
    EXPECT_TRUE(r.reachable) << r.error.value_or("");
}

TEST(ProbeTcpPort, RefusedAndPortZeroGiveTheSystemsReason) {
    for (uint16_t port : {testsupport::free_port(), uint16_t{0}}) {
        SCOPED_TRACE(port);
        auto r = probe("127.0.0.1", port);
        EXPECT_FALSE(r.reachable);
        EXPECT_EQ(r.latency_ms, std::nullopt);
        EXPECT_EQ(r.error, "TCP 连接被拒绝或不可达: Connection refused (os error 111)");
    }
}

TEST(ProbeTcpPort, FullBacklogTimesOutAfterFiveSeconds) {
    testsupport::FullBacklogListener full;
    auto start = std::chrono::steady_clock::now();
    auto r = probe("127.0.0.1", full.port());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(r.reachable);
    EXPECT_EQ(r.latency_ms, std::nullopt);
    EXPECT_EQ(r.error, "连接超时（请确认目标端口或本机 VPN 已开启）");
}

TEST(ProbeTcpPort, HostIsKeptAsGivenAndBadNamesFailWithoutHanging) {
    // No network at all in here: a name lookup cannot leave the machine.
    if (auto why = testsupport::enter_private_netns(); !why.empty()) GTEST_SKIP() << why;
    auto server = testsupport::silent_listener();
    for (std::string host : {" 127.0.0.1 ", "no-such-host.invalid", "", "[::1"}) {
        SCOPED_TRACE(host);
        auto r = probe(host, server->port());
        EXPECT_EQ(r.host, host);
        EXPECT_EQ(r.port, server->port());
        if (r.reachable) {
            EXPECT_EQ(r.error, std::nullopt);
            continue;
        }
        EXPECT_EQ(r.latency_ms, std::nullopt);
        ASSERT_TRUE(r.error.has_value());
        EXPECT_EQ(r.error->rfind("TCP 连接被拒绝或不可达: ", 0), 0u) << *r.error;
    }
}

}  // namespace
