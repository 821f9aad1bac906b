#pragma once
// The engine runner's lookups with their inputs made explicit, so tests can
// lay out an application folder of their own.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mihomo_manager::detail {

// Name of the native project folder inside a development workspace.
inline constexpr const char* DEV_PROJECT_DIR = "tovrin";

// find_mihomo_binary for the given executable folder, working directory and
// app_data_dir (the first two none when unknown).
std::optional<std::filesystem::path> find_mihomo_binary_from(
    const std::optional<std::filesystem::path>& exe_dir,
    const std::optional<std::filesystem::path>& cwd, const std::filesystem::path& app_data_dir);

// Copies each geo database missing from `runtime_dir` from the first source
// folder beside `exe_dir` that has it. Failures are skipped.
void copy_geo_files(const std::optional<std::filesystem::path>& exe_dir,
                    const std::filesystem::path& runtime_dir);

// Creates `dir` and its missing parents (0777 less the umask); an existing
// folder is fine. Returns 0 or the errno of the mkdir that failed.
int create_dir_all(const std::filesystem::path& dir);

// Creates or truncates `path`, narrows it to 0600 before anything is written
// (also when an older file had wider bits), then writes `text` whole.
// Returns 0 or the errno of the step that failed.
int write_owner_only(const std::filesystem::path& path, std::string_view text);

// The record of the running engine in the runtime directory: its pid, start
// time, executable and the app process that started it.
inline constexpr const char* ENGINE_RECORD_FILE = "mihomo.pid";

// Records `pid` (just started by this process) as the engine; nothing when it
// has already gone.
void record_engine(const std::filesystem::path& runtime_dir, pid_t pid);

// Removes the record when it names `pid`.
void forget_engine(const std::filesystem::path& runtime_dir, pid_t pid);

// Ends the engine that another, earlier run of the app recorded, if that very
// process still runs (same pid, start time and executable): SIGKILL, then
// waits up to 2 s until it has gone. Anything else under that pid is left
// alone. The record is removed either way. Tells whether it killed.
bool end_leftover_engine(const std::filesystem::path& runtime_dir);

// 24 characters drawn uniformly from A-Z, a-z, 0-9 by the OS generator.
std::string generate_controller_secret();

}  // namespace mihomo_manager::detail
