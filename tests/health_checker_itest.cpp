// The leak and health check against local HTTP servers standing in for the
// IPv4 echo (127.0.0.1), the AI service's trace page and the IPv6-only echo
// ([::1]), directly and through a real HTTP proxy in the engine's place.

#include <gtest/gtest.h>

#include <regex>

#include "health_checker/health_checker.h"
#include "platform/endpoints.h"
#include "support/http_server.h"
#include "support/loopback_proxy.h"
#include "support/sandbox.h"

namespace {

using namespace std::chrono_literals;
using models::HealthCheckReport;
using testsupport::CannedResponse;
using testsupport::HttpServer;
using testsupport::ScopedEnv;

// Detail the ipv6_leak probe reports, with status pass, whenever the IPv6 echo gives no answer, as
// in the dead-proxy and slow-answer tests below.
const std::string kNoV6 = "无公网 IPv6 直连出站（已杜绝运营商 IPv6 定位泄漏）";

// Points the three services at local servers for one test.
class HealthCheckTest : public ::testing::Test {
  protected:
    testsupport::NoProxyEnv no_proxy_;
    HttpServer echo_{CannedResponse::json(R"({"ip":"203.0.113.7"})")};
    HttpServer ai_{CannedResponse::text("fl=1\nip=203.0.113.7\nloc=US\ncolo=SJC\n")};
    // Listens on IPv6 loopback only, so a peer of ::1 in its log shows the request went out over
    // IPv6.
    HttpServer v6_{CannedResponse::json(R"({"ip":"2001:db8::1"})"), HttpServer::Family::Ipv6};
    // Members are built in declaration order, so the three servers are already listening when
    // these read their base_url(); moving these above the servers would break that.
    ScopedEnv e4_{"TOVRIN_ENDPOINT_IPV4_ECHO", echo_.base_url()};
    ScopedEnv eai_{"TOVRIN_ENDPOINT_AI_WEB", ai_.base_url()};
    ScopedEnv e6_{"TOVRIN_ENDPOINT_IPV6_ECHO", v6_.base_url()};

    // The parameter order differs from run_native_health_check, which takes the relay second; the
    // defaults describe a chained setup with takeover on and safe mode off.
    static HealthCheckReport run(std::optional<std::string> expected, std::optional<uint16_t> port,
                                 bool chained = true, bool takeover = true, bool safe = false,
                                 std::optional<std::string> relay = std::nullopt) {
        auto r = platform::block_on(health_checker::run_native_health_check(
            std::move(expected), std::move(relay), port, chained, takeover, safe));
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
        // On error an empty report is returned after the non-fatal expectation, so the calling
        // test keeps running and fails on its own checks instead of crashing.
        return r.ok() ? *r : HealthCheckReport{};
    }
    // Looks a probe up by id rather than position; when none matches, a failure is recorded and a
    // shared default item is returned so the reference stays valid.
    static const models::ProbeItem& probe(const HealthCheckReport& r, const std::string& id) {
        for (const auto& p : r.probes)
            if (p.id == id) return p;
        static models::ProbeItem none;
        ADD_FAILURE() << "no probe " << id;
        return none;
    }
    // Host the trace probe's detail strings are expected to name for the local trace server.
    std::string ai_host() const { return "127.0.0.1"; }
};

TEST_F(HealthCheckTest, AllPassThroughTheShieldProxy) {
    // The proxy connects out from 127.0.0.2, so the servers can tell.
    testsupport::LoopbackProxy shield(testsupport::LoopbackProxy::Kind::Http, "127.0.0.2");
    // Closing the connection without an answer leaves the IPv6 probe with no address, which is
    // what lets ipv6_leak pass here.
    v6_.set_handler([](const testsupport::SeenRequest&) {
        CannedResponse r;
        r.hang_up = true;  // no IPv6 path
        return r;
    });
    // Chained, takeover on, safe mode off and a proxy port given is the one flag combination the
    // killswitch verdict passes on.
    auto r = run("203.0.113.7", shield.port(), true, true, false, "198.51.100.9");

    ASSERT_EQ(r.probes.size(), 4u);
    EXPECT_EQ(r.probes[0].id, "egress_ipv4");
    EXPECT_EQ(r.probes[1].id, "claude_trace");
    EXPECT_EQ(r.probes[2].id, "ipv6_leak");
    EXPECT_EQ(r.probes[3].id, "killswitch");
    for (const auto& p : r.probes) EXPECT_EQ(p.status, "pass") << p.id << ": " << p.detail;
    EXPECT_EQ(r.overall, "pass");
    EXPECT_EQ(r.detected_ipv4, "203.0.113.7");
    EXPECT_EQ(r.cloudflare_ip, "203.0.113.7");
    EXPECT_EQ(r.cloudflare_loc, "US");
    EXPECT_EQ(r.cloudflare_colo, "SJC");
    EXPECT_EQ(r.expected_server_ip, "203.0.113.7");
    EXPECT_EQ(r.relay_vps_ip, "198.51.100.9");
    EXPECT_TRUE(r.isp_chained);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(r.probes[i].latency_ms.has_value()) << i;
    EXPECT_EQ(r.probes[3].latency_ms, std::nullopt);
    // The timestamp must be UTC with a +00:00 offset, its seconds optionally followed by exactly
    // 3, 6 or 9 fraction digits.
    EXPECT_TRUE(std::regex_match(
        r.checked_at,
        std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
        << r.checked_at;
    EXPECT_EQ(probe(r, "claude_trace").detail,
              ai_host() + " Trace 正常：IP=203.0.113.7 | 地区=US | 节点=SJC");

    // Each IPv4 service saw exactly one request, from the proxy's outgoing address; the IPv6
    // server is left out because it hung up.
    for (HttpServer* s : {&echo_, &ai_}) {
        auto seen = s->requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].peer, "127.0.0.2");  // went through the proxy
        EXPECT_EQ(seen[0].header("User-Agent"), "tovrin/0.2.0");
    }
    EXPECT_EQ(echo_.requests()[0].target, "/?format=json");
    EXPECT_EQ(ai_.requests()[0].target, "/cdn-cgi/trace");
}

// No expected address, no proxy port and not chained: the network probes go out directly and the
// IPv6 echo answers with an address.
TEST_F(HealthCheckTest, DirectWithoutProxyPortAndIpv6Found) {
    auto r = run(std::nullopt, std::nullopt, false, true, false);
    EXPECT_EQ(probe(r, "egress_ipv4").status, "warn");
    EXPECT_EQ(probe(r, "egress_ipv4").detail,
              "当前出口 IP 为 203.0.113.7（尚未配置目标静态 ISP 进行比对）");
    // No expected address: the trace is compared with the detected one.
    EXPECT_EQ(probe(r, "claude_trace").status, "pass");
    EXPECT_EQ(probe(r, "ipv6_leak").status, "warn");
    EXPECT_EQ(probe(r, "ipv6_leak").detail,
              "检测到公网 IPv6 出站 (2001:db8::1)；开启防泄漏护盾后将强制禁用 IPv6 出口");
    // Engine not running: the takeover flag alone does not pass.
    EXPECT_EQ(probe(r, "killswitch").status, "warn");
    EXPECT_EQ(
        probe(r, "killswitch").detail,
        "护盾尚未开启（或系统代理未指向 127.0.0.1:17890）；请前往「防泄漏护盾」点击开启护盾。");
    EXPECT_EQ(r.overall, "warn");
    // Plain loopback peers, not a proxy's address, confirm the direct path over each family.
    EXPECT_EQ(echo_.requests().at(0).peer, "127.0.0.1");
    EXPECT_EQ(v6_.requests().at(0).peer, "::1");
}

// Each bad answer from the IPv4 echo must leave detected_ipv4 empty and fail the egress probe,
// except a 404 whose body still carries an address, since the status code does not decide.
TEST_F(HealthCheckTest, EchoAnswersBadly) {
    struct Case {
        const char* name;
        CannedResponse answer;
        std::optional<std::string> detected;
    };
    CannedResponse not_found = CannedResponse::json(R"({"ip":"203.0.113.7"})", 404);
    not_found.reason = "Not Found";
    CannedResponse garbage;
    garbage.raw = "\x16\x03\x01 this is no HTTP at all\r\n\r\n";
    CannedResponse hang_up;
    hang_up.hang_up = true;
    // Promises far more than it sends, floods, then closes early.
    CannedResponse flood;
    // Claims 100000000 body bytes but sends the JSON, then 8 << 20 = 8388608 spaces, then closes;
    // the probe must end with no address rather than hang or accept the truncated body.
    flood.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n{\"ip\":\"203.0.113.7\"}" +
                std::string(8 << 20, ' ');
    const Case cases[] = {
        {"404 with an ip still counts", not_found, "203.0.113.7"},
        {"number ip", CannedResponse::json(R"({"ip":203})"), std::nullopt},
        {"html", CannedResponse::text("<html>blocked</html>"), std::nullopt},
        {"garbage", garbage, std::nullopt},
        {"hangs up", hang_up, std::nullopt},
        {"floods and closes early", flood, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler captures c by reference; that holds because run blocks until the check
        // finishes, before c moves to the next case.
        echo_.set_handler([&](const testsupport::SeenRequest&) { return c.answer; });
        auto r = run("203.0.113.7", std::nullopt);
        EXPECT_EQ(r.detected_ipv4, c.detected);
        const auto& p = probe(r, "egress_ipv4");
        if (c.detected) {
            EXPECT_EQ(p.status, "pass");
            continue;
        }
        EXPECT_EQ(p.status, "fail");
        // The failure text names the echo's host, 127.0.0.1.
        EXPECT_EQ(p.detail,
                  "无法经静态 ISP 访问 127.0.0.1：请检查本机 VPN 是否开启、ISP "
                  "协议（HTTP/SOCKS5）及账号密码是否正确");
        EXPECT_EQ(r.overall, "fail");
        // With an expected address the trace still compares against it.
        EXPECT_EQ(probe(r, "claude_trace").status, "pass");
    }
}

TEST_F(HealthCheckTest, TraceStatusesAndFailures) {
    CannedResponse forbidden = CannedResponse::text("denied", 403);
    forbidden.reason = "Nope";  // the standard phrase is shown, not the server's
    // 599 has no standard reason phrase, so the detail shows a fixed placeholder rather than the
    // server's "Odd".
    CannedResponse odd = CannedResponse::text("", 599);
    odd.reason = "Odd";
    ai_.set_handler([&](const testsupport::SeenRequest&) { return forbidden; });
    auto r = run("203.0.113.7", std::nullopt);
    EXPECT_EQ(probe(r, "claude_trace").status, "warn");
    EXPECT_EQ(probe(r, "claude_trace").detail,
              ai_host() + "/cdn-cgi/trace 返回 HTTP 403 Forbidden");
    // A non-success trace response fills none of the Cloudflare fields in the report.
    EXPECT_EQ(r.cloudflare_ip, std::nullopt);
    EXPECT_EQ(r.cloudflare_loc, std::nullopt);
    EXPECT_EQ(r.cloudflare_colo, std::nullopt);

    ai_.set_handler([&](const testsupport::SeenRequest&) { return odd; });
    r = run("203.0.113.7", std::nullopt);
    EXPECT_EQ(probe(r, "claude_trace").detail,
              ai_host() + "/cdn-cgi/trace 返回 HTTP 599 <unknown status code>");

    // A trace naming CN gets the restricted-location detail even though its address also differs
    // from the expected one; with no colo line that field stays empty.
    ai_.set_handler([](const testsupport::SeenRequest&) {
        return CannedResponse::text("ip=198.51.100.1\nloc=CN\n");
    });
    r = run("203.0.113.7", std::nullopt);
    EXPECT_EQ(probe(r, "claude_trace").detail,
              "危险！" + ai_host() + " 识别到受限地区 loc=CN (IP=198.51.100.1)");
    EXPECT_EQ(r.cloudflare_loc, "CN");
    EXPECT_EQ(r.cloudflare_colo, std::nullopt);
}

TEST_F(HealthCheckTest, UnreachableServicesAndADeadProxy) {
    // The proxy port points at nothing: every request fails, nothing hangs.
    const testsupport::ClosedPort dead_port;
    const uint16_t dead = dead_port.port();
    auto r = run("203.0.113.7", dead);
    EXPECT_EQ(probe(r, "egress_ipv4").status, "fail");
    EXPECT_EQ(probe(r, "claude_trace").status, "fail");
    // Only the prefix is fixed; the rest of the detail carries the client's own error text.
    EXPECT_EQ(probe(r, "claude_trace").detail.rfind("无法连接 " + ai_host() + " Trace：", 0), 0u)
        << probe(r, "claude_trace").detail;
    // No IPv6 answer counts as no leak, so this probe passes even though the proxy is dead.
    EXPECT_EQ(probe(r, "ipv6_leak").status, "pass");
    EXPECT_EQ(probe(r, "ipv6_leak").detail, kNoV6);
    // The killswitch verdict looks only at the flags and that a port was given, not at whether the
    // proxy works.
    EXPECT_EQ(probe(r, "killswitch").status, "pass");
    EXPECT_EQ(r.overall, "fail");
    // Zero requests at the echo shows nothing fell back to a direct connection when the proxy
    // failed.
    EXPECT_EQ(echo_.request_count(), 0u);
}

TEST_F(HealthCheckTest, SlowIpv6AnswerIsCutAtItsHeadLimit) {
    // Late for the 4 s head limit, in time for the 12 s request limit.
    CannedResponse slow = CannedResponse::json(R"({"ip":"2001:db8::1"})");
    // 10 s is past the 4 s head limit but inside the 12 s request limit, so only the head limit
    // can end the wait.
    slow.head_delay = 10s;
    v6_.set_handler([&](const testsupport::SeenRequest&) { return slow; });
    auto start = std::chrono::steady_clock::now();
    auto r = run("203.0.113.7", std::nullopt);
    // Finishing before the 10 s delay shows the probe stopped waiting; the latency of at least
    // 4000 ms below shows it waited out the full head limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(probe(r, "ipv6_leak").status, "pass");
    EXPECT_EQ(probe(r, "ipv6_leak").detail, kNoV6);
    EXPECT_GE(*probe(r, "ipv6_leak").latency_ms, 4000u);
}

TEST_F(HealthCheckTest, Ipv6AnswerWithoutJsonReadsUnknown) {
    // A body that is not JSON still proves an IPv6 path, so the probe warns and shows unknown as
    // the address.
    v6_.set_handler([](const testsupport::SeenRequest&) { return CannedResponse::text("hello"); });
    auto r = run("203.0.113.7", std::nullopt);
    EXPECT_EQ(probe(r, "ipv6_leak").detail,
              "检测到公网 IPv6 出站 (unknown)；开启防泄漏护盾后将强制禁用 IPv6 出口");
}

TEST_F(HealthCheckTest, SlowTraceFailsAtTheClientLimit) {
    CannedResponse slow = CannedResponse::text("ip=203.0.113.7\n");
    // 30 s exceeds the 12 s request limit; the trace probe must fail after at least 12000 ms and
    // well before the delay ends.
    slow.head_delay = 30s;
    ai_.set_handler([&](const testsupport::SeenRequest&) { return slow; });
    auto start = std::chrono::steady_clock::now();
    auto r = run("203.0.113.7", std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(probe(r, "claude_trace").status, "fail");
    EXPECT_GE(*probe(r, "claude_trace").latency_ms, 12000u);
}

// Safe mode renames the killswitch probe and holds it at warn even with takeover and a proxy port,
// so the overall status cannot reach pass.
TEST_F(HealthCheckTest, SafeModeNeverPasses) {
    testsupport::LoopbackProxy shield(testsupport::LoopbackProxy::Kind::Http);
    v6_.set_handler([](const testsupport::SeenRequest&) {
        CannedResponse r;
        r.hang_up = true;
        return r;
    });
    auto r = run("203.0.113.7", shield.port(), true, true, true);
    EXPECT_EQ(probe(r, "killswitch").name, "本机系统防护状态");
    EXPECT_EQ(probe(r, "killswitch").status, "warn");
    EXPECT_EQ(r.overall, "warn");
}

// Without a port the client follows the http_proxy variable; a given port takes precedence, each
// told apart by the peer address its proxy connects from.
TEST(BuildHttpClient, ProxyPortOrEnvironment) {
    testsupport::NoProxyEnv no_proxy;
    HttpServer server(CannedResponse::text("ok"));
    // Each proxy connects out from its own address, so the server can tell them apart.
    testsupport::LoopbackProxy shield(testsupport::LoopbackProxy::Kind::Http, "127.0.0.2");
    testsupport::LoopbackProxy env_proxy(testsupport::LoopbackProxy::Kind::Http, "127.0.0.3");
    ScopedEnv http_proxy("http_proxy", env_proxy.url());
    struct Case {
        std::optional<uint16_t> port;
        const char* peer;
    };
    const Case cases[] = {{std::nullopt, "127.0.0.3"}, {shield.port(), "127.0.0.2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peer);
        auto client = health_checker::build_http_client(c.port);
        ASSERT_TRUE(client.ok()) << client.error();
        auto r = client->get(server.base_url() + "/");
        ASSERT_TRUE(r.ok()) << r.error();
        auto seen = server.requests();
        // Requests pile up across both cases, so only the newest belongs to the current client.
        EXPECT_EQ(seen.back().peer, c.peer);
        EXPECT_EQ(seen.back().header("User-Agent"), "tovrin/0.2.0");
    }
}

}  // namespace
