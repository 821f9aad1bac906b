// Engine configuration: golden texts, structure read back with a YAML
// parser, and hostile profile values that must stay inside their strings.

#include "templates.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "models.h"
#include "support/golden.h"
#include "util/text.h"

namespace {

using models::IspLandingConfig;
using models::IspProtocol;
using models::IspScope;
using models::LocalVpnConfig;
using models::LocalVpnKind;
using models::RelayMode;
using models::RoutingMode;
using models::ServerProfile;

constexpr std::string_view SECRET = "Ab3dE6gH9jK2mN5pQ8sT1vW4";

IspLandingConfig landing(IspProtocol protocol, std::string server, uint16_t port, IspScope scope,
                         std::optional<std::string> user = {},
                         std::optional<std::string> pass = {}) {
    IspLandingConfig isp;
    isp.enabled = true;
    isp.protocol = protocol;
    isp.server = std::move(server);
    isp.port = port;
    isp.username = std::move(user);
    isp.password = std::move(pass);
    isp.scope = scope;
    return isp;
}

LocalVpnConfig first_hop(LocalVpnKind kind, IspProtocol protocol, std::string host, uint16_t port) {
    LocalVpnConfig hop;
    hop.kind = kind;
    hop.protocol = protocol;
    hop.host = std::move(host);
    hop.port = port;
    hop.process_name = "ClashX";
    hop.label = "detected";
    return hop;
}

ServerProfile local_profile() {
    ServerProfile p;
    p.relay_mode = RelayMode::LocalVpn;
    p.label = "本机 VPN";
    p.server_ip = "127.0.0.1:7890";
    p.provisioned_at = "2024-05-01T08:00:00+00:00";
    // The profile's own mode never decides: renders below pass theirs.
    p.routing_mode = RoutingMode::Global;
    return p;
}

ServerProfile dedicated_profile() {
    ServerProfile p;
    p.relay_mode = RelayMode::DedicatedVps;
    p.label = "VPS";
    p.server_ip = "203.0.113.7";
    p.provisioned_at = "2024-05-01T08:00:00Z";
    p.reality = {8443,
                 "0b6e5a3c-9a57-4c8e-9d7e-3f0f5a2b1c4d",
                 "Zk3pQ8sT1vW4yB7dF0hJ3lN6qR9tV2xA5cE8gI1kM4o",
                 "a1b2c3d4e5f60718",
                 "www.microsoft.com",
                 "xtls-rprx-vision"};
    p.hysteria2 = {51820, "hy2PassWord0123456789abcdefgh", "www.microsoft.com",
                   "3f1a9c0e7b5d2a4c6e8f0a1b3c5d7e9f1a2b3c4d5e6f708192a3b4c5d6e7f809"};
    p.xray_version = "v1.8.24";
    p.hysteria_version = "app/v2.5.2";
    return p;
}

// Quotes, backslashes, line feeds, slot markers and YAML indicators.
constexpr std::string_view EVIL_PASSWORD = "p\"w\\d\n  - name: \"Injected\"\n{{API_SECRET}}";
constexpr std::string_view EVIL_USER = " al\"ice\\ ";

struct ConfigCase {
    std::string_view name;
    ServerProfile (*make)();
    RoutingMode mode;
    // Expected names in order, joined by "|".
    std::string_view proxies;
    std::string_view ai_shield;
    std::string_view overseas;
    std::string_view global;
    // Every group member names a proxy, a group or a built-in target.
    bool complete;
};

constexpr std::array CONFIG_CASES = {
    ConfigCase{"local_socks_ai_only_rule",
               [] {
                   auto p = local_profile();
                   p.local_vpn =
                       first_hop(LocalVpnKind::LocalProxy, IspProtocol::Socks5, "127.0.0.1", 7890);
                   p.isp_landing = landing(IspProtocol::Socks5, "198.51.100.9", 1080,
                                           IspScope::AiOnly, "alice", "s3cret");
                   return p;
               },
               RoutingMode::Rule, "Landing-Static-ISP|Local-VPN-Relay", "Landing-Static-ISP",
               "Local-VPN-Relay|Landing-Static-ISP", "Landing-Static-ISP|Local-VPN-Relay", true},
    ConfigCase{"local_http_all_overseas_global",
               [] {
                   auto p = local_profile();
                   p.local_vpn = first_hop(LocalVpnKind::LocalProxy, IspProtocol::Http,
                                           " 192.168.1.5 ", 8080);
                   // A blank user name writes no line; the password loses its spaces.
                   p.isp_landing = landing(IspProtocol::Http, " isp.example.net ", 3128,
                                           IspScope::AllOverseas, "   ", " pw ");
                   return p;
               },
               RoutingMode::Global, "Landing-Static-ISP|Local-VPN-Relay", "Landing-Static-ISP",
               "Landing-Static-ISP|Local-VPN-Relay", "Landing-Static-ISP|Local-VPN-Relay", true},
    ConfigCase{"local_tunnel",
               [] {
                   auto p = local_profile();
                   p.server_ip = "local-tun-vpn";
                   p.local_vpn =
                       first_hop(LocalVpnKind::TunPassthrough, IspProtocol::Socks5, "127.0.0.1", 0);
                   p.isp_landing =
                       landing(IspProtocol::Socks5, "198.51.100.9", 1080, IspScope::AiOnly);
                   return p;
               },
               RoutingMode::Rule, "Landing-Static-ISP", "Landing-Static-ISP",
               "DIRECT|Landing-Static-ISP", "Landing-Static-ISP|DIRECT", true},
    ConfigCase{"local_tunnel_inactive_landing",
               [] {
                   auto p = local_profile();
                   p.local_vpn =
                       first_hop(LocalVpnKind::TunPassthrough, IspProtocol::Socks5, "127.0.0.1", 0);
                   p.isp_landing =
                       landing(IspProtocol::Socks5, "198.51.100.9", 1080, IspScope::AllOverseas);
                   p.isp_landing->enabled = false;
                   return p;
               },
               RoutingMode::Rule, "", "Landing-Static-ISP", "DIRECT|Landing-Static-ISP",
               "Landing-Static-ISP|DIRECT", false},
    ConfigCase{"local_default_relay_inactive_landing",
               [] {
                   auto p = local_profile();
                   p.isp_landing =
                       landing(IspProtocol::Socks5, "198.51.100.9", 0, IspScope::AllOverseas);
                   return p;
               },
               RoutingMode::Global, "Local-VPN-Relay", "Landing-Static-ISP",
               "Local-VPN-Relay|Landing-Static-ISP", "Landing-Static-ISP|Local-VPN-Relay", false},
    ConfigCase{"local_hostile_values",
               [] {
                   auto p = local_profile();
                   p.local_vpn = first_hop(LocalVpnKind::LocalProxy, IspProtocol::Socks5,
                                           "127.0.0.1\"\n  - name: \"x\"", 7890);
                   p.isp_landing = landing(IspProtocol::Socks5, "isp\\.example\"\r\n.net", 1080,
                                           IspScope::AiOnly, std::string(EVIL_USER),
                                           std::string(EVIL_PASSWORD));
                   return p;
               },
               RoutingMode::Rule, "Landing-Static-ISP|Local-VPN-Relay", "Landing-Static-ISP",
               "Local-VPN-Relay|Landing-Static-ISP", "Landing-Static-ISP|Local-VPN-Relay", true},
    ConfigCase{"dedicated_socks_ai_only_rule",
               [] {
                   auto p = dedicated_profile();
                   p.isp_landing = landing(IspProtocol::Socks5, "198.51.100.9", 1080,
                                           IspScope::AiOnly, "alice", "s3cret");
                   return p;
               },
               RoutingMode::Rule, "Primary-VLESS-REALITY|Backup-Hysteria2|Landing-Static-ISP",
               "Landing-Static-ISP", "VPS-RELAY|Landing-Static-ISP", "AI-SHIELD|OVERSEAS", true},
    ConfigCase{"dedicated_http_all_overseas_global",
               [] {
                   auto p = dedicated_profile();
                   p.server_ip = "2001:db8::7";
                   p.isp_landing =
                       landing(IspProtocol::Http, "198.51.100.9", 8080, IspScope::AllOverseas);
                   return p;
               },
               RoutingMode::Global, "Primary-VLESS-REALITY|Backup-Hysteria2|Landing-Static-ISP",
               "Landing-Static-ISP", "Landing-Static-ISP|VPS-RELAY", "AI-SHIELD|OVERSEAS", true},
    ConfigCase{"dedicated_inactive_landing_spaced_address",
               [] {
                   auto p = dedicated_profile();
                   p.server_ip = " 203.0.113.7 ";
                   p.isp_landing = landing(IspProtocol::Socks5, "   ", 1080, IspScope::AllOverseas);
                   return p;
               },
               RoutingMode::Rule, "Primary-VLESS-REALITY|Backup-Hysteria2",
               "Auto-Same-VPS|Primary-VLESS-REALITY|Backup-Hysteria2", "VPS-RELAY",
               "AI-SHIELD|OVERSEAS", true},
    ConfigCase{"dedicated_hostile_values",
               [] {
                   auto p = dedicated_profile();
                   p.server_ip = "203.0.113.7\n  - MATCH,DIRECT #";
                   p.reality.uuid = "u\"u\\id{{HY2_PASSWORD}}";
                   p.reality.sni = "sni\tname\x01";
                   p.hysteria2.password = "line1\nline2\u2028\"";
                   p.isp_landing =
                       landing(IspProtocol::Socks5, "198.51.100.9", 1080, IspScope::AiOnly,
                               std::string(EVIL_USER), std::string(EVIL_PASSWORD));
                   return p;
               },
               RoutingMode::Rule, "Primary-VLESS-REALITY|Backup-Hysteria2|Landing-Static-ISP",
               "Landing-Static-ISP", "VPS-RELAY|Landing-Static-ISP", "AI-SHIELD|OVERSEAS", true},
};

std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    if (s.empty()) return out;
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i)
        if (i == s.size() || s[i] == sep) {
            out.emplace_back(s.substr(start, i - start));
            start = i + 1;
        }
    return out;
}

std::vector<std::string> names_of(const YAML::Node& seq, const char* key) {
    std::vector<std::string> out;
    if (!seq.IsSequence()) return out;
    for (const auto& item : seq)
        out.push_back(key ? item[key].as<std::string>() : item.as<std::string>());
    return out;
}

// The list item with that name; an undefined node when there is none.
YAML::Node by_name(const YAML::Node& seq, std::string_view name) {
    if (seq.IsSequence())
        for (const auto& item : seq)
            if (item["name"].as<std::string>() == name) return item;
    return YAML::Node(YAML::NodeType::Undefined);
}

// Every byte is a line feed or printable; no character a YAML reader takes
// as a line break or refuses as a control character.
void expect_clean_text(const std::string& text) {
    ASSERT_TRUE(tovrin::is_valid_utf8(text));
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        ASSERT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7F)) << "raw control byte at " << i;
        if (c == 0xC2 && i + 1 < text.size()) {
            ASSERT_FALSE(static_cast<unsigned char>(text[i + 1]) < 0xA0)
                << "raw C1 control at " << i;
        }
        ASSERT_NE(text.compare(i, 3, "\u2028"), 0) << "raw line separator at " << i;
        ASSERT_NE(text.compare(i, 3, "\u2029"), 0) << "raw paragraph separator at " << i;
    }
}

// Rule counts per section of the rules list (sections end at empty lines).
std::vector<size_t> rule_section_sizes(const std::string& text) {
    const size_t at = text.find("\nrules:\n");
    std::vector<size_t> sizes{0};
    if (at == std::string::npos) return {};
    for (const auto& line : split(std::string_view(text).substr(at + 8), '\n')) {
        if (line.empty()) {
            if (sizes.back() != 0) sizes.push_back(0);
        } else if (line.rfind("  - ", 0) == 0) {
            ++sizes.back();
        }
    }
    if (sizes.back() == 0) sizes.pop_back();
    return sizes;
}

std::string opt_trimmed(const std::optional<std::string>& v) { return v ? tovrin::trim(*v) : ""; }

// The profile's values, read back from the parsed configuration.
void expect_values_kept(const YAML::Node& root, const ServerProfile& p) {
    const YAML::Node proxies = root["proxies"];
    if (auto isp = p.active_isp()) {
        const YAML::Node entry = by_name(proxies, "Landing-Static-ISP");
        ASSERT_TRUE(entry.IsMap());
        EXPECT_EQ(entry["type"].as<std::string>(), models::to_string(isp->protocol));
        EXPECT_EQ(entry["server"].as<std::string>(), tovrin::trim(isp->server));
        EXPECT_EQ(entry["port"].as<int>(), isp->port);
        EXPECT_EQ(entry["udp"].IsDefined(), isp->protocol == IspProtocol::Socks5);
        for (auto [key, value] :
             {std::pair{"username", &isp->username}, std::pair{"password", &isp->password}}) {
            const std::string expected = opt_trimmed(*value);
            if (expected.empty())
                EXPECT_FALSE(entry[key].IsDefined()) << key;
            else
                EXPECT_EQ(entry[key].as<std::string>(), expected) << key;
        }
    }
    if (p.relay_mode == RelayMode::LocalVpn) {
        if (p.local_vpn && p.local_vpn->kind == LocalVpnKind::TunPassthrough) {
            EXPECT_FALSE(by_name(proxies, "Local-VPN-Relay").IsDefined());
            return;
        }
        const YAML::Node relay = by_name(proxies, "Local-VPN-Relay");
        ASSERT_TRUE(relay.IsMap());
        const auto hop =
            p.local_vpn.value_or(first_hop(LocalVpnKind::LocalProxy, IspProtocol::Socks5,
                                           "127.0.0.1", models::DEFAULT_LOCAL_RELAY_PORT));
        EXPECT_EQ(relay["server"].as<std::string>(), tovrin::trim(hop.host));
        EXPECT_EQ(relay["port"].as<int>(), hop.port);
        EXPECT_EQ(relay["type"].as<std::string>(), models::to_string(hop.protocol));
        EXPECT_EQ(relay["udp"].IsDefined(), hop.protocol == IspProtocol::Socks5);
        return;
    }
    const YAML::Node reality = by_name(proxies, "Primary-VLESS-REALITY");
    const YAML::Node hy2 = by_name(proxies, "Backup-Hysteria2");
    ASSERT_TRUE(reality.IsMap());
    ASSERT_TRUE(hy2.IsMap());
    EXPECT_EQ(reality["server"].as<std::string>(), p.server_ip);
    EXPECT_EQ(reality["port"].as<int>(), p.reality.port);
    EXPECT_EQ(reality["uuid"].as<std::string>(), p.reality.uuid);
    EXPECT_EQ(reality["servername"].as<std::string>(), p.reality.sni);
    EXPECT_EQ(reality["reality-opts"]["public-key"].as<std::string>(), p.reality.public_key);
    EXPECT_EQ(reality["reality-opts"]["short-id"].as<std::string>(), p.reality.short_id);
    EXPECT_EQ(reality["flow"].as<std::string>(), "xtls-rprx-vision");
    EXPECT_EQ(hy2["server"].as<std::string>(), p.server_ip);
    EXPECT_EQ(hy2["port"].as<int>(), p.hysteria2.port);
    EXPECT_EQ(hy2["password"].as<std::string>(), p.hysteria2.password);
    EXPECT_EQ(hy2["sni"].as<std::string>(), p.hysteria2.sni);
    EXPECT_EQ(hy2["fingerprint"].as<std::string>(), p.hysteria2.sha256_pin);
    EXPECT_EQ(root["rules"][0].as<std::string>(),
              "IP-CIDR," + p.server_ip + "/32,DIRECT,no-resolve");
    // A plain list item drops leading spaces; they are not part of the address.
    const YAML::Node exclude = root["tun"]["route-exclude-address"];
    ASSERT_EQ(exclude.size(), 5u);
    const std::string want = p.server_ip + "/32";
    EXPECT_EQ(exclude[4].as<std::string>(), want.substr(want.find_first_not_of(' ')));
}

const std::vector<std::string> LOCAL_KEYS = {
    "mixed-port",    "allow-lan",      "bind-address",        "mode",   "log-level", "ipv6",
    "unified-delay", "tcp-concurrent", "external-controller", "secret", "profile",   "tun",
    "dns",           "proxies",        "proxy-groups",        "rules"};
const std::vector<std::string> DEDICATED_KEYS = {"mixed-port",
                                                 "allow-lan",
                                                 "bind-address",
                                                 "mode",
                                                 "log-level",
                                                 "ipv6",
                                                 "unified-delay",
                                                 "tcp-concurrent",
                                                 "find-process-mode",
                                                 "external-controller",
                                                 "secret",
                                                 "profile",
                                                 "sniffer",
                                                 "tun",
                                                 "dns",
                                                 "proxies",
                                                 "proxy-groups",
                                                 "rules"};

TEST(RenderMihomoConfig, MatchesGoldenFilesAndReadsBackAsTheProfile) {
    for (const auto& c : CONFIG_CASES) {
        SCOPED_TRACE(c.name);
        const ServerProfile profile = c.make();
        const std::string text = templates::render_mihomo_config(profile, c.mode, SECRET);
        testsupport::expect_golden(text, "templates/" + std::string(c.name) + ".yaml");
        expect_clean_text(text);
        ASSERT_EQ(text.back(), '\n');
        EXPECT_TRUE(text.ends_with("  - MATCH,OVERSEAS\n"));

        YAML::Node root;
        ASSERT_NO_THROW(root = YAML::Load(text));
        const bool local = profile.relay_mode == RelayMode::LocalVpn;
        std::vector<std::string> keys;
        for (const auto& kv : root) keys.push_back(kv.first.as<std::string>());
        EXPECT_EQ(keys, local ? LOCAL_KEYS : DEDICATED_KEYS);

        EXPECT_EQ(root["mixed-port"].as<int>(), models::MIXED_PORT);
        EXPECT_FALSE(root["allow-lan"].as<bool>());
        EXPECT_EQ(root["bind-address"].as<std::string>(), models::LOOPBACK_HOST);
        EXPECT_EQ(root["external-controller"].as<std::string>(),
                  "127.0.0.1:" + std::to_string(models::CONTROLLER_PORT));
        EXPECT_EQ(root["dns"]["listen"].as<std::string>(),
                  "127.0.0.1:" + std::to_string(models::DNS_LISTEN_PORT));
        EXPECT_EQ(root["mode"].as<std::string>(), models::to_string(c.mode));
        EXPECT_EQ(root["secret"].as<std::string>(), SECRET);
        EXPECT_EQ(root["tun"]["enable"].as<bool>(), !local);
        EXPECT_EQ(root["dns"]["enhanced-mode"].as<std::string>(), local ? "redir-host" : "fake-ip");
        for (const auto& ns : root["dns"]["nameserver"])
            EXPECT_TRUE(ns.as<std::string>().ends_with("#AI-SHIELD"));

        EXPECT_EQ(names_of(root["proxies"], "name"), split(c.proxies, '|'));
        const YAML::Node groups = root["proxy-groups"];
        EXPECT_EQ(names_of(groups, "name"),
                  local ? split("AI-SHIELD|OVERSEAS|GLOBAL", '|')
                        : split("Auto-Same-VPS|VPS-RELAY|AI-SHIELD|OVERSEAS|GLOBAL", '|'));
        EXPECT_EQ(names_of(by_name(groups, "AI-SHIELD")["proxies"], nullptr),
                  split(c.ai_shield, '|'));
        EXPECT_EQ(names_of(by_name(groups, "OVERSEAS")["proxies"], nullptr),
                  split(c.overseas, '|'));
        EXPECT_EQ(names_of(by_name(groups, "GLOBAL")["proxies"], nullptr), split(c.global, '|'));
        if (!local) {
            EXPECT_EQ(names_of(by_name(groups, "Auto-Same-VPS")["proxies"], nullptr),
                      split("Primary-VLESS-REALITY|Backup-Hysteria2", '|'));
            EXPECT_EQ(by_name(groups, "Auto-Same-VPS")["type"].as<std::string>(), "fallback");
        }

        // Whether every member resolves decides whether the engine can load it.
        std::vector<std::string> known = names_of(root["proxies"], "name");
        for (const auto& g : names_of(groups, "name")) known.push_back(g);
        known.insert(known.end(), {"DIRECT", "REJECT"});
        bool resolved = true;
        for (const auto& g : groups)
            for (const auto& m : names_of(g["proxies"], nullptr))
                resolved = resolved && std::find(known.begin(), known.end(), m) != known.end();
        EXPECT_EQ(resolved, c.complete);

        const std::vector<size_t> sections = local ? std::vector<size_t>{4, 3, 19, 6, 10, 20, 1}
                                                   : std::vector<size_t>{5, 3, 19, 6, 9, 20, 1};
        EXPECT_EQ(rule_section_sizes(text), sections);
        EXPECT_EQ(root["rules"].size(), 63u);
        expect_values_kept(root, profile);
    }
}

TEST(RenderMihomoConfig, LocalEntriesFollowTheLineOrder) {
    auto p = local_profile();
    p.local_vpn = first_hop(LocalVpnKind::LocalProxy, IspProtocol::Socks5, "127.0.0.1", 7890);
    p.isp_landing =
        landing(IspProtocol::Socks5, "198.51.100.9", 1080, IspScope::AiOnly, "alice", "s3cret");
    const std::string text = templates::render_mihomo_config(p, RoutingMode::Rule, SECRET);
    // The local form opens with its comment right under "proxies:" and ends
    // with the dialer line; the relay entry follows after one empty line.
    const size_t isp = text.find("proxies:\n  # ");
    ASSERT_NE(isp, std::string::npos);
    const std::string body = text.substr(text.find('\n', text.find('\n', isp) + 1) + 1);
    EXPECT_TRUE(
        body.starts_with("  - name: \"Landing-Static-ISP\"\n"
                         "    type: socks5\n"
                         "    server: \"198.51.100.9\"\n"
                         "    port: 1080\n"
                         "    udp: true\n"
                         "    username: \"alice\"\n"
                         "    password: \"s3cret\"\n"
                         "    dialer-proxy: \"Local-VPN-Relay\"\n"
                         "\n"
                         "  # "))
        << body.substr(0, 300);
    EXPECT_NE(text.find("\n  - name: \"Local-VPN-Relay\"\n"
                        "    type: socks5\n"
                        "    server: \"127.0.0.1\"\n"
                        "    port: 7890\n"
                        "    udp: true\n"
                        "\n\nproxy-groups:\n"),
              std::string::npos);
}

TEST(RenderMihomoConfig, DedicatedLandingEntryDialsThroughTheVps) {
    auto p = dedicated_profile();
    p.isp_landing =
        landing(IspProtocol::Http, " 198.51.100.9 ", 8080, IspScope::AiOnly, "bob", "x");
    const std::string text = templates::render_mihomo_config(p, RoutingMode::Rule, SECRET);
    // An empty line, a comment, then the entry with the dialer before the
    // credentials, and one empty line before the groups.
    const size_t at = text.find("    skip-cert-verify: false\n\n  # ");
    ASSERT_NE(at, std::string::npos);
    const size_t entry = text.find("  - name: \"Landing-Static-ISP\"", at);
    EXPECT_EQ(text.substr(entry, text.find("proxy-groups:") - entry),
              "  - name: \"Landing-Static-ISP\"\n"
              "    type: http\n"
              "    server: \"198.51.100.9\"\n"
              "    port: 8080\n"
              "    dialer-proxy: \"Auto-Same-VPS\"\n"
              "    username: \"bob\"\n"
              "    password: \"x\"\n"
              "\n");
    // Without an active landing the block is a single line feed.
    p.isp_landing->enabled = false;
    EXPECT_NE(templates::render_mihomo_config(p, RoutingMode::Rule, SECRET)
                  .find("    skip-cert-verify: false\n\n\nproxy-groups:\n"),
              std::string::npos);
}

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
        EXPECT_NE(text.find("\n    password: " + std::string(c.written) + "\n"), std::string::npos);
    }
}

TEST(RenderMihomoConfig, RelayAddressStaysPlainOnlyWhenThatReadsBackTheSame) {
    struct Case {
        std::string_view server_ip;
        std::string_view rule;
        std::string_view exclude;
    };
    constexpr std::array cases = {
        Case{"203.0.113.7", "IP-CIDR,203.0.113.7/32,DIRECT,no-resolve", "203.0.113.7/32"},
        Case{" 203.0.113.7 ", "IP-CIDR, 203.0.113.7 /32,DIRECT,no-resolve", " 203.0.113.7 /32"},
        Case{"2001:db8::7", "IP-CIDR,2001:db8::7/32,DIRECT,no-resolve", "2001:db8::7/32"},
        Case{"::1", "IP-CIDR,::1/32,DIRECT,no-resolve", "::1/32"},
        Case{"vps.example.com", "IP-CIDR,vps.example.com/32,DIRECT,no-resolve",
             "vps.example.com/32"},
        Case{"", "IP-CIDR,/32,DIRECT,no-resolve", "/32"},
        Case{"a: b", "\"IP-CIDR,a: b/32,DIRECT,no-resolve\"", "\"a: b/32\""},
        Case{"x #c", "\"IP-CIDR,x #c/32,DIRECT,no-resolve\"", "\"x #c/32\""},
        Case{"- x", "\"IP-CIDR,- x/32,DIRECT,no-resolve\"", "\"- x/32\""},
        Case{":: ", "\"IP-CIDR,:: /32,DIRECT,no-resolve\"", "\":: /32\""},
        Case{"[::1]", "\"IP-CIDR,[::1]/32,DIRECT,no-resolve\"", "\"[::1]/32\""},
        Case{"1.2.3.4\n- y", "\"IP-CIDR,1.2.3.4\\n- y/32,DIRECT,no-resolve\"",
             "\"1.2.3.4\\n- y/32\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server_ip);
        auto p = dedicated_profile();
        p.server_ip = c.server_ip;
        const std::string text = templates::render_mihomo_config(p, RoutingMode::Rule, SECRET);
        EXPECT_NE(text.find("\nrules:\n  # "), std::string::npos);
        EXPECT_NE(text.find("\n  - " + std::string(c.rule) + "\n  - IP-CIDR,127.0.0.0/8,"),
                  std::string::npos);
        EXPECT_NE(text.find("    - 192.168.0.0/16\n    - " + std::string(c.exclude) + "\n\n"),
                  std::string::npos);
        YAML::Node root;
        ASSERT_NO_THROW(root = YAML::Load(text));
        expect_values_kept(root, p);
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
        case Field::Secret:
            break;
    }
    return p;
}

TEST(RenderMihomoConfig, NoValueCanAddEndOrChangeALine) {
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
        const std::string benign = f == Field::ServerIp ? "203.0.113.7" : "benign";
        auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
        const auto baseline = lines(templates::render_mihomo_config(
            with_field(f, benign), RoutingMode::Rule, f == Field::Secret ? benign : SECRET));
        for (auto value : hostile) {
            SCOPED_TRACE("field " + std::to_string(static_cast<int>(f)) + ": " +
                         std::string(value));
            const ServerProfile p = with_field(f, std::string(value));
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
            if (expected.local_vpn) lossy(expected.local_vpn->host);
            expect_values_kept(root, expected);
            EXPECT_EQ(root["secret"].as<std::string>(), tovrin::utf8_lossy(secret));
            EXPECT_EQ(root["rules"].size(), 63u);
        }
    }
}

TEST(RenderMihomoConfig, FillsEverySlotInOnePass) {
    auto p = dedicated_profile();
    p.reality.uuid = "{{HY2_PASSWORD}}";
    p.hysteria2.password = "{{OVERSEAS_PROXIES}}";
    p.isp_landing = landing(IspProtocol::Socks5, "{{SERVER_IP}}", 1080, IspScope::AiOnly,
                            "{{API_SECRET}}", "{{ROUTING_MODE}}");
    const std::string text =
        templates::render_mihomo_config(p, RoutingMode::Global, "{{REALITY_UUID}}");
    EXPECT_NE(text.find("secret: \"{{REALITY_UUID}}\"\n"), std::string::npos);
    EXPECT_NE(text.find("uuid: \"{{HY2_PASSWORD}}\"\n"), std::string::npos);
    EXPECT_NE(text.find("password: \"{{OVERSEAS_PROXIES}}\"\n"), std::string::npos);
    EXPECT_NE(text.find("server: \"{{SERVER_IP}}\"\n"), std::string::npos);
    EXPECT_NE(text.find("username: \"{{API_SECRET}}\"\n"), std::string::npos);
    EXPECT_NE(text.find("password: \"{{ROUTING_MODE}}\"\n"), std::string::npos);
    EXPECT_NE(text.find("mode: global\n"), std::string::npos);

    // With no marker in the values, none is left in the text.
    for (const auto& c : CONFIG_CASES) {
        if (c.name.find("hostile") != std::string_view::npos) continue;
        SCOPED_TRACE(c.name);
        EXPECT_EQ(templates::render_mihomo_config(c.make(), c.mode, SECRET).find("{{"),
                  std::string::npos);
    }
}

TEST(RenderMihomoConfig, IgnoresFieldsThatAreNotRendered) {
    auto base = dedicated_profile();
    base.isp_landing = landing(IspProtocol::Socks5, "198.51.100.9", 1080, IspScope::AiOnly);
    auto changed = base;
    changed.label = "other";
    changed.provisioned_at = "later";
    changed.reality.flow = "none";
    changed.isp_landing->explicit_protocol = true;
    changed.routing_mode = RoutingMode::Rule;
    changed.xray_version.reset();
    changed.hysteria_version = "x";
    for (auto mode : {RoutingMode::Rule, RoutingMode::Global})
        EXPECT_EQ(templates::render_mihomo_config(base, mode, SECRET),
                  templates::render_mihomo_config(changed, mode, SECRET));
}

}  // namespace
