// The JSON module: writers, the text reader's refusal texts and positions,
// the parsed-value reader, and a record declared outside models.

#include "json/json.h"

#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>
#include <string>

#include "json/refusal.h"
#include "models_json.h"

namespace probe {

// A file record of the kind other modules declare for themselves.
struct Backup {
    // The only field without json::defaulted, and therefore the one required key in object form.
    uint32_t proxy_enable = 0;
    std::string proxy_server;
    std::optional<std::string> proxy_override;
    std::vector<std::string> services;
    bool operator==(const Backup&) const = default;
};

// tag<Backup> has probe::Backup as its argument, so argument-dependent lookup finds this overload
// from inside json. The field order here fixes the key order of the writers and the element order
// of the array form. "Backup" is the name used in "expected struct Backup" refusals.
json::Record json_record(json::tag<Backup>) {
    static constexpr json::Field fields[] = {
        json::field<&Backup::proxy_enable>("proxy_enable"),
        json::field<&Backup::proxy_server>("proxy_server", json::defaulted),
        json::field<&Backup::proxy_override>("proxy_override", json::defaulted),
        json::field<&Backup::services>("services", json::defaulted),
    };
    return {"Backup", fields};
}

}  // namespace probe

namespace {

using models::IspLandingConfig;
using models::RoutingMode;
using models::ServerProfile;

struct TextCase {
    const char* input;
    const char* refusal;  // nullptr: accepted
};

// Compares the exact refusal text. A nullptr refusal only requires acceptance.
template <class R, size_t N>
void expect_text_cases(const std::array<TextCase, N>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto r = json::from_text<R>(c.input);
        if (c.refusal) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.refusal);
        } else {
            EXPECT_TRUE(r.ok()) << r.error();
        }
    }
}

// Inputs are parsed by nlohmann first, where a syntax error would throw, so every case here must
// be valid JSON.
template <class R, size_t N>
void expect_value_cases(const std::array<TextCase, N>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto r = json::from_value<R>(nlohmann::json::parse(c.input));
        if (c.refusal) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.refusal);
        } else {
            EXPECT_TRUE(r.ok()) << r.error();
        }
    }
}

// ---- Writers -------------------------------------------------------------------

TEST(JsonWrite, CompactHasEveryKeyInOrderAndNoWhiteSpace) {
    // Every field is written, defaults included. Unset optionals become null, and enumerations are
    // written as lower-case strings.
    IspLandingConfig isp;
    isp.enabled = true;
    isp.server = "1.2.3.4";
    isp.port = 1080;
    EXPECT_EQ(json::to_compact(isp),
              R"({"enabled":true,"protocol":"socks5","explicit_protocol":false,)"
              R"("server":"1.2.3.4","port":1080,"username":null,"password":null,)"
              R"("scope":"ai_only"})");
    EXPECT_EQ(json::to_compact(models::RealityConfig{}),
              R"({"port":0,"uuid":"","public_key":"","short_id":"","sni":"","flow":""})");
    EXPECT_EQ(json::to_compact(models::Hysteria2Config{}),
              R"({"port":0,"password":"","sni":"","sha256_pin":""})");
}

TEST(JsonWrite, EnumerationsListsAndOptionalsStandAlone) {
    EXPECT_EQ(json::to_compact(RoutingMode::Global), R"("global")");
    EXPECT_EQ(json::to_compact(std::optional<ServerProfile>{}), "null");
    EXPECT_EQ(json::to_compact(std::vector<probe::Backup>{}), "[]");
    EXPECT_EQ(json::to_pretty(std::vector<probe::Backup>{}), "[]");
    // An empty list is "[]" in both layouts; pretty output does not break an empty list across
    // lines.
    std::vector<probe::Backup> two(2);
    two[1].services = {"Wi-Fi"};
    EXPECT_EQ(
        json::to_compact(two),
        R"([{"proxy_enable":0,"proxy_server":"","proxy_override":null,"services":[]},)"
        R"({"proxy_enable":0,"proxy_server":"","proxy_override":null,"services":["Wi-Fi"]}])");
}

TEST(JsonWrite, PrettyIndentsByTwoAndEndsWithoutLineBreak) {
    probe::Backup b;
    // The largest u32 is written as a plain integer, without exponent or sign.
    b.proxy_enable = 4294967295u;
    b.proxy_server = "127.0.0.1:17890";
    b.services = {"Wi-Fi", "Ethernet"};
    EXPECT_EQ(json::to_pretty(b),
              "{\n"
              "  \"proxy_enable\": 4294967295,\n"
              "  \"proxy_server\": \"127.0.0.1:17890\",\n"
              "  \"proxy_override\": null,\n"
              "  \"services\": [\n"
              "    \"Wi-Fi\",\n"
              "    \"Ethernet\"\n"
              "  ]\n"
              "}");
}

TEST(JsonWrite, EscapesOnlyQuoteBackslashAndControlCharacters) {
    probe::Backup b;
    b.proxy_server = "a\"b\\c\b\f\n\r\t\x01\x1f/中文\x7f";
    std::string out = json::to_compact(b);
    EXPECT_NE(out.find(R"("a\"b\\c\b\f\n\r\t\u0001\u001f/中文)"
                       "\x7f\""),
              std::string::npos)
        << out;
    auto back = json::from_text<probe::Backup>(out);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->proxy_server, b.proxy_server);
}

TEST(JsonWrite, StrayBytesBecomeReplacementCharacters) {
    probe::Backup b;
    // 0xff is not valid UTF-8, so it comes back as U+FFFD and the round trip is not exact for such
    // bytes.
    b.proxy_server = "ok\xff";
    EXPECT_EQ(json::from_text<probe::Backup>(json::to_compact(b))->proxy_server, "ok\uFFFD");
}

// ---- Text form -----------------------------------------------------------------

TEST(JsonText, SyntaxRefusalsCarryTheReadersPosition) {
    // Lines start at 1, and the column is that of the last character read: "" gives column 0 and "
    // " gives 3. A leading byte-order mark is not skipped. A trailing newline is accepted, but any
    // other trailing text is refused. A low surrogate alone, or a high surrogate not followed by a
    // low one, is refused, while a proper pair is accepted. Leading zeros, a bare "-", and "1." or
    // "1e" with no digits are refused.
    constexpr std::array cases = {
        TextCase{"", "EOF while parsing a value at line 1 column 0"},
        TextCase{"   ", "EOF while parsing a value at line 1 column 3"},
        TextCase{"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        TextCase{"{", "EOF while parsing an object at line 1 column 1"},
        TextCase{"{\"proxy_enable\"", "EOF while parsing an object at line 1 column 15"},
        TextCase{"{\"proxy_enable\" 1}", "expected `:` at line 1 column 17"},
        TextCase{"{\"proxy_enable\":1 \"x\":1}", "expected `,` or `}` at line 1 column 19"},
        TextCase{"{\"proxy_enable\":1,}", "trailing comma at line 1 column 19"},
        TextCase{"{\"proxy_enable\":1,", "EOF while parsing a value at line 1 column 18"},
        TextCase{"{1:2}", "key must be a string at line 1 column 2"},
        TextCase{"{,}", "key must be a string at line 1 column 2"},
        TextCase{"{\"proxy_enable\":1}x", "trailing characters at line 1 column 19"},
        TextCase{"{\"proxy_enable\":1} {}", "trailing characters at line 1 column 20"},
        TextCase{"{\"proxy_enable\":1}\n", nullptr},
        TextCase{"\n\n  {\"proxy_enable\":1,\n\"x\":}", "expected value at line 4 column 5"},
        TextCase{"{\"proxy_enable\":1,\"proxy_server\":\"a",
                 "EOF while parsing a string at line 1 column 35"},
        TextCase{"{\"proxy_enable\":1,\"proxy_server\":\"a\\q\"}",
                 "invalid escape at line 1 column 37"},
        TextCase{"{\"proxy_enable\":1,\"proxy_server\":\"\\u12x4\"}",
                 "invalid escape at line 1 column 39"},
        TextCase{"{\"proxy_enable\":1,\"proxy_server\":\"\\u12",
                 "EOF while parsing a string at line 1 column 38"},
        TextCase{"{\"proxy_enable\":1,\"proxy_server\":\"\\udc00\"}",
                 "lone leading surrogate in hex escape at line 1 column 40"},
        TextCase{"{\"proxy_enable\":1,\"proxy_server\":\"\\ud800x\"}",
                 "unexpected end of hex escape at line 1 column 41"},
        TextCase{"{\"proxy_enable\":1,\"proxy_server\":\"\\ud800\\u0041\"}",
                 "lone leading surrogate in hex escape at line 1 column 46"},
        TextCase{"{\"proxy_enable\":1,\"proxy_server\":\"\\ud83d\\ude00\"}", nullptr},
        TextCase{
            "{\"proxy_enable\":1,\"proxy_server\":\"a\tb\"}",
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 36"},
        TextCase{"{\"proxy_enable\":1,\"proxy_server\":\"\xff\"}",
                 "invalid unicode code point at line 1 column 36"},
        TextCase{"{\"proxy_enable\":1,\"x\":tru}", "expected ident at line 1 column 26"},
        TextCase{"{\"proxy_enable\":1,\"x\":nul", "EOF while parsing a value at line 1 column 25"},
        TextCase{"{\"proxy_enable\":1,\"x\":01}", "invalid number at line 1 column 24"},
        TextCase{"{\"proxy_enable\":1,\"x\":1.}", "invalid number at line 1 column 25"},
        TextCase{"{\"proxy_enable\":1,\"x\":-}", "invalid number at line 1 column 24"},
        TextCase{"{\"proxy_enable\":1,\"x\":1e}", "invalid number at line 1 column 25"},
        TextCase{"{\"proxy_enable\":1,\"x\":[1,]}", "expected value at line 1 column 26"},
        TextCase{"{\"proxy_enable\":1,\"x\":[1 2]}", "expected `,` or `]` at line 1 column 26"},
        TextCase{"{\"proxy_enable\":1,\"x\":[1", "EOF while parsing a list at line 1 column 24"},
        TextCase{"{\"proxy_enable\":1,\"x\":{\"a\" 1}}", "expected `:` at line 1 column 28"},
        TextCase{"{\"proxy_enable\":1,\"x\":{\"a\":1 \"b\":2}}",
                 "expected `,` or `}` at line 1 column 30"},
        TextCase{"{\"proxy_enable\":1,\"x\":{1:1}}", "key must be a string at line 1 column 24"},
        TextCase{"{\"proxy_enable\":1,\"x\":\"a\\q\"}", "invalid escape at line 1 column 26"},
        TextCase{
            "{\"proxy_enable\":1,\"x\":\"a\tb\"}",
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 24"},
        TextCase{"{\"proxy_enable\":1,\"x\":[{\"a\":[true,null,-1.5e3,\"\\u00e9\"]}]}", nullptr},
        TextCase{"{\"proxy_enable\":1e400}", "number out of range at line 1 column 21"},
        TextCase{"{\"proxy_enable\":1,\"services\":[\"a\",]}",
                 "trailing comma at line 1 column 35"},
        TextCase{"{\"proxy_enable\":1,\"services\":[\"a\"",
                 "EOF while parsing a list at line 1 column 33"},
    };
    // All cases use Backup, whose only required key is proxy_enable.
    expect_text_cases<probe::Backup>(cases);
}

TEST(JsonText, RecordRefusalsNameKeyAndPosition) {
    // Unknown keys are ignored even when repeated, but a known key may appear only once. Keys are
    // compared after unescaping and are case-sensitive. Type refusals point just past the
    // offending value. -0 counts as floating point. null fits the optional field only. The array
    // form takes 1 to 4 elements, filling the rest with defaults, and a fifth element is refused
    // at the comma before it (column 16 in "[1,\"a\",null,[],2]").
    constexpr std::array cases = {
        // Required key missing: position of the closing brace.
        TextCase{"{}", "missing field `proxy_enable` at line 1 column 2"},
        TextCase{"{\n  \"proxy_server\": \"x\"\n}",
                 "missing field `proxy_enable` at line 3 column 1"},
        // Repeated key: the end of its second occurrence.
        TextCase{"{\"proxy_enable\":1,\"proxy_enable\":1}",
                 "duplicate field `proxy_enable` at line 1 column 32"},
        TextCase{"{\"proxy_enable\":1,\"proxy_enable\" :1}",
                 "duplicate field `proxy_enable` at line 1 column 33"},
        TextCase{"{\"x\":1,\"x\":2,\"proxy_enable\":1}", nullptr},
        TextCase{"{\"proxy_enabl\\u0065\":1}", nullptr},
        TextCase{"{\"Proxy_enable\":1}", "missing field `proxy_enable` at line 1 column 18"},
        // Wrong kinds.
        TextCase{"{\"proxy_enable\":true}",
                 "invalid type: boolean `true`, expected u32 at line 1 column 20"},
        TextCase{"{\"proxy_enable\":null}", "invalid type: null, expected u32 at line 1 column 20"},
        TextCase{"{\"proxy_enable\":\"1\"}",
                 "invalid type: string \"1\", expected u32 at line 1 column 19"},
        TextCase{"{\"proxy_enable\":[1]}",
                 "invalid type: sequence, expected u32 at line 1 column 16"},
        TextCase{"{\"proxy_enable\":{}}", "invalid type: map, expected u32 at line 1 column 16"},
        TextCase{"{\"proxy_enable\":4294967296}",
                 "invalid value: integer `4294967296`, expected u32 at line 1 column 26"},
        TextCase{"{\"proxy_enable\":-0}",
                 "invalid type: floating point `-0.0`, expected u32 at line 1 column 18"},
        TextCase{"{\"proxy_enable\":1,\"proxy_server\":5}",
                 "invalid type: integer `5`, expected a string at line 1 column 34"},
        TextCase{"{\"proxy_enable\":1,\"services\":\"a\"}",
                 "invalid type: string \"a\", expected a sequence at line 1 column 32"},
        TextCase{"{\"proxy_enable\":1,\"proxy_override\":null}", nullptr},
        TextCase{"{\"proxy_enable\":1,\"proxy_server\":null}",
                 "invalid type: null, expected a string at line 1 column 37"},
        TextCase{"true", "invalid type: boolean `true`, expected struct Backup at line 1 column 4"},
        TextCase{"null", "invalid type: null, expected struct Backup at line 1 column 4"},
        TextCase{"\"x\\\"y\"",
                 "invalid type: string \"x\\\"y\", expected struct Backup at line 1 column 6"},
        // Array shape.
        TextCase{"[]",
                 "invalid length 0, expected struct Backup with 4 elements at line 1 column 2"},
        TextCase{"[ ]  ",
                 "invalid length 0, expected struct Backup with 4 elements at line 1 column 3"},
        TextCase{"[1]", nullptr},
        TextCase{"[1,\"a\",null,[]]", nullptr},
        TextCase{"[1,\"a\",null,[],2]", "trailing characters at line 1 column 16"},
        TextCase{"[1,\"a\",null,[],]", "trailing comma at line 1 column 16"},
        TextCase{"[1,\"a\",null,[] 2]", "trailing characters at line 1 column 16"},
        TextCase{"[1,]", "trailing comma at line 1 column 4"},
        TextCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        TextCase{"[1", "EOF while parsing a list at line 1 column 2"},
    };
    expect_text_cases<probe::Backup>(cases);
}

TEST(JsonText, NumbersAreDescribedAsTheyRead) {
    // For a u16 port, any fraction or exponent makes the value floating point even when it is
    // whole: 1e2 is described as `100.0`. 2^64 no longer fits an integer and is described as a
    // float, while -2^63 stays an integer. An exponent overflows only with a non-zero mantissa, so
    // 0e999999999999 reads as 0.0.
    constexpr std::array cases = {
        TextCase{"{\"port\":65535}", nullptr},
        TextCase{"{\"port\":65536}",
                 "invalid value: integer `65536`, expected u16 at line 1 column 13"},
        TextCase{"{\"port\":-1}", "invalid value: integer `-1`, expected u16 at line 1 column 10"},
        TextCase{"{\"port\":1.0}",
                 "invalid type: floating point `1.0`, expected u16 at line 1 column 11"},
        TextCase{"{\"port\":80.5}",
                 "invalid type: floating point `80.5`, expected u16 at line 1 column 12"},
        TextCase{"{\"port\":1e2}",
                 "invalid type: floating point `100.0`, expected u16 at line 1 column 11"},
        TextCase{"{\"port\":25e-1}",
                 "invalid type: floating point `2.5`, expected u16 at line 1 column 13"},
        TextCase{"{\"port\":18446744073709551616}",
                 "invalid type: floating point `18446744073709552000.0`, expected u16 at line 1 "
                 "column 28"},
        TextCase{"{\"port\":-9223372036854775808}",
                 "invalid value: integer `-9223372036854775808`, expected u16 at line 1 column 28"},
        TextCase{"{\"port\":\"443\"}",
                 "invalid type: string \"443\", expected u16 at line 1 column 13"},
        TextCase{"{\"port\":1e309}", "number out of range at line 1 column 13"},
        TextCase{"{\"port\":0e999999999999}",
                 "invalid type: floating point `0.0`, expected u16 at line 1 column 22"},
        TextCase{"{\"port\":1e999999999999}", "number out of range at line 1 column 20"},
    };
    expect_text_cases<models::RealityConfig>(cases);
}

// The plain form accepts only a string. The object form must hold exactly one key, whose value is
// null; a second key is refused at the comma before it (column 12). Numbers, null and arrays are
// refused as "expected value" at their first character.
TEST(JsonText, EnumerationsInPlainAndObjectForm) {
    // Member strings compared byte for byte; objects need exactly one null member.
    constexpr std::array cases = {
        TextCase{"\"rule\"", nullptr},
        TextCase{" {\"global\" : null } ", nullptr},
        TextCase{"\"Rule\"",
                 "unknown variant `Rule`, expected `rule` or `global` at line 1 column 6"},
        TextCase{"\"glob\\u0061l\"", nullptr},
        TextCase{"0", "expected value at line 1 column 1"},
        TextCase{"null", "expected value at line 1 column 1"},
        TextCase{"[\"rule\"]", "expected value at line 1 column 1"},
        TextCase{"", "EOF while parsing a value at line 1 column 0"},
        TextCase{"{}", "expected value at line 1 column 2"},
        TextCase{"{1:null}", "key must be a string at line 1 column 2"},
        TextCase{"{\"x\":null}",
                 "unknown variant `x`, expected `rule` or `global` at line 1 column 4"},
        TextCase{"{\"rule\" null}", "expected `:` at line 1 column 9"},
        TextCase{"{\"rule\":0}", "invalid type: integer `0`, expected unit at line 1 column 9"},
        TextCase{"{\"rule\":\"a\"}",
                 "invalid type: string \"a\", expected unit at line 1 column 11"},
        TextCase{"{\"rule\":[]}", "invalid type: sequence, expected unit at line 1 column 8"},
        TextCase{"{\"rule\":nul}", "expected ident at line 1 column 12"},
        TextCase{"{\"rule\":null,\"global\":null}", "expected value at line 1 column 12"},
        TextCase{"{\"rule\":null", "EOF while parsing an object at line 1 column 12"},
        TextCase{"{\"rule\":", "EOF while parsing a value at line 1 column 8"},
    };
    // RoutingMode has the two members rule and global, as the refusal texts show.
    expect_text_cases<RoutingMode>(cases);
}

TEST(JsonText, DeepNestingIsRefusedNotRecursedInto) {
    // 127 levels are read; the 128th is refused where it opens.
    std::string ok =
        "{\"proxy_enable\":1,\"x\":" + std::string(126, '[') + std::string(126, ']') + "}";
    EXPECT_TRUE(json::from_text<probe::Backup>(ok).ok());
    // The prefix is 22 characters long, so the 127th bracket, which opens level 128, sits at
    // column 22 + 127 = 149. Nothing after it is read, which is why 100000 brackets are harmless.
    std::string deep = "{\"proxy_enable\":1,\"x\":" + std::string(100000, '[');
    auto r = json::from_text<probe::Backup>(deep);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column 149");
    // Each "{\"a\":" is 5 characters after the 5-character prefix. Level 128 opens at the 127th of
    // them, whose brace is at column 5 + 126 * 5 + 1 = 636.
    std::string objects = "{\"x\":";
    for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
    r = json::from_text<probe::Backup>(objects);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column 636");
}

// ---- Parsed values ---------------------------------------------------------------

TEST(JsonValue, RefusalsAreBareTexts) {
    // Value-reader refusals carry no position. nlohmann keeps object keys sorted, so proxy_enable,
    // proxy_server and services are checked in that byte order. An array with more than 4 elements
    // is refused with its total element count.
    constexpr std::array cases = {
        TextCase{R"({"proxy_enable":1})", nullptr},
        TextCase{R"({})", "missing field `proxy_enable`"},
        TextCase{R"({"proxy_enable":4294967296})",
                 "invalid value: integer `4294967296`, expected u32"},
        TextCase{R"({"proxy_enable":-1})", "invalid value: integer `-1`, expected u32"},
        TextCase{R"({"proxy_enable":1.0})", "invalid type: floating point `1.0`, expected u32"},
        TextCase{R"({"proxy_enable":"1"})", "invalid type: string \"1\", expected u32"},
        TextCase{R"({"proxy_enable":null})", "invalid type: null, expected u32"},
        // Keys sorted: the first offending key in byte order is named.
        TextCase{R"({"services":1,"proxy_server":2,"proxy_enable":1})",
                 "invalid type: integer `2`, expected a string"},
        TextCase{R"({"proxy_enable":1,"services":[1]})",
                 "invalid type: integer `1`, expected a string"},
        TextCase{R"({"proxy_enable":1,"services":{}})", "invalid type: map, expected a sequence"},
        TextCase{R"("x")", "invalid type: string \"x\", expected struct Backup"},
        TextCase{R"(null)", "invalid type: null, expected struct Backup"},
        TextCase{R"(false)", "invalid type: boolean `false`, expected struct Backup"},
        TextCase{R"([])", "invalid length 0, expected struct Backup with 4 elements"},
        TextCase{R"([1])", nullptr},
        TextCase{R"([1,"a",null,[]])", nullptr},
        TextCase{R"([1,"a",null,[],5])", "invalid length 5, expected fewer elements in array"},
        TextCase{R"([1,"a",null,[],5,6])", "invalid length 6, expected fewer elements in array"},
    };
    expect_value_cases<probe::Backup>(cases);
}

TEST(JsonValue, EnumerationsFromParsedValues) {
    // Unlike the text reader, a wrong kind here is described as "expected string or map", and an
    // object with zero keys or several keys as "expected map with a single key".
    constexpr std::array cases = {
        TextCase{R"("global")", nullptr},
        TextCase{R"({"global":null})", nullptr},
        TextCase{R"("Global")", "unknown variant `Global`, expected `rule` or `global`"},
        TextCase{R"({"x":null})", "unknown variant `x`, expected `rule` or `global`"},
        TextCase{R"({"global":0})", "invalid type: integer `0`, expected unit"},
        TextCase{R"({"global":null,"rule":null})",
                 "invalid value: map, expected map with a single key"},
        TextCase{R"({})", "invalid value: map, expected map with a single key"},
        TextCase{R"(0)", "invalid type: integer `0`, expected string or map"},
        TextCase{R"(null)", "invalid type: null, expected string or map"},
        TextCase{R"(["rule"])", "invalid type: sequence, expected string or map"},
        TextCase{R"(1.5)", "invalid type: floating point `1.5`, expected string or map"},
    };
    expect_value_cases<RoutingMode>(cases);
    // Direct enumeration entry points, returning a result that is dereferenced to the enumerator.
    EXPECT_EQ(*json::enum_from_value<RoutingMode>(nlohmann::json("global")), RoutingMode::Global);
    EXPECT_EQ(*json::enum_from_text<RoutingMode>("\"rule\""), RoutingMode::Rule);
}

TEST(JsonValue, IntegersBuiltInCodeAreAccepted) {
    // Values built in code hold signed integers; non-negative ones count.
    nlohmann::json v = {{"proxy_enable", 7}};
    auto r = json::from_value<probe::Backup>(v);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->proxy_enable, 7u);
}

// ---- Descriptions ------------------------------------------------------------------

TEST(JsonDescribe, FloatsAlwaysShowAPoint) {
    struct Case {
        double v;
        const char* text;
    };
    // Integral values get ".0", and the shortest digits that round-trip are written without an
    // exponent, so 1e-7 becomes 0.0000001 and 1e21 becomes 22 digits.
    const std::array cases = {
        Case{80.0, "80.0"},      Case{0.1, "0.1"},         Case{-0.0, "-0.0"},
        Case{1e-7, "0.0000001"}, Case{123.456, "123.456"}, Case{1e21, "1000000000000000000000.0"},
        Case{-2.5, "-2.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(json::detail::float_text(c.v), c.text);
    }
    // 1e300 is written out in full: "1", then 300 zeros, then ".0".
    EXPECT_EQ(json::detail::float_text(1e300), "1" + std::string(300, '0') + ".0");
}

TEST(JsonDescribe, StringsEscapeQuotesBackslashesAndControls) {
    EXPECT_EQ(json::detail::describe_string("a\"b\\c\n\t\r\x01\x7f中"),
              "string \"a\\\"b\\\\c\\n\\t\\r\\u{1}\\u{7f}中\"");
    // An explicit length of 1 keeps the NUL byte, which is described as \0.
    EXPECT_EQ(json::detail::describe_string(std::string_view("\0", 1)), "string \"\\0\"");
}

// ---- Round trips ---------------------------------------------------------------------

TEST(JsonRoundTrip, FileRecordSurvivesBothLayouts) {
    // proxy_override holds an empty string rather than nullopt. The second service name contains
    // slashes and spaces, which must survive unescaped.
    probe::Backup b{1, "127.0.0.1:17890", "", {"Wi-Fi", "USB 10/100/1000 LAN"}};
    for (const auto& text : {json::to_pretty(b), json::to_compact(b)}) {
        SCOPED_TRACE(text);
        auto back = json::from_text<probe::Backup>(text);
        ASSERT_TRUE(back.ok()) << back.error();
        EXPECT_EQ(*back, b);
        // The same text must also give an equal record through the parsed-value reader.
        auto parsed = json::from_value<probe::Backup>(nlohmann::json::parse(text));
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        EXPECT_EQ(*parsed, b);
    }
    // An empty text is kept apart from none.
    EXPECT_EQ(json::from_text<probe::Backup>(json::to_compact(b))->proxy_override,
              std::optional<std::string>(""));
}

}  // namespace
