// Interleavings of a shield start with a stop, a quit or a second start,
// forced with gates that hold the start inside a blocking step until the
// test lets it go. Afterwards at most one engine runs, no child is left
// behind, and the proxy points at a live engine or was given back.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "core/lifecycle.h"
#include "core/runtime_state.h"
#include "core/shield.h"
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

    EXPECT_EQ(start.get().payload, core::START_CANCELLED);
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

TEST_F(Race, TwoOverlappingStartsLeaveExactlyOneEngine) {
    fake.spawn_gate = &gate;
    auto first = start_async();
    auto second = start_async();
    ASSERT_TRUE(gate.wait_arrivals(2));
    gate.open();

    CommandAnswer a = first.get();
    CommandAnswer b = second.get();
    EXPECT_TRUE(a.ok || b.ok) << a.payload << " / " << b.payload;
    auto pid = held_pid();
    ASSERT_TRUE(pid.has_value());
    EXPECT_EQ(testsupport::children_of_self(), std::vector<int>{*pid});
    EXPECT_TRUE(fake.proxy_on);
    // The status sees the one engine behind the proxy.
    EXPECT_NE(core.call("get_shield_status").payload.find(R"("shield_active":true)"),
              std::string::npos);
}
