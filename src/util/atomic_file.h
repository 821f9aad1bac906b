#pragma once
// Replacing a file whole so that a crash leaves either the old or the new
// content, never a truncated mix.

#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace tovrin {

// Writes `content` to a new file beside `path` (default permissions: 0666
// reduced by the file-creation mask), flushes it to disk and renames it over
// `path`. On failure `path` is untouched, the temporary file is removed, and
// the message is the OS error text ("... (os error N)").
Status write_file_atomic(const std::filesystem::path& path, std::string_view content);

}  // namespace tovrin
