/*
 * Text helpers: template filling, OS error text, UTF-8 checking, lossy decoding and Unicode
 * trimming, line splitting, ASCII case work and RFC 3339 timestamps. decode_utf8 is the one rule
 * for well-formed UTF-8 that is_valid_utf8, utf8_lossy and trim_view all apply, and invalid_run
 * decides how many bad bytes one replacement character covers. Every function is stateless.
 */
#include "util/text.h"

#include <cstring>
#include <ctime>

namespace tovrin {

// Copies the template byte by byte, taking the next argument at each "{}" while any remain:
// fill("{} of {}", {"a"}) gives "a of {}", and surplus arguments are ignored.
std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> args) {
    std::string out;
    out.reserve(tmpl.size() + 32);
    auto arg = args.begin();
    size_t i = 0;
    while (i < tmpl.size()) {
        if (arg != args.end() && tmpl.compare(i, 2, "{}") == 0) {
            out.append(*arg++);
            i += 2;
        } else {
            out.push_back(tmpl[i++]);
        }
    }
    return out;
}

namespace {
// strerror_r is the GNU one (returns the text) on glibc and the POSIX one
// (returns a status, fills the buffer) elsewhere; take either.
[[maybe_unused]] const char* strerror_text(const char* text, const char*) { return text; }
// Chosen when strerror_r returns an int status; a nonzero status means the buffer was not filled,
// so a fixed text stands in.
[[maybe_unused]] const char* strerror_text(int status, const char* buf) {
    return status == 0 ? buf : "Unknown error";
}
}  // namespace

std::string os_error_text(int err) {
    char buf[256] = {};
    // Overload resolution on strerror_r's return type picks the matching strerror_text, so this
    // line builds against either variant.
    const char* text = strerror_text(strerror_r(err, buf, sizeof buf), buf);
    return std::string(text) + " (os error " + std::to_string(err) + ")";
}

namespace {

// Decodes one code point at s[i]; returns its length, or 0 when not well-formed.
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    // Lead bytes C0, C1 and F5 to FF never start a sequence; the narrowed lo/hi bounds on the
    // second byte reject overlong forms after E0 and F0, surrogates after ED and values above
    // U+10FFFF after F4.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9. A sequence cut
    // off by the end of the input counts as invalid.
    for (size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) return 0;
        unsigned char t = b(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (t < l || t > h) return 0;
        cp = (cp << 6) | (t & 0x3F);
    }
    return len;
}

// Length of the longest prefix at s[i] that could start a valid sequence
// (the "maximal subpart" replaced by one U+FFFD).
size_t invalid_run(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        // A byte that cannot lead a sequence, such as a stray continuation byte, is replaced on
        // its own.
        return 1;
    }
    // Counts the lead byte and the following bytes that still fit its pattern, stopping at the
    // first misfit or the end: for E2 82 41 it returns 2, so E2 82 becomes one U+FFFD and 41 stays
    // as "A".
    size_t k = 1;
    for (; k < len && i + k < s.size(); ++k) {
        unsigned char t = b(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (t < l || t > h) break;
    }
    return k;
}

bool is_white_space(char32_t c) {
    // 0x85 and 0xA0 are code points here, so they match only in their two-byte UTF-8 forms, never
    // as raw single bytes.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    char32_t cp;
    for (size_t i = 0; i < s.size();) {
        size_t n = decode_utf8(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    char32_t cp;
    for (size_t i = 0; i < bytes.size();) {
        size_t n = decode_utf8(bytes, i, cp);
        if (n) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            i += invalid_run(bytes, i);
        }
    }
    return out;
}

std::string_view trim_view(std::string_view s) {
    // Walk forward over leading white space.
    size_t start = 0;
    char32_t cp;
    while (start < s.size()) {
        size_t n = decode_utf8(s, start, cp);
        if (n == 0 || !is_white_space(cp)) break;
        start += n;
    }
    // Walk backward: find the start of each trailing code point.
    size_t end = s.size();
    while (end > start) {
        size_t b = end - 1;
        while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
        size_t n = decode_utf8(s, b, cp);
        // The decoded length must reach exactly to end; for "abc" followed by a stray 0x80, "c"
        // decodes with length 1 instead of 2 and trimming stops there.
        if (n != end - b || !is_white_space(cp)) break;
        end = b;
    }
    return s.substr(start, end - start);
}

std::string trim(std::string_view s) { return std::string(trim_view(s)); }

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            // A last piece without a line feed is kept as it is, carriage return included; empty
            // text gives no lines.
            lines.push_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, end - start);
        // Only a carriage return directly before a line feed is dropped: "a\r\nb\n" gives "a" and
        // "b", and "a\n\nb" keeps the empty middle line.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    long long secs = ns_total / 1'000'000'000;
    long long ns = ns_total % 1'000'000'000;
    // Division truncates toward zero, so before the epoch the remainder is negative: -1.5 s gives
    // secs -1 and ns -500000000, corrected to secs -2 and ns 500000000, written with fraction
    // .500.
    if (ns < 0) {
        ns += 1'000'000'000;
        secs -= 1;
    }
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    if (ns != 0) {
        char frac[16];
        // Picks the shortest exact width: 500000000 ns prints .500, 123456000 prints .123456, and
        // 1500 prints .000001500.
        if (ns % 1'000'000 == 0)
            std::snprintf(frac, sizeof frac, ".%03lld", ns / 1'000'000);
        else if (ns % 1'000 == 0)
            std::snprintf(frac, sizeof frac, ".%06lld", ns / 1'000);
        else
            std::snprintf(frac, sizeof frac, ".%09lld", ns);
        out += frac;
    }
    out += "+00:00";
    return out;
}

std::string rfc3339_utc_now() { return rfc3339_utc(std::chrono::system_clock::now()); }

}  // namespace tovrin
