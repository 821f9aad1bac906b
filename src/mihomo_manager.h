#pragma once
// The application-data directory and profile store, and the engine runner.

#include <filesystem>
#include <optional>

#include "models.h"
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

}  // namespace mihomo_manager
