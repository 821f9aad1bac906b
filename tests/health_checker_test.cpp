// The health check's verdict tables, fed directly with what the probes
// would have learned.

#include "health_checker/health_checker.h"

#include <gtest/gtest.h>

namespace {

using health_checker::TraceValues;
using std::nullopt;
using Opt = std::optional<std::string>;

// Only bare address text counts: surrounding spaces, brackets, a port, a zone suffix, a short
// dotted form or anything after an embedded NUL all reject.
TEST(IsIpAddress, StandardNotationOnly) {
    struct Case {
        std::string_view text;
        bool address;
    };
    const Case cases[] = {
        {"203.0.113.7", true},
        {"2001:db8::1", true},
        {"::ffff:1.2.3.4", true},
        {"::", true},
        {" 203.0.113.7", false},
        {"203.0.113.7 ", false},
        {"[2001:db8::1]", false},
        {"203.0.113.7:80", false},
        {"203.0.113", false},
        {"isp.example.com", false},
        {"", false},
        {"fe80::1%en0", false},
        {std::string_view("203.0.113.7\0x", 13), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(health_checker::is_ip_address(c.text), c.address);
    }
}

// An address comes back only from a top-level JSON object whose ip member is a string; whitespace
// around the object is fine, while a number, another key, an array, bare text, an empty or
// unterminated body all give none.
TEST(EchoAddress, OnlyAStringIpMemberOfAnObject) {
    EXPECT_EQ(health_checker::echo_address(R"({"ip":"203.0.113.7"})"), "203.0.113.7");
    EXPECT_EQ(health_checker::echo_address(R"( {"x":1,"ip":"::1"} )"), "::1");
    for (const char* body : {R"({"ip":7})", R"({"addr":"1.2.3.4"})", R"(["ip"])", "203.0.113.7", "",
                             "{\"ip\":\"1.2.3.4\"", "<html>"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(health_checker::echo_address(body), nullopt);
    }
}

// Rows follow the decision order: nothing detected fails, nothing expected warns, an expected
// value that is not an address passes when chained and fails otherwise, and an address must match
// the detected text exactly. The chained flag picks the wording that labels the expected value.
TEST(EgressVerdict, Table) {
    struct Case {
        const char* name;
        Opt detected, expected;
        bool chained;
        const char* probe_name;
        const char* status;
        std::string detail;
    };
    const Case cases[] = {
        {"nothing read", nullopt, "203.0.113.7", true, "默认 IPv4 出口检测", "fail",
         "无法经静态 ISP 访问 echo.test：请检查本机 VPN 是否开启、ISP "
         "协议（HTTP/SOCKS5）及账号密码是否正确"},
        {"nothing expected", "198.51.100.1", nullopt, false, "默认 IPv4 出口检测", "warn",
         "当前出口 IP 为 198.51.100.1（尚未配置目标静态 ISP 进行比对）"},
        {"same address, chained", "203.0.113.7", "203.0.113.7", true,
         "默认 IPv4 出口锁定 (静态 ISP 落地 IP)", "pass",
         "出口 IP (203.0.113.7) 与预期的 静态 ISP 落地 IP 完全一致"},
        {"same address, relay", "203.0.113.7", "203.0.113.7", false,
         "默认 IPv4 出口锁定 (目标出口 IP)", "pass",
         "出口 IP (203.0.113.7) 与预期的 目标出口 IP 完全一致"},
        {"host name, chained", "198.51.100.1", "isp.example.com", true, "静态 ISP 域名入口出口校验",
         "pass", "已通过静态 ISP 主机 (isp.example.com) 成功出站，实测落地 IP 为 198.51.100.1"},
        {"host name, not chained", "198.51.100.1", "isp.example.com", false,
         "默认 IPv4 出口锁定 (目标出口 IP)", "fail",
         "出口漂移！当前出口 198.51.100.1 ≠ 预期 目标出口 IP (isp.example.com)，请确认护盾已开启且 "
         "ISP "
         "协议 (HTTP/SOCKS5) 与账号密码正确"},
        {"other address", "198.51.100.1", "203.0.113.7", true,
         "默认 IPv4 出口锁定 (静态 ISP 落地 IP)", "fail",
         "出口漂移！当前出口 198.51.100.1 ≠ 预期 静态 ISP 落地 IP "
         "(203.0.113.7)，请确认护盾已开启且 "
         "ISP 协议 (HTTP/SOCKS5) 与账号密码正确"},
        // Exact text comparison: nothing is trimmed or normalised.
        {"padded expected", "203.0.113.7", " 203.0.113.7", true, "静态 ISP 域名入口出口校验",
         "pass", "已通过静态 ISP 主机 ( 203.0.113.7) 成功出站，实测落地 IP 为 203.0.113.7"},
        {"IPv6 spelled differently", "2001:db8::1", "2001:DB8::1", false,
         "默认 IPv4 出口锁定 (目标出口 IP)", "fail",
         "出口漂移！当前出口 2001:db8::1 ≠ 预期 目标出口 IP (2001:DB8::1)，请确认护盾已开启且 ISP "
         "协议 "
         "(HTTP/SOCKS5) 与账号密码正确"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The last argument is the echo host named in the failure text of the nothing-read row.
        auto p = health_checker::egress_verdict(c.detected, c.expected, c.chained, "echo.test");
        // The id is egress_ipv4 in every row; only name, status and detail vary.
        EXPECT_EQ(p.id, "egress_ipv4");
        EXPECT_EQ(p.name, c.probe_name);
        EXPECT_EQ(p.status, c.status);
        EXPECT_EQ(p.detail, c.detail);
    }
}

// Lines split on LF with one trailing CR dropped; keys match exactly, so " IP" is ignored, lines
// without '=' are skipped, and a repeated key keeps its last value.
TEST(ParseTrace, LinesKeysAndRepeats) {
    auto t = health_checker::parse_trace(
        "fl=1\r\nh=claude.ai\r\nip=198.51.100.1\r\nts=1.2\nloc=US\ncolo=SJC\nnoequals\n"
        "ip=203.0.113.7\n IP=ignored\nloc= JP \r\n");
    EXPECT_EQ(t.ip, "203.0.113.7");  // the last one counts
    EXPECT_EQ(t.loc, " JP ");        // values are not trimmed
    EXPECT_EQ(t.colo, "SJC");
    auto empty = health_checker::parse_trace("");
    // An empty trace leaves all three fields unset rather than empty strings.
    EXPECT_EQ(empty.ip, nullopt);
    EXPECT_EQ(empty.loc, nullopt);
    EXPECT_EQ(empty.colo, nullopt);
    // A lone carriage return inside a line stays part of the value.
    EXPECT_EQ(health_checker::parse_trace("colo=A\rB").colo, "A\rB");
}

// A restricted location is checked first and matched exactly, so CN fails but cn and CNX pass;
// next a reference address must equal the trace ip, a missing ip failing too; with no reference
// the trace passes. Missing values print as UNKNOWN, a missing colo as -.
TEST(TraceVerdict, Table) {
    struct Case {
        const char* name;
        TraceValues trace;
        Opt reference;
        bool chained;
        const char* status;
        std::string detail;
    };
    const Case cases[] = {
        {"restricted",
         {"203.0.113.7", "CN", "HKG"},
         "203.0.113.7",
         true,
         "fail",
         "危险！ai.test 识别到受限地区 loc=CN (IP=203.0.113.7)"},
        {"restricted beats a mismatch",
         {nullopt, "IR", nullopt},
         "203.0.113.7",
         false,
         "fail",
         "危险！ai.test 识别到受限地区 loc=IR (IP=UNKNOWN)"},
        {"lower case is not restricted",
         {"203.0.113.7", "cn", "SJC"},
         "203.0.113.7",
         true,
         "pass",
         "ai.test Trace 正常：IP=203.0.113.7 | 地区=cn | 节点=SJC"},
        {"three letters are not restricted",
         {"203.0.113.7", "CNX", nullopt},
         nullopt,
         true,
         "pass",
         "ai.test Trace 正常：IP=203.0.113.7 | 地区=CNX | 节点=-"},
        {"mismatch, chained",
         {"198.51.100.1", "US", "SJC"},
         "203.0.113.7",
         true,
         "fail",
         "Cloudflare 出口 (198.51.100.1, loc=US) 与预期 静态 ISP 落地 IP 不一致，疑似分流泄漏！"},
        {"no ip line with a reference",
         {nullopt, nullopt, nullopt},
         "203.0.113.7",
         false,
         "fail",
         "Cloudflare 出口 (UNKNOWN, loc=UNKNOWN) 与预期 目标出口 IP 不一致，疑似分流泄漏！"},
        {"no ip line, no reference",
         {nullopt, "US", nullopt},
         nullopt,
         false,
         "pass",
         "ai.test Trace 正常：IP=UNKNOWN | 地区=US | 节点=-"},
        {"match",
         {"203.0.113.7", "JP", "NRT"},
         "203.0.113.7",
         true,
         "pass",
         "ai.test Trace 正常：IP=203.0.113.7 | 地区=JP | 节点=NRT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // ai.test is the host named in both the pass and the restricted details.
        auto p = health_checker::trace_verdict(c.trace, c.reference, c.chained, "ai.test");
        EXPECT_EQ(p.id, "claude_trace");
        // The probe name stays the same whatever the result.
        EXPECT_EQ(p.name, "Claude / Cloudflare 出口与地区校验");
        EXPECT_EQ(p.status, c.status);
        EXPECT_EQ(p.detail, c.detail);
    }
    // Every listed location fails even with no reference address.
    for (auto loc : health_checker::RESTRICTED_LOCATIONS) {
        SCOPED_TRACE(loc);
        auto p = health_checker::trace_verdict({"1.1.1.1", std::string(loc), nullopt}, nullopt,
                                               true, "ai.test");
        EXPECT_EQ(p.status, "fail");
    }
}

// Safe mode decides first and always warns; otherwise only takeover together with a proxy port
// passes.
TEST(KillswitchVerdict, SafeModeFirstThenTakeoverWithAProxyPort) {
    const std::string safe =
        "Safe Mode（宿主机保护已启用）：仅只读运行，未修改宿主机代理与防火墙。";
    const std::string on =
        "Windows 系统代理已接管至 tovrin (127.0.0.1:17890)，浏览器/WebView 的 Claude "
        "流量已锁死静态 ISP 且禁用 QUIC/IPv6";
    const std::string off =
        "护盾尚未开启（或系统代理未指向 127.0.0.1:17890）；请前往「防泄漏护盾」点击开启护盾。";
    struct Case {
        bool safe_mode, takeover, port;
        const char* name;
        const char* status;
        // Refers to the local strings above, which outlive the array.
        const std::string& detail;
    };
    const Case cases[] = {
        {true, true, true, "本机系统防护状态", "warn", safe},
        {true, false, false, "本机系统防护状态", "warn", safe},
        {false, true, true, "本机系统代理护盾接管", "pass", on},
        {false, true, false, "本机系统代理护盾接管", "warn", off},  // engine not running
        {false, false, true, "本机系统代理护盾接管", "warn", off},
    };
    for (const auto& c : cases) {
        // The trace label shows the three flags as 0/1 digits.
        SCOPED_TRACE(::testing::Message() << c.safe_mode << c.takeover << c.port);
        auto p = health_checker::killswitch_verdict(c.safe_mode, c.takeover, c.port);
        EXPECT_EQ(p.id, "killswitch");
        EXPECT_EQ(p.name, c.name);
        EXPECT_EQ(p.status, c.status);
        EXPECT_EQ(p.detail, c.detail);
        EXPECT_EQ(p.latency_ms, nullopt);
    }
}

// The worst status wins, fail over warn over pass, regardless of position.
TEST(OverallStatus, WorstWins) {
    auto probes = [](std::initializer_list<const char*> statuses) {
        std::vector<models::ProbeItem> out;
        // Fields in order: id, name, status, detail, latency.
        for (const char* s : statuses) out.push_back({"id", "n", s, "d", nullopt});
        return out;
    };
    EXPECT_EQ(health_checker::overall_status(probes({"pass", "pass", "pass", "pass"})), "pass");
    EXPECT_EQ(health_checker::overall_status(probes({"pass", "warn", "pass", "pass"})), "warn");
    EXPECT_EQ(health_checker::overall_status(probes({"warn", "pass", "fail", "warn"})), "fail");
}

}  // namespace
