// Geo-IP lookups of the ISP zone against local servers standing in for the
// two lookup services, directly and through real loopback proxies.

#include <gtest/gtest.h>

#include <array>

#include "env_guard/env_guard.h"
#include "platform/endpoints.h"
#include "support/http_server.h"
#include "support/loopback_proxy.h"

using namespace std::chrono_literals;
using testsupport::CannedResponse;
using testsupport::HttpServer;
using testsupport::LoopbackProxy;

namespace {

// The primary form: success must be true and timezone an object holding id.
constexpr const char* kPrimaryOk =
    R"({"ip":"8.8.8.8","success":true,"timezone":{"id":"Asia/Tokyo"}})";
// The secondary form: status is the string success and timezone is a plain string.
constexpr const char* kSecondaryOk = R"({"status":"success","timezone":"Europe/Berlin"})";

// A response that closes the connection without answering, so the service it stands for counts as
// failed.
CannedResponse hang_up() {
    CannedResponse r;
    r.hang_up = true;
    return r;
}

class GeoLookup : public ::testing::Test {
  protected:
    testsupport::NoProxyEnv no_proxy_;
    HttpServer primary_{CannedResponse::json(kPrimaryOk)};
    HttpServer secondary_{CannedResponse::json(kSecondaryOk)};
    testsupport::ScopedEnv primary_env_{"TOVRIN_ENDPOINT_GEO_PRIMARY", primary_.base_url()};
    testsupport::ScopedEnv secondary_env_{"TOVRIN_ENDPOINT_GEO_SECONDARY", secondary_.base_url()};

    // Both handlers capture their response by value, so the lambdas keep working copies after the
    // arguments go away.
    void answer(CannedResponse p, CannedResponse s) {
        primary_.set_handler([p](const testsupport::SeenRequest&) { return p; });
        secondary_.set_handler([s](const testsupport::SeenRequest&) { return s; });
    }
    // The sum over both services, for tests that need either zero requests or an exact count.
    size_t requests() const { return primary_.request_count() + secondary_.request_count(); }

    // Builds the first-hop settings handed to the lookup. Host defaults to loopback and can be
    // overridden to test trimming and bad hosts.
    static models::LocalVpnConfig hop(models::LocalVpnKind kind, models::IspProtocol protocol,
                                      uint16_t port, std::string host = "127.0.0.1") {
        models::LocalVpnConfig h;
        h.kind = kind;
        h.protocol = protocol;
        h.host = std::move(host);
        h.port = port;
        return h;
    }
};

// A direct client asks only the primary service: one GET whose path is the address, sent with the
// fixed User-Agent.
TEST_F(GeoLookup, AsksThePrimaryServiceFirstWithTheAddressAsPath) {
    auto zone = env_guard::query_iana_timezone_with_client(
        env_guard::build_geo_client(std::nullopt), "8.8.8.8");
    EXPECT_EQ(zone, "Asia/Tokyo");
    ASSERT_EQ(primary_.request_count(), 1u);
    EXPECT_EQ(secondary_.request_count(), 0u);
    auto req = primary_.requests()[0];
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/8.8.8.8");
    EXPECT_EQ(req.header("User-Agent"), "tovrin/0.3.0");
}

// Shows that the primary is judged by its body alone: a 500 carrying a good body is still
// accepted. Any other rejection moves on to the secondary. The secondary's status is compared
// exactly, so Success is refused. Its zone is returned as sent, spaces included. Arrays, bad bytes
// and a zone with a quote give no zone.
TEST_F(GeoLookup, FallsThroughToTheSecondaryOnlyWhenThePrimaryIsNotAccepted) {
    struct Case {
        const char* name;
        CannedResponse primary;
        CannedResponse secondary;
        std::optional<std::string> zone;
        size_t secondary_asked;
    };
    // The head is delayed past the request limit, so the primary counts as failed, not just slow.
    CannedResponse slow = CannedResponse::json(kPrimaryOk);
    slow.head_delay = 30s;  // beyond the 4 s request limit
    const std::array cases = {
        Case{"error status with a good body counts", CannedResponse::json(kPrimaryOk, 500),
             CannedResponse::json(kSecondaryOk), "Asia/Tokyo", 0},
        Case{"success as text",
             CannedResponse::json(R"({"success":"true","timezone":{"id":"Asia/Tokyo"}})"),
             CannedResponse::json(kSecondaryOk), "Europe/Berlin", 1},
        Case{"not JSON", CannedResponse::text("<html>rate limited</html>"),
             CannedResponse::json(kSecondaryOk), "Europe/Berlin", 1},
        Case{"zone fails the check",
             CannedResponse::json(R"({"success":true,"timezone":{"id":"UTC"}})"),
             CannedResponse::json(kSecondaryOk), "Europe/Berlin", 1},
        Case{"zone not an object",
             CannedResponse::json(R"({"success":true,"timezone":"Asia/Tokyo"})"),
             CannedResponse::json(kSecondaryOk), "Europe/Berlin", 1},
        Case{"hang up", hang_up(), CannedResponse::json(kSecondaryOk), "Europe/Berlin", 1},
        Case{"too slow", slow, CannedResponse::json(kSecondaryOk), "Europe/Berlin", 1},
        Case{"secondary status differs in case", hang_up(),
             CannedResponse::json(R"({"status":"Success","timezone":"Europe/Berlin"})"),
             std::nullopt, 1},
        Case{"secondary zone returned untrimmed", hang_up(),
             CannedResponse::json(R"({"status":"success","timezone":" Europe/Berlin "})"),
             " Europe/Berlin ", 1},
        Case{"secondary an array", hang_up(), CannedResponse::json(R"([{"status":"success"}])"),
             std::nullopt, 1},
        Case{"secondary garbage bytes", hang_up(), CannedResponse::text("\xff\xfe{{{"),
             std::nullopt, 1},
        Case{"secondary zone with a shell quote", hang_up(),
             CannedResponse::json(R"({"status":"success","timezone":"Asia/To'kyo"})"), std::nullopt,
             1},
    };
    // One client is reused for every case, so each case also checks that a failed request leaves
    // the client usable.
    auto client = env_guard::build_geo_client(std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the increase is compared, since the secondary's count carries over from earlier
        // cases.
        size_t before = secondary_.request_count();
        answer(c.primary, c.secondary);
        EXPECT_EQ(env_guard::query_iana_timezone_with_client(client, "8.8.8.8"), c.zone);
        EXPECT_EQ(secondary_.request_count() - before, c.secondary_asked);
    }
    // The secondary's request form: the address in the path, with the fields narrowed to status
    // and timezone.
    EXPECT_EQ(secondary_.requests().back().target, "/json/8.8.8.8?fields=status,timezone");
}

TEST_F(GeoLookup, AddressesThatAreNotPublicIpv4NeverLeadToARequest) {
    models::LocalVpnConfig socks =
        hop(models::LocalVpnKind::LocalProxy, models::IspProtocol::Socks5, 1080);
    for (const char* address :
         {"10.1.2.3", "192.168.1.10", "", "isp.example.com", "010.1.2.3", "0.0.0.0"}) {
        SCOPED_TRACE(address);
        EXPECT_EQ(env_guard::resolve_isp_iana_timezone(address, socks),
                  env_guard::FALLBACK_IANA_TIMEZONE);
    }
    EXPECT_EQ(requests(), 0u);
}

TEST_F(GeoLookup, ResolvesTheTrimmedAddressAndFallsBackWhenNothingAnswers) {
    EXPECT_EQ(env_guard::resolve_isp_iana_timezone("  100.64.1.2 ", std::nullopt), "Asia/Tokyo");
    EXPECT_EQ(primary_.requests().at(0).target, "/100.64.1.2");

    // The primary hangs up and the secondary reports fail, so neither is accepted and the fallback
    // zone is returned.
    answer(hang_up(), CannedResponse::json(R"({"status":"fail"})"));
    EXPECT_EQ(env_guard::resolve_isp_iana_timezone("255.255.255.255", std::nullopt),
              env_guard::FALLBACK_IANA_TIMEZONE);
}

// None of these hops can carry a request: a passthrough kind, port 0, and an unparsable host.
// Since the counts rise, each resolve still reaches the services directly. Both services hang up,
// giving 2 lookups × 2 requests = 4 per hop.
TEST_F(GeoLookup, FirstHopsWithoutAUsableProxyLookUpDirectlyTwice) {
    answer(hang_up(), hang_up());
    // A port with nothing listening, so a proxied attempt could never reach the services through
    // it.
    const testsupport::ClosedPort dead_port;
    const uint16_t dead = dead_port.port();
    const std::array hops = {
        hop(models::LocalVpnKind::TunPassthrough, models::IspProtocol::Socks5, dead),
        hop(models::LocalVpnKind::LocalProxy, models::IspProtocol::Socks5, 0),
        hop(models::LocalVpnKind::LocalProxy, models::IspProtocol::Http, dead, "not a host/x"),
    };
    for (const auto& h : hops) {
        SCOPED_TRACE(h.host + " " + std::to_string(h.port));
        size_t before = requests();
        EXPECT_EQ(env_guard::resolve_isp_iana_timezone("8.8.8.8", h),
                  env_guard::FALLBACK_IANA_TIMEZONE);
        // Two lookups of two requests each, all of them reaching the services.
        EXPECT_EQ(requests() - before, 4u);
    }
}

// For each protocol, the first lookup goes through a local proxy of the same kind. The hop host
// carries spaces, so it must be trimmed to connect.
TEST_F(GeoLookup, LocalProxyHopCarriesTheFirstLookup) {
    struct Case {
        LoopbackProxy::Kind kind;
        models::IspProtocol protocol;
    };
    constexpr std::array cases = {
        Case{LoopbackProxy::Kind::Socks5, models::IspProtocol::Socks5},
        Case{LoopbackProxy::Kind::Http, models::IspProtocol::Http},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind == LoopbackProxy::Kind::Socks5 ? "socks5" : "http");
        // The proxy connects out from 127.0.0.2, so the service sees who came through it.
        LoopbackProxy proxy(c.kind, "127.0.0.2");
        size_t before = primary_.request_count();
        auto zone = env_guard::resolve_isp_iana_timezone(
            "8.8.8.8",
            hop(models::LocalVpnKind::LocalProxy, c.protocol, proxy.port(), " 127.0.0.1 "));
        EXPECT_EQ(zone, "Asia/Tokyo");
        // Exactly one request: the proxied primary answered, so the secondary was never asked.
        ASSERT_EQ(primary_.request_count(), before + 1);
        EXPECT_EQ(primary_.requests().back().peer, "127.0.0.2");
        EXPECT_EQ(primary_.requests().back().target, "/8.8.8.8");
    }
}

// The engine's one port serves both HTTP and SOCKS5. With the environment proxies pointing at a
// closed port, a lookup can only succeed through the hop.
TEST_F(GeoLookup, LookupThroughTheEngineMixedPortOnEitherProtocol) {
    LoopbackProxy engine(LoopbackProxy::Kind::Engine);
    // A dead environment proxy: only an explicitly proxied request can get through.
    const testsupport::ClosedPort dead_port;
    std::string dead = "http://127.0.0.1:" + std::to_string(dead_port.port());
    testsupport::ScopedEnv http_proxy("http_proxy", dead);
    testsupport::ScopedEnv all_proxy("all_proxy", dead);

    EXPECT_EQ(env_guard::resolve_isp_iana_timezone(
                  "8.8.8.8",
                  hop(models::LocalVpnKind::LocalProxy, models::IspProtocol::Http, engine.port())),
              "Asia/Tokyo");
    // Over HTTP the engine logs the full absolute URL, as an HTTP proxy receives it.
    EXPECT_NE(engine.log().find("GET " + primary_.base_url() + "/8.8.8.8 direct"),
              std::string::npos)
        << engine.log();

    EXPECT_EQ(env_guard::resolve_isp_iana_timezone(
                  "8.8.8.8", hop(models::LocalVpnKind::LocalProxy, models::IspProtocol::Socks5,
                                 engine.port())),
              "Asia/Tokyo");
    // Over SOCKS5 the engine logs only host and port, the authority.
    EXPECT_NE(engine.log().find("socks5 " + primary_.authority() + " direct"), std::string::npos)
        << engine.log();
    // Two resolves, one primary request each. The secondary is never needed.
    EXPECT_EQ(primary_.request_count(), 2u);
    EXPECT_EQ(secondary_.request_count(), 0u);
}

TEST_F(GeoLookup, ProxiedLookupThatFindsNothingIsRetriedDirectly) {
    LoopbackProxy socks(LoopbackProxy::Kind::Socks5, "127.0.0.2");
    // Only direct callers get an answer.
    primary_.set_handler([](const testsupport::SeenRequest& req) {
        // The answer depends only on the caller's address, so the proxy path fails and the direct
        // path succeeds.
        return req.peer == "127.0.0.1" ? CannedResponse::json(kPrimaryOk) : hang_up();
    });
    secondary_.set_handler([](const testsupport::SeenRequest&) { return hang_up(); });
    auto zone = env_guard::resolve_isp_iana_timezone(
        "8.8.8.8",
        hop(models::LocalVpnKind::LocalProxy, models::IspProtocol::Socks5, socks.port()));
    EXPECT_EQ(zone, "Asia/Tokyo");
    auto seen = primary_.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].peer, "127.0.0.2");
    EXPECT_EQ(seen[1].peer, "127.0.0.1");
    EXPECT_EQ(secondary_.request_count(), 1u);
}

// A client built with a hop ignores http_proxy, so the service sees the SOCKS proxy at 127.0.0.2.
// A client built without one follows http_proxy, so the service sees 127.0.0.3.
TEST_F(GeoLookup, ProxyEnvironmentIsIgnoredByAHopClientAndFollowedWithoutOne) {
    LoopbackProxy env_proxy(LoopbackProxy::Kind::Http, "127.0.0.3");
    LoopbackProxy socks(LoopbackProxy::Kind::Socks5, "127.0.0.2");
    testsupport::ScopedEnv http_proxy("http_proxy", env_proxy.url());

    auto via_hop = env_guard::build_geo_client(
        hop(models::LocalVpnKind::LocalProxy, models::IspProtocol::Socks5, socks.port()));
    EXPECT_EQ(env_guard::query_iana_timezone_with_client(via_hop, "8.8.8.8"), "Asia/Tokyo");
    EXPECT_EQ(primary_.requests().back().peer, "127.0.0.2");

    auto direct = env_guard::build_geo_client(std::nullopt);
    EXPECT_EQ(env_guard::query_iana_timezone_with_client(direct, "8.8.8.8"), "Asia/Tokyo");
    EXPECT_EQ(primary_.requests().back().peer, "127.0.0.3");
}

}  // namespace
