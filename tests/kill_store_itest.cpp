// The profile store when the app is killed in the middle of its saves: the
// file is always one whole profile, and no copy of it outlives the next save
// or delete.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mihomo_manager/mihomo_manager.h"
#include "models_json.h"
#include "support/kill_harness.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Ended;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

models::ServerProfile profile(const std::string& label, size_t padding) {
    models::ServerProfile p;
    p.relay_mode = models::RelayMode::LocalVpn;
    p.label = label + std::string(padding, 'x');
    models::IspLandingConfig isp;
    isp.enabled = true;
    isp.server = "203.0.113.9";
    isp.port = 1080;
    isp.username = "user";
    isp.password = "isp-password";
    p.isp_landing = isp;
    return p;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(KillDuringSaves, NeverATornFileAndNoCopyAfterTheNextSaveOrDelete) {
    TempDir home;
    ScopedEnv home_env("HOME", home.path().string());
    ScopedEnv xdg_env("XDG_DATA_HOME", std::nullopt);
    const fs::path dir = mihomo_manager::get_app_data_dir();
    // Two texts of different lengths: a torn file would read as neither.
    const auto a = profile("a", 10);
    const auto b = profile("b", 5000);

    int leftovers_seen = 0;
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        pid_t app = testsupport::fork_child([&] {
            for (unsigned i = 0;; ++i) (void)mihomo_manager::save_profile_to_disk(i % 2 ? b : a);
        });
        std::this_thread::sleep_for(std::chrono::microseconds(500 + 700 * (round % 8)));
        ::kill(app, SIGKILL);
        ASSERT_EQ(testsupport::reap(app), Ended::Killed);

        if (fs::exists(dir)) leftovers_seen += names_in(dir).size() > 1;
        // What the next start reads is one of the two profiles, or none.
        auto loaded = mihomo_manager::load_saved_profile();
        ASSERT_TRUE(loaded.ok()) << loaded.error();
        if (loaded.value()) {
            EXPECT_TRUE(*loaded.value() == a || *loaded.value() == b);
        }

        if (round % 3 == 2) {
            ASSERT_TRUE(mihomo_manager::delete_saved_profile().ok());
            EXPECT_TRUE(!fs::exists(dir) || names_in(dir).empty());
        } else {
            ASSERT_TRUE(mihomo_manager::save_profile_to_disk(a).ok());
            EXPECT_EQ(names_in(dir), std::vector<std::string>{"profile.json"});
        }
    }
    // How often a kill hit the window between a temporary's creation and its
    // rename (the load above already removes what it left).
    RecordProperty("rounds_with_leftovers", leftovers_seen);
}

TEST(KillDuringSaves, LoadRemovesCopiesAKilledSaveLeft) {
    TempDir home;
    ScopedEnv home_env("HOME", home.path().string());
    ScopedEnv xdg_env("XDG_DATA_HOME", std::nullopt);
    const fs::path dir = mihomo_manager::get_app_data_dir();
    fs::create_directories(dir);
    // One of the atomic writer, one of the mkstemp saves of earlier versions.
    testsupport::write_file(dir / ".profile.json.tmp-1-0", "{\"password\":\"p\"}");
    testsupport::write_file(dir / ".profile.json.aB3xY9", "{\"password\":\"p\"}");

    auto loaded = mihomo_manager::load_saved_profile();
    ASSERT_TRUE(loaded.ok());
    EXPECT_FALSE(loaded.value().has_value());
    EXPECT_TRUE(names_in(dir).empty());
}
