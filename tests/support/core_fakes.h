#pragma once
// Services and a shell for core suites that must force an outcome or an
// interleaving: an in-memory profile store, an "engine" that is a real child
// process (so stopping and reaping are real) but listens nowhere, a system
// proxy that only records, and gates that hold a call until the test
// releases it.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/services.h"
#include "core/shell_port.h"
#include "support/sandbox.h"

namespace testsupport {

// Holds callers until opened; counts who arrived.
class Gate {
  public:
    // Blocks until open() (returns at once when already open).
    void pass();
    void open();
    // Waits until `n` callers have arrived at pass().
    bool wait_arrivals(int n, std::chrono::milliseconds limit = std::chrono::seconds(10));

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
    int arrivals_ = 0;
};

class FakeServices : public core::RealServices {
  public:
    FakeServices();

    // Profile store.
    std::optional<models::ServerProfile> profile;
    std::optional<std::string> load_error, save_error, delete_error;
    int saves = 0;
    Gate* load_gate = nullptr;  // held on entry to each load while set
    tovrin::Result<std::optional<models::ServerProfile>> load_saved_profile() override;
    tovrin::Status save_profile_to_disk(const models::ServerProfile& p) override;
    tovrin::Status delete_saved_profile() override;

    // Engine: each spawn starts `sleep` as the child.
    Gate* spawn_gate = nullptr;  // held before the spawn returns
    std::optional<std::string> spawn_error;
    std::atomic<int> spawns{0};
    std::vector<models::RoutingMode> rendered_modes;
    std::vector<models::ServerProfile> rendered_profiles;
    std::optional<std::filesystem::path> find_mihomo_binary() override;
    tovrin::Result<mihomo_manager::RuntimeConfig> write_runtime_config(
        const models::ServerProfile& p, models::RoutingMode mode) override;
    tovrin::Result<platform::ChildProcess> spawn_mihomo(const std::filesystem::path&) override;

    // System proxy: "on" while taken over.
    std::atomic<bool> proxy_on{false};
    std::optional<std::string> enable_error, restore_error;
    int enables = 0, restores = 0;
    Gate* enable_gate = nullptr;   // passed on entry to the takeover
    Gate* restore_gate = nullptr;  // passed on entry to the restore
    tovrin::Result<std::string> enable_system_proxy(const std::filesystem::path&,
                                                    uint16_t port) override;
    tovrin::Result<std::string> restore_system_proxy(const std::filesystem::path&,
                                                     uint16_t port) override;
    bool is_system_proxy_pointing_to_us(uint16_t) override { return proxy_on; }
    bool is_any_service_pointing_to_us(uint16_t) override { return proxy_on; }

    // Environment guard: an apply succeeds at once, touching nothing.
    int guard_applies = 0;
    tovrin::Result<models::EnvGuardStatus> apply_for_isp(
        const std::filesystem::path&, const std::string&,
        const std::optional<models::LocalVpnConfig>&, const env_guard::CallOff&,
        const env_guard::CurrentTarget&) override;
    // Environment guard restore.
    std::optional<std::string> env_restore_error;
    int env_restores = 0;
    tovrin::Result<models::EnvGuardStatus> restore_env_guard(const std::filesystem::path&) override;

    // First hop: the probe answers `probe_answer`; the scan finds `scan`.
    std::optional<models::IspProtocol> probe_answer = models::IspProtocol::Socks5;
    Gate* probe_gate = nullptr;  // held inside the probe
    models::DetectedLocalVpn scan;
    Gate* scan_gate = nullptr;  // held inside the scan
    int probes = 0, scans = 0;
    std::optional<models::IspProtocol> probe_local_proxy_protocol(const std::string&,
                                                                  uint16_t) override;
    models::DetectedLocalVpn detect_local_vpn(const std::filesystem::path&) override;
    models::IspProtocol detected_protocol = models::IspProtocol::Http;
    int detections = 0;
    // The i-th detection waits at the i-th gate (off the task pool).
    std::vector<Gate*> detection_gates;
    platform::Task<models::IspProtocol> auto_detect_isp_protocol(models::IspLandingConfig,
                                                                 models::LocalVpnConfig) override;

    // Safe mode.
    std::optional<std::string> refusal;
    tovrin::Status assert_mutations_allowed() override;
    models::EnvironmentSafety detect_environment_safety(std::optional<std::string> engine, bool ssh,
                                                        std::string app_data) override;

  private:
    std::mutex mu_;
};

// A profile with an active landing and a saved local-proxy first hop.
models::ServerProfile sample_profile();

// Records what the core asked of the windows and the tray.
class FakeShell : public core::ShellPort {
  public:
    std::vector<std::string> windows = {core::MAIN_WINDOW};
    std::vector<std::string> calls;  // "show main", "hide main", "exit 0", ...
    std::optional<core::TraySpec> tray;
    std::optional<std::string> tray_error;

    bool has_window(std::string_view label) override;
    tovrin::Status unminimize_window(std::string_view label) override;
    tovrin::Status show_window(std::string_view label) override;
    tovrin::Status focus_window(std::string_view label) override;
    tovrin::Status hide_window(std::string_view label) override;
    tovrin::Status create_web_window(const core::WebWindowSpec& spec) override;
    tovrin::Status navigate_window(std::string_view label, const std::string& url) override;
    tovrin::Status create_tray(const core::TraySpec& spec) override;
    void request_exit(int code) override;
    void run_on_main_thread(std::function<void()> job) override;

  private:
    tovrin::Status record(std::string what, std::string_view label);
    std::mutex mu_;
};

}  // namespace testsupport
