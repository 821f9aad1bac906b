/*
 * Builds sample profiles, landings and first hops for the renderer tests, and checks rendered
 * configurations against them. expect_clean_text scans the raw text byte by byte.
 * expect_values_kept walks the parsed tree, finding proxy entries through by_name by their name
 * field. Which entries it expects depends on the profile's active landing, its relay mode and its
 * local VPN kind. The gtest ASSERT macros return from the checking function on the first failure,
 * so later checks in it are skipped.
 */
#include "support/render_checks.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "util/text.h"

namespace testsupport::render {

using models::IspLandingConfig;
using models::IspProtocol;
using models::IspScope;
using models::LocalVpnConfig;
using models::LocalVpnKind;
using models::RelayMode;
using models::RoutingMode;
using models::ServerProfile;

// The landing is always enabled. Server, user and password are stored as given, without trimming,
// so tests can pass padded values; expect_values_kept compares them trimmed.
IspLandingConfig landing(IspProtocol protocol, std::string server, uint16_t port, IspScope scope,
                         std::optional<std::string> user, std::optional<std::string> pass) {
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

// Process name and label are fixed; only kind, protocol, host and port vary.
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

// server_ip is an IPv4 literal, so expect_values_kept expects a /32 rule and route exclusion for
// it.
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

std::vector<std::string> split(std::string_view s, char sep) {
    // Empty fields are kept: "a,,b" gives three items and "a," gives two, the last one empty. An
    // empty input gives no items rather than one empty field.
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
    // A non-sequence, including an undefined node, gives an empty list. A null `key` means the
    // items are scalars themselves.
    if (!seq.IsSequence()) return out;
    for (const auto& item : seq)
        out.push_back(key ? item[key].as<std::string>() : item.as<std::string>());
    return out;
}

YAML::Node by_name(const YAML::Node& seq, std::string_view name) {
    // Returns the first match. Every item needs a name, since as<std::string> throws on a missing
    // one.
    if (seq.IsSequence())
        for (const auto& item : seq)
            if (item["name"].as<std::string>() == name) return item;
    return YAML::Node(YAML::NodeType::Undefined);
}

// Allowed bytes are the line feed and 0x20 upward except DEL; bytes from 0x80 upward pass this
// test and are judged as UTF-8. C1 controls U+0080 to U+009F are encoded as C2 80 to C2 9F, which
// the 0xC2 check catches. U+2028 and U+2029 are three-byte sequences compared at every offset.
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

// A missing value and a blank one both become "", which the credential check treats as absent.
static std::string opt_trimmed(const std::optional<std::string>& v) {
    return v ? tovrin::trim(*v) : "";
}

void expect_values_kept(const YAML::Node& root, const ServerProfile& p) {
    const YAML::Node proxies = root["proxies"];
    // The landing is checked first, whatever the relay mode.
    if (auto isp = p.active_isp()) {
        const YAML::Node entry = by_name(proxies, "Landing-Static-ISP");
        ASSERT_TRUE(entry.IsMap());
        EXPECT_EQ(entry["type"].as<std::string>(), models::to_string(isp->protocol));
        EXPECT_EQ(entry["server"].as<std::string>(), tovrin::trim(isp->server));
        EXPECT_EQ(entry["port"].as<int>(), isp->port);
        // Only a SOCKS5 landing may carry the udp key.
        EXPECT_EQ(entry["udp"].IsDefined(), isp->protocol == IspProtocol::Socks5);
        for (auto [key, value] :
             {std::pair{"username", &isp->username}, std::pair{"password", &isp->password}}) {
            const std::string expected = opt_trimmed(*value);
            // An empty or whitespace-only credential must not appear at all.
            if (expected.empty())
                EXPECT_FALSE(entry[key].IsDefined()) << key;
            else
                EXPECT_EQ(entry[key].as<std::string>(), expected) << key;
        }
    }
    if (p.relay_mode == RelayMode::LocalVpn) {
        // A TUN passthrough first hop must render no relay entry, and nothing more is checked.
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
    // server_ip is compared as stored, untrimmed, for both inbounds.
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
    // The rule and the route exclusion take only an address literal: /32 for
    // IPv4, /128 for IPv6. Anything else leaves both out.
    const YAML::Node exclude = root["tun"]["route-exclude-address"];
    unsigned char buf[sizeof(in6_addr)];
    const bool v4 = inet_pton(AF_INET, p.server_ip.c_str(), buf) == 1 &&
                    p.server_ip.find('\0') == std::string::npos;
    const bool v6 = inet_pton(AF_INET6, p.server_ip.c_str(), buf) == 1 &&
                    p.server_ip.find('\0') == std::string::npos;
    // For anything other than an address literal, the first rule is the loopback one and the
    // exclusion list keeps its four fixed entries.
    if (!v4 && !v6) {
        EXPECT_EQ(root["rules"][0].as<std::string>(), "IP-CIDR,127.0.0.0/8,DIRECT,no-resolve");
        EXPECT_EQ(exclude.size(), 4u);
        return;
    }
    const std::string cidr = p.server_ip + (v4 ? "/32" : "/128");
    EXPECT_EQ(root["rules"][0].as<std::string>(), "IP-CIDR," + cidr + ",DIRECT,no-resolve");
    ASSERT_EQ(exclude.size(), 5u);
    EXPECT_EQ(exclude[4].as<std::string>(), cidr);
}

}  // namespace testsupport::render
