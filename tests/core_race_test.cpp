// Interleavings of a shield start with a stop, a quit or a second start,
// forced with gates that hold the start inside a blocking step (or the task
// pool busy) until the test lets it go. Afterwards at most one engine runs,
// no child is left behind, the proxy points at a live engine or was given
// back, and the status message is the last action's.

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/commands/commands.h"
#include "core/dispatcher.h"
#include "core/lifecycle.h"
#include "core/runtime_state.h"
#include "core/shield.h"
#include "models_json.h"
#include "support/core_fakes.h"
#include "support/core_harness.h"
#include "support/sandbox.h"

using testsupport::CommandAnswer;
using testsupport::CoreHarness;
using testsupport::FakeServices;
using testsupport::Gate;

namespace {

class Race : public ::testing::Test {
  protected:
    void SetUp() override { fake.profile = testsupport::sample_profile(); }
    void TearDown() override {
        auto slot = core.state.mihomo_child.lock();
        mihomo_manager::stop_mihomo_child(*slot);
    }

    std::future<CommandAnswer> start_async() {
        return std::async(std::launch::async, [this] { return core.call("start_shield"); });
    }
    std::optional<int> held_pid() {
        auto slot = core.state.mihomo_child.lock();
        if (!slot->has_value()) return std::nullopt;
        return (*slot)->pid();
    }

    FakeServices fake;
    testsupport::FakeShell shell;
    CoreHarness core{&fake, &shell};
    Gate gate;
};

}  // namespace

TEST_F(Race, AStopDuringTheEngineStartCancelsTheStart) {
    fake.spawn_gate = &gate;
    auto start = start_async();
    ASSERT_TRUE(gate.wait_arrivals(1));

    CommandAnswer stop = core.call("stop_shield");
    EXPECT_TRUE(stop.ok) << stop.payload;
    gate.open();

    CommandAnswer started = start.get();
    EXPECT_FALSE(started.ok);
    EXPECT_EQ(started.payload, core::START_CANCELLED);
    EXPECT_EQ(held_pid(), std::nullopt);
    EXPECT_TRUE(testsupport::children_of_self().empty());
    EXPECT_EQ(fake.enables, 0);
    EXPECT_FALSE(fake.proxy_on);
}

TEST_F(Race, AStopWhileTheFirstHopIsCheckedStartsNoEngine) {
    fake.probe_gate = &gate;
    auto start = start_async();
    ASSERT_TRUE(gate.wait_arrivals(1));
    EXPECT_TRUE(core.call("emergency_restore_network").ok);
    gate.open();

    EXPECT_EQ(start.get().payload, "护盾启动已取消：启动过程中网络已被关闭、恢复或程序正在退出。");
    // No configuration either: it holds the landing's password.
    EXPECT_TRUE(fake.rendered_profiles.empty());
    EXPECT_EQ(fake.spawns.load(), 0);
    EXPECT_EQ(fake.enables, 0);
}

TEST_F(Race, AQuitDuringTheEngineStartLeavesNoEngineAndGivesTheProxyBack) {
    fake.spawn_gate = &gate;
    fake.proxy_on = true;  // taken over by an earlier start
    auto start = start_async();
    ASSERT_TRUE(gate.wait_arrivals(1));

    // The tray's quit on the main thread; the engine start finishes while the
    // clean-up waits for it.
    auto quit = std::async(std::launch::async, [this] {
        core::handle_tray_menu_event(core.ctx, core::TRAY_ITEM_QUIT);
    });
    ASSERT_TRUE(testsupport::wait_for([&] { return core.state.quitting.load(); }));
    gate.open();
    quit.get();

    EXPECT_EQ(start.get().payload, core::START_CANCELLED);
    EXPECT_EQ(held_pid(), std::nullopt);
    EXPECT_TRUE(testsupport::children_of_self().empty());
    EXPECT_EQ(fake.enables, 0);
    EXPECT_FALSE(fake.proxy_on);
    EXPECT_EQ(shell.calls.back(), "exit 0");
}

namespace {

// Whether the process runs and is not a zombie.
bool running(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Occupies every thread of the task pool until released, so a task started
// meanwhile waits in the queue, as it does on a busy machine.
class BusyTaskPool {
  public:
    BusyTaskPool() {
        const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
        // Shared with the jobs: a released thread may still be on its way out
        // of the gate when this object is gone.
        for (unsigned i = 0; i < threads; ++i)
            asio::post(platform::task_pool(), [gate = gate_] { gate->pass(); });
        ok_ = gate_->wait_arrivals(static_cast<int>(threads));
    }
    ~BusyTaskPool() { release(); }
    bool ok() const { return ok_; }
    void release() { gate_->open(); }

  private:
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    bool ok_ = false;
};

// Dispatches a command from this thread, as the window does, without
// waiting for its answer.
std::future<CommandAnswer> dispatch(core::CoreContext& ctx, const std::string& name,
                                    const std::string& args = "{}") {
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto answer = promise->get_future();
    core::handle_command(ctx, name, args, [promise](bool ok, std::string payload) {
        CommandAnswer a;
        a.ok = ok;
        a.payload = std::move(payload);
        promise->set_value(std::move(a));
    });
    return answer;
}

}  // namespace

// The user's order is the order the window sends the commands in: a stop
// sent right after a start calls it off, even when the start's task has not
// run yet because the pool is busy.
TEST_F(Race, ATakedownSentRightAfterAStartCallsItOffBeforeItsTaskRuns) {
    for (const char* takedown : {"stop_shield", "emergency_restore_network"}) {
        SCOPED_TRACE(takedown);
        fake.profile = testsupport::sample_profile();
        const int spawns_before = fake.spawns.load();
        const int enables_before = fake.enables;
        BusyTaskPool busy;
        ASSERT_TRUE(busy.ok());

        auto start = dispatch(core.ctx, "start_shield");
        CommandAnswer down = core.call(takedown);
        EXPECT_TRUE(down.ok) << down.payload;
        busy.release();

        ASSERT_EQ(start.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        CommandAnswer started = start.get();
        EXPECT_FALSE(started.ok);
        EXPECT_EQ(started.payload, core::START_CANCELLED);
        EXPECT_EQ(fake.spawns.load(), spawns_before);
        EXPECT_EQ(fake.enables, enables_before);
        EXPECT_FALSE(fake.proxy_on);
        EXPECT_EQ(held_pid(), std::nullopt);
    }
}

// A stop that comes while a start takes the proxy over waits for the start
// to finish, message included: its "护盾已关闭" is the one left standing.
TEST_F(Race, AStopAfterATakeoverIsNotOverwrittenByTheStartsMessage) {
    Gate enabling, restoring;
    enabling.open();
    restoring.open();
    fake.enable_gate = &enabling;
    fake.restore_gate = &restoring;

    // The message lock is held here, so the start stops at its message.
    std::promise<void> let_go;
    std::promise<void> holding;
    std::thread holder([&] {
        auto message = core.state.last_message.lock();
        holding.set_value();
        let_go.get_future().wait();
    });
    holding.get_future().wait();

    auto start = start_async();
    ASSERT_TRUE(enabling.wait_arrivals(1));
    auto stop = std::async(std::launch::async, [this] { return core.call("stop_shield"); });
    // With the message outside the start's step, the stop gets through to
    // its restore while the start's message is still to come.
    const bool stop_went_first = restoring.wait_arrivals(1, std::chrono::milliseconds(1500));
    let_go.set_value();
    holder.join();

    CommandAnswer started = start.get();
    CommandAnswer stopped = stop.get();
    EXPECT_FALSE(stop_went_first);
    EXPECT_TRUE(started.ok) << started.payload;
    ASSERT_TRUE(stopped.ok) << stopped.payload;
    const auto status = nlohmann::json::parse(core.call("get_shield_status").payload);
    EXPECT_EQ(status["last_message"], "护盾已关闭 · 已无痕还原 macOS 原有网络代理（Wi-Fi）");
    EXPECT_FALSE(status["shield_active"]);
    EXPECT_FALSE(fake.proxy_on);
    EXPECT_EQ(held_pid(), std::nullopt);
}

namespace {

// Engines that fight for the mixed port as real ones do: an engine started
// while another of ours holds the port cannot bind it and ends a moment
// later, yet its readiness test passed on the other's listener. The first
// spawn waits at `entry` before it starts anything.
class PortFight : public FakeServices {
  public:
    Gate entry;
    std::vector<int> losers;

    tovrin::Result<platform::ChildProcess> spawn_mihomo(const std::filesystem::path&) override {
        if (spawns.fetch_add(1) == 0) entry.pass();
        std::lock_guard<std::mutex> lk(mu);
        if (holder && running(*holder)) {
            auto child = platform::ChildProcess::spawn("/bin/sh", {"-c", "sleep 0.3"}, -1, -1);
            if (child.ok()) losers.push_back(child->pid());
            return child;
        }
        auto child = platform::ChildProcess::spawn("/bin/sleep", {"300"}, -1, -1);
        if (child.ok()) holder = child->pid();
        return child;
    }

    std::mutex mu;
    std::optional<int> holder;
};

}  // namespace

// The first start stands just before its engine starts when a second start
// comes. The second must not start an engine beside it: the loser of the
// port would pass for ready and could end up the one kept, with the proxy
// pointing at nothing.
TEST(RaceOfStarts, TwoOverlappingStartsLeaveExactlyOneEngineBehindTheProxy) {
    PortFight fake;
    fake.profile = testsupport::sample_profile();
    testsupport::FakeShell shell;
    CoreHarness core{&fake, &shell};

    auto first = std::async(std::launch::async, [&] { return core.call("start_shield"); });
    ASSERT_TRUE(fake.entry.wait_arrivals(1));
    auto second = std::async(std::launch::async, [&] { return core.call("start_shield"); });
    // Without one start at a time the second runs to its end meanwhile.
    (void)second.wait_for(std::chrono::milliseconds(1500));
    fake.entry.open();
    CommandAnswer a = first.get();
    CommandAnswer b = second.get();
    EXPECT_TRUE(a.ok) << a.payload;
    EXPECT_TRUE(b.ok) << b.payload;

    // Whatever lost the port has ended by now.
    std::vector<int> losers;
    {
        std::lock_guard<std::mutex> lk(fake.mu);
        losers = fake.losers;
    }
    for (int pid : losers) ASSERT_TRUE(testsupport::wait_for([&] { return !running(pid); }));
    const auto status = nlohmann::json::parse(core.call("get_shield_status").payload);
    EXPECT_TRUE(fake.proxy_on);
    EXPECT_TRUE(status["mihomo_running"]);
    EXPECT_TRUE(status["shield_active"]);
    {
        auto slot = core.state.mihomo_child.lock();
        ASSERT_TRUE(slot->has_value());
        EXPECT_EQ(testsupport::children_of_self(), std::vector<int>{(*slot)->pid()});
        mihomo_manager::stop_mihomo_child(*slot);
    }
}

// A start that fails once it has stopped the running engine leaves no proxy
// pointing at the mixed port where nothing of ours listens.
// The status message then says what the failed start left, never an
// earlier start's "on".
TEST_F(Race, AFailedRestartGivesTheProxyBack) {
    struct Case {
        const char* name;
        bool spawn_fails;
        bool takeover_fails;
        bool shield_on_before;
        int restores;
        const char* message;  // none: the message before the start stands
    };
    const Case cases[] = {
        {"engine fails on a running shield", true, false, true, 1,
         "护盾未能启动：内核启动失败 · 已无痕还原 macOS 原有网络代理（Wi-Fi）"},
        {"takeover fails on a running shield", false, true, true, 1,
         "护盾未能启动：接管系统代理失败：networksetup 失败 · "
         "已无痕还原 macOS 原有网络代理（Wi-Fi）"},
        {"engine fails with no proxy of ours to give back", true, false, false, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.spawn_error.reset();
        fake.enable_error.reset();
        fake.proxy_on = false;
        if (c.shield_on_before) {
            ASSERT_TRUE(core.call("start_shield").ok);
        }
        const int restores_before = fake.restores;
        const std::string message_before = *core.state.last_message.lock();
        if (c.spawn_fails) fake.spawn_error = "内核启动失败";
        if (c.takeover_fails) fake.enable_error = "networksetup 失败";

        CommandAnswer again = core.call("start_shield");
        EXPECT_FALSE(again.ok);
        EXPECT_EQ(held_pid(), std::nullopt);
        EXPECT_TRUE(testsupport::children_of_self().empty());
        EXPECT_FALSE(fake.proxy_on);
        EXPECT_EQ(fake.restores - restores_before, c.restores);
        EXPECT_EQ(*core.state.last_message.lock(), c.message ? c.message : message_before);
    }
}

// Quick setup waits on its scan: a mode set meanwhile is the one saved and
// kept, and a 解绑 sent meanwhile leaves no profile behind.
TEST_F(Race, AQuickSetupThatFinishesLateKeepsWhatWasSentAfterIt) {
    fake.scan.detected = true;
    fake.scan.host = "127.0.0.1";
    fake.scan.port = 7897;
    models::LocalVpnQuickSetupInput input;
    input.isp_landing.server = "203.0.113.7";
    input.isp_landing.port = 1080;
    input.routing_mode = models::RoutingMode::Rule;
    const std::string args = R"({"input":)" + ::json::to_compact(input) + "}";

    struct Case {
        const char* later;
        std::string args;
        bool saved;
    };
    const Case cases[] = {
        {"set_routing_mode", R"({"mode":"global"})", true},
        {"clear_profile", "{}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.later);
        fake.profile.reset();
        Gate scanning;
        fake.scan_gate = &scanning;
        auto setup =
            std::async(std::launch::async, [&] { return core.call("setup_local_vpn_isp", args); });
        ASSERT_TRUE(scanning.wait_arrivals(1));
        ASSERT_TRUE(core.call(c.later, c.args).ok);
        scanning.open();

        CommandAnswer answer = setup.get();
        fake.scan_gate = nullptr;
        if (c.saved) {
            ASSERT_TRUE(answer.ok) << answer.payload;
            ASSERT_TRUE(fake.profile.has_value());
            EXPECT_EQ(fake.profile->routing_mode, models::RoutingMode::Global);
            EXPECT_EQ(*core.state.routing_mode.lock(), models::RoutingMode::Global);
        } else {
            EXPECT_FALSE(answer.ok);
            EXPECT_EQ(answer.payload, core::commands::PROFILE_CHANGE_OVERTAKEN);
            EXPECT_FALSE(fake.profile.has_value());
        }
    }
}

// The user imports a profile and sets the mode right after; the save's task
// only runs once the mode is set. The mode set later stands, and the save
// writes the rest and answers the profile as saved.
TEST_F(Race, ASaveWhoseTaskRunsLateKeepsAModeSetAfterIt) {
    models::ServerProfile imported = testsupport::sample_profile();
    imported.label = "imported";
    imported.routing_mode = models::RoutingMode::Rule;
    fake.profile = testsupport::sample_profile();
    fake.refusal = "safe mode";  // the save's guard step stays off the host
    BusyTaskPool busy;
    ASSERT_TRUE(busy.ok());

    auto save =
        dispatch(core.ctx, "save_profile", R"({"profile":)" + ::json::to_compact(imported) + "}");
    CommandAnswer set = core.call("set_routing_mode", R"({"mode":"global"})");
    ASSERT_TRUE(set.ok) << set.payload;
    busy.release();

    ASSERT_EQ(save.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    CommandAnswer saved = save.get();
    ASSERT_TRUE(saved.ok) << saved.payload;
    models::ServerProfile expected = imported;
    expected.routing_mode = models::RoutingMode::Global;
    ASSERT_TRUE(fake.profile.has_value());
    EXPECT_EQ(*fake.profile, expected);
    EXPECT_EQ(saved.payload, ::json::to_compact(expected));
    EXPECT_EQ(*core.state.routing_mode.lock(), models::RoutingMode::Global);
}

// The user saves a profile while a start detects the landing's protocol,
// and again while it checks what was saved: the start checks each first hop
// saved during its checks and runs the last, checked. A check that fails
// answers its text and renders nothing; the profile stays as saved. A save
// that fails at once wrote nothing: the start runs the hop it checked.
TEST_F(Race, AStartChecksTheFirstHopSavedDuringItsChecks) {
    auto with_hop = [](uint16_t port) {
        models::ServerProfile p = testsupport::sample_profile();
        p.label = "imported " + std::to_string(port);
        p.local_vpn->port = port;
        p.reality.uuid = "reality of " + std::to_string(port);
        return p;
    };
    auto save_args = [](const models::ServerProfile& p) {
        return R"({"profile":)" + ::json::to_compact(p) + "}";
    };
    models::ServerProfile no_landing = with_hop(7003);
    no_landing.isp_landing->enabled = false;
    const models::ServerProfile started_from = testsupport::sample_profile();

    struct Case {
        const char* name;
        std::vector<std::string>
            saves;  // save_profile's arguments, one during each round of checks
        bool saves_ok;
        std::optional<uint16_t> runs;  // none: nothing rendered
        int checks;                    // probes and detections made
        models::ServerProfile on_disk;
        std::string answer;  // when nothing runs
    };
    const Case cases[] = {
        {"saved twice",
         {save_args(with_hop(7001)), save_args(with_hop(7002))},
         true,
         7002,
         3,
         with_hop(7002),
         ""},
        {"saved without a landing",
         {save_args(no_landing)},
         true,
         std::nullopt,
         1,
         no_landing,
         "请先配置有效的静态 ISP 落地代理。"},
        {"a save that fails at once",
         {R"({"profile":{"relay_mode":"nowhere"}})"},
         false,
         7890,
         1,
         started_from,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServices f;
        f.profile = started_from;
        std::vector<std::unique_ptr<Gate>> gates;
        for (size_t i = 0; i < c.saves.size(); ++i) {
            gates.push_back(std::make_unique<Gate>());
            f.detection_gates.push_back(gates.back().get());
        }
        CoreHarness h(&f, &shell);
        auto start = std::async(std::launch::async, [&] { return h.call("start_shield"); });
        for (size_t i = 0; i < c.saves.size(); ++i) {
            ASSERT_TRUE(gates[i]->wait_arrivals(1));
            CommandAnswer saved = h.call("save_profile", c.saves[i]);
            ASSERT_EQ(saved.ok, c.saves_ok) << saved.payload;
            gates[i]->open();
        }

        CommandAnswer started = start.get();
        ASSERT_TRUE(f.profile.has_value());
        EXPECT_EQ(f.probes, c.checks);
        if (!c.runs) {
            EXPECT_FALSE(started.ok);
            EXPECT_EQ(started.payload, c.answer);
            EXPECT_EQ(*f.profile, c.on_disk);
            EXPECT_TRUE(f.rendered_profiles.empty());
            EXPECT_EQ(f.spawns, 0);
            continue;
        }
        ASSERT_TRUE(started.ok) << started.payload;
        EXPECT_EQ(f.detections, c.checks);
        ASSERT_TRUE(f.profile->local_vpn.has_value());
        EXPECT_EQ(f.profile->local_vpn->port, *c.runs);
        EXPECT_EQ(f.profile->relay_mode, models::RelayMode::LocalVpn);
        EXPECT_EQ(f.profile->server_ip, "127.0.0.1:" + std::to_string(*c.runs));
        EXPECT_EQ(f.profile->label, c.on_disk.label);
        EXPECT_EQ(f.profile->reality, c.on_disk.reality);
        ASSERT_EQ(f.rendered_profiles.size(), 1u);
        EXPECT_EQ(f.rendered_profiles[0], *f.profile);
        auto slot = h.state.mihomo_child.lock();
        mihomo_manager::stop_mihomo_child(*slot);
    }
}

// A start's first hop comes from the profile it read. A save that lands
// after that read, whoever sent it, moves the hop the start checked: the
// start checks the saved one, or answers why it cannot and writes nothing.
// A save that landed before the read is simply what the start checks.
TEST_F(Race, AFirstHopSavedAfterTheStartsReadIsCheckedWhoeverSentIt) {
    models::ServerProfile imported = testsupport::sample_profile();
    imported.label = "imported";
    imported.local_vpn->port = 7001;
    imported.reality.uuid = "imported reality";
    const std::string unreadable = "读取本地档案失败: Permission denied (os error 13)";

    struct Case {
        const char* name;
        bool sent_before_start;
        bool lands_before_read;
        bool unreadable_at_turn;
        int probes;
        std::optional<std::string> answer;  // none: the start runs the saved hop
    };
    const Case cases[] = {
        {"sent before the start, lands during its checks", true, false, false, 2, std::nullopt},
        {"sent after the start, lands before its read", false, true, false, 1, std::nullopt},
        {"sent before the start, then the profile unreadable", true, false, true, 1, unreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServices f;
        f.profile = testsupport::sample_profile();
        Gate detecting;
        f.detection_gates = {&detecting};
        CoreHarness h(&f, &shell);

        // Each command is numbered when it arrives; its task may run later.
        std::optional<core::commands::ProfileRequest> save_request;
        if (c.sent_before_start) save_request = core::commands::ProfileRequest::arrive(h.state);
        core::StartTicket ticket(h.state);
        const uint64_t start_number = ticket.number();
        if (!c.sent_before_start) save_request = core::commands::ProfileRequest::arrive(h.state);
        auto run_save = [&] {
            return platform::block_on(core::commands::save_profile(h.ctx, imported, *save_request));
        };

        if (c.lands_before_read) {
            ASSERT_TRUE(run_save().ok());
        }
        auto start = std::async(std::launch::async, [&] {
            return platform::block_on(core::start_shield(h.ctx, std::move(ticket)));
        });
        if (!c.lands_before_read) {
            ASSERT_TRUE(detecting.wait_arrivals(1));
            ASSERT_TRUE(run_save().ok());
            if (c.unreadable_at_turn) f.load_error = unreadable;
        }
        detecting.open();

        auto started = start.get();
        EXPECT_EQ(f.probes, c.probes);
        ASSERT_TRUE(f.profile.has_value());
        if (c.answer) {
            ASSERT_FALSE(started.ok());
            EXPECT_EQ(started.error(), *c.answer);
            EXPECT_EQ(*f.profile, imported);
            EXPECT_TRUE(f.rendered_profiles.empty());
            EXPECT_EQ(f.spawns.load(), 0);
            EXPECT_EQ(h.state.profile_parts.at(core::ProfilePart::FirstHop), save_request->number);
            continue;
        }
        ASSERT_TRUE(started.ok()) << started.error();
        models::ServerProfile expected = imported;
        expected.relay_mode = models::RelayMode::LocalVpn;
        expected.server_ip = "127.0.0.1:7001";
        expected.local_vpn->protocol = *f.probe_answer;
        expected.isp_landing->protocol = f.detected_protocol;
        EXPECT_EQ(*f.profile, expected);
        ASSERT_EQ(f.rendered_profiles.size(), 1u);
        EXPECT_EQ(f.rendered_profiles[0], expected);
        // Both wrote the first hop; the record names the later request, as
        // a stamp never goes back.
        EXPECT_EQ(h.state.profile_parts.at(core::ProfilePart::FirstHop),
                  std::max(start_number, save_request->number));
        auto slot = h.state.mihomo_child.lock();
        mihomo_manager::stop_mihomo_child(*slot);
    }
}

// A stop that comes while a start holds its turn on the profile file: the
// start renders no configuration and starts no engine, and it checks no
// first hop again, not even one that was saved during its checks.
TEST_F(Race, AStopDuringTheStartsTurnOnTheFileEndsIt) {
    models::ServerProfile imported = testsupport::sample_profile();
    imported.label = "imported";
    imported.local_vpn->port = 7001;
    for (bool saved_during_checks : {false, true}) {
        SCOPED_TRACE(saved_during_checks ? "a first hop saved during the checks" : "its own");
        FakeServices f;
        f.profile = testsupport::sample_profile();
        Gate detecting, turn;
        f.detection_gates = {&detecting};
        CoreHarness h(&f, &shell);

        auto start = std::async(std::launch::async, [&] { return h.call("start_shield"); });
        ASSERT_TRUE(detecting.wait_arrivals(1));
        if (saved_during_checks) {
            CommandAnswer saved =
                h.call("save_profile", R"({"profile":)" + ::json::to_compact(imported) + "}");
            ASSERT_TRUE(saved.ok) << saved.payload;
        }
        f.load_gate = &turn;
        detecting.open();
        ASSERT_TRUE(turn.wait_arrivals(1));
        // The stop takes effect when it is sent; its own status read passes
        // the gate once the start's turn goes on.
        const uint64_t takedowns = h.state.takedowns.current();
        auto stop = std::async(std::launch::async, [&] { return h.call("stop_shield"); });
        ASSERT_TRUE(testsupport::wait_for([&] { return h.state.takedowns.current() > takedowns; }));
        turn.open();
        EXPECT_TRUE(stop.get().ok);

        EXPECT_EQ(start.get().payload, core::START_CANCELLED);
        EXPECT_EQ(f.probes, 1);
        EXPECT_EQ(f.detections, 1);
        EXPECT_TRUE(f.rendered_profiles.empty());
        EXPECT_EQ(f.spawns.load(), 0);
        if (saved_during_checks) {
            EXPECT_EQ(f.profile, imported);
        }
    }
}
