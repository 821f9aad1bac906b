// Jobs handed to the main thread, on the process's default main context as
// the app uses it: every thread that has none of its own takes it for its
// default, and no thread owns it until the test runs its loop, as before the
// app's loop starts and after it ends. Workers post and are joined before the
// loop runs, so where a job ran is down to the queue, not the scheduler.
#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>

#include "platform/shell/main_jobs.h"

namespace {

using std::thread;

// Notes where it is let go: what a reply to the page holds.
struct Probe {
    std::optional<thread::id>* where = nullptr;
    ~Probe() {
        if (where) *where = std::this_thread::get_id();
    }
};

class MainJobs : public ::testing::Test {
  public:  // reached from GLib callbacks too
    void TearDown() override {
        jobs_.reset();
        g_main_context_unref(ctx_);
    }

    // A job that notes the thread it ran on and holds a probe.
    std::function<void()> job() {
        auto probe = std::make_shared<Probe>();
        probe->where = &released_;
        return [this, probe] { ran_on_ = std::this_thread::get_id(); };
    }
    void post_from_worker(std::function<void()> j) {
        thread([this, j = std::move(j)]() mutable { jobs_->post(std::move(j)); }).join();
    }
    void iterate() {
        while (g_main_context_iteration(ctx_, FALSE)) {
        }
    }

    GMainContext* ctx_ = g_main_context_ref(g_main_context_default());
    std::unique_ptr<shell::MainJobs> jobs_ = std::make_unique<shell::MainJobs>(ctx_);
    std::optional<thread::id> ran_on_;
    std::optional<thread::id> released_;
};

TEST_F(MainJobs, AWorkerJobWithNoLoopRunningWaitsForTheLoopOrIsDropped) {
    struct Case {
        const char* name;
        bool end_before_post;  // the loop has ended when the worker posts
        bool end_before_loop;  // ...or only before the context is iterated
        bool runs;
    };
    const Case cases[] = {
        {"posted before the loop starts", false, false, true},
        {"posted before, the loop ended without it", false, true, false},
        {"posted after the loop ended", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        jobs_ = std::make_unique<shell::MainJobs>(ctx_);
        ran_on_.reset();
        released_.reset();
        if (c.end_before_post) jobs_->end();
        post_from_worker(job());
        EXPECT_FALSE(ran_on_) << "ran in place on the worker";
        EXPECT_FALSE(released_) << "let go on the worker";
        if (c.end_before_loop) jobs_->end();
        iterate();
        if (c.runs) {
            EXPECT_EQ(ran_on_, std::this_thread::get_id());
        } else {
            EXPECT_FALSE(ran_on_) << "ran after the loop ended";
        }
        EXPECT_EQ(released_, std::this_thread::get_id());
    }
}

TEST_F(MainJobs, AWorkerJobWhileTheLoopRunsRunsOnTheMainThread) {
    GMainLoop* loop = g_main_loop_new(ctx_, FALSE);
    struct Turn {
        MainJobs* test;
        GMainLoop* loop;
    } turn{this, loop};
    // The worker posts and is joined inside a dispatch, while the main thread
    // owns the context: the job cannot have run before the next iteration.
    GSource* start = g_idle_source_new();
    g_source_set_callback(
        start,
        [](gpointer p) {
            auto* t = static_cast<Turn*>(p);
            t->test->post_from_worker([t] {
                t->test->ran_on_ = std::this_thread::get_id();
                g_main_loop_quit(t->loop);
            });
            EXPECT_FALSE(t->test->ran_on_) << "ran in place on the worker";
            return G_SOURCE_REMOVE;
        },
        &turn, nullptr);
    g_source_attach(start, ctx_);
    g_source_unref(start);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    EXPECT_EQ(ran_on_, std::this_thread::get_id());
}

TEST_F(MainJobs, OnTheMainThreadAJobRunsAtOnceUntilTheEnd) {
    jobs_->post(job());
    EXPECT_EQ(ran_on_, std::this_thread::get_id());
    EXPECT_EQ(released_, std::this_thread::get_id());
    ran_on_.reset();
    jobs_->end();
    jobs_->post(job());
    iterate();
    EXPECT_FALSE(ran_on_) << "ran after the loop ended";
}

TEST_F(MainJobs, WorkerJobsRunInTheOrderPosted) {
    std::vector<int> order;
    for (int i = 0; i < 3; ++i) post_from_worker([&order, i] { order.push_back(i); });
    iterate();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

}  // namespace
