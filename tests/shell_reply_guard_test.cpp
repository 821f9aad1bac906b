// The reply of one bridge call, posted to a real GLib main context as the
// shell posts to its main loop: from the owning thread the job runs at once,
// from any other it waits for the loop. The order of a call, its answer and
// the end of the last copy is forced by the test, not left to the scheduler.
#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/reply_guard.h"

namespace {

using shell::CommandReply;

// A main context owned by the test's thread, and what reached the page.
class ReplyGuard : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(g_main_context_acquire(ctx_)); }
    void TearDown() override {
        g_main_context_release(ctx_);
        g_main_context_unref(ctx_);
    }

    // `held` stands for what delivering holds on to (the page's reply).
    shell::ReplyFn make(std::shared_ptr<void> held = {}) {
        GMainContext* ctx = ctx_;
        auto* delivered = &delivered_;
        return shell::guarded_reply(
            [ctx](std::function<void()> job) {
                g_main_context_invoke_full(
                    ctx, G_PRIORITY_DEFAULT,
                    [](gpointer p) {
                        (*static_cast<std::function<void()>*>(p))();
                        return G_SOURCE_REMOVE;
                    },
                    new std::function<void()>(std::move(job)),
                    [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
            },
            [delivered, held](CommandReply r) { delivered->push_back(std::move(r)); });
    }
    void run_loop() {
        while (g_main_context_iteration(ctx_, FALSE)) {
        }
    }
    static void from_worker(const shell::ReplyFn& reply, CommandReply answer) {
        std::thread([reply, answer] { reply(answer); }).join();
    }

    GMainContext* ctx_ = g_main_context_new();
    std::vector<CommandReply> delivered_;
};

TEST_F(ReplyGuard, AnswerQueuedBeforeTheLastCopyEndsOnTheMainThreadIsWhatThePageGets) {
    shell::ReplyFn reply = make();
    from_worker(reply, {false, "bad port"});
    EXPECT_TRUE(delivered_.empty()) << "a worker's answer waits for the main loop";
    reply = nullptr;  // the last copy ends here, before the loop ran the answer
    run_loop();
    ASSERT_EQ(delivered_.size(), 1u);
    EXPECT_FALSE(delivered_[0].ok);
    EXPECT_EQ(delivered_[0].payload, "bad port");
}

TEST_F(ReplyGuard, WhatDeliveringHoldsIsLetGoOnTheMainThread) {
    struct Probe {
        std::thread::id* where = nullptr;
        ~Probe() { *where = std::this_thread::get_id(); }
    };
    std::thread::id released;
    auto probe = std::make_shared<Probe>();
    probe->where = &released;
    shell::ReplyFn reply = make(std::move(probe));
    from_worker(reply, {true, "null"});
    run_loop();
    ASSERT_EQ(delivered_.size(), 1u);
    // The last copy ends on a worker, after the answer went out.
    std::thread([r = std::move(reply)]() mutable { r = nullptr; }).join();
    EXPECT_EQ(released, std::this_thread::get_id());
}

TEST_F(ReplyGuard, EachCallIsAnsweredOnceWhateverTheOrder) {
    struct Case {
        const char* name;
        std::vector<CommandReply> answers;  // given in turn, the first from a worker
        bool drop_before_loop;              // the last copy ends before the loop runs
        CommandReply expected;
    };
    const std::vector<Case> cases = {
        {"never called", {}, true, {false, shell::NO_ANSWER}},
        {"answered, dropped after the loop", {{true, "1"}}, false, {true, "1"}},
        {"answered twice, dropped first", {{true, "1"}, {false, "later"}}, true, {true, "1"}},
        {"answered twice, dropped after", {{false, "first"}, {true, "2"}}, false, {false, "first"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delivered_.clear();
        shell::ReplyFn reply = make();
        for (std::size_t i = 0; i < c.answers.size(); ++i) {
            if (i == 0)
                from_worker(reply, c.answers[i]);
            else
                reply(c.answers[i]);
        }
        if (c.drop_before_loop) reply = nullptr;
        run_loop();
        reply = nullptr;
        run_loop();
        ASSERT_EQ(delivered_.size(), 1u);
        EXPECT_EQ(delivered_[0].ok, c.expected.ok);
        EXPECT_EQ(delivered_[0].payload, c.expected.payload);
    }
}

}  // namespace
