// A restore sent while an environment-guard apply is still in its geo
// lookups, on a network as slow as a real one can be: the lookup services
// accept and never answer, so the apply waits out its request limits. The
// restore is sent through the dispatcher as the window sends it, and the
// apply that finishes afterwards must change nothing it would undo.

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "env_guard/env_guard.h"
#include "mihomo_manager/mihomo_manager.h"
#include "models_json.h"
#include "support/core_harness.h"
#include "support/guard_host.h"
#include "support/network_host.h"
#include "support/peers.h"
#include "support/timezone_host.h"

namespace fs = std::filesystem;
using testsupport::CommandAnswer;

namespace {

constexpr std::array<const char*, 4> kDomains = {"com.google.Chrome", "com.microsoft.edgemac",
                                                 "com.brave.Browser", "company.thebrowser.Browser"};

struct Overlap {
    const char* apply;    // the command that applies the guard
    const char* restore;  // the command sent during its lookups
};

class GuardOvertake : public testsupport::GuardHost, public ::testing::WithParamInterface<Overlap> {
  protected:
    void SetUp() override {
        lay_out_users_browsers_and_zone();
        edit_state([](nlohmann::json& s) {
            namespace net = testsupport::net;
            s["network"] = net::host_state({net::service("Wi-Fi", "en0")}, "en0",
                                           {{"en0", net::iface(true, "192.168.1.23")}})["network"];
        });
        ASSERT_TRUE(mihomo_manager::save_profile_to_disk(profile()).ok());
    }

    // A public landing address, so the zone is looked up; no first hop, so
    // the lookups go straight to the (silent) services.
    static models::ServerProfile profile() {
        models::ServerProfile p;
        p.label = "mine";
        p.server_ip = "127.0.0.1:7890";
        p.provisioned_at = "2026-01-01T00:00:00+00:00";
        models::IspLandingConfig isp;
        isp.enabled = true;
        isp.server = "8.8.8.8";
        isp.port = 1080;
        p.isp_landing = isp;
        return p;
    }

    std::map<std::string, std::optional<std::string>> observed() const {
        std::map<std::string, std::optional<std::string>> m;
        for (const char* d : kDomains) m[d] = policy(d);
        m["/etc/localtime"] = testsupport::localtime_link(root());
        return m;
    }
    fs::path record() const {
        return mihomo_manager::get_app_data_dir() / "runtime" / "prev_env_guard.json";
    }

    std::unique_ptr<testsupport::TcpServer> geo = testsupport::silent_listener();
    testsupport::ScopedEnv primary_{"TOVRIN_ENDPOINT_GEO_PRIMARY",
                                    "http://127.0.0.1:" + std::to_string(geo->port())};
    testsupport::ScopedEnv secondary_{"TOVRIN_ENDPOINT_GEO_SECONDARY",
                                      "http://127.0.0.1:" + std::to_string(geo->port())};
    testsupport::ScopedEnv xdg_{"XDG_DATA_HOME", std::nullopt};
    testsupport::CoreHarness core;
};

}  // namespace

TEST_P(GuardOvertake, ARestoreSentDuringTheLookupsIsNotUndoneByTheApply) {
    const Overlap o = GetParam();
    const auto original = observed();
    const std::string args = std::string(o.apply) == "save_profile"
                                 ? R"({"profile":)" + ::json::to_compact(profile()) + "}"
                                 : "{}";

    auto apply = std::async(std::launch::async,
                            [&] { return core.call(o.apply, args, std::chrono::seconds(60)); });
    ASSERT_TRUE(
        testsupport::wait_for([&] { return geo->accepted() >= 1; }, std::chrono::seconds(20)));
    CommandAnswer restored = core.call(o.restore);
    ASSERT_TRUE(restored.ok) << restored.payload;
    const std::string restore_message =
        nlohmann::json::parse(core.call("get_shield_status").payload)["last_message"];

    CommandAnswer applied = apply.get();
    if (std::string(o.apply) == "save_profile") {
        // The save still saves; only its guard step is called off.
        ASSERT_TRUE(applied.ok) << applied.payload;
        auto saved = mihomo_manager::load_saved_profile();
        ASSERT_TRUE(saved.ok() && saved->has_value());
        EXPECT_EQ(**saved, profile());
    } else {
        EXPECT_FALSE(applied.ok);
        EXPECT_EQ(applied.payload, env_guard::APPLY_CALLED_OFF);
    }
    EXPECT_EQ(observed(), original);
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_TRUE(osascript_calls().empty());
    EXPECT_EQ(nlohmann::json::parse(core.call("get_shield_status").payload)["last_message"],
              restore_message);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, GuardOvertake,
    ::testing::Values(Overlap{"apply_env_guard_now", "restore_env_guard"},
                      Overlap{"apply_env_guard_now", "emergency_restore_network"},
                      Overlap{"save_profile", "restore_env_guard"},
                      Overlap{"save_profile", "emergency_restore_network"}),
    [](const auto& info) { return std::string(info.param.apply) + "_then_" + info.param.restore; });
