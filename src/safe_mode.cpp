/*
 * Decides the read-only mode from two sources read afresh on every call: the anchor file, reached
 * through platform::host_path, and the environment variable. assert_mutations_allowed turns them
 * into a refusal; detect_environment_safety turns them into the panel's report.
 */
#include "safe_mode.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string_view>

#include "platform/host.h"
#include "util/text.h"

namespace safe_mode {
namespace {

// Any entry counts, a directory too; any failure (missing, dangling link,
// no permission) counts as absent.
bool anchor_present() {
    struct stat st {};
    return ::stat(platform::host_path(ANCHOR_FILE).c_str(), &st) == 0;
}

// Exactly "1", or "true" in any ASCII case; nothing trimmed.
bool variable_on() {
    const char* raw = std::getenv(ENV_VAR);
    if (!raw) return false;
    std::string_view v = raw;
    return v == "1" || tovrin::iequals_ascii(v, "true");
}

}  // namespace

tovrin::Status assert_mutations_allowed() {
    // The anchor is tested first, so when both hold the host-lock refusal is the one returned.
    if (anchor_present()) return tovrin::fail(HOST_LOCK_REFUSAL);
    if (variable_on()) return tovrin::fail(ENV_LOCK_REFUSAL);
    return {};
}

models::EnvironmentSafety detect_environment_safety(std::optional<std::string> mihomo_binary_path,
                                                    bool ssh_binary_found,
                                                    std::string app_data_dir) {
    const bool anchor = anchor_present();
    const bool env_on = variable_on();
    models::EnvironmentSafety report;
    report.os = "macos";
    report.safe_mode = anchor || env_on;
    // The reason follows the same order, anchor then variable then normal; host_orvell_detected
    // reflects the anchor alone.
    report.reason = anchor ? ANCHOR_REASON : env_on ? ENV_REASON : NORMAL_REASON;
    report.host_orvell_detected = anchor;
    report.mihomo_binary_found = mihomo_binary_path.has_value();
    report.mihomo_binary_path = std::move(mihomo_binary_path);
    report.ssh_binary_found = ssh_binary_found;
    report.app_data_dir = std::move(app_data_dir);
    return report;
}

}  // namespace safe_mode
