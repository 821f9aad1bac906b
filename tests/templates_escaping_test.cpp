// Engine configuration: escaping of quoted values, when the relay address may
// stay unquoted, and hostile values in every field of both templates.

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "models.h"
#include "support/render_checks.h"
#include "templates/templates.h"
#include "templates/templates_detail.h"
#include "util/text.h"

namespace {

using models::IspProtocol;
using models::IspScope;
using models::LocalVpnKind;
using models::RelayMode;
using models::RoutingMode;
using models::ServerProfile;
using namespace testsupport::render;

TEST(RenderMihomoConfig, EscapesQuotedValues) {
    struct Case {
        std::string_view password;
        std::string_view written;
    };
    constexpr std::array cases = {
        Case{"plain", "\"plain\""},
        Case{"a\"b\\c", "\"a\\\"b\\\\c\""},
        Case{"a\\\"", "\"a\\\\\\\"\""},
        Case{"x\ny\rz\tw", "\"x\\ny\\rz\\tw\""},
        Case{"bell\x07"
             "del\x7f",
             "\"bell\\x07del\\x7F\""},
        Case{"nel\xC2\x85"
             "c1\xC2\x9B",
             "\"nel\\x85c1\\x9B\""},
        Case{"ls\u2028ps\u2029bom\uFEFF", "\"ls\\u2028ps\\u2029bom\\uFEFF\""},
        Case{"中文 ü", "\"中文 ü\""},
        Case{"bad\xff", "\"bad\uFFFD\""},
        Case{"{{API_SECRET}}", "\"{{API_SECRET}}\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        auto p = local_profile();
        p.isp_landing = landing(IspProtocol::Socks5, "198.51.100.9", 1080, IspScope::AiOnly, "u",
                                std::string(c.password));
        const std::string text = templates::render_mihomo_config(p, RoutingMode::Rule, SECRET);
        // The match is bounded by newlines on both sides, so nothing may follow the closing quote
        // on the password line, which sits at four spaces of indent.
        EXPECT_NE(text.find("\n    password: " + std::string(c.written) + "\n"), std::string::npos);
    }
}

// The engine splits a rule at every comma, quoted or not: only an address
// literal may reach the relay's DIRECT rule and route exclusion.
TEST(RenderMihomoConfig, RelayRuleAndExclusionTakeOnlyAnAddressLiteral) {
    struct Case {
        std::string_view server_ip;
        // Empty in both fields means the address is rejected. The rule and the exclusion are then
        // replaced by an explanatory comment line.
        std::string_view rule;     // empty: left out
        std::string_view exclude;  // empty: left out
    };
    // The first four cases are valid IPv4, IPv6, loopback and IPv4-mapped literals, which get /32
    // or /128. The rest carry commas, blanks, a hostname, brackets, an existing prefix length, an
    // empty value or a newline, and each must be rejected.
    constexpr std::array cases = {
        Case{"203.0.113.7", "IP-CIDR,203.0.113.7/32,DIRECT,no-resolve", "203.0.113.7/32"},
        Case{"2001:db8::7", "IP-CIDR,2001:db8::7/128,DIRECT,no-resolve", "2001:db8::7/128"},
        Case{"::1", "IP-CIDR,::1/128,DIRECT,no-resolve", "::1/128"},
        Case{"::ffff:203.0.113.7", "IP-CIDR,::ffff:203.0.113.7/128,DIRECT,no-resolve",
             "::ffff:203.0.113.7/128"},
        Case{"0.0.0.0/0,DIRECT,no-resolve", "", ""},
        Case{"1.2.3.4,DIRECT", "", ""},
        Case{" 203.0.113.7 ", "", ""},
        Case{"vps.example.com", "", ""},
        Case{"", "", ""},
        Case{"a: b", "", ""},
        Case{"[::1]", "", ""},
        Case{"203.0.113.7/8", "", ""},
        Case{"1.2.3.4\n- MATCH,DIRECT", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server_ip);
        auto p = dedicated_profile();
        p.server_ip = c.server_ip;
        const std::string text = templates::render_mihomo_config(p, RoutingMode::Rule, SECRET);
        // The rules section is expected to open with a comment line right after the key, so the
        // assertion also fails if the section header changes shape.
        const size_t rules = text.find("\nrules:\n  # ");
        ASSERT_NE(rules, std::string::npos);
        if (c.rule.empty()) {
            // An invalid address puts the comment where the DIRECT rule would be, directly before
            // the loopback rule. The line count therefore matches the valid case.
            EXPECT_NE(text.find("\n  # The relay VPS address is invalid (not an IPv4 or IPv6 "
                                "address literal): its DIRECT rule is left out.\n  - IP-CIDR,"
                                "127.0.0.0/8,"),
                      std::string::npos);
            EXPECT_NE(text.find("    - 192.168.0.0/16\n    # The relay VPS address is invalid"),
                      std::string::npos);
        } else {
            EXPECT_NE(text.find("\n  - " + std::string(c.rule) + "\n  - IP-CIDR,127.0.0.0/8,"),
                      std::string::npos);
            EXPECT_NE(text.find("    - 192.168.0.0/16\n    - " + std::string(c.exclude) + "\n\n"),
                      std::string::npos);
        }
        YAML::Node root;
        ASSERT_NO_THROW(root = YAML::Load(text));
        expect_values_kept(root, p);
        // Nothing of an address that is not one reaches a rule.
        for (const auto& rule : root["rules"]) {
            EXPECT_EQ(rule.as<std::string>().find("0.0.0.0/0"), std::string::npos);
            EXPECT_EQ(rule.as<std::string>().find("1.2.3.4"), std::string::npos);
        }
    }
}

// A scalar's blanks survive a read-back: plain only where the prefix and
// suffix hold them inside the text.
TEST(YamlScalar, ReadsBackExactlyAsWritten) {
    struct Case {
        std::string_view prefix, value, suffix;
        bool plain;
    };
    // The blank-edge cases show that leading blanks need a non-empty prefix and trailing blanks
    // need a non-empty suffix to stay plain. A wholly empty result, a lone "-x", "a:" and "a #b"
    // are quoted. The same "-x" behind "IP-CIDR," may stay plain.
    constexpr std::array cases = {
        Case{"", "203.0.113.7", "/32", true},
        Case{"", "  203.0.113.7", "/32", false},
        Case{"IP-CIDR,", "  203.0.113.7", "/32", true},
        Case{"", "203.0.113.7  ", "", false},
        Case{"", "203.0.113.7  ", "/32", true},
        Case{"", "  ", "/32", false},
        Case{"", "", "/32", true},
        Case{"", "", "", false},
        Case{"", "-x", "", false},
        Case{"", "a:", "", false},
        Case{"IP-CIDR,", "-x", "", true},
        Case{"", "a:", " ", false},
        Case{"", "a b", "", true},
        Case{"", "a #b", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + "|" + std::string(c.value) + "|" +
                     std::string(c.suffix));
        const std::string scalar = templates::detail::yaml_scalar(c.prefix, c.value, c.suffix);
        // Plain means the scalar does not begin with a double quote. Every quoted form checked
        // here starts with one.
        EXPECT_EQ(scalar.front() != '"', c.plain) << scalar;
        // Reading the scalar back as a mapping value must give the exact concatenation of prefix,
        // value and suffix. This proves quoting was chosen whenever YAML would have trimmed or
        // reinterpreted it.
        const YAML::Node node = YAML::Load("k: " + scalar + "\n")["k"];
        ASSERT_TRUE(node.IsScalar()) << scalar;
        EXPECT_EQ(node.as<std::string>(),
                  std::string(c.prefix) + std::string(c.value) + std::string(c.suffix));
    }
}

enum class Field {
    ServerIp,
    RealityUuid,
    RealitySni,
    RealityKey,
    RealityShortId,
    Hy2Password,
    Hy2Sni,
    Hy2Pin,
    IspServer,
    IspUser,
    IspPassword,
    RelayHost,
    Secret
};

// Puts `value` into one field of a profile that uses every field.
ServerProfile with_field(Field f, const std::string& value) {
    const bool local = f == Field::RelayHost;
    auto p = local ? local_profile() : dedicated_profile();
    if (local)
        p.local_vpn = first_hop(LocalVpnKind::LocalProxy, IspProtocol::Socks5, "127.0.0.1", 7890);
    // The landing is set with a username and a password so that the three ISP fields exist in
    // every profile this builds.
    p.isp_landing =
        landing(IspProtocol::Socks5, "198.51.100.9", 1080, IspScope::AiOnly, "alice", "pw");
    switch (f) {
        case Field::ServerIp:
            p.server_ip = value;
            break;
        case Field::RealityUuid:
            p.reality.uuid = value;
            break;
        case Field::RealitySni:
            p.reality.sni = value;
            break;
        case Field::RealityKey:
            p.reality.public_key = value;
            break;
        case Field::RealityShortId:
            p.reality.short_id = value;
            break;
        case Field::Hy2Password:
            p.hysteria2.password = value;
            break;
        case Field::Hy2Sni:
            p.hysteria2.sni = value;
            break;
        case Field::Hy2Pin:
            p.hysteria2.sha256_pin = value;
            break;
        case Field::IspServer:
            p.isp_landing->server = value;
            break;
        case Field::IspUser:
            p.isp_landing->username = value;
            break;
        case Field::IspPassword:
            p.isp_landing->password = value;
            break;
        case Field::RelayHost:
            p.local_vpn->host = value;
            break;
        // The secret is not a profile field. Callers pass it as the render argument instead.
        case Field::Secret:
            break;
    }
    return p;
}

TEST(RenderMihomoConfig, NoValueCanAddEndOrChangeALine) {
    // The hostile set covers line breaks, quotes and backslashes, control and C1 bytes,
    // separators, template placeholders, YAML indicator characters and invalid UTF-8.
    constexpr std::array<std::string_view, 22> hostile = {
        "line\nfeed",
        "\n  - name: \"Injected\"\n    type: direct",
        "cr\rlf\r\n",
        "tab\there",
        "q\"uote\\",
        "trailing backslash\\",
        "ctl\x01\x1b\x7f",
        "nel\xC2\x85next",
        "ls\u2028ps\u2029",
        "{{ISP_PROXY_BLOCK}}{{API_SECRET}}",
        "x: y",
        "a #comment",
        "- item",
        "[1, 2]",
        "{a: b}",
        "*alias",
        "&anchor !tag",
        "%dir",
        "'single'",
        "| >",
        "@`",
        "bad\xff\xfeutf8",
    };
    constexpr std::array fields = {Field::ServerIp,   Field::RealityUuid,    Field::RealitySni,
                                   Field::RealityKey, Field::RealityShortId, Field::Hy2Password,
                                   Field::Hy2Sni,     Field::Hy2Pin,         Field::IspServer,
                                   Field::IspUser,    Field::IspPassword,    Field::RelayHost,
                                   Field::Secret};
    for (Field f : fields) {
        // The server field needs a real address literal as its benign value. Any other text would
        // already take the rejected-address path and shift the rule count.
        const std::string benign = f == Field::ServerIp ? "203.0.113.7" : "benign";
        auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
        // The baseline line count is taken once per field from a benign render. Each hostile
        // render of that field must then match it, so no value can add or end a line.
        const auto baseline = lines(templates::render_mihomo_config(
            with_field(f, benign), RoutingMode::Rule, f == Field::Secret ? benign : SECRET));
        for (auto value : hostile) {
            SCOPED_TRACE("field " + std::to_string(static_cast<int>(f)) + ": " +
                         std::string(value));
            const ServerProfile p = with_field(f, std::string(value));
            // For the secret field, the hostile text replaces the render secret while the profile
            // stays benign.
            const std::string secret(f == Field::Secret ? value : SECRET);
            const std::string text = templates::render_mihomo_config(p, RoutingMode::Rule, secret);
            expect_clean_text(text);
            EXPECT_EQ(lines(text), baseline);
            YAML::Node root;
            ASSERT_NO_THROW(root = YAML::Load(text));
            // What a reader gets back is the value itself (invalid bytes aside).
            ServerProfile expected = p;
            auto lossy = [](std::string& s) { s = tovrin::utf8_lossy(s); };
            lossy(expected.server_ip);
            lossy(expected.reality.uuid);
            lossy(expected.reality.sni);
            lossy(expected.reality.public_key);
            lossy(expected.reality.short_id);
            lossy(expected.hysteria2.password);
            lossy(expected.hysteria2.sni);
            lossy(expected.hysteria2.sha256_pin);
            lossy(expected.isp_landing->server);
            lossy(*expected.isp_landing->username);
            lossy(*expected.isp_landing->password);
            // The relay host is only present in the local profile built for RelayHost.
            if (expected.local_vpn) lossy(expected.local_vpn->host);
            expect_values_kept(root, expected);
            EXPECT_EQ(root["secret"].as<std::string>(), tovrin::utf8_lossy(secret));
            // No hostile text is an address literal: the relay's rule is left out.
            EXPECT_EQ(root["rules"].size(), f == Field::ServerIp ? 62u : 63u);
        }
    }
}

}  // namespace
