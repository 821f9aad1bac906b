// The runtime state: the poisoning lock, and what a poisoned lock means to
// each operation that uses it.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/guarded.h"
#include "core/lifecycle.h"
#include "core/runtime_state.h"
#include "core/shield.h"
#include "core/status.h"
#include "models_json.h"
#include "support/core_fakes.h"
#include "support/core_harness.h"
#include "support/sandbox.h"

using testsupport::CoreHarness;
using testsupport::FakeServices;

namespace {

// Takes the lock and throws while the guard is still alive. The guard's destructor therefore runs
// while the exception is unwinding, which is what marks the lock poisoned. The catch swallows the
// exception so the caller carries on.
template <class T>
void poison(core::Guarded<T>& g) {
    try {
        auto held = g.lock();
        throw std::runtime_error("failure inside the section");
    } catch (const std::runtime_error&) {
    }
}

}  // namespace

TEST(Guarded, AnExceptionLeavingTheSectionPoisonsTheLockForGood) {
    core::Guarded<int> g(1);
    { *g.lock() = 2; }
    EXPECT_FALSE(g.is_poisoned());
    poison(g);
    EXPECT_TRUE(g.is_poisoned());
    // Still usable, and the mark stays after a clean section.
    {
        // A poisoned lock can still be taken. The guard reports the mark, and the value written
        // before the throw (2) is still there.
        auto l = g.lock();
        EXPECT_TRUE(l.poisoned());
        EXPECT_EQ(*l, 2);
        *l = 3;
    }
    // Writing 3 in a clean section neither clears the mark nor is lost.
    EXPECT_TRUE(g.is_poisoned());
    EXPECT_EQ(*g.lock(), 3);
}

TEST(Guarded, AnExceptionCaughtInsideTheSectionDoesNotPoison) {
    core::Guarded<int> g(0);
    {
        // The exception is thrown and caught while the guard is alive, but nothing is unwinding
        // when the guard is destroyed, so the lock stays clean.
        auto l = g.lock();
        try {
            throw std::runtime_error("handled");
        } catch (const std::runtime_error&) {
        }
    }
    EXPECT_FALSE(g.is_poisoned());
    // Taken while another exception is already in flight (a destructor during
    // unwinding): only a new one leaving the section counts.
    try {
        // The destructor takes the lock while "outer" is already unwinding. No further exception
        // is thrown during the section, so its write of 5 lands and the lock stays clean.
        struct Unwinder {
            core::Guarded<int>& g;
            ~Unwinder() { *g.lock() = 5; }
        } u{g};
        throw std::runtime_error("outer");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(g.is_poisoned());
    EXPECT_EQ(*g.lock(), 5);
}

// The runtime routing mode starts as rule even though the profile was saved as global. The engine
// starts absent, and the message starts as the greeting.
TEST(RuntimeState, StartsWithRuleNoEngineAndTheGreeting) {
    FakeServices fake;
    fake.profile = testsupport::sample_profile();  // saved with "global"
    CoreHarness core(&fake);
    auto status = core::get_shield_status(core.ctx);
    EXPECT_EQ(status.routing_mode, models::RoutingMode::Rule);
    EXPECT_FALSE(status.mihomo_running);
    EXPECT_EQ(status.last_message, "填写静态 ISP 即可一键开启防泄漏护盾");
    // begin_quitting may be called twice. The quitting flag is simply left true.
    core.state.begin_quitting();
    core.state.begin_quitting();
    EXPECT_TRUE(core.state.quitting.load());
}

namespace {

// Picks which of the three state locks a case poisons. Its integer value (0, 1 or 2) is printed in
// the trace.
enum class Lock { Child, Mode, Message };

// The observable outcome of one operation, in one line.
struct World {
    // Declared before core, so the harness's pointer to it stays valid for the whole World.
    FakeServices fake;
    CoreHarness core{&fake};

    // Sets up the state left by a successful start. A real five-minute sleep child sits in the
    // engine slot, the proxy counts as taken over, and the message reads "before". The value()
    // call requires the spawn to succeed.
    World() {
        fake.profile = testsupport::sample_profile();
        // A running engine and a taken-over proxy, as after a start.
        auto child = platform::ChildProcess::spawn("/bin/sleep", {"300"}, -1, -1);
        core.state.mihomo_child.lock()->emplace(std::move(child).value());
        fake.proxy_on = true;
        *core.state.last_message.lock() = "before";
    }
    // Stops whatever child is still in the slot, so each case's sleep process is ended.
    ~World() {
        auto slot = core.state.mihomo_child.lock();
        mihomo_manager::stop_mihomo_child(*slot);
    }
    bool engine_held() { return core.state.mihomo_child.lock()->has_value(); }

    // Appends three facts to an operation's answer, in a fixed order: engine, proxy, profile. One
    // string comparison then checks the whole outcome.
    std::string describe(const std::string& answer) {
        std::string out = answer;
        out += engine_held() ? " | engine held" : " | engine gone";
        out += fake.proxy_on ? " | proxy on" : " | proxy off";
        out += fake.profile ? " | profile kept" : " | profile gone";
        return out;
    }
};

// Turns any result into "ok" or "fail " plus its error text. The Status overload below does the
// same for operations that carry no value.
template <class T>
std::string answer_of(const tovrin::Result<T>& r) {
    return r.ok() ? "ok" : "fail " + r.error();
}
std::string answer_of(const tovrin::Status& s) { return s.ok() ? "ok" : "fail " + s.error(); }

struct PoisonCase {
    const char* operation;
    Lock lock;
    std::function<std::string(World&)> run;
    std::string expected;
};

}  // namespace

// Each case poisons one lock and runs one operation. A poisoned child lock makes every changing
// operation fail with the lock error and touch nothing, while a status read simply reports no
// engine. A poisoned mode lock makes status report rule and makes the start render global. A
// poisoned message lock only blanks the message, and the operation itself still succeeds.
// cleanup_runtime stops the engine and gives back the proxy even with a poisoned child lock.
TEST(RuntimeState, PoisonedLocksMeanWhatEachOperationSays) {
    const PoisonCase cases[] = {
        {"status", Lock::Child,
         [](World& w) {
             auto s = core::get_shield_status(w.core.ctx);
             return std::string(s.mihomo_running ? "running" : "not running");
         },
         "not running | engine held | proxy on | profile kept"},
        {"status", Lock::Mode,
         [](World& w) {
             *w.core.state.routing_mode.lock() = models::RoutingMode::Global;
             return std::string(
                 models::to_string(core::get_shield_status(w.core.ctx).routing_mode));
         },
         "rule | engine held | proxy on | profile kept"},
        {"status", Lock::Message,
         [](World& w) { return "[" + core::get_shield_status(w.core.ctx).last_message + "]"; },
         "[] | engine held | proxy on | profile kept"},
        {"stop_shield", Lock::Child,
         [](World& w) { return answer_of(core::stop_shield(w.core.ctx)); },
         "fail 状态锁异常 | engine held | proxy on | profile kept"},
        {"stop_shield", Lock::Message,
         [](World& w) {
             auto r = core::stop_shield(w.core.ctx);
             return answer_of(r) + " [" + r->last_message + "]";
         },
         "ok [] | engine gone | proxy off | profile kept"},
        {"emergency_restore_network", Lock::Child,
         [](World& w) { return answer_of(core::emergency_restore_network(w.core.ctx)); },
         "fail 状态锁异常 | engine held | proxy on | profile kept"},
        {"emergency_restore_network", Lock::Message,
         [](World& w) { return answer_of(core::emergency_restore_network(w.core.ctx)); },
         "ok | engine gone | proxy off | profile kept"},
        {"clear_profile", Lock::Child,
         [](World& w) { return answer_of(core::clear_profile(w.core.ctx)); },
         "fail 状态锁异常 | engine held | proxy on | profile kept"},
        {"start_shield", Lock::Child,
         [](World& w) {
             auto r = platform::block_on(core::start_shield(w.core.ctx));
             return answer_of(r) + " spawns " + std::to_string(w.fake.spawns.load());
         },
         "fail 状态锁异常 spawns 0 | engine held | proxy on | profile kept"},
        {"start_shield", Lock::Mode,
         [](World& w) {
             auto r = platform::block_on(core::start_shield(w.core.ctx));
             return answer_of(r) + " rendered " +
                    std::string(models::to_string(w.fake.rendered_modes.at(0)));
         },
         "ok rendered global | engine held | proxy on | profile kept"},
        {"start_shield", Lock::Message,
         [](World& w) {
             auto r = platform::block_on(core::start_shield(w.core.ctx));
             return answer_of(r) + " [" + r->last_message + "]";
         },
         "ok [] | engine held | proxy on | profile kept"},
        {"cleanup_runtime", Lock::Child,
         [](World& w) {
             core::cleanup_runtime(w.core.ctx);
             return std::string("done");
         },
         "done | engine gone | proxy off | profile kept"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " with lock " + std::to_string(int(c.lock)));
        // A fresh World per case, so one case's poisoning or stopped engine never reaches the
        // next.
        World w;
        switch (c.lock) {
            case Lock::Child:
                poison(w.core.state.mihomo_child);
                break;
            case Lock::Mode:
                poison(w.core.state.routing_mode);
                break;
            case Lock::Message:
                poison(w.core.state.last_message);
                break;
        }
        // c.run(w) is evaluated before describe reads the engine, proxy and profile, so the suffix
        // shows the state after the operation.
        EXPECT_EQ(w.describe(c.run(w)), c.expected);
    }
}

TEST(RuntimeState, AStatusReadForgetsAnEngineThatEnded) {
    FakeServices fake;
    CoreHarness core(&fake);
    // The child exits at once. Until someone waits on it, it remains a zombie.
    auto child = platform::ChildProcess::spawn("/bin/true", {}, -1, -1);
    const int pid = child->pid();
    core.state.mihomo_child.lock()->emplace(std::move(child).value());
    // Ended, not yet reaped: a zombie child of ours until the status reaps it.
    ASSERT_TRUE(testsupport::wait_for([&] {
        std::string stat = testsupport::read_file("/proc/" + std::to_string(pid) + "/stat");
        return stat.find(") Z ") != std::string::npos;
    }));
    // The status read finds that the engine ended, reaps it and empties the slot. The reaping is
    // why no child remains afterwards.
    EXPECT_FALSE(core::get_shield_status(core.ctx).mihomo_running);
    EXPECT_FALSE(core.state.mihomo_child.lock()->has_value());
    EXPECT_TRUE(testsupport::children_of_self().empty());
}

TEST(RuntimeState, AStatusReadForgetsAnEngineThatCanNoLongerBeQueried) {
    FakeServices fake;
    CoreHarness core(&fake);
    auto child = platform::ChildProcess::spawn("/bin/true", {}, -1, -1);
    const int pid = child->pid();
    core.state.mihomo_child.lock()->emplace(std::move(child).value());
    // Reaped behind the handle's back: asking it whether it ended fails.
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    EXPECT_FALSE(core::get_shield_status(core.ctx).mihomo_running);
    EXPECT_FALSE(core.state.mihomo_child.lock()->has_value());
}
