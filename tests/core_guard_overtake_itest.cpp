// Commands sent while an environment-guard apply is still in its geo
// lookups, on a network as slow as a real one can be: the lookup services
// accept and never answer, so the apply waits out its request limits. The
// commands go through the dispatcher as the window sends them. A restore
// sent meanwhile must not be undone by the apply; a command that fails at
// once must not call it off; a landing saved meanwhile is what it aligns to.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "env_guard/env_guard.h"
#include "mihomo_manager/mihomo_manager.h"
#include "models_json.h"
#include "support/core_harness.h"
#include "support/guard_host.h"
#include "support/http_server.h"
#include "support/peers.h"

namespace fs = std::filesystem;
using testsupport::CommandAnswer;

namespace {

struct Overlap {
    const char* apply;    // the command that applies the guard
    const char* restore;  // the command sent during its lookups
};

constexpr const char* kLanding = "8.8.8.8";

// The lookup services accept and never answer.
class SilentGeo : public testsupport::GuardCommandsHost {
  protected:
    // A public landing address, so the zone is looked up; no first hop, so
    // the lookups go straight to the (silent) services.
    void SetUp() override { lay_out(kLanding); }
    static models::ServerProfile profile() { return GuardCommandsHost::profile(kLanding); }

    // Until the apply is inside its lookups, which last 2 x 4 s from here.
    bool looking_up() const {
        return testsupport::wait_for([&] { return geo->accepted() >= 1; },
                                     std::chrono::seconds(20));
    }

    std::unique_ptr<testsupport::TcpServer> geo = testsupport::silent_listener();
    testsupport::ScopedEnv primary_{"TOVRIN_ENDPOINT_GEO_PRIMARY",
                                    "http://127.0.0.1:" + std::to_string(geo->port())};
    testsupport::ScopedEnv secondary_{"TOVRIN_ENDPOINT_GEO_SECONDARY",
                                      "http://127.0.0.1:" + std::to_string(geo->port())};
};

class GuardOvertake : public SilentGeo, public ::testing::WithParamInterface<Overlap> {};

}  // namespace

// Commands sent during the lookups that fail at once change nothing, so
// they call nothing off: the apply still protects the user.
TEST_F(SilentGeo, AnApplyStandsWhenLaterCommandsFailAtOnce) {
    const auto original = observed();
    models::LocalVpnQuickSetupInput no_server;
    no_server.isp_landing = *profile().isp_landing;
    no_server.isp_landing.port = 0;
    const std::pair<const char*, std::string> failing[] = {
        {"setup_local_vpn_isp", R"({"input":)" + ::json::to_compact(no_server) + "}"},
        {"save_profile", R"({"profile":{"relay_mode":"nowhere"}})"},
        {"update_isp_landing", R"({"ispLanding":null})"},
    };

    auto apply = std::async(std::launch::async, [&] {
        return core.call("apply_env_guard_now", "{}", std::chrono::seconds(60));
    });
    ASSERT_TRUE(looking_up());
    for (const auto& [command, args] : failing) {
        SCOPED_TRACE(command);
        CommandAnswer failed = core.call(command, args);
        EXPECT_FALSE(failed.ok) << failed.payload;
    }

    CommandAnswer applied = apply.get();
    ASSERT_TRUE(applied.ok) << applied.payload;
    EXPECT_EQ(policy(testsupport::browsers::kChrome), testsupport::browsers::kPolicy);
    EXPECT_EQ(testsupport::localtime_link(root()), testsupport::browsers::kLosAngelesLink);
    EXPECT_TRUE(fs::exists(record()));
    EXPECT_EQ(nlohmann::json::parse(core.call("get_shield_status").payload)["last_message"],
              nlohmann::json::parse(applied.payload)["detail"]);
}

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

namespace {

constexpr const char* kOldLanding = "8.8.8.8";  // in Tokyo
constexpr const char* kNewLanding = "8.8.4.4";  // in Seoul
constexpr uint16_t kLandingPort = 1080;

// A first hop that speaks SOCKS5: it refuses every connection at once but
// those to the landings' port, which it accepts and never answers. So a
// lookup through it falls back to a direct one at once, while a protocol
// detection of a landing through it waits out its limits.
std::unique_ptr<testsupport::TcpServer> hop_that_holds_landings() {
    return std::make_unique<testsupport::TcpServer>("127.0.0.1", 0, [](int fd) {
        std::string greeting = testsupport::read_exactly(fd, 2);
        if (greeting.size() < 2) return;
        (void)testsupport::read_exactly(fd, static_cast<unsigned char>(greeting[1]));
        testsupport::write_all(fd, std::string("\x05\x00", 2));
        std::string head = testsupport::read_exactly(fd, 4);
        if (head.size() < 4) return;
        size_t address = head[3] == 0x01 ? 4 : head[3] == 0x04 ? 16 : 0;
        if (head[3] == 0x03) {
            std::string n = testsupport::read_exactly(fd, 1);
            if (n.empty()) return;
            address = static_cast<unsigned char>(n[0]);
        }
        (void)testsupport::read_exactly(fd, address);
        std::string port = testsupport::read_exactly(fd, 2);
        if (port.size() < 2) return;
        const unsigned p =
            static_cast<unsigned char>(port[0]) * 256u + static_cast<unsigned char>(port[1]);
        if (p == kLandingPort) return testsupport::hold_open(fd);
        testsupport::write_all(fd, std::string("\x05\x05\x00\x01\0\0\0\0\0\0", 10));
    });
}

std::optional<std::string> saved_landing() {
    auto saved = mihomo_manager::load_saved_profile();
    if (!saved.ok() || !saved->has_value() || !(*saved)->isp_landing) return std::nullopt;
    return (*saved)->isp_landing->server;
}

// The user saves a new landing in the editor and, while its protocol is
// detected, clicks 同步时区与 WebRTC. The old landing's lookups answer only
// once the new landing is saved.
class AlignedToTheLatest : public testsupport::GuardCommandsHost {
  protected:
    void SetUp() override {
        lay_out(kOldLanding);
        testsupport::lay_out_zones(root(), {"Asia/Tokyo", "Asia/Seoul"});
        set_prompt("accept");
        models::ServerProfile p = profile(kOldLanding);
        p.isp_landing->port = kLandingPort;
        models::LocalVpnConfig first_hop;
        first_hop.host = "127.0.0.1";
        first_hop.port = hop->port();
        p.local_vpn = first_hop;
        ASSERT_TRUE(mihomo_manager::save_profile_to_disk(p).ok());
    }

    static testsupport::CannedResponse lookup(const testsupport::SeenRequest& r) {
        const bool old_landing = r.target.find(kOldLanding) != std::string::npos;
        const bool primary = r.target.rfind("/json/", 0) != 0;
        if (old_landing) {
            // Held (within reason) until the new landing is on disk.
            (void)testsupport::wait_for([] { return saved_landing() == kNewLanding; },
                                        std::chrono::seconds(10));
        }
        const char* zone = old_landing ? "Asia/Tokyo" : "Asia/Seoul";
        return primary ? testsupport::CannedResponse::json(
                             std::string(R"({"success":true,"timezone":{"id":")") + zone + "\"}}")
                       : testsupport::CannedResponse::json(
                             std::string(R"({"status":"success","timezone":")") + zone + "\"}");
    }

    std::unique_ptr<testsupport::TcpServer> hop = hop_that_holds_landings();
    testsupport::HttpServer geo{&AlignedToTheLatest::lookup};
    testsupport::ScopedEnv primary_{"TOVRIN_ENDPOINT_GEO_PRIMARY", geo.base_url()};
    testsupport::ScopedEnv secondary_{"TOVRIN_ENDPOINT_GEO_SECONDARY", geo.base_url()};
};

}  // namespace

TEST_F(AlignedToTheLatest, AnApplyDuringALandingUpdateAlignsToTheNewLanding) {
    models::IspLandingConfig landing;
    landing.server = kNewLanding;
    landing.port = kLandingPort;
    auto update = std::async(std::launch::async, [&] {
        return core.call("update_isp_landing",
                         R"({"ispLanding":)" + ::json::to_compact(landing) + "}",
                         std::chrono::seconds(60));
    });
    ASSERT_TRUE(
        testsupport::wait_for([&] { return hop->accepted() >= 1; }, std::chrono::seconds(20)));
    auto apply = std::async(std::launch::async, [&] {
        return core.call("apply_env_guard_now", "{}", std::chrono::seconds(60));
    });

    CommandAnswer updated = update.get();
    ASSERT_TRUE(updated.ok) << updated.payload;
    CommandAnswer applied = apply.get();
    ASSERT_TRUE(applied.ok) << applied.payload;
    EXPECT_EQ(saved_landing(), kNewLanding);
    // The apply looked up the old landing, then aligned to the one saved meanwhile.
    EXPECT_EQ(nlohmann::json::parse(applied.payload)["target_timezone"], "Asia/Seoul");
    EXPECT_EQ(testsupport::localtime_link(root()), "/var/db/timezone/zoneinfo/Asia/Seoul");
    auto backup = env_guard::load_backup(record().parent_path());
    ASSERT_TRUE(backup.has_value());
    EXPECT_EQ(backup->applied_iana_timezone, "Asia/Seoul");
    EXPECT_EQ(backup->original_timezone, "Europe/Berlin");
}
