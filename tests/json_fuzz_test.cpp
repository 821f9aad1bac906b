// Bounded random-input run of the readers: no crash, every text-form refusal
// carries a position inside the document, and whatever is accepted writes
// back and reads again to the same record, in agreement with the
// parsed-value reader.

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>

#include "models_json.h"

using namespace models;

namespace {

// Five starting texts: the pretty and compact writer output of one profile, whose label holds
// non-ASCII text, quotes and a newline, plus three hand-written array-form and object-form
// documents.
std::vector<std::string> seeds() {
    ServerProfile p;
    p.relay_mode = RelayMode::LocalVpn;
    p.local_vpn = LocalVpnConfig{};
    p.label = "线路 \"A\"\n";
    p.server_ip = "127.0.0.1:7890";
    p.provisioned_at = "2024-05-01T08:00:00+00:00";
    p.reality.port = 443;
    p.isp_landing = IspLandingConfig{true, IspProtocol::Http,    false, "203.0.113.9", 1080, "u",
                                     "p",  IspScope::AllOverseas};
    p.xray_version = "v1";
    return {
        json::to_pretty(p),
        json::to_compact(p),
        R"(["local_vpn",{"kind":{"tun_passthrough":null}},"l","s","t",[1,"u"],{},null,"global",null,null])",
        R"({"label":"l","server_ip":"s","provisioned_at":"t","x":[{"a":[1.5e3,-0,true,null]}],"y":"\ud83d\ude00\u00e9"})",
        R"([{"enabled":true,"server":"s","port":65535},[false,"socks5",true,"h",1,null,"","ai_only"]])",
    };
}

// Pieces that steer mutations towards the interesting corners.
const char* const kTokens[] = {"{",     "}",        "[",     "]",        ",",
                               ":",     "\"",       "\\",    "\\u",      "d800",
                               "null",  "true",     "false", "-",        "0",
                               "1e999", ".",        "65536", "\"rule\"", " ",
                               "\n",    "\t",       "\xff",  "\x01",     "{\"global\":null}",
                               "[[[[",  "\"label\""};

// pick(n) draws uniformly from 0..n inclusive. Each call therefore makes 1 to 4 edits, and the
// switch over pick(4) sends its fifth outcome, 4, to the default branch.
std::string mutate(std::string doc, std::mt19937& rng) {
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n)(rng); };
    int edits = 1 + static_cast<int>(pick(3));
    for (int e = 0; e < edits; ++e) {
        // pick(doc.size()) may equal the size, which means the end position. On an empty text the
        // position is always 0.
        size_t at = doc.empty() ? 0 : pick(doc.size());
        switch (pick(4)) {
            case 0:  // cut
                doc.resize(at);
                break;
            case 1:  // delete a run
                // erase clamps the count to what remains after at.
                doc.erase(at, pick(8));
                break;
            case 2:  // insert a token
                doc.insert(at, kTokens[pick(std::size(kTokens) - 1)]);
                break;
            case 3:  // overwrite a byte
                // At the end position there is no byte to overwrite, so this edit does nothing.
                if (at < doc.size()) doc[at] = static_cast<char>(pick(255));
                break;
            default:  // repeat a slice
                // A start equal to the size gives an empty slice, and the length is clamped, so
                // this never throws.
                doc.insert(at, doc.substr(pick(doc.size()), pick(40)));
        }
    }
    return doc;
}

// " at line L column C" with a position no further than the document's end.
void expect_positioned(const std::string& doc, const std::string& error) {
    // [\s\S] also matches newlines, so messages of any length pass as long as they end with the
    // position.
    static const std::regex re(R"(^[\s\S]+ at line ([0-9]+) column ([0-9]+)$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(error, m, re)) << error;
    size_t line = std::stoul(m[1]), column = std::stoul(m[2]);
    ASSERT_GE(line, 1u) << error;
    size_t start = 0;
    // Skips to the start of line L. Fewer newlines than L-1 means the line does not exist.
    for (size_t l = 1; l < line; ++l) {
        start = doc.find('\n', start);
        ASSERT_NE(start, std::string::npos) << error;
        ++start;
    }
    size_t end = doc.find('\n', start);
    size_t line_len = (end == std::string::npos ? doc.size() : end + 1) - start;
    EXPECT_LE(column, line_len) << error;
}

int accepted = 0;  // documents the text form took, to show both paths are exercised

template <class T>
void check(const std::string& doc) {
    auto text = json::from_text<T>(doc);
    if (text.ok()) ++accepted;
    if (!text.ok()) {
        expect_positioned(doc, text.error());
    } else {
        for (const auto& again : {json::to_pretty(*text), json::to_compact(*text)}) {
            auto back = json::from_text<T>(again);
            ASSERT_TRUE(back.ok()) << back.error();
            EXPECT_TRUE(*back == *text);
        }
    }
    // With allow_exceptions false, bad syntax yields a discarded value instead of an exception, so
    // such documents skip the value-reader half.
    auto parsed = nlohmann::json::parse(doc, nullptr, false);
    if (parsed.is_discarded()) return;
    auto value = json::from_value<T>(parsed);
    if (!value.ok()) {
        EXPECT_EQ(value.error().find(" at line "), std::string::npos) << value.error();
        EXPECT_FALSE(value.error().empty());
    } else if (text.ok()) {
        EXPECT_TRUE(*value == *text) << doc;
    }
}

TEST(JsonFuzz, RandomDocumentsNeverCrashAndRefuseWithAPosition) {
    unsigned seed = 20240501;
    // TOVRIN_FUZZ_SEED replays a given run. atoi yields 0 for text that is not a number.
    if (const char* s = std::getenv("TOVRIN_FUZZ_SEED")) seed = static_cast<unsigned>(std::atoi(s));
    std::mt19937 rng(seed);
    auto base = seeds();
    accepted = 0;
    constexpr int kRounds = 4000;
    for (int i = 0; i < kRounds; ++i) {
        // Rounds cycle through the starting texts in turn.
        std::string doc = mutate(base[static_cast<size_t>(i) % base.size()], rng);
        SCOPED_TRACE(testing::Message() << "seed " << seed << " round " << i << ": " << doc);
        check<ServerProfile>(doc);
        check<std::vector<IspLandingConfig>>(doc);
        check<RoutingMode>(doc);
        check<std::optional<LocalVpnConfig>>(doc);
        // Stopping at the first failure keeps the trace pointing at the first offending document.
        if (HasFatalFailure() || HasNonfatalFailure()) break;
    }
    // More than 200 of the 4000 rounds must be accepted, so the round-trip path is really
    // exercised.
    EXPECT_GT(accepted, kRounds / 20) << accepted;
}

TEST(JsonFuzz, RandomBytesNeverCrash) {
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) {
        std::string doc(std::uniform_int_distribution<size_t>(0, 64)(rng), '\0');
        // Characters come from JSON punctuation, digits, and the letters of true, false and null,
        // so short texts often reach deep into the reader.
        for (char& c : doc) c = "{}[]\",:0-1.eE\\utrfalsn \n"[rng() % 25];
        SCOPED_TRACE(doc);
        check<ServerProfile>(doc);
        check<RealityConfig>(doc);
        if (HasFatalFailure() || HasNonfatalFailure()) break;
    }
}

}  // namespace
