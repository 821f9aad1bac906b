#pragma once
// The engine stand-in (build/<preset>/bin/mihomo) for suites that start the
// engine: where find_mihomo_binary will find it, and the knobs it reads from
// its environment (documented in standin/engine/main.cpp).

#include <filesystem>

namespace testsupport {

inline constexpr const char* ENGINE_EXIT_STATUS = "TOVRIN_ENGINE_STANDIN_EXIT_STATUS";
inline constexpr const char* ENGINE_EXIT_SIGNAL = "TOVRIN_ENGINE_STANDIN_EXIT_SIGNAL";
inline constexpr const char* ENGINE_EXIT_LINE = "TOVRIN_ENGINE_STANDIN_EXIT_LINE";
inline constexpr const char* ENGINE_LISTEN_DELAY_MS = "TOVRIN_ENGINE_STANDIN_LISTEN_DELAY_MS";
inline constexpr const char* ENGINE_NEVER_LISTEN = "TOVRIN_ENGINE_STANDIN_NEVER_LISTEN";
inline constexpr const char* ENGINE_REPORT_FDS = "TOVRIN_ENGINE_STANDIN_REPORT_FDS";

// The built stand-in.
std::filesystem::path engine_standin_path();

// Links app_data_dir/bin/mihomo to the stand-in (the place a user would copy
// the engine to), so the app under test finds it. Returns the link.
std::filesystem::path install_engine_standin(const std::filesystem::path& app_data_dir);

}  // namespace testsupport
