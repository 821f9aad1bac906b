// The system proxy when the app is killed right after any one of its tool
// calls during a takeover or a restore: whatever the user then does next
// (restore; takeover then restore; restore, takeover, restore), the network
// ends as it was before the first takeover.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "models.h"
#include "support/hostroot.h"
#include "support/kill_harness.h"
#include "support/network_host.h"
#include "support/sandbox.h"
#include "sysproxy/sysproxy.h"

namespace fs = std::filesystem;
using namespace testsupport::net;
using testsupport::HostRoot;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

constexpr uint16_t kPort = models::MIXED_PORT;

struct HostCase {
    const char* name;
    Json original;
    bool taken_over_before;  // a run of ours took over and was never restored
};

Json corporate_wifi() {
    Json wifi = service("Wi-Fi", "en0");
    wifi["web"] = proxy(true, "proxy.corp", 3128);
    wifi["secure_web"] = proxy(true, "proxy.corp", 3128);
    wifi["socks"] = proxy(false, "socks.corp", 1080);  // set up, switched off
    wifi["bypass_domains"] = {"*.corp", "10.0.0.0/8"};
    return wifi;
}

std::vector<HostCase> host_cases() {
    const Json one = host_state({corporate_wifi()}, "en0", {{"en0", iface(true, "10.0.0.2")}});
    Json lan = service("USB LAN", "en5");
    lan["socks"] = proxy(true, "10.0.0.5", 1080);
    lan["bypass_domains"] = Json::array();
    Json https_only = service("Wi-Fi", "en0");
    https_only["web"] = proxy(false, "old.proxy", 8080);
    https_only["secure_web"] = proxy(true, "secure.corp", 8443);
    return {
        {"corporate_proxy", one, false},
        // A VLAN comes last among scutil's scoped dictionaries and hides ours.
        {"two_active_services",
         host_state({corporate_wifi(), lan, service("VLAN", "vlan0")}, "en0",
                    {{"en0", iface(true, "192.168.1.23")},
                     {"en5", iface(true, "10.1.0.9")},
                     {"vlan0", iface(true, "10.9.0.2")}}),
         false},
        {"https_only", host_state({https_only}, "en0", {{"en0", iface(true, "10.0.0.2")}}), false},
        {"already_on_17890", one, true},
    };
}

enum class Killed { Takeover, Restore };

struct Param {
    size_t host;
    Killed flow;
    // For the longest flows: the share of the calls this test kills at
    // (part, part + parts, ...), so that no one test runs long.
    unsigned part = 0;
    unsigned parts = 1;
};

class KillSysproxy : public ::testing::TestWithParam<Param> {
  protected:
    HostRoot host;
    TempDir data;
    ScopedEnv safe{"TOVRIN_SAFE_MODE", std::nullopt};
    fs::path runtime = data.path() / "runtime";

    static void take_over(const fs::path& runtime) {
        (void)sysproxy::enable_system_proxy(runtime, kPort);
    }
    static void restore(const fs::path& runtime) {
        (void)sysproxy::restore_system_proxy(runtime, kPort);
    }
};

std::string param_name(const ::testing::TestParamInfo<Param>& info) {
    return std::string(host_cases()[info.param.host].name) +
           (info.param.flow == Killed::Takeover ? "_takeover" : "_restore") +
           (info.param.part ? "_" + std::to_string(info.param.part) : "");
}

}  // namespace

TEST_P(KillSysproxy, NextStepsGiveTheNetworkBack) {
    const HostCase c = host_cases()[GetParam().host];
    const Killed flow = GetParam().flow;
    Json start = c.original;
    start.erase("calls");  // the log only slows every call down

    // The host the flow starts from, taken once and put back before each run.
    fs::remove_all(runtime);
    host.set_state(start);
    if (c.taken_over_before || flow == Killed::Restore) take_over(runtime);
    const testsupport::Snapshot prepared({host.state_path(), runtime});

    // The user's natural next steps; the first is also where the third
    // starts, so it is checked on the way.
    const auto expect_original = [&] {
        const Json now = host.state();
        EXPECT_EQ(effective(now), effective(c.original));
        // A switched-off proxy the user had set up keeps its host and port.
        for (const auto& s : c.original["network"]["services"]) {
            for (const char* k : {"web", "secure_web", "socks"}) {
                if (s.contains(k) && s[k].value("server", "") != "") {
                    EXPECT_EQ(service_of(now, s["name"])[k], s[k]) << s["name"] << " " << k;
                }
            }
        }
        EXPECT_FALSE(fs::exists(runtime / sysproxy::SERVICE_BACKUP_FILE));
    };
    const unsigned kills = testsupport::for_every_kill(
        host, [&] { prepared.put_back(); },
        [&] {
            if (flow == Killed::Takeover)
                take_over(runtime);
            else
                restore(runtime);
        },
        [&] {
            const testsupport::Snapshot killed({host.state_path(), runtime});
            {
                SCOPED_TRACE("restore, then takeover and restore");
                restore(runtime);
                expect_original();
                take_over(runtime);
                restore(runtime);
                expect_original();
            }
            killed.put_back();
            {
                SCOPED_TRACE("takeover, then restore");
                take_over(runtime);
                restore(runtime);
                expect_original();
            }
        },
        GetParam().part ? testsupport::KillPlan{GetParam().part, GetParam().parts}
                        : testsupport::KillPlan{});
    EXPECT_GT(kills, 0u);
}

INSTANTIATE_TEST_SUITE_P(Hosts, KillSysproxy,
                         ::testing::Values(Param{0, Killed::Takeover}, Param{0, Killed::Restore},
                                           Param{1, Killed::Takeover, 1, 3},
                                           Param{1, Killed::Takeover, 2, 3},
                                           Param{1, Killed::Takeover, 3, 3},
                                           Param{1, Killed::Restore, 1, 2},
                                           Param{1, Killed::Restore, 2, 2},
                                           Param{2, Killed::Takeover}, Param{2, Killed::Restore},
                                           Param{3, Killed::Takeover}, Param{3, Killed::Restore}),
                         param_name);
