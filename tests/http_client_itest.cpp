// The HTTP client against local servers and real loopback proxies.

#include <gtest/gtest.h>

#include <array>
#include <mutex>

#include "platform/endpoints.h"
#include "platform/http_client.h"
#include "support/http_server.h"
#include "support/loopback_proxy.h"
#include "support/peers.h"

using namespace std::chrono_literals;
using platform::HttpClient;
using platform::HttpClientOptions;
using testsupport::CannedResponse;
using testsupport::HttpServer;
using testsupport::LoopbackProxy;

namespace {

// Fixture for every TEST_F in this file. Its no_proxy_ member is built before each test body and
// destroyed after it, so whatever environment it holds applies to every request that test makes.
class HttpClientTest : public ::testing::Test {
  protected:
    testsupport::NoProxyEnv no_proxy_;

    // A build failure is recorded as a nonfatal failure carrying the builder's error text. A
    // default-constructed HttpClient is then returned, so the test goes on instead of
    // dereferencing a failed result.
    static HttpClient client(HttpClientOptions o) {
        auto c = HttpClient::build(std::move(o));
        EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error());
        return c.ok() ? *c : HttpClient();
    }
};

TEST_F(HttpClientTest, ReturnsStatusHeadersBodyAndSendsUserAgent) {
    // A 404 is still a successful call: r.ok() reports only that a response arrived. The
    // Content-Type checked below is never set here, so it must come from CannedResponse::json.
    CannedResponse answer = CannedResponse::json(R"({"ip":"1.2.3.4"})", 404);
    answer.reason = "Not Found";
    answer.headers.emplace_back("X-Test", "  yes ");
    HttpServer server(answer);
    auto c = client({.user_agent = "tovrin/0.3.0", .total_timeout = 4s, .proxy = {}});

    // Path and query, commas included, must reach the server unchanged as the request target.
    auto r = c.get(server.base_url() + "/json/1.2.3.4?fields=status,timezone");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->reason, "Not Found");
    EXPECT_EQ(r->body, R"({"ip":"1.2.3.4"})");
    // Header lookup ignores case ("x-test" finds "X-Test") and trims surrounding blanks, so "  yes
    // " comes back as "yes".
    EXPECT_EQ(r->header("x-test"), "yes");
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    EXPECT_FALSE(r->body_error);

    // Exactly one request was seen, so the 404 was not retried.
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/json/1.2.3.4?fields=status,timezone");
    EXPECT_EQ(seen[0].header("User-Agent"), "tovrin/0.3.0");
}

TEST_F(HttpClientTest, DefaultClientSendsNoUserAgent) {
    HttpServer server(CannedResponse::text("ok"));
    // A default-constructed client sends no User-Agent at all. header() then yields an empty
    // optional, which tests false.
    auto r = HttpClient().get(server.base_url() + "/");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(server.requests().at(0).header("User-Agent"));
}

TEST_F(HttpClientTest, ReachesServersOnIpv6Loopback) {
    // With the Ipv6 family, base_url() is used as returned, so the client has to accept an IPv6
    // loopback host in the URL.
    HttpServer server(CannedResponse::json(R"({"ip":"::1"})"), HttpServer::Family::Ipv6);
    auto r = HttpClient().get(server.base_url() + "/?format=json");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->body, R"({"ip":"::1"})");
}

TEST_F(HttpClientTest, FollowsRedirectsToTheFinalAnswer) {
    // The handler answers /old with a 301 whose Location is the relative path /new, and answers
    // every other target with 200 "here".
    HttpServer server([](const testsupport::SeenRequest& req) {
        if (req.target == "/old") {
            CannedResponse r = CannedResponse::text("moved", 301);
            r.reason = "Moved Permanently";
            r.headers.emplace_back("Location", "/new");
            return r;
        }
        return CannedResponse::text("here");
    });
    auto r = HttpClient().get(server.base_url() + "/old");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "here");
    // Only the final response is returned, so the 301's Location header is not visible in the
    // result.
    EXPECT_FALSE(r->header("Location"));
}

// Each case must fail with a text containing the expected phrase, and must fail within 10 s.
TEST_F(HttpClientTest, TransportFailuresAreErrorsWithTheirReason) {
    struct Case {
        const char* name;
        CannedResponse answer;
        const char* expected_in_error;
    };
    CannedResponse garbage;
    // raw replaces the whole reply with bytes that have no status line.
    garbage.raw = "this is not HTTP at all\r\n\r\n";
    CannedResponse hang_up;
    hang_up.hang_up = true;
    CannedResponse slow_head = CannedResponse::text("late");
    // The 30 s head delay outlasts the client's 2 s total_timeout, so this case can only end
    // through the timeout.
    slow_head.head_delay = 30s;
    const std::array cases = {
        Case{"garbage", garbage, "HTTP/0.9"},
        Case{"hang up", hang_up, "Server returned nothing"},
        Case{"slow head", slow_head, "Timeout was reached"},
    };
    // Long enough that the quick failures are not overtaken by the limit on a busy machine.
    auto c = client({.user_agent = {}, .total_timeout = 2s, .proxy = {}});
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A fresh server per case, torn down at the end of each iteration.
        HttpServer server(tc.answer);
        auto started = std::chrono::steady_clock::now();
        auto r = c.get(server.base_url() + "/");
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().find(tc.expected_in_error), std::string::npos) << r.error();
        // The timeout case should end near 2 s. A 10 s bound still catches a client that sits out
        // the server's 30 s delay.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    }
}

TEST_F(HttpClientTest, RefusedConnectionNamesTheCause) {
    // The port comes from a ClosedPort that stays in scope until the request has been made. The
    // cause is matched as a substring of the error.
    const testsupport::ClosedPort closed;
    const uint16_t port = closed.port();
    auto r = HttpClient().get("http://127.0.0.1:" + std::to_string(port) + "/");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("Couldn't connect to server"), std::string::npos) << r.error();
}

TEST_F(HttpClientTest, HeadTimeoutLimitsOnlyTheWaitForTheHead) {
    CannedResponse slow_head = CannedResponse::text("late");
    slow_head.head_delay = 30s;
    HttpServer silent(slow_head);
    // head_timeout is a per-request option. With 200 ms against a 30 s head delay, the call fails
    // with an error that names the limit in milliseconds.
    auto r = HttpClient().get(silent.base_url() + "/", {.head_timeout = 200ms});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("no response head within 200 ms"), std::string::npos) << r.error();

    // A head in time and a slower body: the whole body is read.
    CannedResponse slow_body = CannedResponse::text("complete body");
    slow_body.body_delay = 1500ms;
    HttpServer dawdler(slow_body);
    // A 1000 ms head limit with a 1500 ms body delay still succeeds. The limit therefore stops
    // applying once the head has arrived.
    auto ok = HttpClient().get(dawdler.base_url() + "/", {.head_timeout = 1000ms});
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok->body, "complete body");
    EXPECT_FALSE(ok->body_error);
}

TEST_F(HttpClientTest, BodyCutByTheTotalLimitKeepsTheHead) {
    CannedResponse slow_body = CannedResponse::text("never in time");
    slow_body.body_delay = 30s;
    HttpServer server(slow_body);
    // Long enough for the head to be in even on a busy machine.
    auto c = client({.user_agent = {}, .total_timeout = 1500ms, .proxy = {}});
    // Total limit 1.5 s, body delay 30 s. The head arrives in time, so get() still returns ok with
    // status 200, and the cut-off is reported in body_error rather than as an error result.
    auto r = c.get(server.base_url() + "/");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 200);
    ASSERT_TRUE(r->body_error);
    EXPECT_NE(r->body_error->find("Timeout was reached"), std::string::npos) << *r->body_error;
}

TEST_F(HttpClientTest, RefusesProxyAddressesItCannotUse) {
    // Refused in order: a scheme other than http or socks5h, a missing host, a non-URL, a path, an
    // empty host, and a port above 65535.
    constexpr std::array<const char*, 6> bad = {
        "ftp://127.0.0.1:21",         "socks5h://",   "not a url at all",
        "http://127.0.0.1:8080/path", "http://:8080", "socks5h://127.0.0.1:99999",
    };
    for (const char* proxy : bad) {
        SCOPED_TRACE(proxy);
        auto c = HttpClient::build({.user_agent = {}, .total_timeout = {}, .proxy = proxy});
        ASSERT_FALSE(c.ok());
        // rfind with position 0 can only match at the start, so a result of 0 means the error
        // begins with the prefix.
        EXPECT_EQ(c.error().rfind("invalid proxy address: ", 0), 0u) << c.error();
    }
    // Accepted: socks5h and http with host and port, and a bracketed IPv6 host. The bare trailing
    // "/" is allowed, unlike "/path" above.
    for (const char* proxy :
         {"socks5h://127.0.0.1:1080", "http://127.0.0.1:8080", "http://[::1]:3128/"}) {
        SCOPED_TRACE(proxy);
        EXPECT_TRUE(
            HttpClient::build({.user_agent = {}, .total_timeout = {}, .proxy = proxy}).ok());
    }
}

TEST_F(HttpClientTest, ExplicitSocksProxyCarriesTheRequestAndNamesAreResolvedByIt) {
    HttpServer server(CannedResponse::text("via socks"));
    // The proxy connects out from 127.0.0.2, so the server sees who came through it.
    LoopbackProxy socks(LoopbackProxy::Kind::Socks5, "127.0.0.2");
    // The environment names a dead proxy and exempts nothing: it must be ignored.
    const testsupport::ClosedPort dead_port;
    testsupport::ScopedEnv env_proxy("http_proxy",
                                     "http://127.0.0.1:" + std::to_string(dead_port.port()));
    // http_proxy points at a dead port. Had the client followed the environment instead of the
    // explicit proxy, this request would have failed.
    auto c = client({.user_agent = {}, .total_timeout = 4s, .proxy = socks.url()});
    auto r = c.get(server.base_url() + "/x");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->body, "via socks");
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].peer, "127.0.0.2");

    // With socks5h the name itself goes to the proxy (address type 03).
    std::mutex mu;
    // Written by the recorder's handler and read by the test body, so both sides go through mu.
    std::string request;
    // Port 0 lets the system choose a free port. The handler acts as a SOCKS5 server only far
    // enough to capture the connect request.
    testsupport::TcpServer recorder("127.0.0.1", 0, [&](int fd) {
        std::string greeting = testsupport::read_exactly(fd, 2);
        // Fewer than 2 bytes means the peer closed early, so nothing is recorded.
        if (greeting.size() < 2) return;
        // The greeting's second byte counts the further greeting bytes, which are read and
        // discarded.
        testsupport::read_exactly(fd, static_cast<unsigned char>(greeting[1]));
        testsupport::write_all(fd, std::string("\x05\x00", 2));
        // Five fixed bytes of the request. When byte 3 is 3, byte 4 is the name length, and the
        // name plus two more bytes follow.
        std::string req = testsupport::read_exactly(fd, 5);
        if (req.size() == 5 && req[3] == 3)
            req += testsupport::read_exactly(fd, static_cast<unsigned char>(req[4]) + 2u);
        {
            std::lock_guard lock(mu);
            request = req;
        }
        // Host unreachable: the client gives up.
        testsupport::write_all(fd, std::string("\x05\x04\x00\x01\0\0\0\0\0\0", 10));
    });
    auto named = client({.user_agent = {},
                         .total_timeout = 4s,
                         .proxy = "socks5h://127.0.0.1:" + std::to_string(recorder.port())});
    // localhost:8080 never has to exist: the recorder answers with a failure reply, so get() fails
    // after the request has been captured.
    EXPECT_FALSE(named.get("http://localhost:8080/x").ok());
    std::lock_guard lock(mu);
    // 16 bytes: the 5 fixed bytes with name length 9, then the 9 bytes of "localhost", then the 2
    // port bytes for 8080.
    EXPECT_EQ(request, std::string("\x05\x01\x00\x03\x09localhost\x1f\x90", 16));
}

TEST_F(HttpClientTest, ExplicitProxyThatIsDownFailsInsteadOfGoingDirect) {
    // The server answers "direct", so any success here would mean the proxy was bypassed.
    HttpServer server(CannedResponse::text("direct"));
    const testsupport::ClosedPort dead_port;
    std::string dead = "socks5h://127.0.0.1:" + std::to_string(dead_port.port());
    auto c = client({.user_agent = {}, .total_timeout = 4s, .proxy = dead});
    auto r = c.get(server.base_url() + "/");
    // A dead explicit proxy makes the call fail. Zero requests at the server shows there was no
    // fallback to a direct connection.
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpClientTest, ExplicitHttpProxyIgnoresNoProxyExemptions) {
    HttpServer server(CannedResponse::text("via http proxy"));
    LoopbackProxy http(LoopbackProxy::Kind::Http);
    // Both variables exempt the server, the upper-case one exempting every host, yet the explicit
    // proxy must still carry the request.
    testsupport::ScopedEnv no_proxy("no_proxy", "127.0.0.1,localhost");
    testsupport::ScopedEnv no_proxy_upper("NO_PROXY", "*");
    auto c = client({.user_agent = {}, .total_timeout = 4s, .proxy = http.url()});
    auto r = c.get(server.base_url() + "/y");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->body, "via http proxy");
    ASSERT_EQ(server.request_count(), 1u);
    // The proxy adds a Via header naming itself, which proves the request passed through it.
    EXPECT_NE(server.requests()[0].header("Via").value_or("").find("tinyproxy"), std::string::npos);
}

TEST_F(HttpClientTest, WithoutExplicitProxyTheEnvironmentProxyIsFollowed) {
    HttpServer server(CannedResponse::text("via env proxy"));
    LoopbackProxy http(LoopbackProxy::Kind::Http);
    testsupport::ScopedEnv env_proxy("http_proxy", http.url());
    // With no proxy option, HttpClient() follows http_proxy from the environment.
    auto r = HttpClient().get(server.base_url() + "/z");
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_NE(server.requests()[0].header("Via").value_or("").find("tinyproxy"), std::string::npos);

    // And no_proxy exempts the server again.
    testsupport::ScopedEnv no_proxy("no_proxy", "127.0.0.1");
    ASSERT_TRUE(HttpClient().get(server.base_url() + "/z").ok());
    ASSERT_EQ(server.request_count(), 2u);
    EXPECT_FALSE(server.requests()[1].header("Via"));
}

TEST(HttpStatusReason, KnowsTheStandardPhrases) {
    // Known codes map to their standard phrase. An unlisted code such as 599 gives nullopt rather
    // than an empty string.
    EXPECT_EQ(platform::http_status_reason(403), "Forbidden");
    EXPECT_EQ(platform::http_status_reason(200), "OK");
    EXPECT_EQ(platform::http_status_reason(599), std::nullopt);
}

TEST(Endpoints, EnvironmentOverridesEachServiceAndHostNamesIt) {
    using endpoints::Service;
    {
        // Passing nullopt unsets the variable for this block only, so the built-in base URL is
        // used.
        testsupport::ScopedEnv unset("TOVRIN_ENDPOINT_GEO_SECONDARY", std::nullopt);
        EXPECT_EQ(endpoints::geo_secondary_lookup("8.8.8.8"),
                  std::string(endpoints::default_url(Service::GeoSecondary)) +
                      "/json/8.8.8.8?fields=status,timezone");
    }
    testsupport::ScopedEnv geo("TOVRIN_ENDPOINT_GEO_PRIMARY", "http://127.0.0.1:4321/");
    EXPECT_EQ(endpoints::geo_primary_lookup("8.8.8.8"), "http://127.0.0.1:4321/8.8.8.8");
    EXPECT_EQ(endpoints::host(Service::GeoPrimary), "127.0.0.1");
    testsupport::ScopedEnv v6("TOVRIN_ENDPOINT_IPV6_ECHO", "http://[::1]:99");
    EXPECT_EQ(endpoints::ipv6_echo(), "http://[::1]:99/?format=json");
    // host() returns only the host part of the base, and keeps the brackets of an IPv6 literal.
    EXPECT_EQ(endpoints::host(Service::Ipv6Echo), "[::1]");
    // An empty override falls back to the built-in base, the same as an unset one.
    testsupport::ScopedEnv empty("TOVRIN_ENDPOINT_AI_WEB", "");
    EXPECT_EQ(endpoints::ai_trace(),
              std::string(endpoints::default_url(Service::AiWeb)) + "/cdn-cgi/trace");
}

}  // namespace
