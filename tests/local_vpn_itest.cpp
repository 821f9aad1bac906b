// The protocol probe, the tunnel to the ISP landing and the ISP protocol
// decision against real loopback peers: microsocks, tinyproxy, scripted
// peers that answer wrongly, late or not at all.

#include <gtest/gtest.h>

#include <mutex>

#include "local_vpn/local_vpn.h"
#include "support/netns.h"
#include "support/peers.h"
#include "support/sandbox.h"

namespace {

using models::IspLandingConfig;
using models::IspProtocol;
using models::LocalVpnConfig;
using models::LocalVpnKind;
using platform::Task;
using testsupport::TcpServer;

// Each int is narrowed to char, so a value such as 0xFF still lands as that single byte in the
// string. This lets the tests write protocol bytes and text side by side.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
}

// An echo service: what the tunnel carries comes back.
std::unique_ptr<TcpServer> echo_server() {
    // Port 0 asks for any free port, and tests read the chosen one back with port(). The handler
    // runs once per accepted connection.
    return std::make_unique<TcpServer>("127.0.0.1", 0, [](int fd) {
        while (true) {
            std::string in = testsupport::read_some(fd);
            // An empty read means the client has closed. Ending here ends the echo for that
            // connection.
            if (in.empty()) return;
            testsupport::write_all(fd, in);
        }
    });
}

// A peer that sends `answer` after reading `expect` bytes, then holds the
// connection open.
std::unique_ptr<TcpServer> scripted(std::vector<std::pair<std::size_t, std::string>> script) {
    return std::make_unique<TcpServer>("127.0.0.1", 0, [script](int fd) {
        for (const auto& [expect, answer] : script) {
            // A short read means the client gave up or closed, so the remaining answers are never
            // sent. A step that expects 0 bytes is answered at once: {1, ""} followed by {0,
            // reply} sends the reply after the first byte of the request, without waiting for the
            // rest.
            if (testsupport::read_exactly(fd, expect).size() < expect) return;
            testsupport::write_all(fd, answer);
        }
        // Once the script is done the peer neither reads nor closes. Only the client's own
        // timeouts or close can end the exchange.
        testsupport::hold_open(fd);
    });
}

// Builds the first hop on loopback. The TunPassthrough cases pass port 0, because with that kind
// the tunnel connects straight to the landing, as the "direct refused" case shows.
LocalVpnConfig hop(IspProtocol protocol, uint16_t port,
                   LocalVpnKind kind = LocalVpnKind::LocalProxy) {
    LocalVpnConfig h;
    h.kind = kind;
    h.protocol = protocol;
    h.host = "127.0.0.1";
    h.port = port;
    return h;
}

// The result of one tunnel attempt: the error text, or the bytes read back through the tunnel.
struct TunnelOutcome {
    std::string error;  // empty when the tunnel opened
    std::string echoed;
};

// Opens the tunnel and, when it stands, reads the first data it carries
// (after sending "ping" when `ping` is set).
Task<TunnelOutcome> tunnel(LocalVpnConfig h, std::string host, uint16_t port, bool ping) {
    // The outcome carries either the tunnel or an error string. That string is compared verbatim
    // with the expected texts.
    auto t = co_await local_vpn::open_tunnel_to_isp(std::move(h), std::move(host), port);
    if (!t) co_return TunnelOutcome{t.error(), {}};
    TunnelOutcome out;
    // Without ping, the outcome only tells whether the tunnel opened. No data crosses it.
    if (!ping) co_return out;
    std::string text = "ping";
    if (auto ec = co_await t->write_all(text, std::chrono::seconds(2))) {
        out.error = "write: " + ec.message();
        co_return out;
    }
    // A 16-byte buffer is enough for the 4-byte "ping" or "pong" the peers send back. Only the
    // bytes the read reports are kept.
    char buf[16] = {};
    auto r = co_await t->read_some(buf, sizeof buf, std::chrono::seconds(2));
    out.echoed.assign(buf, r.bytes);
    co_return out;
}

TunnelOutcome run_tunnel(LocalVpnConfig h, std::string host, uint16_t port, bool ping = false) {
    // Drives the coroutine to completion on the test thread, so each case is finished before the
    // next starts.
    return platform::block_on(tunnel(std::move(h), std::move(host), port, ping));
}

// ---- protocol probe -------------------------------------------------------

TEST(ProbeLocalProxyProtocol, RealSocks5AndHttpProxies) {
    // microsocks with no credentials accepts the no-authentication method, which the probe reports
    // as SOCKS5. The tinyproxy below is reported as HTTP.
    auto socks = testsupport::start_microsocks(0);
    const uint16_t socks_port = socks.port();
    EXPECT_EQ(local_vpn::probe_local_proxy_protocol("127.0.0.1", socks_port), IspProtocol::Socks5);

    testsupport::TempDir dir;
    auto http = testsupport::start_tinyproxy(dir, 0);
    const uint16_t http_port = http.port();
    EXPECT_EQ(local_vpn::probe_local_proxy_protocol("127.0.0.1", http_port), IspProtocol::Http);
}

TEST(ProbeLocalProxyProtocol, SocksOverIpv6LiteralInBrackets) {
    // The proxy listens only on ::1. The probe has to accept the bracketed literal and connect
    // over IPv6.
    auto socks = testsupport::start_microsocks(0, std::nullopt, "::1");
    const uint16_t port = socks.port();
    EXPECT_EQ(local_vpn::probe_local_proxy_protocol("[::1]", port), IspProtocol::Socks5);
    // Without brackets it is no socket address, and nothing is looked up.
    EXPECT_EQ(local_vpn::probe_local_proxy_protocol("::1", port), std::nullopt);
}

// The probe reports SOCKS5 only when the no-authentication greeting is accepted. A refusing SOCKS5
// server, a listener that says nothing, one that answers text, and one that closes at once all
// count as HTTP, because each of them did accept a connection.
TEST(ProbeLocalProxyProtocol, AnyOtherListenerCountsAsHttp) {
    // A SOCKS5 server that wants a password refuses method 00 with 05 FF.
    auto auth = testsupport::start_microsocks(0, testsupport::Credentials{"u", "p"});
    const uint16_t auth_port = auth.port();
    auto silent = testsupport::silent_listener();
    // Waits for the 3-byte greeting, then answers with text that is no SOCKS5 reply.
    auto garbage = scripted({{3, "garbage garbage garbage"}});
    // The empty handler returns at once, so the connection closes right after it is accepted.
    auto closes = std::make_unique<TcpServer>("127.0.0.1", 0, [](int) {});
    for (uint16_t port : {auth_port, silent->port(), garbage->port(), closes->port()}) {
        SCOPED_TRACE(port);
        EXPECT_EQ(local_vpn::probe_local_proxy_protocol("127.0.0.1", port), IspProtocol::Http);
    }
}

// A closed port gives nothing. So do a host name and an address with a leading blank; they are
// refused before any connect, which is why the silent listener is checked to have accepted no
// connection.
TEST(ProbeLocalProxyProtocol, NothingForClosedPortsAndNames) {
    const testsupport::ClosedPort closed;
    EXPECT_EQ(local_vpn::probe_local_proxy_protocol("127.0.0.1", closed.port()), std::nullopt);
    auto silent = testsupport::silent_listener();
    EXPECT_EQ(local_vpn::probe_local_proxy_protocol("localhost", silent->port()), std::nullopt);
    EXPECT_EQ(local_vpn::probe_local_proxy_protocol(" 127.0.0.1", silent->port()), std::nullopt);
    EXPECT_EQ(silent->accepted(), 0);
}

// A listener whose backlog is full never completes the connect. The probe times out and reports no
// proxy rather than HTTP.
TEST(ProbeLocalProxyProtocol, FullBacklogIsNoProxy) {
    testsupport::FullBacklogListener full;
    EXPECT_EQ(local_vpn::probe_local_proxy_protocol("127.0.0.1", full.port()), std::nullopt);
}

// ---- tunnel ---------------------------------------------------------------

TEST(OpenTunnel, ThroughRealProxiesReachesTheLanding) {
    // The same echo landing is reached five ways: SOCKS5 with an IPv4 address and with a name, an
    // HTTP CONNECT proxy, and two direct TunPassthrough connections whose hop protocol does not
    // matter.
    auto echo = echo_server();
    auto socks = testsupport::start_microsocks(0);
    const uint16_t socks_port = socks.port();
    testsupport::TempDir dir;
    auto http = testsupport::start_tinyproxy(dir, 0);
    const uint16_t http_port = http.port();

    struct Case {
        LocalVpnConfig hop;
        std::string host;
    };
    const Case cases[] = {
        {hop(IspProtocol::Socks5, socks_port), "127.0.0.1"},  // address type 01
        {hop(IspProtocol::Socks5, socks_port), "localhost"},  // address type 03
        {hop(IspProtocol::Http, http_port), "127.0.0.1"},
        {hop(IspProtocol::Http, 0, LocalVpnKind::TunPassthrough), "127.0.0.1"},
        {hop(IspProtocol::Socks5, 0, LocalVpnKind::TunPassthrough), "localhost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(models::to_string(c.hop.protocol)) + " " + c.host);
        // Sending "ping" and reading it back proves data flows end to end, not only that the
        // handshake passed.
        auto r = run_tunnel(c.hop, c.host, echo->port(), true);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.echoed, "ping");
    }
}

// After the reply header, the client must skip exactly the bound address and port. Otherwise the
// "pong" that follows would be cut or mixed with address bytes. The IPv4 reply is 4 + 4 + 2 = 10
// bytes, the name reply 4 + 1 + 4 + 2 = 11, and the IPv6 reply 4 + 16 + 2 = 22.
TEST(OpenTunnel, SkipsEveryBoundAddressForm) {
    struct Case {
        const char* name;
        std::string reply;
    };
    const Case cases[] = {
        {"ipv4", bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x1F, 0x90})},
        {"name", bytes({5, 0, 0, 3, 4, 'h', 'o', 's', 't', 0, 80})},
        {"ipv6", bytes({5, 0, 0, 4}) + std::string(16, '\x01') + bytes({0, 80})},
        {"unknown type", bytes({5, 0, 0, 9})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Greeting, then the 10-byte IPv4 connect request; the data after the
        // reply is the first thing the tunnel reads.
        auto peer = scripted({{3, bytes({5, 0})}, {10, c.reply + "pong"}});
        auto r = run_tunnel(hop(IspProtocol::Socks5, peer->port()), "10.1.2.3", 443, true);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.echoed, "pong");
    }
}

// Checks the exact bytes of the greeting and the connect request for a name landing. It expects
// the greeting 05 01 00 and then the request 05 01 00 03, a length byte of 11, "isp.example", and
// the port 0x1F90 (8080) in big-endian order.
TEST(OpenTunnel, SocksRequestCarriesTheLandingAddress) {
    std::mutex mu;
    std::string seen;
    TcpServer peer("127.0.0.1", 0, [&](int fd) {
        std::string greeting = testsupport::read_exactly(fd, 3);
        testsupport::write_all(fd, bytes({5, 0}));
        // 4 header bytes, 1 length byte, the 11 name bytes and 2 port bytes: 18 bytes in all.
        std::string req = testsupport::read_exactly(fd, 5 + 11 + 2);
        {
            // The handler runs on the server's thread, so the captured bytes are shared under the
            // mutex.
            std::lock_guard lock(mu);
            seen = greeting + req;
        }
        // A success reply with an all-zero IPv4 bound address, so the tunnel opens.
        testsupport::write_all(fd, bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
        testsupport::hold_open(fd);
    });
    auto r = run_tunnel(hop(IspProtocol::Socks5, peer.port()), "isp.example", 0x1F90);
    EXPECT_EQ(r.error, "");
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, bytes({5, 1, 0, 5, 1, 0, 3, 11}) + "isp.example" + bytes({0x1F, 0x90}));
}

// Each way a hop or landing can fail maps to one exact error text. Several timeouts and refusals
// have distinct texts, so the cases also pin down which stage failed.
TEST(OpenTunnel, FailureTexts) {
    const testsupport::ClosedPort closed_port;
    const uint16_t closed = closed_port.port();
    auto silent = testsupport::silent_listener();
    // 05 FF: the server accepts none of the offered methods.
    auto socks_refuses_method = scripted({{3, bytes({5, 0xFF})}});
    auto socks_garbage = scripted({{3, "HTTP/1.1 400 Bad Request\r\n\r\n"}});
    // Sends only the version byte of the method reply and closes. The expected error is the plain
    // end-of-file text, not a handshake message.
    auto socks_closes = std::make_unique<TcpServer>("127.0.0.1", 0, [](int fd) {
        testsupport::read_exactly(fd, 3);
        testsupport::write_all(fd, bytes({5}));
    });
    // The reply header alone, with code 5 and no address. The error is raised from the header, so
    // it quotes the peer's code before any address is read.
    auto socks_code5 = scripted({{3, bytes({5, 0})}, {10, bytes({5, 5, 0, 1})}});
    // A reply with version 4 is refused as a forwarding failure and quotes its code byte 0.
    auto socks_v4 = scripted({{3, bytes({5, 0})}, {10, bytes({4, 0, 0, 1})}});
    // The greeting is answered but the connect request is not. This must give the connect timeout
    // text, not the handshake timeout.
    auto socks_silent_reply = scripted({{3, bytes({5, 0})}});
    auto socks_connects =
        scripted({{3, bytes({5, 0})}, {10, bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0})}});
    // Answers 403 as soon as the first byte of the CONNECT arrives, through the zero-byte step.
    auto http_403 = scripted({{1, ""}, {0, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"}});
    // A 403 head that contains "200" elsewhere is still a failure. Only the status of the response
    // counts.
    auto http_403_200 = scripted(
        {{1, ""}, {0, "HTTP/1.1 403 Forbidden\r\nX-Retry: 200 s\r\nContent-Length: 0\r\n\r\n"}});
    // 100000 bytes with no blank line never finish a response head. The client gives up with the
    // CONNECT failure text.
    auto http_flood = scripted({{1, std::string(100000, 'x')}});
    // Reads the request head, then closes without any answer.
    auto http_closes = std::make_unique<TcpServer>("127.0.0.1", 0,
                                                   [](int fd) { testsupport::read_http_head(fd); });
    std::string refused = "Connection refused (os error 111)";

    struct Case {
        const char* name;
        LocalVpnConfig hop;
        std::string host;
        std::string error;
        // In the direct case the landing port itself is the closed one, since there is no hop to
        // refuse.
        uint16_t port = 443;  // where the landing is asked for, or connected to directly
    };
    const Case cases[] = {
        {"hop refused", hop(IspProtocol::Socks5, closed), "127.0.0.1",
         "连接本机 VPN 失败: " + refused},
        {"direct refused", hop(IspProtocol::Http, 0, LocalVpnKind::TunPassthrough), "127.0.0.1",
         "连接 ISP 失败: " + refused, closed},
        {"socks silent", hop(IspProtocol::Socks5, silent->port()), "127.0.0.1",
         "本机 VPN SOCKS5 握手超时"},
        {"socks 05 FF", hop(IspProtocol::Socks5, socks_refuses_method->port()), "127.0.0.1",
         "本机 VPN SOCKS5 握手失败"},
        {"socks garbage", hop(IspProtocol::Socks5, socks_garbage->port()), "127.0.0.1",
         "本机 VPN SOCKS5 握手失败"},
        {"socks closes early", hop(IspProtocol::Socks5, socks_closes->port()), "127.0.0.1",
         "End of file"},
        {"socks code 5", hop(IspProtocol::Socks5, socks_code5->port()), "10.0.0.1",
         "本机 VPN 转发至 ISP 失败 (code=5)"},
        {"socks version 4", hop(IspProtocol::Socks5, socks_v4->port()), "10.0.0.1",
         "本机 VPN 转发至 ISP 失败 (code=0)"},
        {"socks reply silent", hop(IspProtocol::Socks5, socks_silent_reply->port()), "10.0.0.1",
         "经本机 VPN 连接 ISP 超时"},
        {"socks NUL in the landing", hop(IspProtocol::Socks5, socks_connects->port()),
         std::string("10.0.0.1\0x", 10), "本机 VPN 转发至 ISP 失败 (code=4)"},
        {"http silent", hop(IspProtocol::Http, silent->port()), "127.0.0.1",
         "经本机 VPN HTTP 隧道超时"},
        {"http 403", hop(IspProtocol::Http, http_403->port()), "127.0.0.1",
         "本机 VPN HTTP CONNECT 隧道建立失败"},
        {"http 403 naming 200", hop(IspProtocol::Http, http_403_200->port()), "127.0.0.1",
         "本机 VPN HTTP CONNECT 隧道建立失败"},
        {"http flood", hop(IspProtocol::Http, http_flood->port()), "127.0.0.1",
         "本机 VPN HTTP CONNECT 隧道建立失败"},
        {"http closes", hop(IspProtocol::Http, http_closes->port()), "127.0.0.1",
         "本机 VPN HTTP CONNECT 隧道建立失败"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_tunnel(c.hop, c.host, c.port).error, c.error);
    }
}

// Records every request head the hop receives. It answers 200 only when a head arrived, so a
// refused host leaves an empty head and no answer.
TEST(OpenTunnel, HttpConnectNamesTheLandingAndRefusesControlCharacters) {
    std::mutex mu;
    std::vector<std::string> heads;
    TcpServer peer("127.0.0.1", 0, [&](int fd) {
        std::string head = testsupport::read_http_head(fd);
        {
            std::lock_guard lock(mu);
            heads.push_back(head);
        }
        if (!head.empty())
            testsupport::write_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
        testsupport::hold_open(fd);
    });
    struct Case {
        const char* name;
        std::string host;
        bool sent;
    };
    const Case cases[] = {
        {"name", "isp.example.com", true},
        {"ipv4", "203.0.113.7", true},
        {"bracketed ipv6", "[2001:db8::1]", true},
        {"CR LF adds a header", "isp.example.com\r\nX-Injected: 1", false},
        {"LF alone", "isp.example.com\nX: 1", false},
        {"CR alone", "isp.example.com\rX: 1", false},
        {"NUL", std::string("isp\0x", 5), false},
        {"TAB", "isp\texample", false},
        {"DEL", "isp\x7f", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Counts the heads before each case, so the wait below matches this case's connection
        // only.
        std::size_t before = 0;
        {
            std::lock_guard lock(mu);
            before = heads.size();
        }
        auto r = run_tunnel(hop(IspProtocol::Http, peer.port()), c.host, 8443);
        // The handler runs on another thread and may record the head after run_tunnel has
        // returned. The test waits until exactly one more head is present.
        ASSERT_TRUE(testsupport::wait_for([&] {
            std::lock_guard lock(mu);
            return heads.size() == before + 1;
        }));
        std::lock_guard lock(mu);
        if (c.sent) {
            EXPECT_EQ(r.error, "");
            // The landing host is sent as given, including IPv6 brackets, with the port joined by
            // a colon. It appears both in the CONNECT line and in the Host header.
            std::string target = c.host + ":8443";
            EXPECT_EQ(heads.back(),
                      "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
        } else {
            EXPECT_EQ(r.error, "本机 VPN HTTP CONNECT 隧道建立失败");
            EXPECT_EQ(heads.back(), "");  // not a byte of the request reached the hop
        }
    }
}

// A full backlog on the hop gives the hop-connect timeout text, which differs from the refused
// text.
TEST(OpenTunnel, HopConnectLimit) {
    testsupport::FullBacklogListener full;
    EXPECT_EQ(run_tunnel(hop(IspProtocol::Socks5, full.port()), "127.0.0.1", 443).error,
              "连接本机 VPN 超时");
}

// SOCKS5 carries a name's length in one byte, so 255 bytes is the longest name. The 256-byte host
// is refused only after the greeting is exchanged, and no request bytes follow it.
TEST(OpenTunnel, OverlongHostIsRefusedAfterTheGreeting) {
    std::mutex mu;
    std::string after_greeting;
    TcpServer peer("127.0.0.1", 0, [&](int fd) {
        testsupport::read_exactly(fd, 3);
        testsupport::write_all(fd, bytes({5, 0}));
        // read_some returns as soon as the client closes. An empty capture therefore means nothing
        // was sent after the greeting.
        std::string rest = testsupport::read_some(fd);  // "" once the client closes
        std::lock_guard lock(mu);
        after_greeting = rest;
    });
    std::string host(256, 'a');
    EXPECT_EQ(run_tunnel(hop(IspProtocol::Socks5, peer.port()), host, 443).error, "ISP 主机名过长");
    // The server is stopped after its one connection before the captured bytes are read under the
    // lock.
    ASSERT_TRUE(testsupport::wait_for([&] { return peer.accepted() == 1; }));
    peer.stop();
    std::lock_guard lock(mu);
    EXPECT_EQ(after_greeting, "");
    // 255 bytes still go as a name.
    auto ok = scripted({{3, bytes({5, 0})}, {5 + 255 + 2, bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0})}});
    EXPECT_EQ(run_tunnel(hop(IspProtocol::Socks5, ok->port()), std::string(255, 'a'), 443).error,
              "");
}

// ---- ISP protocol decision ------------------------------------------------

IspLandingConfig landing(uint16_t port, std::optional<std::string> user = std::nullopt,
                         std::optional<std::string> password = std::nullopt) {
    // A landing that is enabled on loopback, with optional credentials that are passed through
    // unchanged.
    IspLandingConfig isp;
    isp.enabled = true;
    isp.server = "127.0.0.1";
    isp.port = port;
    isp.username = std::move(user);
    isp.password = std::move(password);
    return isp;
}

// Scripted landings only record the CONNECT target; real ones would look a
// name up, so they get an address that stays on this machine.
IspProtocol decide(IspLandingConfig isp, LocalVpnConfig h, std::string target = "echo.test") {
    // Runs the detection to completion with an explicit target. The CONNECT test then names that
    // target, as the authorization test shows with echo.test:443.
    return platform::block_on(
        local_vpn::detect_isp_protocol_via(std::move(isp), std::move(h), std::move(target)));
}

TEST(DetectIspProtocol, RealLandingsThroughRealFirstHops) {
    // The landings connect on to port 443 of the target: in a namespace of
    // their own, no service of this machine is reached.
    if (auto why = testsupport::enter_private_netns(); !why.empty()) GTEST_SKIP() << why;
    // Three first hops (SOCKS5, HTTP, direct) are crossed with three real landings. The decision
    // must not depend on how the landing is reached.
    auto hop_socks = testsupport::start_microsocks(0);
    const uint16_t hop_socks_port = hop_socks.port();
    testsupport::TempDir dir;
    auto hop_http = testsupport::start_tinyproxy(dir, 0);
    const uint16_t hop_http_port = hop_http.port();

    auto socks_auth = testsupport::start_microsocks(0, testsupport::Credentials{"u", "p"});
    const uint16_t socks_auth_port = socks_auth.port();
    auto socks_open = testsupport::start_microsocks(0);
    const uint16_t socks_open_port = socks_open.port();
    auto http_auth = testsupport::start_tinyproxy(dir, 0, testsupport::Credentials{"u", "p"});
    const uint16_t http_auth_port = http_auth.port();

    struct Case {
        const char* name;
        uint16_t landing;
        IspProtocol expected;
    };
    // Ports are free ports: never in the guess list, so only an answer gives http.
    const Case cases[] = {
        {"socks5 asking for a password", socks_auth_port, IspProtocol::Socks5},
        {"socks5 without authentication", socks_open_port, IspProtocol::Socks5},
        {"http proxy with basic auth", http_auth_port, IspProtocol::Http},
    };
    for (auto first :
         {hop(IspProtocol::Socks5, hop_socks_port), hop(IspProtocol::Http, hop_http_port),
          hop(IspProtocol::Http, 0, LocalVpnKind::TunPassthrough)}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(models::to_string(first.protocol)) + " hop, " + c.name);
            // The landings are given the credentials u/p. A SOCKS5 landing that requires them is
            // still decided as SOCKS5.
            EXPECT_EQ(decide(landing(c.landing, "u", "p"), first, "127.0.0.1"), c.expected);
        }
    }
}

TEST(DetectIspProtocol, HttpLandingSilentOnSocksButAnsweringConnect) {
    // First connection: the SOCKS5 greeting gets no answer. Second: 407.
    auto count = std::make_shared<std::atomic<int>>(0);
    // The shared counter survives across connections. fetch_add returns the old value, so only the
    // first connection sees 0.
    TcpServer isp("127.0.0.1", 0, [count](int fd) {
        if (count->fetch_add(1) == 0) {
            testsupport::hold_open(fd);
            return;
        }
        testsupport::read_http_head(fd);
        testsupport::write_all(fd, "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
    });
    auto direct = hop(IspProtocol::Http, 0, LocalVpnKind::TunPassthrough);
    // The SOCKS5 test times out on the first connection. The HTTP test then runs on a second
    // connection, and a 407 is enough to decide HTTP.
    EXPECT_EQ(decide(landing(isp.port()), direct), IspProtocol::Http);
    EXPECT_EQ(isp.accepted(), 2);
}

TEST(DetectIspProtocol, FirstAnsweringTestDecides) {
    // A mixed proxy speaks both: the SOCKS5 test comes first.
    TcpServer mixed("127.0.0.1", 0, [](int fd) {
        // Peeks at the first byte: 5 marks the SOCKS5 greeting, anything else is treated as HTTP.
        std::string first = testsupport::read_some(fd);
        if (!first.empty() && first[0] == 5) {
            testsupport::write_all(fd, bytes({5, 0}));
        } else {
            testsupport::write_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
        }
        testsupport::hold_open(fd);
    });
    // An HTTP proxy answering the binary greeting with an error page.
    auto error_page = scripted({{4, "HTTP/1.1 400 Bad Request\r\n\r\n"}});
    // Neither: answers something else at once.
    auto neither = scripted({{1, "SSH-2.0-OpenSSH_9.2\r\n"}});
    // connections counts the tests that ran. A test that gets an answer it accepts stops the
    // decision, so no second connection is made.
    struct Case {
        const char* name;
        TcpServer& peer;
        IspProtocol expected;
        int connections;
    };
    const Case cases[] = {
        {"mixed", mixed, IspProtocol::Socks5, 1},
        {"error page", *error_page, IspProtocol::Http, 1},
        {"neither", *neither, IspProtocol::Socks5, 2},
    };
    // "mixed" accepts the SOCKS5 greeting on the first connection. "error page" answers that
    // greeting with an HTTP response, which decides HTTP without a second test. "neither" fails
    // both tests and ends at SOCKS5.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto direct = hop(IspProtocol::Socks5, 0, LocalVpnKind::TunPassthrough);
        EXPECT_EQ(decide(landing(c.peer.port()), direct), c.expected);
        EXPECT_EQ(c.peer.accepted(), c.connections);
    }
}

// The CONNECT test adds a Proxy-Authorization line only when the user is non-empty and a password
// is present, even an empty password. The values are not trimmed. The expected headers are the
// Basic encoding of user and password joined by a colon.
TEST(DetectIspProtocol, AuthorizationLineOnlyWithUserAndPassword) {
    struct Case {
        const char* name;
        std::optional<std::string> user, password;
        const char* header;  // nullptr: no authorization line
    };
    const Case cases[] = {
        {"both", "alice", "s3cret", "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n"},
        {"empty password", "alice", "", "Proxy-Authorization: Basic YWxpY2U6\r\n"},
        {"untrimmed", " alice", "pw ", "Proxy-Authorization: Basic IGFsaWNlOnB3IA==\r\n"},
        {"no password", "alice", std::nullopt, nullptr},
        {"empty user", "", "pw", nullptr},
        {"no user", std::nullopt, "pw", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mu;
        std::vector<std::string> heads;
        TcpServer isp("127.0.0.1", 0, [&](int fd) {
            std::string first = testsupport::read_some(fd);
            // Data that does not start with CONNECT is the SOCKS5 test. Returning closes the
            // connection so that test fails at once and the HTTP test follows.
            if (first.rfind("CONNECT", 0) != 0) return;  // the SOCKS5 test: closed at once
            // Reads on until the blank line that ends the head, so a request split over several
            // reads is compared whole.
            while (first.find("\r\n\r\n") == std::string::npos) {
                std::string more = testsupport::read_some(fd);
                if (more.empty()) break;
                first += more;
            }
            {
                std::lock_guard lock(mu);
                heads.push_back(first);
            }
            testsupport::write_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
        });
        auto direct = hop(IspProtocol::Socks5, 0, LocalVpnKind::TunPassthrough);
        EXPECT_EQ(decide(landing(isp.port(), c.user, c.password), direct), IspProtocol::Http);
        // The server is stopped before the captured heads are read, and exactly one CONNECT must
        // have been recorded.
        isp.stop();
        std::lock_guard lock(mu);
        ASSERT_EQ(heads.size(), 1u);
        std::string expected = "CONNECT echo.test:443 HTTP/1.1\r\nHost: echo.test:443\r\n";
        if (c.header) expected += c.header;
        expected += "\r\n";
        EXPECT_EQ(heads[0], expected);
    }
}

TEST(DetectIspProtocol, HttpTestAsksForTheIpv4EchoServiceHost) {
    // The IPv4 echo endpoint variable is pointed at a URL with port 8443. The CONNECT still names
    // its host with port 443, so only the host is taken from the URL.
    testsupport::ScopedEnv echo("TOVRIN_ENDPOINT_IPV4_ECHO", "https://echo.example:8443/");
    std::mutex mu;
    std::string head;
    TcpServer isp("127.0.0.1", 0, [&](int fd) {
        std::string first = testsupport::read_some(fd);
        if (first.rfind("CONNECT", 0) != 0) return;
        std::lock_guard lock(mu);
        head = first.substr(0, first.find("\r\n"));
        testsupport::write_all(fd, "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
    });
    auto isp_config = landing(isp.port());
    auto direct = hop(IspProtocol::Socks5, 0, LocalVpnKind::TunPassthrough);
    // auto_detect_isp_protocol picks the target itself, unlike decide, which passes one in.
    EXPECT_EQ(platform::block_on(local_vpn::auto_detect_isp_protocol(isp_config, direct)),
              IspProtocol::Http);
    std::lock_guard lock(mu);
    EXPECT_EQ(head, "CONNECT echo.example:443 HTTP/1.1");
}

TEST(DetectIspProtocol, NothingAnsweringFallsBackToThePortGuess) {
    const testsupport::ClosedPort closed_port;
    const uint16_t closed = closed_port.port();
    auto silent = testsupport::silent_listener();
    auto down = hop(IspProtocol::Socks5, closed);
    // With the hop down no test reaches the landing, so the port decides: 3128 gives HTTP and 1080
    // gives SOCKS5.
    EXPECT_EQ(decide(landing(3128), down), IspProtocol::Http);
    EXPECT_EQ(decide(landing(1080), down), IspProtocol::Socks5);

    // A landing that takes the connection and says nothing: both tests time out.
    auto direct = hop(IspProtocol::Http, 0, LocalVpnKind::TunPassthrough);
    auto isp = landing(silent->port());
    // Both tests connect and time out, as the two accepted connections show. A free port that
    // neither guess covers ends at SOCKS5.
    EXPECT_EQ(decide(isp, direct), IspProtocol::Socks5);
    EXPECT_EQ(silent->accepted(), 2);
}

TEST(DetectIspProtocol, ExplicitProtocolSendsNothing) {
    auto silent = testsupport::silent_listener();
    for (auto protocol : {IspProtocol::Http, IspProtocol::Socks5}) {
        auto isp = landing(silent->port());
        // With an explicit protocol the configured value is returned and the landing is never
        // contacted.
        isp.explicit_protocol = true;
        isp.protocol = protocol;
        EXPECT_EQ(decide(isp, hop(IspProtocol::Http, 0, LocalVpnKind::TunPassthrough)), protocol);
    }
    EXPECT_EQ(silent->accepted(), 0);
}

TEST(DetectIspProtocol, ServerIsAddressedWithoutSurroundingBlanks) {
    auto socks = testsupport::start_microsocks(0);
    const uint16_t port = socks.port();
    auto isp = landing(port);
    // Spaces, a tab and the ideographic space U+3000 around the address are all trimmed before
    // connecting.
    isp.server = " \t127.0.0.1\u3000 ";
    EXPECT_EQ(decide(isp, hop(IspProtocol::Http, 0, LocalVpnKind::TunPassthrough)),
              IspProtocol::Socks5);
}

}  // namespace
