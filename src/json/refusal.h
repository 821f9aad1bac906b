#pragma once
// Refusal texts shared by the text and parsed-value readers. They follow the
// wording users already see from the widely used reader these files came from.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "json/json.h"

namespace json::detail {

// "floating point `80.0`": shortest round-trip digits, positional notation,
// always with a decimal point.
std::string float_text(double v);

// Descriptions of an offending value.
std::string describe_string(std::string_view s);  // string "a\"b"
std::string describe_float(double v);             // floating point `1.5`
inline std::string describe_unsigned(uint64_t v) { return "integer `" + std::to_string(v) + "`"; }
inline std::string describe_signed(int64_t v) { return "integer `" + std::to_string(v) + "`"; }
inline std::string describe_bool(bool v) { return v ? "boolean `true`" : "boolean `false`"; }

inline std::string invalid_type(std::string_view what, std::string_view expected) {
    return "invalid type: " + std::string(what) + ", expected " + std::string(expected);
}
inline std::string invalid_value(std::string_view what, std::string_view expected) {
    return "invalid value: " + std::string(what) + ", expected " + std::string(expected);
}
inline std::string invalid_length(size_t n, std::string_view expected) {
    return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}
inline std::string missing_field(std::string_view key) {
    return "missing field `" + std::string(key) + "`";
}
inline std::string duplicate_field(std::string_view key) {
    return "duplicate field `" + std::string(key) + "`";
}
std::string unknown_variant(std::string_view got, std::span<const std::string_view> names);

// "struct Name" and "struct Name with N elements".
inline std::string struct_word(std::string_view name) { return "struct " + std::string(name); }
inline std::string struct_length_word(std::string_view name, size_t n) {
    return "struct " + std::string(name) + " with " + std::to_string(n) + " elements";
}

// Expected-word of a scalar kind ("a boolean", "u16", ...).
std::string_view scalar_word(Kind k);
uint64_t unsigned_max(Kind k);

// Stores `n` (already checked against unsigned_max) into the member of kind `k`.
void store_unsigned(Kind k, void* p, uint64_t n);

// Finds the member whose string equals `s` byte for byte; -1 when none.
long find_variant(std::string_view s, std::span<const std::string_view> names);

}  // namespace json::detail
