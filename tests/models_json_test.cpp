// JSON forms of the shared records: keys, defaults, shapes, derived values.

#include "models_json.h"

#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>

using namespace models;

namespace {

// Reads `doc` in the text form and as a parsed value; both must agree.
template <class R>
struct Both {
    // Result of from_text, whose errors end with a line and column.
    tovrin::Result<R> text;
    // Result of from_value on the nlohmann-parsed document; its errors carry no position.
    tovrin::Result<R> value;
};
// Reads doc both ways. nlohmann::json::parse throws on malformed text and keeps only one value for
// a repeated key. Every doc passed here must therefore be valid JSON, and a duplicate key can only
// be seen by the text reader.
template <class R>
Both<R> read_both(const std::string& doc) {
    return {json::from_text<R>(doc), json::from_value<R>(nlohmann::json::parse(doc))};
}

// Moves every field away from its default. It uses quotes, a newline, a backslash, non-ASCII text,
// padded server text, the top port 65535 and a 64-character pin, so a round trip that drops or
// re-escapes anything fails.
ServerProfile full_profile() {
    ServerProfile p;
    p.relay_mode = RelayMode::LocalVpn;
    p.local_vpn = LocalVpnConfig{
        LocalVpnKind::TunPassthrough, IspProtocol::Http, "10.0.0.1", 0, "ClashX", "检测到 TUN"};
    p.label = "家里\n\"主\"线";
    p.server_ip = "local-tun-vpn";
    p.provisioned_at = "2024-05-01T08:00:00.123+00:00";
    p.reality = RealityConfig{
        8443, "uuid-1", "pk", "0123456789abcdef", "www.example.com", "xtls-rprx-vision"};
    p.hysteria2 = Hysteria2Config{8444, "pw", "hy.example.com", std::string(64, 'a')};
    p.isp_landing =
        IspLandingConfig{true,         IspProtocol::Http,    true, " 203.0.113.9 ", 65535, "",
                         "secret\\pw", IspScope::AllOverseas};
    p.routing_mode = RoutingMode::Global;
    p.xray_version = "v1.8.4";
    // An empty version string, unlike an absent one, must come back as an empty string rather than
    // null.
    p.hysteria_version = "";
    return p;
}

// Each enumeration is written as a lower snake_case string. A wrong spelling is refused with the
// accepted names listed; column 11 is the last character of the 11-character text "local-vpn"
// including its quotes.
TEST(ModelsJson, EnumerationStringsInMemberOrder) {
    EXPECT_EQ(json::to_compact(RoutingMode::Rule), R"("rule")");
    EXPECT_EQ(json::to_compact(RoutingMode::Global), R"("global")");
    EXPECT_EQ(json::to_compact(IspScope::AiOnly), R"("ai_only")");
    EXPECT_EQ(json::to_compact(IspScope::AllOverseas), R"("all_overseas")");
    EXPECT_EQ(json::to_compact(IspProtocol::Socks5), R"("socks5")");
    EXPECT_EQ(json::to_compact(IspProtocol::Http), R"("http")");
    EXPECT_EQ(json::to_compact(RelayMode::LocalVpn), R"("local_vpn")");
    EXPECT_EQ(json::to_compact(RelayMode::DedicatedVps), R"("dedicated_vps")");
    EXPECT_EQ(json::to_compact(LocalVpnKind::LocalProxy), R"("local_proxy")");
    EXPECT_EQ(json::to_compact(LocalVpnKind::TunPassthrough), R"("tun_passthrough")");
    auto r = json::from_text<RelayMode>(R"("local-vpn")");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "unknown variant `local-vpn`, expected `local_vpn` or `dedicated_vps` at line 1 "
              "column 11");
}

// ---- Round trips -------------------------------------------------------------------

template <class R>
void expect_round_trip(const R& record) {
    // Each record is written pretty and compact, and each text is read by both readers, so four
    // reads must all equal the original.
    for (const auto& text : {json::to_pretty(record), json::to_compact(record)}) {
        SCOPED_TRACE(text);
        auto both = read_both<R>(text);
        ASSERT_TRUE(both.text.ok()) << both.text.error();
        ASSERT_TRUE(both.value.ok()) << both.value.error();
        EXPECT_EQ(*both.text, record);
        EXPECT_EQ(*both.value, record);
    }
}

TEST(ModelsJson, EveryReadRecordSurvivesBothLayouts) {
    ServerProfile full = full_profile();
    expect_round_trip(full);
    // A default profile checks that empty optionals survive as null and come back empty.
    expect_round_trip(ServerProfile{});
    expect_round_trip(*full.isp_landing);
    expect_round_trip(*full.local_vpn);
    expect_round_trip(full.reality);
    expect_round_trip(full.hysteria2);
    // The quick-setup input is only read; its array form holds it whole.
    auto input = json::from_value<LocalVpnQuickSetupInput>(
        nlohmann::json::parse("[" + json::to_compact(*full.isp_landing) + "," +
                              json::to_compact(*full.local_vpn) + R"(,"global","标签"])"));
    ASSERT_TRUE(input.ok()) << input.error();
    // The array positions are isp_landing, local_vpn, routing_mode and label, in that order.
    EXPECT_EQ(*input, (LocalVpnQuickSetupInput{*full.isp_landing, full.local_vpn,
                                               RoutingMode::Global, "标签"}));
}

// Only the three required keys are given. Writing then emits every key in declaration order with
// two-space indentation, absent optionals as null and nested records expanded with their defaults,
// with no trailing newline.
TEST(ModelsJson, ProfileFileLayoutIsPrettyWithEveryKey) {
    auto p = json::from_text<ServerProfile>(
        R"({"label":"a","server_ip":"1.2.3.4","provisioned_at":"t"})");
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(json::to_pretty(*p),
              "{\n"
              "  \"relay_mode\": \"dedicated_vps\",\n"
              "  \"local_vpn\": null,\n"
              "  \"label\": \"a\",\n"
              "  \"server_ip\": \"1.2.3.4\",\n"
              "  \"provisioned_at\": \"t\",\n"
              "  \"reality\": {\n"
              "    \"port\": 0,\n"
              "    \"uuid\": \"\",\n"
              "    \"public_key\": \"\",\n"
              "    \"short_id\": \"\",\n"
              "    \"sni\": \"\",\n"
              "    \"flow\": \"\"\n"
              "  },\n"
              "  \"hysteria2\": {\n"
              "    \"port\": 0,\n"
              "    \"password\": \"\",\n"
              "    \"sni\": \"\",\n"
              "    \"sha256_pin\": \"\"\n"
              "  },\n"
              "  \"isp_landing\": null,\n"
              "  \"routing_mode\": \"rule\",\n"
              "  \"xray_version\": null,\n"
              "  \"hysteria_version\": null\n"
              "}");
}

// ---- ISP landing, first hop, quick setup -------------------------------------------

TEST(ModelsJson, IspLandingDefaultsAndKeptValues) {
    // Omitted protocol, explicit_protocol, username, password and scope take defaults, while given
    // values are kept as they are: a blank server and port 0 are not refused when read. The
    // compact form then writes all eight keys.
    auto both = read_both<IspLandingConfig>(R"({"enabled":true,"server":"   ","port":0})");
    ASSERT_TRUE(both.text.ok()) << both.text.error();
    ASSERT_TRUE(both.value.ok()) << both.value.error();
    for (const auto& isp : {*both.text, *both.value}) {
        EXPECT_EQ(isp.protocol, IspProtocol::Socks5);
        EXPECT_FALSE(isp.explicit_protocol);
        EXPECT_EQ(isp.server, "   ");
        EXPECT_EQ(isp.port, 0);
        EXPECT_EQ(isp.username, std::nullopt);
        EXPECT_EQ(isp.scope, IspScope::AiOnly);
        EXPECT_EQ(json::to_compact(isp),
                  R"({"enabled":true,"protocol":"socks5","explicit_protocol":false,"server":"   ",)"
                  R"("port":0,"username":null,"password":null,"scope":"ai_only"})");
    }
    // A misspelt key is skipped, an escaped one still matches.
    auto s = json::from_text<IspLandingConfig>(
        R"({"enabled":true,"server":"s","port":1,"Scope":"all_overseas","sc\u006fpe":"all_overseas"})");
    // The capitalised Scope is an unknown key and is skipped, while the escaped key reads as scope
    // and sets it.
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s->scope, IspScope::AllOverseas);
    // The value under an unknown key is never checked, so even an invalid scope under Scope leaves
    // the default in place.
    s = json::from_text<IspLandingConfig>(R"({"enabled":true,"server":"s","port":1,"Scope":"x"})");
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s->scope, IspScope::AiOnly);
}

// One refused document with the exact error each reader must give; only the text reader appends a
// position.
struct Refusal {
    const char* doc;
    const char* text;   // text form, with position
    const char* value;  // parsed-value form
};

// Both readers must refuse each document with exactly the listed messages.
template <class R, size_t N>
void expect_refusals(const std::array<Refusal, N>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        auto both = read_both<R>(c.doc);
        ASSERT_FALSE(both.text.ok());
        ASSERT_FALSE(both.value.ok());
        EXPECT_EQ(both.text.error(), c.text);
        EXPECT_EQ(both.value.error(), c.value);
    }
}

TEST(ModelsJson, IspLandingRefusals) {
    // A missing field is reported at the closing brace: column 10 of the 10-character {"port":1}.
    // A value of the wrong type or range is reported at its last character, so column 41 ends
    // 70000. A non-string enumeration is reported at its first character, and there the text
    // reader only says expected value. Required fields are reported in declaration order. In array
    // form the reported length is the first position with no default: [true] gives 3 because
    // protocol and explicit_protocol default but server does not. A ninth element is trailing at
    // column 48, where it starts.
    constexpr std::array cases = {
        Refusal{R"({"port":1})", "missing field `enabled` at line 1 column 10",
                "missing field `enabled`"},
        Refusal{R"({"enabled":true,"port":1})", "missing field `server` at line 1 column 25",
                "missing field `server`"},
        Refusal{R"({"enabled":true,"server":null,"port":1})",
                "invalid type: null, expected a string at line 1 column 29",
                "invalid type: null, expected a string"},
        Refusal{R"({"enabled":"true","server":"s","port":1})",
                "invalid type: string \"true\", expected a boolean at line 1 column 17",
                "invalid type: string \"true\", expected a boolean"},
        Refusal{R"({"enabled":true,"server":"s","port":70000})",
                "invalid value: integer `70000`, expected u16 at line 1 column 41",
                "invalid value: integer `70000`, expected u16"},
        Refusal{R"({"enabled":true,"server":"s","port":"80"})",
                "invalid type: string \"80\", expected u16 at line 1 column 40",
                "invalid type: string \"80\", expected u16"},
        Refusal{R"({"enabled":true,"server":"s","port":1,"protocol":"SOCKS5"})",
                "unknown variant `SOCKS5`, expected `socks5` or `http` at line 1 column 57",
                "unknown variant `SOCKS5`, expected `socks5` or `http`"},
        Refusal{R"({"enabled":true,"server":"s","port":1,"protocol":0})",
                "expected value at line 1 column 50",
                "invalid type: integer `0`, expected string or map"},
        Refusal{R"({"enabled":true,"server":"s","port":1,"scope":null})",
                "expected value at line 1 column 47", "invalid type: null, expected string or map"},
        Refusal{R"({"enabled":true,"server":"s","port":1,"username":5})",
                "invalid type: integer `5`, expected a string at line 1 column 50",
                "invalid type: integer `5`, expected a string"},
        Refusal{
            R"([])",
            "invalid length 0, expected struct IspLandingConfig with 8 elements at line 1 column 2",
            "invalid length 0, expected struct IspLandingConfig with 8 elements"},
        Refusal{
            R"([true])",
            "invalid length 3, expected struct IspLandingConfig with 8 elements at line 1 column 6",
            "invalid length 3, expected struct IspLandingConfig with 8 elements"},
        Refusal{R"([true,"http",false,"s"])",
                "invalid length 4, expected struct IspLandingConfig with 8 elements at line 1 "
                "column 23",
                "invalid length 4, expected struct IspLandingConfig with 8 elements"},
        Refusal{R"([true,"socks5",false,"s",1,null,null,"ai_only",1])",
                "trailing characters at line 1 column 48",
                "invalid length 9, expected fewer elements in array"},
        Refusal{R"("s")",
                "invalid type: string \"s\", expected struct IspLandingConfig at line 1 column 3",
                "invalid type: string \"s\", expected struct IspLandingConfig"},
    };
    expect_refusals<IspLandingConfig>(cases);
}

// Positions are enabled, protocol, explicit_protocol, server, port, username, password and scope;
// the last three may be left off and then take defaults.
TEST(ModelsJson, IspLandingArrayShape) {
    auto both = read_both<IspLandingConfig>(R"([true,"http",true,"proxy.example",3128])");
    ASSERT_TRUE(both.text.ok()) << both.text.error();
    ASSERT_TRUE(both.value.ok()) << both.value.error();
    IspLandingConfig want{true, IspProtocol::Http, true,         "proxy.example",
                          3128, std::nullopt,      std::nullopt, IspScope::AiOnly};
    EXPECT_EQ(*both.text, want);
    EXPECT_EQ(*both.value, want);
}

// Every first-hop field has a default, so an empty object and an empty array both read as the
// default record.
TEST(ModelsJson, FirstHopHasOnlyDefaults) {
    for (const char* doc : {"{}", "[]"}) {
        SCOPED_TRACE(doc);
        auto both = read_both<LocalVpnConfig>(doc);
        ASSERT_TRUE(both.text.ok()) << both.text.error();
        ASSERT_TRUE(both.value.ok()) << both.value.error();
        EXPECT_EQ(*both.text, LocalVpnConfig{});
        EXPECT_EQ(both.value->host, "127.0.0.1");
        EXPECT_EQ(both.value->port, 0);
    }
    EXPECT_EQ(default_localhost(), "127.0.0.1");
    // Six positions are accepted, so a seventh element is trailing at column 41, where it starts.
    // A bare number is refused by type.
    constexpr std::array cases = {
        Refusal{R"({"host":null})", "invalid type: null, expected a string at line 1 column 12",
                "invalid type: null, expected a string"},
        Refusal{R"(["local_proxy","socks5","h",1,null,null,0])",
                "trailing characters at line 1 column 41",
                "invalid length 7, expected fewer elements in array"},
        Refusal{R"(7)",
                "invalid type: integer `7`, expected struct LocalVpnConfig at line 1 column 1",
                "invalid type: integer `7`, expected struct LocalVpnConfig"},
    };
    expect_refusals<LocalVpnConfig>(cases);
    // Empty optionals in a tunnel config must survive the pretty layout.
    LocalVpnConfig tun{LocalVpnKind::TunPassthrough,
                       IspProtocol::Socks5,
                       "127.0.0.1",
                       0,
                       std::nullopt,
                       std::nullopt};
    EXPECT_EQ(*json::from_text<LocalVpnConfig>(json::to_pretty(tun)), tun);
}

// Quick-setup input is read only from parsed values here, so its errors carry no position.
// isp_landing is required and may itself be an object or an array. A null local_vpn reads as
// empty, routing_mode defaults to rule, and label defaults to empty.
TEST(ModelsJson, QuickSetupInputFromParsedValues) {
    auto in = json::from_value<LocalVpnQuickSetupInput>(nlohmann::json::parse(
        R"({"isp_landing":{"enabled":false,"server":"s","port":1},"local_vpn":null})"));
    ASSERT_TRUE(in.ok()) << in.error();
    EXPECT_EQ(in->local_vpn, std::nullopt);
    EXPECT_EQ(in->routing_mode, RoutingMode::Rule);
    EXPECT_EQ(in->label, std::nullopt);
    in = json::from_value<LocalVpnQuickSetupInput>(nlohmann::json::parse(
        R"({"isp_landing":[true,"socks5",false,"s",1],"routing_mode":{"global":null}})"));
    ASSERT_TRUE(in.ok()) << in.error();
    // An enumeration may also arrive as a one-key object naming the variant, here with a null
    // value.
    EXPECT_EQ(in->routing_mode, RoutingMode::Global);

    struct Case {
        const char* doc;
        const char* refusal;
    };
    // The array form has four positions, so a fifth element is too many. A null or a scalar where
    // a record is expected is refused by type.
    constexpr std::array cases = {
        Case{R"({"local_vpn":{}})", "missing field `isp_landing`"},
        Case{R"({"isp_landing":null})", "invalid type: null, expected struct IspLandingConfig"},
        Case{R"({"isp_landing":"s"})",
             "invalid type: string \"s\", expected struct IspLandingConfig"},
        Case{R"({"isp_landing":[true,"socks5",false,"s",1],"local_vpn":5})",
             "invalid type: integer `5`, expected struct LocalVpnConfig"},
        Case{R"([])", "invalid length 0, expected struct LocalVpnQuickSetupInput with 4 elements"},
        Case{R"([[true,"socks5",false,"s",1],null,"rule",null,1])",
             "invalid length 5, expected fewer elements in array"},
        Case{R"(true)", "invalid type: boolean `true`, expected struct LocalVpnQuickSetupInput"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        auto r = json::from_value<LocalVpnQuickSetupInput>(nlohmann::json::parse(c.doc));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.refusal);
    }
}

// As an optional argument, null reads as empty, while any other non-record value is refused with
// an error naming the inner record.
TEST(ModelsJson, OptionalIspLandingArgument) {
    using Opt = std::optional<IspLandingConfig>;
    EXPECT_EQ(*json::from_value<Opt>(nlohmann::json(nullptr)), std::nullopt);
    auto r = json::from_value<Opt>(nlohmann::json(3));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "invalid type: integer `3`, expected struct IspLandingConfig");
}

// ---- Relay server records ------------------------------------------------------------

TEST(ModelsJson, RelayRecordsDefaultEveryKey) {
    // Every key of the relay records has a default, so an empty object reads as the default
    // record.
    auto r = json::from_text<RealityConfig>("{}");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, RealityConfig{});
    // Unknown keys are skipped together with any nested content.
    auto port_only = read_both<Hysteria2Config>(R"({"port":443,"unknown":[{}]})");
    ASSERT_TRUE(port_only.text.ok()) << port_only.text.error();
    EXPECT_EQ(*port_only.text, (Hysteria2Config{443, "", "", ""}));
    EXPECT_EQ(*port_only.value, (Hysteria2Config{443, "", "", ""}));
    // A short array fills the remaining positions with defaults.
    auto arr = read_both<RealityConfig>(R"([8443,"u"])");
    ASSERT_TRUE(arr.value.ok()) << arr.value.error();
    EXPECT_EQ(*arr.text, (RealityConfig{8443, "u", "", "", "", ""}));
    EXPECT_EQ(*arr.value, (RealityConfig{8443, "u", "", "", "", ""}));

    // A repeated key is refused at the second occurrence, and column 18 is the closing quote of
    // the second uuid. Six positions are accepted, so a seventh is trailing at column 19, where it
    // starts. A port of -1 is refused as out of u16 range at its last character.
    constexpr std::array cases = {
        Refusal{R"({"uuid":"a","uuid":"a"})", "duplicate field `uuid` at line 1 column 18",
                "unused"},
        Refusal{R"({"sni":null})", "invalid type: null, expected a string at line 1 column 11",
                "invalid type: null, expected a string"},
        Refusal{R"([1,"","","","","",""])", "trailing characters at line 1 column 19",
                "invalid length 7, expected fewer elements in array"},
        Refusal{R"({"port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 10",
                "invalid value: integer `-1`, expected u16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        auto t = json::from_text<RealityConfig>(c.doc);
        ASSERT_FALSE(t.ok());
        EXPECT_EQ(t.error(), c.text);
        if (std::string_view(c.value) == "unused") continue;  // a parsed object cannot repeat
        auto v = json::from_value<RealityConfig>(nlohmann::json::parse(c.doc));
        ASSERT_FALSE(v.ok());
        EXPECT_EQ(v.error(), c.value);
    }
}

// ---- Server profile ------------------------------------------------------------------

TEST(ModelsJson, ProfileWithOnlyRequiredKeys) {
    // Keys may come in any order, and an unknown key with nested content is ignored; both readers
    // must build the same profile.
    auto both = read_both<ServerProfile>(
        R"({"provisioned_at":"t","server_ip":"s","label":"l","extra":{"a":[1,2]}})");
    ASSERT_TRUE(both.text.ok()) << both.text.error();
    ASSERT_TRUE(both.value.ok()) << both.value.error();
    EXPECT_EQ(*both.text, *both.value);
    const ServerProfile& p = *both.text;
    // Without relay_mode the profile defaults to DedicatedVps, and routing defaults to Rule.
    EXPECT_EQ(p.relay_mode, RelayMode::DedicatedVps);
    EXPECT_EQ(p.routing_mode, RoutingMode::Rule);
    // Compact writing keeps the same key order and adds no whitespace.
    EXPECT_EQ(
        json::to_compact(p),
        R"({"relay_mode":"dedicated_vps","local_vpn":null,"label":"l","server_ip":"s",)"
        R"("provisioned_at":"t","reality":{"port":0,"uuid":"","public_key":"","short_id":"",)"
        R"("sni":"","flow":""},"hysteria2":{"port":0,"password":"","sni":"","sha256_pin":""},)"
        R"("isp_landing":null,"routing_mode":"rule","xray_version":null,"hysteria_version":null})");
}

TEST(ModelsJson, ProfileRequiredKeysInDeclarationOrder) {
    // The first missing required key in declaration order is reported, not the first one absent
    // from the text, and always at the closing brace (column 34 in the second row). An absent
    // reality takes its default, but a null reality is refused, and a version must be a string
    // when present. In [1] the integer sits where relay_mode is read, so the text reader says
    // expected value at its own column.
    constexpr std::array cases = {
        Refusal{"{}", "missing field `label` at line 1 column 2", "missing field `label`"},
        Refusal{R"({"provisioned_at":"t","label":"l"})",
                "missing field `server_ip` at line 1 column 34", "missing field `server_ip`"},
        Refusal{R"({"label":"l","server_ip":"s"})",
                "missing field `provisioned_at` at line 1 column 29",
                "missing field `provisioned_at`"},
        Refusal{R"({"label":"l","server_ip":"s","provisioned_at":"t","reality":null})",
                "invalid type: null, expected struct RealityConfig at line 1 column 64",
                "invalid type: null, expected struct RealityConfig"},
        Refusal{R"({"label":"l","server_ip":"s","provisioned_at":"t","xray_version":1})",
                "invalid type: integer `1`, expected a string at line 1 column 66",
                "invalid type: integer `1`, expected a string"},
        Refusal{"[1]", "expected value at line 1 column 2",
                "invalid type: integer `1`, expected string or map"},
    };
    expect_refusals<ServerProfile>(cases);
}

TEST(ModelsJson, ProfileArrayShapeNeedsAllElevenPositions) {
    // Twelve valid elements in position order; the loop tries every prefix of length 0 to 12.
    const std::array<std::string, 12> elems = {R"("local_vpn")", "null", R"("l")", R"("s")",
                                               R"("t")",         "{}",   "[]",     "null",
                                               R"("rule")",      "null", "null",   "null"};
    // Indexed by element count. A positive value is the expected reported length, which is the
    // first position without a default; -1 means the eleven elements read, and -2 means the
    // twelfth is trailing. Positions 0, 1 and 5 to 8 have defaults, so up to two elements report 2
    // (label) and five to nine report 9 (xray_version).
    const std::array<int, 13> first_missing = {2, 2, 2, 3, 4, 9, 9, 9, 9, 9, 10, -1, -2};
    for (size_t n = 0; n <= elems.size(); ++n) {
        std::string doc = "[";
        for (size_t i = 0; i < n; ++i) doc += (i ? "," : "") + elems[i];
        doc += "]";
        SCOPED_TRACE(doc);
        auto both = read_both<ServerProfile>(doc);
        int want = first_missing[n];
        if (want == -1) {
            ASSERT_TRUE(both.text.ok()) << both.text.error();
            ASSERT_TRUE(both.value.ok()) << both.value.error();
            EXPECT_EQ(both.text->xray_version, std::nullopt);
            EXPECT_EQ(both.value->hysteria_version, std::nullopt);
            continue;
        }
        ASSERT_FALSE(both.text.ok());
        ASSERT_FALSE(both.value.ok());
        if (want == -2) {
            // The twelfth element null starts four characters before the end, so its column is
            // size minus 4.
            EXPECT_EQ(both.text.error(),
                      "trailing characters at line 1 column " + std::to_string(doc.size() - 4));
            EXPECT_EQ(both.value.error(), "invalid length 12, expected fewer elements in array");
            continue;
        }
        std::string refusal = "invalid length " + std::to_string(want) +
                              ", expected struct ServerProfile with 11 elements";
        EXPECT_EQ(both.value.error(), refusal);
        // A short array is reported at its closing bracket, which is the last column.
        EXPECT_EQ(both.text.error(), refusal + " at line 1 column " + std::to_string(doc.size()));
    }
}

// active_isp needs a landing that is enabled, has a port other than 0, and has a server that is
// not blank after trimming; the trim also removes the non-ASCII space in the second row. The
// expected egress is the trimmed active server, otherwise the trimmed server_ip, which may end up
// empty.
TEST(ModelsJson, ActiveIspAndExpectedEgress) {
    struct Case {
        bool has_isp;
        bool enabled;
        const char* server;
        uint16_t port;
        const char* server_ip;
        bool active;
        const char* egress;
    };
    constexpr std::array cases = {
        Case{true, true, "203.0.113.9", 1080, "1.1.1.1", true, "203.0.113.9"},
        Case{true, true, " 203.0.113.9\u3000", 1080, "1.1.1.1", true, "203.0.113.9"},
        Case{true, true, "   ", 1080, " 1.1.1.1 ", false, "1.1.1.1"},
        Case{true, true, "203.0.113.9", 0, "1.1.1.1", false, "1.1.1.1"},
        Case{true, false, "203.0.113.9", 1080, "1.1.1.1", false, "1.1.1.1"},
        Case{false, false, "", 0, "local-tun-vpn", false, "local-tun-vpn"},
        Case{false, false, "", 0, "   ", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.server) + "|" + c.server_ip);
        ServerProfile p;
        p.server_ip = c.server_ip;
        if (c.has_isp) {
            IspLandingConfig isp;
            isp.enabled = c.enabled;
            isp.server = c.server;
            isp.port = c.port;
            p.isp_landing = isp;
        }
        auto active = p.active_isp();
        EXPECT_EQ(active.has_value(), c.active);
        if (active) {
            EXPECT_EQ(active->server, c.server);  // returned untrimmed
        }
        EXPECT_EQ(p.expected_claude_egress_ip(), c.egress);
    }
}

// ---- Result records ------------------------------------------------------------------

TEST(ModelsJson, ResultRecordsWriteEveryKeyCompact) {
    // Default records are written with every key. ShieldStatus defaults to local_vpn, rule routing
    // and ports 17890 and 19090, and it writes empty optionals as null. Empty lists are written as
    // [], and an absent latency as null.
    EXPECT_EQ(json::to_compact(ShieldStatus{}),
              R"({"shield_active":false,"mihomo_running":false,"killswitch_active":false,)"
              R"("sysproxy_active":false,"relay_mode":"local_vpn","local_vpn_target":null,)"
              R"("routing_mode":"rule","safe_mode":false,"active_server_ip":null,)"
              R"("active_isp_ip":null,"expected_egress_ip":null,"mixed_port":17890,)"
              R"("controller_port":19090,"last_message":""})");
    EXPECT_EQ(json::to_compact(EnvGuardStatus{}),
              R"({"webrtc_protected":false,"webrtc_browsers":[],"current_timezone":"",)"
              R"("target_timezone":null,"original_timezone":null,"timezone_synced":false,)"
              R"("has_backup":false,"detail":""})");
    EXPECT_EQ(json::to_compact(DetectedLocalVpn{}),
              R"({"detected":false,"kind":"local_proxy","protocol":"socks5","host":"","port":0,)"
              R"("process_name":null,"raw_system_proxy":null,"tun_adapters":[],"detail":""})");
    HealthCheckReport report;
    report.checked_at = "2024-05-01T08:00:00+00:00";
    report.overall = "warn";
    report.probes = {ProbeItem{"egress_ipv4", "出口", "pass", "ok", 12},
                     ProbeItem{"killswitch", "k", "warn", "d", std::nullopt}};
    EXPECT_EQ(json::to_compact(report),
              R"({"checked_at":"2024-05-01T08:00:00+00:00","overall":"warn","detected_ipv4":null,)"
              R"("cloudflare_ip":null,"cloudflare_loc":null,"cloudflare_colo":null,)"
              R"("expected_server_ip":null,"relay_vps_ip":null,"isp_chained":false,"probes":[)"
              R"({"id":"egress_ipv4","name":"出口","status":"pass","detail":"ok","latency_ms":12},)"
              R"({"id":"killswitch","name":"k","status":"warn","detail":"d","latency_ms":null}]})");
    // The largest 64-bit latency must print exactly, with no rounding through a floating value.
    EXPECT_EQ(
        json::to_compact(PortProbeResult{"h", 22, true, 18446744073709551615u, std::nullopt}),
        R"({"host":"h","port":22,"reachable":true,"latency_ms":18446744073709551615,"error":null})");
    EXPECT_EQ(json::to_compact(PortProbeResult{"h", 22, false, std::nullopt, "refused"}),
              R"({"host":"h","port":22,"reachable":false,"latency_ms":null,"error":"refused"})");
    EXPECT_EQ(
        json::to_compact(EnvironmentSafety{"macos", true, "r", false, true, "/bin/m", false, "/d"}),
        R"({"os":"macos","safe_mode":true,"reason":"r","host_orvell_detected":false,)"
        R"("mihomo_binary_found":true,"mihomo_binary_path":"/bin/m","ssh_binary_found":false,)"
        R"("app_data_dir":"/d"})");
}

TEST(ModelsJson, ScriptTextsComeBackWhole) {
    // The script texts carry quotes, backslashes, CR, tab, a control byte and non-ASCII text;
    // reading them back with nlohmann must give the same bytes.
    DryRunBundle b{"mixed-port: 17890\n# 中文 \"q\"\n", "netsh \\ \"x\"\r\n\tend", "pass out\x1b",
                   "#!/bin/sh\necho '安装'\n"};
    auto parsed = nlohmann::json::parse(json::to_compact(b));
    EXPECT_EQ(parsed.at("mihomo_config"), b.mihomo_config);
    EXPECT_EQ(parsed.at("windows_firewall_script"), b.windows_firewall_script);
    EXPECT_EQ(parsed.at("macos_pf_anchor"), b.macos_pf_anchor);
    EXPECT_EQ(parsed.at("server_install_script"), b.server_install_script);
    // An empty optional profile is written as a bare null.
    EXPECT_EQ(json::to_compact(std::optional<ServerProfile>{}), "null");
}

}  // namespace
