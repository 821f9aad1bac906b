#pragma once
// The one seam between the command bodies and the subsystems: the profile
// store, the engine, the system proxy, the environment guard, the probes,
// the clock and the safe-mode gate. RealServices forwards each call to the
// subsystem of the same name; tests derive from it and override only the
// calls whose outcome or timing they must force (a spawn that blocks until
// released, a takeover that fails, a fixed clock).
//
// Every method keeps the contract of the function it forwards to (see the
// subsystem headers): the same blocking, the same failure texts.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "env_guard/env_guard.h"
#include "mihomo_manager/mihomo_manager.h"
#include "models.h"
#include "platform/child_process.h"
#include "platform/runtime.h"
#include "util/result.h"

namespace core {

class Services {
  public:
    virtual ~Services() = default;

    // ---- Profile store and paths (mihomo_manager) ----------------------
    virtual std::filesystem::path get_app_data_dir() = 0;
    virtual std::filesystem::path get_runtime_dir() = 0;
    virtual tovrin::Result<std::optional<models::ServerProfile>> load_saved_profile() = 0;
    virtual tovrin::Status save_profile_to_disk(const models::ServerProfile& profile) = 0;
    virtual tovrin::Status delete_saved_profile() = 0;

    // ---- Engine (mihomo_manager, templates) ----------------------------
    virtual std::optional<std::filesystem::path> find_mihomo_binary() = 0;
    virtual tovrin::Result<mihomo_manager::RuntimeConfig> write_runtime_config(
        const models::ServerProfile& profile, models::RoutingMode mode) = 0;
    // Blocks for up to about 3.8 s: run it on the blocking pool.
    virtual tovrin::Result<platform::ChildProcess> spawn_mihomo(
        const std::filesystem::path& config_path) = 0;
    virtual models::DryRunBundle render_dry_run_bundle(const models::ServerProfile& profile,
                                                       models::RoutingMode mode) = 0;

    // ---- Host network guard (sysproxy, env_guard) ----------------------
    virtual tovrin::Result<std::string> enable_system_proxy(
        const std::filesystem::path& runtime_dir, uint16_t port) = 0;
    virtual tovrin::Result<std::string> restore_system_proxy(
        const std::filesystem::path& runtime_dir, uint16_t port) = 0;
    virtual bool is_system_proxy_pointing_to_us(uint16_t port) = 0;
    virtual bool is_any_service_pointing_to_us(uint16_t port) = 0;
    virtual bool takeover_left_over(const std::filesystem::path& runtime_dir, uint16_t port) = 0;
    virtual bool end_leftover_engine() = 0;
    // Blocks (geo lookups, the administrator prompt): run it on the blocking pool.
    virtual tovrin::Result<models::EnvGuardStatus> apply_for_isp(
        const std::filesystem::path& runtime_dir, const std::string& isp_address,
        const std::optional<models::LocalVpnConfig>& first_hop,
        const env_guard::CallOff& called_off, const env_guard::CurrentTarget& current_target) = 0;
    virtual tovrin::Result<models::EnvGuardStatus> restore_env_guard(
        const std::filesystem::path& runtime_dir) = 0;
    virtual models::EnvGuardStatus get_env_guard_status(
        const std::filesystem::path& runtime_dir) = 0;

    // ---- Probes (local_vpn, health_checker) ----------------------------
    // Blocking: run them on the blocking pool.
    virtual models::DetectedLocalVpn detect_local_vpn(const std::filesystem::path& runtime_dir) = 0;
    virtual std::optional<models::IspProtocol> probe_local_proxy_protocol(const std::string& host,
                                                                          uint16_t port) = 0;
    virtual platform::Task<models::IspProtocol> auto_detect_isp_protocol(
        models::IspLandingConfig isp, models::LocalVpnConfig hop) = 0;
    virtual platform::Task<tovrin::Result<models::HealthCheckReport>> run_native_health_check(
        std::optional<std::string> expected_ip, std::optional<std::string> relay_ip,
        std::optional<uint16_t> proxy_port, bool isp_chained, bool takeover, bool safe_mode) = 0;
    virtual platform::Task<models::PortProbeResult> probe_tcp_port(std::string host,
                                                                   uint16_t port) = 0;

    // ---- Safe mode and clock -------------------------------------------
    virtual tovrin::Status assert_mutations_allowed() = 0;
    virtual models::EnvironmentSafety detect_environment_safety(
        std::optional<std::string> mihomo_binary_path, bool ssh_binary_found,
        std::string app_data_dir) = 0;
    virtual std::chrono::system_clock::time_point now() = 0;
};

// Forwards every call to the real subsystem.
class RealServices : public Services {
  public:
    std::filesystem::path get_app_data_dir() override;
    std::filesystem::path get_runtime_dir() override;
    tovrin::Result<std::optional<models::ServerProfile>> load_saved_profile() override;
    tovrin::Status save_profile_to_disk(const models::ServerProfile& profile) override;
    tovrin::Status delete_saved_profile() override;

    std::optional<std::filesystem::path> find_mihomo_binary() override;
    tovrin::Result<mihomo_manager::RuntimeConfig> write_runtime_config(
        const models::ServerProfile& profile, models::RoutingMode mode) override;
    tovrin::Result<platform::ChildProcess> spawn_mihomo(
        const std::filesystem::path& config_path) override;
    models::DryRunBundle render_dry_run_bundle(const models::ServerProfile& profile,
                                               models::RoutingMode mode) override;

    tovrin::Result<std::string> enable_system_proxy(const std::filesystem::path& runtime_dir,
                                                    uint16_t port) override;
    tovrin::Result<std::string> restore_system_proxy(const std::filesystem::path& runtime_dir,
                                                     uint16_t port) override;
    bool is_system_proxy_pointing_to_us(uint16_t port) override;
    bool is_any_service_pointing_to_us(uint16_t port) override;
    bool takeover_left_over(const std::filesystem::path& runtime_dir, uint16_t port) override;
    bool end_leftover_engine() override;
    tovrin::Result<models::EnvGuardStatus> apply_for_isp(
        const std::filesystem::path& runtime_dir, const std::string& isp_address,
        const std::optional<models::LocalVpnConfig>& first_hop,
        const env_guard::CallOff& called_off,
        const env_guard::CurrentTarget& current_target) override;
    tovrin::Result<models::EnvGuardStatus> restore_env_guard(
        const std::filesystem::path& runtime_dir) override;
    models::EnvGuardStatus get_env_guard_status(const std::filesystem::path& runtime_dir) override;

    models::DetectedLocalVpn detect_local_vpn(const std::filesystem::path& runtime_dir) override;
    std::optional<models::IspProtocol> probe_local_proxy_protocol(const std::string& host,
                                                                  uint16_t port) override;
    platform::Task<models::IspProtocol> auto_detect_isp_protocol(
        models::IspLandingConfig isp, models::LocalVpnConfig hop) override;
    platform::Task<tovrin::Result<models::HealthCheckReport>> run_native_health_check(
        std::optional<std::string> expected_ip, std::optional<std::string> relay_ip,
        std::optional<uint16_t> proxy_port, bool isp_chained, bool takeover,
        bool safe_mode) override;
    platform::Task<models::PortProbeResult> probe_tcp_port(std::string host,
                                                           uint16_t port) override;

    tovrin::Status assert_mutations_allowed() override;
    models::EnvironmentSafety detect_environment_safety(
        std::optional<std::string> mihomo_binary_path, bool ssh_binary_found,
        std::string app_data_dir) override;
    std::chrono::system_clock::time_point now() override;
};

}  // namespace core
