#pragma once
// The system proxy suites' simulated host: a fixture with its own host root
// and runtime directory, the host states their tables share, and the host
// and the call log read back.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "models.h"
#include "support/hostroot.h"
#include "support/network_host.h"
#include "support/sandbox.h"
#include "sysproxy/sysproxy.h"

namespace testsupport::sysproxy_host {

using Json = nlohmann::json;

inline constexpr uint16_t kPort = models::MIXED_PORT;
inline constexpr const char* kKinds[] = {"web", "secure_web", "socks"};

struct HostCase {
    const char* name;
    Json state;
    std::vector<std::string> targets;
};

// Hosts with the services a takeover targets on each. The last one has two
// targets with proxies and bypass lists set, and a service that is no target.
std::vector<HostCase> host_cases();

// The network equals the original, field by field. The one thing macOS
// cannot give back: a proxy kind that never had a host keeps the host and
// port the takeover set, switched off.
void expect_host_restored(const Json& original, const Json& now);

using Call = std::vector<std::string>;

// The calls of `tool` in the call log, in order.
std::vector<Call> calls(const HostRoot& h, const std::string& tool = "networksetup");

// The networksetup calls that change something (not the getters and listings).
std::vector<Call> change_calls(const HostRoot& h);

// Empties the call log and drops the injected failures.
void clear_calls(HostRoot& h);

// Makes `rule` the only injected failure.
void inject(HostRoot& h, const Json& rule);

// Fails the k-th networksetup call (from 1) with "injected failure" on
// standard error and exit code 4.
Json fail_kth_networksetup(size_t k);

// Likewise the first networksetup call that starts with `prefix` after
// `skip` such calls. Rules are tried in order and the first one that matches
// a call counts it, so rules for one call go with disjoint prefixes.
Json fail_once(const Call& prefix, size_t skip = 0);

std::vector<std::string> takeover_bypass();

// Service names as the takeover and restore texts join them.
std::string joined(const std::vector<std::string>& v);

class SysproxyHost : public ::testing::Test {
  public:
    HostRoot host;
    TempDir data;
    ScopedEnv safe{"TOVRIN_SAFE_MODE", std::nullopt};
    std::filesystem::path runtime = data.path() / "runtime";
    std::filesystem::path summary() const { return runtime / sysproxy::SUMMARY_BACKUP_FILE; }
    std::filesystem::path services_file() const { return runtime / sysproxy::SERVICE_BACKUP_FILE; }
    void use(const Json& state) { host.set_state(state); }
    void write_service_backup(const std::string& text);
};

}  // namespace testsupport::sysproxy_host
