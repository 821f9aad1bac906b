// Commands as an impatient user sends them: start, stop, emergency restore,
// clear, save, apply and restore of the guard in a seeded random order, the
// synchronous ones from one thread as the window sends them, the task
// commands also from other threads, all against the real subsystems, the
// engine stand-in, the macOS host stand-in and loopback SOCKS5 peers. After
// an emergency restore and the exit clean-up the host must be exactly as it
// began (proxies, bypass lists, browsers' keys, time zone), no engine may be
// left, and every call must have been answered exactly once.
//
// TOVRIN_CONCURRENCY_SEED and TOVRIN_CONCURRENCY_ROUNDS replay or lengthen a
// run; the defaults keep it short enough for every build.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/dispatcher.h"
#include "core/lifecycle.h"
#include "core/runtime_state.h"
#include "mihomo_manager/mihomo_manager.h"
#include "models_json.h"
#include "support/core_harness.h"
#include "support/engine_standin.h"
#include "support/guard_host.h"
#include "support/netns.h"
#include "support/network_host.h"
#include "support/peers.h"
#include "support/timezone_host.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::array<const char*, 4> kDomains = {"com.google.Chrome", "com.microsoft.edgemac",
                                                 "com.brave.Browser", "company.thebrowser.Browser"};

// Under ThreadSanitizer every tool run of the stand-ins is instrumented too,
// and a round takes several times as long.
#if defined(__SANITIZE_THREAD__)
constexpr unsigned kDefaultRounds = 2;
#else
constexpr unsigned kDefaultRounds = 3;
#endif

unsigned env_number(const char* name, unsigned fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    return static_cast<unsigned>(std::strtoul(v, nullptr, 10));
}

using testsupport::net::proxy;

// Two services, each proxy kind with a host and port of its own (some
// switched on, some off), so every field the takeover writes has an original
// to come back to. (A proxy that never had a host keeps the shield's host
// and port after a restore, switched off: the tool cannot set an empty one.)
Json original_network() {
    Json wifi = {{"name", "Wi-Fi"},
                 {"device", "en0"},
                 {"enabled", true},
                 {"web", proxy(true, "proxy.corp", 3128)},
                 {"secure_web", proxy(false, "proxy.corp", 3129)},
                 {"socks", proxy(true, "socks.corp", 1080)},
                 {"bypass_domains", Json::array({"*.corp", "*.local"})}};
    Json lan = {{"name", "Ethernet"},
                {"device", "en1"},
                {"enabled", true},
                {"web", proxy(false, "proxy.lan", 8080)},
                {"secure_web", proxy(false, "proxy.lan", 8443)},
                {"socks", proxy(false, "socks.lan", 1081)},
                {"bypass_domains", Json::array({"169.254/16"})}};
    return {{"services", Json::array({wifi, lan})},
            {"interfaces",
             {{"en0", {{"status", "active"}, {"inet", Json::array({"192.168.1.23"})}}},
              {"en1", {{"status", "active"}, {"inet", Json::array({"192.168.2.5"})}}}}},
            {"default_route", {{"interface", "en0"}, {"gateway", "192.168.1.1"}}}};
}

// Counts answers per call; waits until every call has had its answer. The
// counts outlive the test body, should a late answer come after it.
class Answers {
  public:
    core::Reply expect(std::string name) {
        auto slot = std::make_shared<int>(0);
        {
            std::lock_guard<std::mutex> lk(s_->mu);
            s_->calls.push_back({std::move(name), slot});
        }
        return [s = s_, slot](bool, std::string) {
            std::lock_guard<std::mutex> lk(s->mu);
            ++*slot;
            s->cv.notify_all();
        };
    }
    bool wait_all(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lk(s_->mu);
        return s_->cv.wait_for(lk, limit, [&] {
            for (const auto& c : s_->calls)
                if (*c.second == 0) return false;
            return true;
        });
    }
    // Names of calls answered other than exactly once.
    std::vector<std::string> not_once() {
        std::lock_guard<std::mutex> lk(s_->mu);
        std::vector<std::string> out;
        for (const auto& c : s_->calls)
            if (*c.second != 1) out.push_back(c.first + " x" + std::to_string(*c.second));
        return out;
    }
    size_t size() {
        std::lock_guard<std::mutex> lk(s_->mu);
        return s_->calls.size();
    }

  private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::pair<std::string, std::shared_ptr<int>>> calls;
    };
    std::shared_ptr<State> s_ = std::make_shared<State>();
};

class Concurrency : public testsupport::GuardHost {
  protected:
    void SetUp() override {
        if (auto why = testsupport::enter_private_netns(); !why.empty())
            GTEST_SKIP() << "needs port 17890 to itself: " << why;
        lay_out_users_browsers_and_zone();
        edit_state([](Json& s) { s["network"] = original_network(); });
        testsupport::install_engine_standin(mihomo_manager::get_app_data_dir());
        first_hop = testsupport::start_microsocks(0);
        landing = testsupport::start_microsocks(0);
        ASSERT_TRUE(mihomo_manager::save_profile_to_disk(profile()).ok());
    }
    void TearDown() override {
        auto slot = core.state.mihomo_child.lock();
        mihomo_manager::stop_mihomo_child(*slot);
    }

    models::ServerProfile profile() const {
        return testsupport::loopback_profile(first_hop.port(), landing.port());
    }

    // What the user would see of the host.
    Json host_now() const {
        Json s = host_.state();
        Json browsers = Json::object();
        for (const char* d : kDomains) {
            auto v = policy(d);
            browsers[d] = v ? Json(*v) : Json(nullptr);
        }
        return {{"network", s.at("network")},
                {"browsers", browsers},
                {"zone", testsupport::localtime_link(root())}};
    }

    testsupport::ScopedEnv xdg_{"XDG_DATA_HOME", std::nullopt};
    testsupport::ScopedEnv knob_never_{testsupport::ENGINE_NEVER_LISTEN, std::nullopt};
    testsupport::ChildPeer first_hop, landing;
    testsupport::CoreHarness core;
};

struct Command {
    const char* name;
    bool task;
};

constexpr std::array<Command, 7> kCommands = {{
    {"start_shield", true},
    {"stop_shield", false},
    {"emergency_restore_network", false},
    {"clear_profile", false},
    {"save_profile", true},
    {"apply_env_guard_now", true},
    {"restore_env_guard", false},
}};

constexpr std::array<Command, 3> kTaskCommands = {{
    {"start_shield", true},
    {"save_profile", true},
    {"apply_env_guard_now", true},
}};

}  // namespace

TEST_F(Concurrency, RandomCommandsThenEmergencyRestoreAndExitGiveTheHostBack) {
    const unsigned seed = env_number("TOVRIN_CONCURRENCY_SEED", 18);
    const unsigned rounds = env_number("TOVRIN_CONCURRENCY_ROUNDS", kDefaultRounds);
    constexpr int kMainCommands = 8;
    constexpr int kClients = 2;
    constexpr int kClientCommands = 2;
    const Json before = host_now();
    const std::string save_args = R"({"profile":)" + ::json::to_compact(profile()) + "}";
    const auto args_of = [&](const char* name) {
        return std::string(name) == "save_profile" ? save_args : std::string("{}");
    };

    Answers answers;
    for (unsigned round = 0; round < rounds; ++round) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&, c] {
                std::mt19937 rng(seed * 1000 + round * 10 + static_cast<unsigned>(c) + 1);
                for (int i = 0; i < kClientCommands; ++i) {
                    const Command& cmd = kTaskCommands[rng() % kTaskCommands.size()];
                    core::handle_command(core.ctx, cmd.name, args_of(cmd.name),
                                         answers.expect(cmd.name));
                }
            });
        }
        // The window's thread: synchronous commands answer here, tasks go on.
        std::mt19937 rng(seed * 1000 + round * 10);
        for (int i = 0; i < kMainCommands; ++i) {
            const Command& cmd = kCommands[rng() % kCommands.size()];
            core::handle_command(core.ctx, cmd.name, args_of(cmd.name), answers.expect(cmd.name));
        }
        for (auto& t : clients) t.join();
        ASSERT_TRUE(answers.wait_all(std::chrono::seconds(120)));
    }
    EXPECT_EQ(answers.size(), rounds * (kMainCommands + kClients * kClientCommands));
    EXPECT_EQ(answers.not_once(), std::vector<std::string>{});

    ASSERT_TRUE(core.call("emergency_restore_network").ok);
    core::handle_run_event(core.ctx, {core::RunEvent::Kind::ExitRequested});
    core::handle_run_event(core.ctx, {core::RunEvent::Kind::Exit});

    EXPECT_EQ(host_now(), before);
    {
        auto slot = core.state.mihomo_child.lock();
        EXPECT_FALSE(slot->has_value());
    }
    EXPECT_FALSE(testsupport::port_accepts("127.0.0.1", models::MIXED_PORT));
    std::vector<int> others;
    for (int pid : testsupport::children_of_self())
        if (pid != first_hop.pid() && pid != landing.pid()) others.push_back(pid);
    EXPECT_EQ(others, std::vector<int>{});
}
