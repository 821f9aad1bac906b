#pragma once
// Where the running executable lives: the engine and its geo files are
// looked for beside it.

#include <filesystem>
#include <optional>

namespace platform {

// The running executable's path; none when the system cannot tell.
std::optional<std::filesystem::path> current_exe();

// The folder holding it; none when the path is unknown or has no parent.
std::optional<std::filesystem::path> current_exe_dir();

}  // namespace platform
