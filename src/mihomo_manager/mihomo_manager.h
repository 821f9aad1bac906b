#pragma once
// The application-data directory and profile store, and the engine runner.

#include <filesystem>
#include <optional>
#include <string>

#include "models.h"
#include "platform/child_process.h"
#include "util/result.h"

namespace mihomo_manager {

// ---- Application data and the profile store --------------------------------

// The per-user application-data directory joined with "tovrin" ("tovrin"
// under the working directory when there is no home). Creates nothing.
std::filesystem::path get_app_data_dir();

// The saved profile; none when there is no profile file.
tovrin::Result<std::optional<models::ServerProfile>> load_saved_profile();

// Replaces profile.json whole (mode 0600).
tovrin::Status save_profile_to_disk(const models::ServerProfile& profile);

// Removes profile.json; succeeds when there is none.
tovrin::Status delete_saved_profile();

// ---- Engine runtime directory and process ----------------------------------

// app_data_dir joined with "runtime": the engine's home, its configuration,
// log and geo files, and the host guard's backups. Creates nothing.
std::filesystem::path get_runtime_dir();

// What a shield start hands to spawn_mihomo (the secret is not needed there).
struct RuntimeConfig {
    std::filesystem::path config_path;  // runtime_dir / "config.yaml"
    std::string secret;                 // the controller secret written into it
};

// Creates runtime_dir, copies missing geo databases from beside the
// executable (best effort), draws a fresh controller secret and writes the
// rendered configuration to config.yaml, owner-only (0600).
tovrin::Result<RuntimeConfig> write_runtime_config(const models::ServerProfile& profile,
                                                   models::RoutingMode mode);

// The engine executable: the first regular file among the places beside the
// executable, the development tree and app_data_dir/bin, else what `which
// mihomo` names. None when nothing is found; never fails.
std::optional<std::filesystem::path> find_mihomo_binary();

// Starts the engine on `config_path` (gate first) and waits up to 3.5 s for it
// to accept connections on 127.0.0.1:MIXED_PORT. Refuses while another
// program already listens there. A failed start leaves no engine running.
// Blocks for up to about 3.8 s.
tovrin::Result<platform::ChildProcess> spawn_mihomo(const std::filesystem::path& config_path);

// runtime_dir / "mihomo.log", emptied at every start. Creates nothing.
std::filesystem::path get_mihomo_log_path();

// The last 6 lines of the engine log joined with " | "; empty when the log is
// missing, unreadable or not UTF-8.
std::string read_mihomo_log_tail();

// Ends the engine an earlier run of the app left running (the app was killed
// where the platform does not take the engine with it), as spawn_mihomo does
// before it starts one: only that very process (same pid, start time and
// executable as recorded), never another program under that pid, and never
// an engine of this process. Waits up to 2 s for it to go. Tells whether it
// ended one.
bool end_leftover_engine();

// Takes the child out of the slot, kills it (SIGKILL) and reaps it. An empty
// slot is left alone, so a second stop does nothing. Never fails.
void stop_mihomo_child(std::optional<platform::ChildProcess>& slot);

}  // namespace mihomo_manager
