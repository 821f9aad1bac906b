#pragma once
// Small text helpers shared by every module.

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin {

// Fills each "{}" of a message template in order; extra "{}" stay as they are.
std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> args);

// The operating system's description of an error number, as "{} (os error {})".
std::string os_error_text(int err);

// Removes leading and trailing characters with the Unicode White_Space property.
std::string trim(std::string_view s);
std::string_view trim_view(std::string_view s);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// Decodes bytes as UTF-8, replacing each maximal invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The lines of a tool's output or a file: the pieces between line feeds, a
// carriage return right before a line feed dropped, and no empty piece after
// a final line feed. The views point into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

// The parts with `sep` between them.
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// ASCII-only case folding and comparison.
std::string ascii_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

// UTC time as RFC 3339: offset written "+00:00", fraction left out when zero,
// otherwise the fewest of 3, 6 or 9 digits that show it whole.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);
std::string rfc3339_utc_now();

}  // namespace tovrin
