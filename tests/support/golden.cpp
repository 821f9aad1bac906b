/*
 * expect_golden compares output with a checked-in file under tests/data and reports the first
 * differing line. When the update switch is on, it writes the output to that file instead of
 * comparing.
 */
#include "support/golden.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "support/sandbox.h"

namespace testsupport {

namespace {

// Only the exact value "1" switches to updating; "true" or "0" compare as usual.
bool updating() {
    const char* v = std::getenv("TOVRIN_UPDATE_GOLDEN");
    return v != nullptr && std::string_view(v) == "1";
}

// 1-based number and text of the first line where the two texts differ.
std::string first_difference(const std::string& expected, const std::string& actual) {
    size_t line = 1, start = 0;
    for (size_t i = 0; i < std::min(expected.size(), actual.size()); ++i) {
        if (expected[i] != actual[i]) break;
        if (expected[i] == '\n') {
            ++line;
            start = i + 1;
        }
    }
    auto line_at = [&](const std::string& s) {
        // When one text is a prefix of the other, start can lie past the shorter one's end.
        if (start >= s.size()) return std::string("<end of text>");
        // With no later newline, find returns npos and substr takes the rest of the text.
        return s.substr(start, s.find('\n', start) - start);
    };
    return "line " + std::to_string(line) + "\n  expected: " + line_at(expected) +
           "\n  actual:   " + line_at(actual);
}

}  // namespace

void expect_golden(const std::string& actual, const std::filesystem::path& relative) {
    const auto path = std::filesystem::path(TOVRIN_TEST_SOURCE_DIR) / "tests" / "data" / relative;
    if (updating()) {
        std::filesystem::create_directories(path.parent_path());
        write_file(path, actual);
        return;
    }
    // A missing file fails the test without creating it.
    if (!std::filesystem::exists(path)) {
        ADD_FAILURE() << "missing golden file " << path
                      << " (run the test with TOVRIN_UPDATE_GOLDEN=1 to create it, then review it)";
        return;
    }
    const std::string expected = read_file(path);
    if (expected != actual)
        ADD_FAILURE() << "output differs from golden file " << path << " at "
                      << first_difference(expected, actual)
                      << "\n(if the change is intended: rerun with TOVRIN_UPDATE_GOLDEN=1 and "
                         "review the diff)";
}

}  // namespace testsupport
