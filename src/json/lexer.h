#pragma once
// The lexical half of the text reader: cursor, positions, refusal texts,
// numbers, strings and skipping of unknown values. Positions follow the
// reader these files were first written with: "error" positions count the
// bytes consumed so far, "peek" positions include the byte being looked at.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace json::detail {

// Nesting at or past this depth is refused instead of growing the stack.
inline constexpr int kMaxDepth = 128;
inline constexpr int kEof = -1;

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

enum class Code {
    EofList,
    EofObject,
    EofString,
    EofValue,
    ExpectedColon,
    ExpectedListCommaOrEnd,
    ExpectedObjectCommaOrEnd,
    ExpectedSomeIdent,
    ExpectedSomeValue,
    InvalidEscape,
    InvalidNumber,
    NumberOutOfRange,
    InvalidUnicodeCodePoint,
    ControlCharacter,
    KeyMustBeAString,
    LoneLeadingSurrogate,
    TrailingComma,
    TrailingCharacters,
    UnexpectedEndOfHexEscape,
    RecursionLimitExceeded,
};

struct Number {
    enum Kind { F64, U64, I64 } kind = U64;
    double f = 0;
    uint64_t u = 0;
    int64_t i = 0;
};

class Lexer {
  public:
    explicit Lexer(std::string_view text)
        : s_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}

  protected:
    int peek() const { return i_ < n_ ? s_[i_] : kEof; }

    int whitespace() {
        while (i_ < n_) {
            unsigned char c = s_[i_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
            ++i_;
        }
        return kEof;
    }

    // Refusals; each returns false so that callers can `return error(...)`.
    bool error(Code c);
    bool peek_error(Code c);
    bool positioned(std::string msg, size_t at);
    // A refusal about a value rather than the syntax; its position is the
    // one reached when the enclosing reader gives up (fix()).
    bool custom(std::string msg);
    bool fix();
    bool has_position() const { return has_pos_; }
    // The refusal with " at line L column C".
    std::string refusal();

    // Enters one level of nesting at the current bracket and eats it.
    bool enter();
    bool ident(const char* rest);
    bool any_number(Number& out);
    bool string(std::string& out);
    bool skip_value();
    bool colon();
    // The refusal for a value of the wrong kind: the value is read first so
    // that it can be described.
    bool invalid_type_here(std::string_view expected);

    const unsigned char* s_;
    size_t n_;
    size_t i_ = 0;
    int depth_ = 0;
    std::string scratch_;

  private:
    bool integer(bool positive, Number& out);
    bool number(bool positive, uint64_t sig, Number& out);
    bool long_integer(bool positive, uint64_t sig, Number& out);
    bool decimal(bool positive, uint64_t sig, int exp, Number& out);
    bool exponent(bool positive, uint64_t sig, int start, Number& out);
    bool from_parts(bool positive, uint64_t sig, int exp, Number& out);
    bool hex4(uint16_t& v);
    bool escape(std::string& out);
    bool skip_string();
    bool skip_integer();

    std::string msg_;
    size_t at_ = 0;
    bool has_pos_ = false;
    std::string skip_stack_;
};

std::string describe_number(const Number& n);

}  // namespace json::detail
