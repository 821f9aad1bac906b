#pragma once
// Golden files: expected outputs checked in under tests/data/. A mismatch
// fails the test; nothing is rewritten unless TOVRIN_UPDATE_GOLDEN=1 is set,
// which writes the actual output into the source tree for review with git diff.

#include <filesystem>
#include <string>

namespace testsupport {

// Compares `actual` with tests/data/<relative>; fails with the first
// differing line. With TOVRIN_UPDATE_GOLDEN=1 it writes the file instead.
void expect_golden(const std::string& actual, const std::filesystem::path& relative);

}  // namespace testsupport
