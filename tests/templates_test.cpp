// Engine configuration: golden texts, structure read back with a YAML
// parser, the fragments' line order, and one-pass slot filling.

#include "templates/templates.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "models.h"
#include "platform/endpoints.h"
#include "support/golden.h"
#include "support/render_checks.h"
#include "templates/templates_text.h"
#include "util/text.h"

namespace {

using models::IspProtocol;
using models::IspScope;
using models::LocalVpnKind;
using models::RelayMode;
using models::RoutingMode;
using models::ServerProfile;
using namespace testsupport::render;

// Hostile values: the password holds a quote, a backslash, a line feed followed by a list item,
// and a slot marker. It reads back as given only if it is written as one escaped quoted scalar.
// The user name adds leading and trailing spaces to a quote and a backslash.
constexpr std::string_view EVIL_PASSWORD = "p\"w\\d\n  - name: \"Injected\"\n{{API_SECRET}}";
constexpr std::string_view EVIL_USER = " al\"ice\\ ";

// One rendering scenario. make builds the profile and mode is passed to the renderer. name also
// picks the golden file templates/<name>.yaml.
struct ConfigCase {
    std::string_view name;
    ServerProfile (*make)();
    RoutingMode mode;
    // Expected names in order, joined by "|".
    std::string_view proxies;
    // The member lists of the AI-SHIELD, OVERSEAS and GLOBAL groups, in order and joined by "|"
    // like proxies.
    std::string_view ai_shield;
    std::string_view overseas;
    std::string_view global;
    // Every group member names a proxy, a group or a built-in target.
    bool complete;
};

// Each case is rendered and checked by the first test below. The lambdas capture nothing, so each
// one converts to the make function pointer.
constexpr std::array CONFIG_CASES = {
    ConfigCase{"local_socks_ai_only_rule",
               [] {
                   auto p = local_profile();
                   // A local proxy first hop on loopback. It is written as the Local-VPN-Relay
                   // proxy, and the landing dials through it.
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
                   // Compared with the first case, the landing now leads OVERSEAS. Scope and mode
                   // both differ here, so this table alone does not show which of the two sets
                   // that order.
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
                   // A server_ip that is not an address literal. For a local profile this changes
                   // no rule count, because only the dedicated sections depend on the address.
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
                   // Once disabled, the landing is left out of proxies while all three groups
                   // still name it, so this case expects unresolved members (complete false).
                   p.isp_landing->enabled = false;
                   return p;
               },
               RoutingMode::Rule, "", "Landing-Static-ISP", "DIRECT|Landing-Static-ISP",
               "Landing-Static-ISP|DIRECT", false},
    ConfigCase{"local_default_relay_inactive_landing",
               [] {
                   auto p = local_profile();
                   // The expected proxies hold only the default relay from local_profile. The
                   // port-0 landing is not written, yet the groups still name it.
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
                   // In every dedicated case the two VPS entries and the Auto-Same-VPS and
                   // VPS-RELAY groups appear, and GLOBAL holds only AI-SHIELD and OVERSEAS.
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
                   // An IPv6 literal passes inet_pton, so the relay DIRECT rule is counted and the
                   // first rules section has 5 entries.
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
                   // The spaces keep this address from parsing as a literal in the inet_pton
                   // check, so no relay rule is expected and the first section has 4 entries.
                   p.server_ip = " 203.0.113.7 ";
                   // A blank landing host gives no landing entry. AI-SHIELD then falls back to
                   // Auto-Same-VPS and the two VPS entries, and every member still resolves.
                   p.isp_landing = landing(IspProtocol::Socks5, "   ", 1080, IspScope::AllOverseas);
                   return p;
               },
               RoutingMode::Rule, "Primary-VLESS-REALITY|Backup-Hysteria2",
               "Auto-Same-VPS|Primary-VLESS-REALITY|Backup-Hysteria2", "VPS-RELAY",
               "AI-SHIELD|OVERSEAS", true},
    ConfigCase{"dedicated_hostile_values",
               [] {
                   auto p = dedicated_profile();
                   // A line feed and a rule line inside the address. It must not add a rule, and
                   // because it is not a literal it gets no relay DIRECT rule.
                   p.server_ip = "203.0.113.7\n  - MATCH,DIRECT #";
                   // These values hold a slot marker, a quote, a backslash, a tab, a control byte,
                   // a line feed and U+2028. All of them must come back unchanged.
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

// Rule counts per section of the rules list (sections end at empty lines).
std::vector<size_t> rule_section_sizes(const std::string& text) {
    // Counting starts after the 8 characters of "\nrules:\n", and a text without that line yields
    // an empty vector. Only lines that open with "  - " are counted, so comment lines add nothing.
    const size_t at = text.find("\nrules:\n");
    std::vector<size_t> sizes{0};
    if (at == std::string::npos) return {};
    for (const auto& line : split(std::string_view(text).substr(at + 8), '\n')) {
        if (line.empty()) {
            // A section is closed only when it is nonempty, so a run of empty lines makes a single
            // break. Example: "  - a", "  - b", "", "", "  - c" gives {2, 1}.
            if (sizes.back() != 0) sizes.push_back(0);
        } else if (line.rfind("  - ", 0) == 0) {
            ++sizes.back();
        }
    }
    // A last, empty section left by trailing empty lines is dropped.
    if (sizes.back() == 0) sizes.pop_back();
    return sizes;
}

// Expected top-level keys of the local form, in order. The dedicated list below adds
// find-process-mode and sniffer.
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
        // This is an assertion, so a text without a final line feed stops the case before the
        // ends_with check.
        ASSERT_EQ(text.back(), '\n');
        // The last section, of one rule, is this catch-all that sends unmatched traffic to
        // OVERSEAS.
        EXPECT_TRUE(text.ends_with("  - MATCH,OVERSEAS\n"));

        YAML::Node root;
        ASSERT_NO_THROW(root = YAML::Load(text));
        const bool local = profile.relay_mode == RelayMode::LocalVpn;
        std::vector<std::string> keys;
        // Keys are collected in iteration order, so the comparison checks their order as well as
        // their presence.
        for (const auto& kv : root) keys.push_back(kv.first.as<std::string>());
        EXPECT_EQ(keys, local ? LOCAL_KEYS : DEDICATED_KEYS);

        // Every listening endpoint stays on loopback: LAN access is off, and the bind address, the
        // controller and DNS are all on 127.0.0.1.
        EXPECT_EQ(root["mixed-port"].as<int>(), models::MIXED_PORT);
        EXPECT_FALSE(root["allow-lan"].as<bool>());
        EXPECT_EQ(root["bind-address"].as<std::string>(), models::LOOPBACK_HOST);
        EXPECT_EQ(root["external-controller"].as<std::string>(),
                  "127.0.0.1:" + std::to_string(models::CONTROLLER_PORT));
        EXPECT_EQ(root["dns"]["listen"].as<std::string>(),
                  "127.0.0.1:" + std::to_string(models::DNS_LISTEN_PORT));
        EXPECT_EQ(root["mode"].as<std::string>(), models::to_string(c.mode));
        EXPECT_EQ(root["secret"].as<std::string>(), SECRET);
        // Only the dedicated form enables tun and uses fake-ip DNS; the local form uses
        // redir-host.
        EXPECT_EQ(root["tun"]["enable"].as<bool>(), !local);
        EXPECT_EQ(root["dns"]["enhanced-mode"].as<std::string>(), local ? "redir-host" : "fake-ip");
        const YAML::Node nameservers = root["dns"]["nameserver"];
        ASSERT_TRUE(nameservers.IsSequence());
        EXPECT_EQ(nameservers.size(), 2u);
        // Each of the two nameservers must carry the #AI-SHIELD suffix naming that group.
        for (const auto& ns : nameservers)
            EXPECT_TRUE(ns.as<std::string>().ends_with("#AI-SHIELD")) << ns.as<std::string>();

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
            // Auto-Same-VPS is a fallback group over the two VPS entries, with the primary first.
            EXPECT_EQ(names_of(by_name(groups, "Auto-Same-VPS")["proxies"], nullptr),
                      split("Primary-VLESS-REALITY|Backup-Hysteria2", '|'));
            EXPECT_EQ(by_name(groups, "Auto-Same-VPS")["type"].as<std::string>(), "fallback");
        }

        // Whether every member resolves decides whether the engine can load it.
        std::vector<std::string> known = names_of(root["proxies"], "name");
        for (const auto& g : names_of(groups, "name")) known.push_back(g);
        // DIRECT and REJECT are built-in targets that need no entry. Example: in
        // local_tunnel_inactive_landing the groups name Landing-Static-ISP while proxies is empty,
        // so resolved ends false.
        known.insert(known.end(), {"DIRECT", "REJECT"});
        bool resolved = true;
        for (const auto& g : groups)
            for (const auto& m : names_of(g["proxies"], nullptr))
                resolved = resolved && std::find(known.begin(), known.end(), m) != known.end();
        EXPECT_EQ(resolved, c.complete);

        // A relay address that is not an address literal gets no DIRECT rule.
        unsigned char addr[sizeof(in6_addr)];
        const bool literal = inet_pton(AF_INET, profile.server_ip.c_str(), addr) == 1 ||
                             inet_pton(AF_INET6, profile.server_ip.c_str(), addr) == 1;
        const size_t relay_rule = literal ? 1 : 0;
        // The local sections sum to 4+3+19+6+10+20+1 = 63. The dedicated ones sum to 62 plus the
        // relay rule, with the fifth section one shorter than the local one.
        const std::vector<size_t> sections =
            local ? std::vector<size_t>{4, 3, 19, 6, 10, 20, 1}
                  : std::vector<size_t>{4 + relay_rule, 3, 19, 6, 9, 20, 1};
        EXPECT_EQ(rule_section_sizes(text), sections);
        // The parsed rule count must equal the section sum, so no rendered value added a rule or
        // split one into two.
        EXPECT_EQ(root["rules"].size(), local ? 63u : 62u + relay_rule);
        expect_values_kept(root, profile);
    }
}

TEST(RenderMihomoConfig, LocalEntriesFollowTheLineOrder) {
    // The same profile as local_socks_ai_only_rule.
    auto p = local_profile();
    p.local_vpn = first_hop(LocalVpnKind::LocalProxy, IspProtocol::Socks5, "127.0.0.1", 7890);
    p.isp_landing =
        landing(IspProtocol::Socks5, "198.51.100.9", 1080, IspScope::AiOnly, "alice", "s3cret");
    const std::string text = templates::render_mihomo_config(p, RoutingMode::Rule, SECRET);
    // The local form opens with its comment right under "proxies:" and ends
    // with the dialer line; the relay entry follows after one empty line.
    const size_t isp = text.find("proxies:\n  # ");
    ASSERT_NE(isp, std::string::npos);
    // Skips two lines from the match, the "proxies:" line and the comment under it, so body starts
    // at the first entry.
    const std::string body = text.substr(text.find('\n', text.find('\n', isp) + 1) + 1);
    // In the local form the credentials come before dialer-proxy; the dedicated form puts
    // dialer-proxy first.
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
    // The relay entry closes the proxies block with two line feeds, which leaves one empty line
    // before proxy-groups.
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
    // The spaces around the host must be trimmed in the written server value.
    p.isp_landing =
        landing(IspProtocol::Http, " 198.51.100.9 ", 8080, IspScope::AiOnly, "bob", "x");
    const std::string text = templates::render_mihomo_config(p, RoutingMode::Rule, SECRET);
    // An empty line, a comment, then the entry with the dialer before the
    // credentials, and one empty line before the groups.
    const size_t at = text.find("    skip-cert-verify: false\n\n  # ");
    ASSERT_NE(at, std::string::npos);
    // The search starts at the match, so only the entry after that comment is taken. The compared
    // text runs up to proxy-groups.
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
    // Three line feeds in a row: the line's own, the empty line before the block, and the block
    // itself, which is a single line feed.
    EXPECT_NE(templates::render_mihomo_config(p, RoutingMode::Rule, SECRET)
                  .find("    skip-cert-verify: false\n\n\nproxy-groups:\n"),
              std::string::npos);
}

TEST(RenderMihomoConfig, FillsEverySlotInOnePass) {
    auto p = dedicated_profile();
    // Each value carries another slot's marker, and the secret carries the uuid's. If slots were
    // filled one after another, a later slot would replace a marker brought in by an earlier
    // value.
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
        // Hostile cases are skipped because their values themselves contain "{{".
        if (c.name.find("hostile") != std::string_view::npos) continue;
        SCOPED_TRACE(c.name);
        EXPECT_EQ(templates::render_mihomo_config(c.make(), c.mode, SECRET).find("{{"),
                  std::string::npos);
    }
}

TEST(RenderMihomoConfig, IgnoresFieldsThatAreNotRendered) {
    auto base = dedicated_profile();
    base.isp_landing = landing(IspProtocol::Socks5, "198.51.100.9", 1080, IspScope::AiOnly);
    // Every field changed below is absent from the output, so both texts must match byte for byte.
    auto changed = base;
    changed.label = "other";
    changed.provisioned_at = "later";
    changed.reality.flow = "none";
    changed.isp_landing->explicit_protocol = true;
    // The profile's routing_mode differs, yet the output matches for both modes, so only the mode
    // argument decides it.
    changed.routing_mode = RoutingMode::Rule;
    changed.xray_version.reset();
    changed.hysteria_version = "x";
    for (auto mode : {RoutingMode::Rule, RoutingMode::Global})
        EXPECT_EQ(templates::render_mihomo_config(base, mode, SECRET),
                  templates::render_mihomo_config(changed, mode, SECRET));
}

}  // namespace

// The leak-check rules must send the services the health check and the
// exit-IP check window talk to through the same exit as the AI service.
TEST(RenderMihomoConfig, LeakCheckRulesCoverTheCheckServicesInUse) {
    using endpoints::Service;
    for (Service s : {Service::ExitIpCheck, Service::Ipv4Echo, Service::Ipv6Echo}) {
        std::string url(endpoints::default_url(s));
        std::string host = url.substr(url.find("://") + 3);
        host = host.substr(0, host.find_first_of(":/"));
        SCOPED_TRACE(host);
        const auto& list = templates::text::HOSTS.leak_check;
        // A suffix covers the host when it equals the host or when the host ends in "." plus the
        // suffix. "api.b.example" is covered by "b.example"; "xb.example" is not.
        bool covered = std::any_of(list.begin(), list.end(), [&](std::string_view suffix) {
            return host == suffix || (host.size() > suffix.size() && host.ends_with(suffix) &&
                                      host[host.size() - suffix.size() - 1] == '.');
        });
        EXPECT_TRUE(covered);
    }
}
