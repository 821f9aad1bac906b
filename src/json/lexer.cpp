// Lexical reading of JSON text for the record reader.

#include "json/lexer.h"

#include <cmath>

#include "json/refusal.h"
#include "util/text.h"

namespace json::detail {
namespace {

const char* code_text(Code c) {
    switch (c) {
        case Code::EofList:
            return "EOF while parsing a list";
        case Code::EofObject:
            return "EOF while parsing an object";
        case Code::EofString:
            return "EOF while parsing a string";
        case Code::EofValue:
            return "EOF while parsing a value";
        case Code::ExpectedColon:
            return "expected `:`";
        case Code::ExpectedListCommaOrEnd:
            return "expected `,` or `]`";
        case Code::ExpectedObjectCommaOrEnd:
            return "expected `,` or `}`";
        case Code::ExpectedSomeIdent:
            return "expected ident";
        case Code::ExpectedSomeValue:
            return "expected value";
        case Code::InvalidEscape:
            return "invalid escape";
        case Code::InvalidNumber:
            return "invalid number";
        case Code::NumberOutOfRange:
            return "number out of range";
        case Code::InvalidUnicodeCodePoint:
            return "invalid unicode code point";
        case Code::ControlCharacter:
            return "control character (\\u0000-\\u001F) found while parsing a string";
        case Code::KeyMustBeAString:
            return "key must be a string";
        case Code::LoneLeadingSurrogate:
            return "lone leading surrogate in hex escape";
        case Code::TrailingComma:
            return "trailing comma";
        case Code::TrailingCharacters:
            return "trailing characters";
        case Code::UnexpectedEndOfHexEscape:
            return "unexpected end of hex escape";
        case Code::RecursionLimitExceeded:
            return "recursion limit exceeded";
    }
    return "";
}

constexpr double kPow10[309] = {
    1e000, 1e001, 1e002, 1e003, 1e004, 1e005, 1e006, 1e007, 1e008, 1e009, 1e010, 1e011, 1e012,
    1e013, 1e014, 1e015, 1e016, 1e017, 1e018, 1e019, 1e020, 1e021, 1e022, 1e023, 1e024, 1e025,
    1e026, 1e027, 1e028, 1e029, 1e030, 1e031, 1e032, 1e033, 1e034, 1e035, 1e036, 1e037, 1e038,
    1e039, 1e040, 1e041, 1e042, 1e043, 1e044, 1e045, 1e046, 1e047, 1e048, 1e049, 1e050, 1e051,
    1e052, 1e053, 1e054, 1e055, 1e056, 1e057, 1e058, 1e059, 1e060, 1e061, 1e062, 1e063, 1e064,
    1e065, 1e066, 1e067, 1e068, 1e069, 1e070, 1e071, 1e072, 1e073, 1e074, 1e075, 1e076, 1e077,
    1e078, 1e079, 1e080, 1e081, 1e082, 1e083, 1e084, 1e085, 1e086, 1e087, 1e088, 1e089, 1e090,
    1e091, 1e092, 1e093, 1e094, 1e095, 1e096, 1e097, 1e098, 1e099, 1e100, 1e101, 1e102, 1e103,
    1e104, 1e105, 1e106, 1e107, 1e108, 1e109, 1e110, 1e111, 1e112, 1e113, 1e114, 1e115, 1e116,
    1e117, 1e118, 1e119, 1e120, 1e121, 1e122, 1e123, 1e124, 1e125, 1e126, 1e127, 1e128, 1e129,
    1e130, 1e131, 1e132, 1e133, 1e134, 1e135, 1e136, 1e137, 1e138, 1e139, 1e140, 1e141, 1e142,
    1e143, 1e144, 1e145, 1e146, 1e147, 1e148, 1e149, 1e150, 1e151, 1e152, 1e153, 1e154, 1e155,
    1e156, 1e157, 1e158, 1e159, 1e160, 1e161, 1e162, 1e163, 1e164, 1e165, 1e166, 1e167, 1e168,
    1e169, 1e170, 1e171, 1e172, 1e173, 1e174, 1e175, 1e176, 1e177, 1e178, 1e179, 1e180, 1e181,
    1e182, 1e183, 1e184, 1e185, 1e186, 1e187, 1e188, 1e189, 1e190, 1e191, 1e192, 1e193, 1e194,
    1e195, 1e196, 1e197, 1e198, 1e199, 1e200, 1e201, 1e202, 1e203, 1e204, 1e205, 1e206, 1e207,
    1e208, 1e209, 1e210, 1e211, 1e212, 1e213, 1e214, 1e215, 1e216, 1e217, 1e218, 1e219, 1e220,
    1e221, 1e222, 1e223, 1e224, 1e225, 1e226, 1e227, 1e228, 1e229, 1e230, 1e231, 1e232, 1e233,
    1e234, 1e235, 1e236, 1e237, 1e238, 1e239, 1e240, 1e241, 1e242, 1e243, 1e244, 1e245, 1e246,
    1e247, 1e248, 1e249, 1e250, 1e251, 1e252, 1e253, 1e254, 1e255, 1e256, 1e257, 1e258, 1e259,
    1e260, 1e261, 1e262, 1e263, 1e264, 1e265, 1e266, 1e267, 1e268, 1e269, 1e270, 1e271, 1e272,
    1e273, 1e274, 1e275, 1e276, 1e277, 1e278, 1e279, 1e280, 1e281, 1e282, 1e283, 1e284, 1e285,
    1e286, 1e287, 1e288, 1e289, 1e290, 1e291, 1e292, 1e293, 1e294, 1e295, 1e296, 1e297, 1e298,
    1e299, 1e300, 1e301, 1e302, 1e303, 1e304, 1e305, 1e306, 1e307, 1e308,

};

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// True for the bytes that end a plain run inside a string.
bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Would a * 10 + b exceed max?
bool overflows(uint64_t a, uint64_t b, uint64_t max) {
    return a >= max / 10 && (a > max / 10 || b > max % 10);
}

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::string describe_number(const Number& n) {
    switch (n.kind) {
        case Number::U64:
            return describe_unsigned(n.u);
        case Number::I64:
            return describe_signed(n.i);
        case Number::F64:
            break;
    }
    return describe_float(n.f);
}

// ---- Cursor and refusals ----------------------------------------------------

bool Lexer::error(Code c) { return positioned(code_text(c), i_); }
bool Lexer::peek_error(Code c) { return positioned(code_text(c), std::min(n_, i_ + 1)); }

bool Lexer::positioned(std::string msg, size_t at) {
    msg_ = std::move(msg);
    at_ = at;
    has_pos_ = true;
    return false;
}

bool Lexer::custom(std::string msg) {
    msg_ = std::move(msg);
    has_pos_ = false;
    return false;
}

bool Lexer::fix() {
    if (!has_pos_) {
        at_ = i_;
        has_pos_ = true;
    }
    return false;
}

std::string Lexer::refusal() {
    fix();
    size_t line = 1, line_start = 0;
    for (size_t k = 0; k < at_; ++k) {
        if (s_[k] == '\n') {
            ++line;
            line_start = k + 1;
        }
    }
    return msg_ + " at line " + std::to_string(line) + " column " +
           std::to_string(at_ - line_start);
}

bool Lexer::enter() {
    if (depth_ + 1 >= kMaxDepth) return peek_error(Code::RecursionLimitExceeded);
    ++depth_;
    ++i_;
    return true;
}

bool Lexer::ident(const char* rest) {
    for (; *rest; ++rest) {
        if (i_ >= n_) return error(Code::EofValue);
        if (s_[i_++] != static_cast<unsigned char>(*rest)) return error(Code::ExpectedSomeIdent);
    }
    return true;
}

// ---- Numbers -----------------------------------------------------------------

bool Lexer::integer(bool positive, Number& out) {
    if (i_ >= n_) return error(Code::EofValue);
    unsigned char c = s_[i_++];
    if (c == '0') {
        if (is_digit(peek())) return peek_error(Code::InvalidNumber);
        return number(positive, 0, out);
    }
    if (c < '1' || c > '9') return error(Code::InvalidNumber);
    uint64_t sig = c - '0';
    for (;;) {
        int d = peek();
        if (!is_digit(d)) return number(positive, sig, out);
        uint64_t digit = static_cast<uint64_t>(d - '0');
        if (overflows(sig, digit, UINT64_MAX)) return long_integer(positive, sig, out);
        ++i_;
        sig = sig * 10 + digit;
    }
}

bool Lexer::number(bool positive, uint64_t sig, Number& out) {
    int c = peek();
    if (c == '.') return decimal(positive, sig, 0, out);
    if (c == 'e' || c == 'E') return exponent(positive, sig, 0, out);
    if (positive) {
        out.kind = Number::U64;
        out.u = sig;
        return true;
    }
    int64_t neg = static_cast<int64_t>(~sig + 1);
    if (neg >= 0) {  // -0, or too large for a signed integer
        out.kind = Number::F64;
        out.f = -static_cast<double>(sig);
    } else {
        out.kind = Number::I64;
        out.i = neg;
    }
    return true;
}

bool Lexer::long_integer(bool positive, uint64_t sig, Number& out) {
    int exp = 0;
    for (;;) {
        int c = peek();
        if (is_digit(c)) {
            ++i_;
            ++exp;
        } else if (c == '.') {
            return decimal(positive, sig, exp, out);
        } else if (c == 'e' || c == 'E') {
            return exponent(positive, sig, exp, out);
        } else {
            return from_parts(positive, sig, exp, out);
        }
    }
}

bool Lexer::decimal(bool positive, uint64_t sig, int exp, Number& out) {
    ++i_;
    while (is_digit(peek())) {
        uint64_t digit = static_cast<uint64_t>(peek() - '0');
        if (overflows(sig, digit, UINT64_MAX)) {
            // Further digits cannot change the value any more.
            while (is_digit(peek())) ++i_;
            int c = peek();
            if (c == 'e' || c == 'E') return exponent(positive, sig, exp, out);
            return from_parts(positive, sig, exp, out);
        }
        ++i_;
        sig = sig * 10 + digit;
        --exp;
    }
    if (exp == 0) return peek_error(i_ < n_ ? Code::InvalidNumber : Code::EofValue);
    int c = peek();
    if (c == 'e' || c == 'E') return exponent(positive, sig, exp, out);
    return from_parts(positive, sig, exp, out);
}

bool Lexer::exponent(bool positive, uint64_t sig, int start, Number& out) {
    ++i_;
    bool positive_exp = true;
    if (peek() == '+') {
        ++i_;
    } else if (peek() == '-') {
        ++i_;
        positive_exp = false;
    }
    if (i_ >= n_) return error(Code::EofValue);
    unsigned char c = s_[i_++];
    if (!is_digit(c)) return error(Code::InvalidNumber);
    int exp = c - '0';
    while (is_digit(peek())) {
        int digit = peek() - '0';
        ++i_;
        if (overflows(static_cast<uint64_t>(exp), static_cast<uint64_t>(digit), INT32_MAX)) {
            if (sig != 0 && positive_exp) return error(Code::NumberOutOfRange);
            while (is_digit(peek())) ++i_;
            out.kind = Number::F64;
            out.f = positive ? 0.0 : -0.0;
            return true;
        }
        exp = exp * 10 + digit;
    }
    int64_t total = positive_exp ? int64_t{start} + exp : int64_t{start} - exp;
    total = std::clamp<int64_t>(total, INT32_MIN, INT32_MAX);
    return from_parts(positive, sig, static_cast<int>(total), out);
}

bool Lexer::from_parts(bool positive, uint64_t sig, int exp, Number& out) {
    double f = static_cast<double>(sig);
    for (;;) {
        uint64_t mag = exp < 0 ? uint64_t{0} - static_cast<uint64_t>(int64_t{exp})
                               : static_cast<uint64_t>(exp);
        if (exp != INT32_MIN && mag < 309) {
            if (exp >= 0) {
                f *= kPow10[mag];
                if (std::isinf(f)) return error(Code::NumberOutOfRange);
            } else {
                f /= kPow10[mag];
            }
            break;
        }
        if (f == 0.0) break;
        if (exp >= 0) return error(Code::NumberOutOfRange);
        f /= 1e308;
        exp += 308;
    }
    out.kind = Number::F64;
    out.f = positive ? f : -f;
    return true;
}

bool Lexer::any_number(Number& out) {
    if (peek() == '-') {
        ++i_;
        return integer(false, out);
    }
    return integer(true, out);
}

// ---- Strings -----------------------------------------------------------------

bool Lexer::string(std::string& out) {
    out.clear();
    size_t start = i_;
    for (;;) {
        while (i_ < n_ && !needs_escape(s_[i_])) ++i_;
        if (i_ == n_) return error(Code::EofString);
        unsigned char c = s_[i_];
        if (c == '"') {
            out.append(reinterpret_cast<const char*>(s_) + start, i_ - start);
            ++i_;
            if (!tovrin::is_valid_utf8(out)) return error(Code::InvalidUnicodeCodePoint);
            return true;
        }
        if (c == '\\') {
            out.append(reinterpret_cast<const char*>(s_) + start, i_ - start);
            ++i_;
            if (!escape(out)) return false;
            start = i_;
            continue;
        }
        ++i_;
        return error(Code::ControlCharacter);
    }
}

bool Lexer::hex4(uint16_t& v) {
    if (i_ + 4 > n_) {
        i_ = n_;
        return error(Code::EofString);
    }
    v = 0;
    for (int k = 0; k < 4; ++k) {
        int h = hex_value(s_[i_++]);
        if (h < 0) return error(Code::InvalidEscape);
        v = static_cast<uint16_t>((v << 4) + h);
    }
    return true;
}

bool Lexer::escape(std::string& out) {
    if (i_ >= n_) return error(Code::EofString);
    unsigned char c = s_[i_++];
    switch (c) {
        case '"':
            out.push_back('"');
            return true;
        case '\\':
            out.push_back('\\');
            return true;
        case '/':
            out.push_back('/');
            return true;
        case 'b':
            out.push_back('\b');
            return true;
        case 'f':
            out.push_back('\f');
            return true;
        case 'n':
            out.push_back('\n');
            return true;
        case 'r':
            out.push_back('\r');
            return true;
        case 't':
            out.push_back('\t');
            return true;
        case 'u':
            break;
        default:
            return error(Code::InvalidEscape);
    }
    uint16_t n1 = 0;
    if (!hex4(n1)) return false;
    uint32_t cp = n1;
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error(Code::LoneLeadingSurrogate);
    if (n1 >= 0xD800 && n1 <= 0xDBFF) {
        for (char want : {'\\', 'u'}) {
            if (i_ >= n_) return error(Code::EofString);
            if (s_[i_++] != want) return error(Code::UnexpectedEndOfHexEscape);
        }
        uint16_t n2 = 0;
        if (!hex4(n2)) return false;
        if (n2 < 0xDC00 || n2 > 0xDFFF) return error(Code::LoneLeadingSurrogate);
        cp = ((static_cast<uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
    }
    append_utf8(out, cp);
    return true;
}

bool Lexer::skip_string() {
    for (;;) {
        while (i_ < n_ && !needs_escape(s_[i_])) ++i_;
        if (i_ == n_) return error(Code::EofString);
        unsigned char c = s_[i_];
        if (c == '"') {
            ++i_;
            return true;
        }
        if (c != '\\') return error(Code::ControlCharacter);
        ++i_;
        if (i_ >= n_) return error(Code::EofString);
        switch (s_[i_++]) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                break;
            case 'u': {
                uint16_t ignored;
                if (!hex4(ignored)) return false;
                break;
            }
            default:
                return error(Code::InvalidEscape);
        }
    }
}

// ---- Skipping unknown values -----------------------------------------------

bool Lexer::skip_integer() {
    int c = i_ < n_ ? s_[i_++] : 0;
    if (c == '0') {
        if (is_digit(peek())) return peek_error(Code::InvalidNumber);
    } else if (c >= '1' && c <= '9') {
        while (is_digit(peek())) ++i_;
    } else {
        return error(Code::InvalidNumber);
    }
    if (peek() == '.') {
        ++i_;
        if (!is_digit(peek())) return peek_error(Code::InvalidNumber);
        while (is_digit(peek())) ++i_;
    }
    if (peek() == 'e' || peek() == 'E') {
        ++i_;
        if (peek() == '+' || peek() == '-') ++i_;
        int d = i_ < n_ ? s_[i_++] : 0;
        if (!is_digit(d)) return error(Code::InvalidNumber);
        while (is_digit(peek())) ++i_;
    }
    return true;
}

// Iterative, so deep nesting in a skipped value cannot exhaust the stack.
bool Lexer::skip_value() {
    std::string& stack = skip_stack_;
    stack.clear();
    char enclosing = 0;
    for (;;) {
        int c = whitespace();
        char frame = 0;
        switch (c) {
            case kEof:
                return peek_error(Code::EofValue);
            case 'n':
                ++i_;
                if (!ident("ull")) return false;
                break;
            case 't':
                ++i_;
                if (!ident("rue")) return false;
                break;
            case 'f':
                ++i_;
                if (!ident("alse")) return false;
                break;
            case '-':
                ++i_;
                if (!skip_integer()) return false;
                break;
            case '"':
                ++i_;
                if (!skip_string()) return false;
                break;
            case '[':
            case '{':
                if (enclosing) stack.push_back(enclosing);
                enclosing = 0;
                if (depth_ + static_cast<int>(stack.size()) + 1 >= kMaxDepth)
                    return peek_error(Code::RecursionLimitExceeded);
                ++i_;
                frame = static_cast<char>(c);
                break;
            default:
                if (!is_digit(c)) return peek_error(Code::ExpectedSomeValue);
                if (!skip_integer()) return false;
        }
        bool accept_comma;
        if (frame) {
            accept_comma = false;
        } else if (enclosing) {
            accept_comma = true;
            frame = enclosing;
            enclosing = 0;
        } else if (!stack.empty()) {
            accept_comma = true;
            frame = stack.back();
            stack.pop_back();
        } else {
            return true;
        }
        for (;;) {
            c = whitespace();
            if (c == ',' && accept_comma) {
                ++i_;
                break;
            }
            if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
                ++i_;
                if (stack.empty()) return true;
                frame = stack.back();
                stack.pop_back();
                accept_comma = true;
                continue;
            }
            if (c == kEof) return peek_error(frame == '[' ? Code::EofList : Code::EofObject);
            if (accept_comma)
                return peek_error(frame == '[' ? Code::ExpectedListCommaOrEnd
                                               : Code::ExpectedObjectCommaOrEnd);
            break;
        }
        if (frame == '{') {
            c = whitespace();
            if (c == kEof) return peek_error(Code::EofObject);
            if (c != '"') return peek_error(Code::KeyMustBeAString);
            ++i_;
            if (!skip_string()) return false;
            c = whitespace();
            if (c == kEof) return peek_error(Code::EofObject);
            if (c != ':') return peek_error(Code::ExpectedColon);
            ++i_;
        }
        enclosing = frame;
    }
}

bool Lexer::colon() {
    int c = whitespace();
    if (c == ':') {
        ++i_;
        return true;
    }
    return peek_error(c == kEof ? Code::EofObject : Code::ExpectedColon);
}

bool Lexer::invalid_type_here(std::string_view expected) {
    int c = peek();
    std::string what;
    switch (c) {
        case 'n':
            ++i_;
            if (!ident("ull")) return false;
            what = "null";
            break;
        case 't':
            ++i_;
            if (!ident("rue")) return false;
            what = describe_bool(true);
            break;
        case 'f':
            ++i_;
            if (!ident("alse")) return false;
            what = describe_bool(false);
            break;
        case '"':
            ++i_;
            if (!string(scratch_)) return false;
            what = describe_string(scratch_);
            break;
        case '[':
            what = "sequence";
            break;
        case '{':
            what = "map";
            break;
        default: {
            if (c != '-' && !is_digit(c)) return peek_error(Code::ExpectedSomeValue);
            Number num;
            if (!any_number(num)) return false;
            what = describe_number(num);
        }
    }
    custom(invalid_type(what, expected));
    return fix();
}

}  // namespace json::detail
