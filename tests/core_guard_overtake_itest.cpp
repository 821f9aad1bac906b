// A restore sent while an environment-guard apply is still in its geo
// lookups, on a network as slow as a real one can be: the lookup services
// accept and never answer, so the apply waits out its request limits. The
// restore is sent through the dispatcher as the window sends it, and the
// apply that finishes afterwards must change nothing it would undo.

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "env_guard/env_guard.h"
#include "mihomo_manager/mihomo_manager.h"
#include "models_json.h"
#include "support/core_harness.h"
#include "support/guard_host.h"
#include "support/peers.h"

namespace fs = std::filesystem;
using testsupport::CommandAnswer;

namespace {

struct Overlap {
    const char* apply;    // the command that applies the guard
    const char* restore;  // the command sent during its lookups
};

constexpr const char* kLanding = "8.8.8.8";

class GuardOvertake : public testsupport::GuardCommandsHost,
                      public ::testing::WithParamInterface<Overlap> {
  protected:
    // A public landing address, so the zone is looked up; no first hop, so
    // the lookups go straight to the (silent) services.
    void SetUp() override { lay_out(kLanding); }
    static models::ServerProfile profile() { return GuardCommandsHost::profile(kLanding); }

    std::unique_ptr<testsupport::TcpServer> geo = testsupport::silent_listener();
    testsupport::ScopedEnv primary_{"TOVRIN_ENDPOINT_GEO_PRIMARY",
                                    "http://127.0.0.1:" + std::to_string(geo->port())};
    testsupport::ScopedEnv secondary_{"TOVRIN_ENDPOINT_GEO_SECONDARY",
                                      "http://127.0.0.1:" + std::to_string(geo->port())};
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
