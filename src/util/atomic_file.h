#pragma once
// Replacing a file whole so that a crash leaves either the old or the new
// content, never a truncated mix, and no copy of it behind for good.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "util/result.h"

namespace tovrin {

// Writes `content` to a new hidden file beside `path` (".NAME.tmp-PID-N"),
// flushes it to disk and renames it over `path`. The new file gets `mode`
// exactly when given (also under a narrower file-creation mask), else 0666
// reduced by the mask. Temporaries that an earlier process left behind (it
// was killed before its rename) are removed first. On failure `path` is
// untouched, this call's temporary is removed, and the message is the OS
// error text ("... (os error N)").
Status write_file_atomic(const std::filesystem::path& path, std::string_view content,
                         std::optional<mode_t> mode = std::nullopt);

// Removes the temporaries of `path` that another process left behind; those
// of writers in this process are in use and stay. Failures are ignored.
void remove_stale_temporaries(const std::filesystem::path& path);

}  // namespace tovrin
