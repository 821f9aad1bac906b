// The TCP port probe against loopback listeners: open, refused, a full
// backlog that never completes the handshake, names that resolve or not.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <sstream>

#include "health_checker/health_checker.h"
#include "support/netns.h"
#include "support/peers.h"
#include "support/sandbox.h"

namespace {

models::PortProbeResult probe(const std::string& host, uint16_t port) {
    return platform::block_on(health_checker::probe_tcp_port(host, port));
}

// The first IPv4 nameserver the system resolver asks (127.0.0.1 without one).
std::string first_nameserver() {
    std::ifstream conf("/etc/resolv.conf");
    std::string line;
    while (std::getline(conf, line)) {
        std::istringstream in(line);
        std::string key, value;
        if (in >> key >> value && key == "nameserver") return value;
    }
    return "127.0.0.1";
}

// Inside the private namespace: the resolver's nameserver address on
// loopback, where a UDP socket takes every query and answers none.
class SilentNameserver {
  public:
    std::string start() {
        in_addr addr{};
        std::string ns = first_nameserver();
        if (inet_pton(AF_INET, ns.c_str(), &addr) != 1) return "nameserver " + ns + " is not IPv4";
        int ctl = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, "lo:53", IFNAMSIZ - 1);
        auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
        sin->sin_family = AF_INET;
        sin->sin_addr = addr;
        bool on_loopback = (ntohl(addr.s_addr) >> 24) == 127;
        if (!on_loopback && ioctl(ctl, SIOCSIFADDR, &ifr) != 0) {
            close(ctl);
            return std::string("cannot add ") + ns + " to loopback: " + std::strerror(errno);
        }
        close(ctl);
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr = addr;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return std::string("cannot bind ") + ns + ":53: " + std::strerror(errno);
        return {};
    }
    // A query has arrived (and is left unanswered).
    bool asked() const {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }
    ~SilentNameserver() {
        if (fd_ >= 0) close(fd_);
    }

  private:
    int fd_ = -1;
};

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
    const testsupport::ClosedPort closed;
    for (uint16_t port : {closed.port(), uint16_t{0}}) {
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
    struct Case {
        std::string host;
        std::optional<bool> reachable;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {" 127.0.0.1 ", false},  // not trimmed: no address, and no name either
        {"no-such-host.invalid", false},
        {"[::1", false},
        {"", false},  // an empty name is no name, not loopback
        {":", false},
        {std::string("127.0.0.1\0evil", 14), false},  // nothing is taken up to the NUL
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto r = probe(c.host, server->port());
        EXPECT_EQ(r.host, c.host);
        EXPECT_EQ(r.port, server->port());
        if (c.reachable) {
            EXPECT_EQ(r.reachable, *c.reachable) << r.error.value_or("");
        }
        if (r.reachable) {
            EXPECT_EQ(r.error, std::nullopt);
            continue;
        }
        EXPECT_EQ(r.latency_ms, std::nullopt);
        ASSERT_TRUE(r.error.has_value());
        EXPECT_EQ(r.error->rfind("TCP 连接被拒绝或不可达: ", 0), 0u) << *r.error;
    }
}

TEST(ProbeTcpPort, AHangingLookupHoldsUpNoOtherProbe) {
    if (auto why = testsupport::enter_private_netns(); !why.empty()) GTEST_SKIP() << why;
    // One unanswered query costs the lookup 6 seconds.
    testsupport::ScopedEnv options("RES_OPTIONS", "timeout:6 attempts:1");
    SilentNameserver nameserver;
    if (auto why = nameserver.start(); !why.empty()) GTEST_SKIP() << why;
    auto server = testsupport::silent_listener("127.0.0.1");

    auto hanging = std::make_shared<std::promise<models::PortProbeResult>>();
    auto hanging_result = hanging->get_future();
    platform::spawn([](auto out, uint16_t port) -> platform::Task<void> {
        auto r = co_await health_checker::probe_tcp_port("slow.example", port);
        out->set_value(std::move(r));
    }(hanging, server->port()));
    ASSERT_TRUE(testsupport::wait_for([&] { return nameserver.asked(); }));

    // "localhost" comes from the hosts file at once, whatever the other lookup
    // does; waiting behind it would take about 6 seconds.
    auto start = std::chrono::steady_clock::now();
    auto r = probe("localhost", server->port());
    EXPECT_TRUE(r.reachable) << r.error.value_or("");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(hanging_result.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the probe by name waited for the other lookup to end";

    ASSERT_EQ(hanging_result.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    auto slow = hanging_result.get();
    EXPECT_FALSE(slow.reachable);
    EXPECT_EQ(server->accepted(), 1);
}

}  // namespace
