// Pure pieces of local VPN detection and the tunnel: proxy texts, candidate
// order, tool output, Base64, the CONNECT answer's status line.

#include "local_vpn/local_vpn.h"

#include <gtest/gtest.h>

#include <array>

#include "sysproxy/sysproxy.h"

namespace {

using local_vpn::Candidate;
using sysproxy::SavedSystemProxy;

// Builds a reading from an enable flag and server text; the third field is left empty because none
// of these tests read it.
SavedSystemProxy proxy(uint32_t enable, std::string server) {
    return SavedSystemProxy{enable, std::move(server), ""};
}

// A null host means the text must yield nothing, and the port is then not checked.
struct ProxyTextCase {
    const char* text;
    const char* host;  // nullptr: none
    uint16_t port;
};

constexpr std::array<ProxyTextCase, 20> kProxyTexts = {{
    {"127.0.0.1:7890", "127.0.0.1", 7890},
    {"  127.0.0.1:7890  ", "127.0.0.1", 7890},
    {"web=127.0.0.1:7890;secure=127.0.0.1:7891", "127.0.0.1", 7890},
    {"socks5://LocalHost:1080", "127.0.0.1", 1080},
    {"[::1]:7890", "[::1]", 7890},
    {"::1:7890", "::1", 7890},
    {"http = proxy.lan : +8080", "proxy.lan", 8080},
    {"user@host:3128", "user@host", 3128},
    // Entries that yield nothing send the scan on to the next one.
    {"127.0.0.1;;web=127.0.0.1:0;=:80;127.0.0.2:1081", "127.0.0.2", 1081},
    {"127.0.0.1", nullptr, 0},
    {"127.0.0.1:0", nullptr, 0},
    {":8080", nullptr, 0},
    {"127.0.0.1:65536", nullptr, 0},
    {"127.0.0.1:-1", nullptr, 0},
    {"127.0.0.1:80a", nullptr, 0},
    {"127.0.0.1:+", nullptr, 0},
    {"127.0.0.1:99999999999999999999", nullptr, 0},
    {"", nullptr, 0},
    {"   ", nullptr, 0},
    {";;", nullptr, 0},
}};

TEST(ParseProxyServerStr, Table) {
    for (const auto& c : kProxyTexts) {
        SCOPED_TRACE(c.text);
        auto got = local_vpn::parse_proxy_server_str(c.text);
        if (!c.host) {
            // GoogleTest evaluates the streamed host and port only when the expectation fails,
            // which is when a value came back, so the dereference never reaches an empty optional.
            EXPECT_FALSE(got.has_value()) << got->first << ":" << got->second;
            continue;
        }
        // ASSERT leaves the whole test on failure, so the dereferences below never run on an empty
        // result.
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->first, c.host);
        EXPECT_EQ(got->second, c.port);
    }
}

// Keeps the order of COMMON_LOCAL_PROXY_PORTS and drops every port named in skip.
std::vector<uint16_t> common_ports_without(std::initializer_list<uint16_t> skip) {
    std::vector<uint16_t> out;
    for (uint16_t p : local_vpn::COMMON_LOCAL_PROXY_PORTS)
        if (std::find(skip.begin(), skip.end(), p) == skip.end()) out.push_back(p);
    return out;
}

std::vector<Candidate> expected(std::vector<Candidate> head, std::initializer_list<uint16_t> skip) {
    for (uint16_t p : common_ports_without(skip))
        head.push_back({"127.0.0.1", p, local_vpn::LABEL_COMMON_PORT});
    return head;
}

// With no readings the list is only the 13 common ports, starting at 7890 and ending at 8888.
TEST(CollectCandidates, NothingKnownGivesTheCommonPortsInOrder) {
    auto got = local_vpn::collect_candidates(std::nullopt, std::nullopt);
    EXPECT_EQ(got, expected({}, {}));
    ASSERT_EQ(got.size(), 13u);
    EXPECT_EQ(got.front().port, 7890);
    EXPECT_EQ(got.back().port, 8888);
}

TEST(CollectCandidates, SystemProxyAndBackupComeFirstAndAreNotRepeated) {
    auto got =
        local_vpn::collect_candidates(proxy(1, "localhost:7890"), proxy(1, "127.0.0.1:10808"));
    EXPECT_EQ(got, expected({{"127.0.0.1", 7890, local_vpn::LABEL_SYSTEM_PROXY},
                             {"127.0.0.1", 10808, local_vpn::LABEL_BACKUP}},
                            {7890, 10808}));
}

// The current reading on 17890 yields no candidate while the backup still does. The loop then
// shows that a port in OWN_PORTS is dropped from both readings whatever the host.
TEST(CollectCandidates, ShieldOwnPortIsNeverACandidate) {
    // The shield holds the system proxy: the backup is the user's own proxy.
    auto got =
        local_vpn::collect_candidates(proxy(1, "127.0.0.1:17890"), proxy(1, "127.0.0.1:7897"));
    EXPECT_EQ(got, expected({{"127.0.0.1", 7897, local_vpn::LABEL_BACKUP}}, {7897}));
    for (uint16_t own : models::OWN_PORTS) {
        SCOPED_TRACE(own);
        auto only = local_vpn::collect_candidates(proxy(1, "127.0.0.1:" + std::to_string(own)),
                                                  proxy(1, "10.0.0.1:" + std::to_string(own)));
        EXPECT_EQ(only, expected({}, {}));
    }
}

// Hosts are compared as written. An identical backup adds nothing, while one that differs only in
// letter case is kept with its own spelling. The skip list is empty, so the common tail is
// expected whole.
TEST(CollectCandidates, BackupMatchingByteForByteAddsNothing) {
    auto same =
        local_vpn::collect_candidates(proxy(1, "proxy.lan:3128"), proxy(1, "proxy.lan:3128"));
    EXPECT_EQ(same, expected({{"proxy.lan", 3128, local_vpn::LABEL_SYSTEM_PROXY}}, {}));
    auto case_differs =
        local_vpn::collect_candidates(proxy(1, "proxy.lan:3128"), proxy(1, "Proxy.lan:3128"));
    EXPECT_EQ(case_differs, expected({{"proxy.lan", 3128, local_vpn::LABEL_SYSTEM_PROXY},
                                      {"Proxy.lan", 3128, local_vpn::LABEL_BACKUP}},
                                     {}));
}

// Enable flags 0 and 2 are both ignored, and so are blank texts and texts with no usable port.
TEST(CollectCandidates, DisabledOrBlankReadingsAreIgnored) {
    struct Case {
        std::optional<SavedSystemProxy> current, backup;
    };
    const Case cases[] = {
        {proxy(0, "127.0.0.1:1234"), proxy(2, "127.0.0.1:1235")},
        {proxy(1, "   "), proxy(1, "")},
        {proxy(1, "nonsense"), proxy(1, "no-port:")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.current->proxy_server);
        EXPECT_EQ(local_vpn::collect_candidates(c.current, c.backup), expected({}, {}));
    }
}

// The text is lsof field output, one field per line keyed by its first letter. The first c line
// whose rest is not blank after trimming blanks and CR gives the name, as the second row shows.
// Lines keyed p, f or anything else are passed over.
TEST(ParseLsofCommand, TakesTheFirstNonEmptyCommandLine) {
    struct Case {
        const char* output;
        const char* name;
    };
    const Case cases[] = {
        {"p812\ncClashX Pro\n", "ClashX Pro"},
        {"p1\r\nc  \r\np2\r\nc  v2rayN \r\n", "v2rayN"},
        {"\n\np7\nfcwd\ncmihomo\ncother\n", "mihomo"},
        {"p1\nnothing\n", nullptr},
        {"", nullptr},
        {"c\xff\xfe"
         "bad\n",
         "\xEF\xBF\xBD\xEF\xBF\xBD"
         "bad"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        auto got = local_vpn::parse_lsof_command(c.output);
        if (c.name)
            EXPECT_EQ(got, std::optional<std::string>(c.name));
        else
            EXPECT_FALSE(got.has_value());
    }
}

// A row is kept only if its interface starts with utun (eth0utun fails) and its destination is
// default or one of the two half-routes in short or long form. 10.8/16 and the en0 default are
// dropped, and a row too short to name an interface is skipped. Tabs and CRLF are accepted, and
// utun4, seen twice, is listed once in first-seen order.
TEST(ParseTunnelAdapters, DefaultRouteHalvesOnUtunOnly) {
    const char* table =
        "Routing tables\n"
        "\n"
        "Internet:\n"
        "Destination        Gateway            Flags               Netif Expire\n"
        "0/1                198.18.0.1         UGSc                utun4\n"
        "default            192.168.1.1        UGScg                 en0\n"
        "10.8/16            10.8.0.1           UGSc                utun7\n"
        "128.0/1            198.18.0.1         UGSc                utun5\n"
        "0.0.0.0/1          198.18.0.1         UGSc                utun4\r\n"
        "default            link#20            UCSIg               utun6\n"
        "128.0.0.0/1\t198.18.0.1\tUGSc\tutun8\n"
        "default            198.18.0.1\n"
        "0/1  x  y  eth0utun\n";
    auto got = local_vpn::parse_tunnel_adapters(table);
    EXPECT_EQ(got, (std::vector<std::string>{"utun4", "utun5", "utun6", "utun8"}));
    EXPECT_TRUE(local_vpn::parse_tunnel_adapters("").empty());
}

// Covers each padding length, the empty input and bytes with the high bit set.
TEST(Base64, Rfc4648Vectors) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"user:", "dXNlcjo="},
        {"\xff\xfe\xfd", "//79"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(local_vpn::base64_encode(c.in), c.out);
    }
}

// Only the status line decides. It must start with upper-case HTTP/, and its code must be exactly
// 200 followed by a space, CR or the end. A 200 in a header, in a reason phrase or inside a longer
// code does not count.
TEST(IsHttp200, OnlyTheStatusLineCounts) {
    struct Case {
        const char* answer;
        bool open;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", true},
        {"HTTP/1.0 200 OK\r\n", true},
        {"HTTP/1.1 200\r\n\r\n", true},
        {"HTTP/1.1 200", true},
        {"HTTP/1.1 403 Forbidden\r\nX-Limit: 200\r\n\r\n", false},
        {"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 200\r\n", false},
        {"HTTP/1.1 2000 Odd\r\n", false},
        {"HTTP/1.1 502 Bad Gateway 200\r\n", false},
        {"http/1.1 200 OK\r\n", false},
        {"SSH-2.0-OpenSSH 200\r\n", false},
        {"HTTP/", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(local_vpn::is_http_200(c.answer), c.open);
    }
}

}  // namespace
