#pragma once
// Jobs handed to the main thread from any thread. The main context's loop is
// the only place a job from another thread runs: before the loop starts it
// waits, and once the loop has ended it is dropped. Left to
// g_main_context_invoke, a thread that finds the context unowned (before or
// after the loop) would run the job itself, touching WebKit off the main
// thread.

#include <glib.h>

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace shell {

class MainJobs {
  public:
    // On the main thread, which `context`'s loop will run on.
    explicit MainJobs(GMainContext* context);
    ~MainJobs();
    MainJobs(const MainJobs&) = delete;
    MainJobs& operator=(const MainJobs&) = delete;

    // Any thread. On the main thread the job runs at once (until `end`);
    // from any other it is queued for the loop. After `end` it never runs,
    // and what it holds is let go on the main thread, not the caller's.
    void post(std::function<void()> job);

    // Main thread, once the loop has returned: queued jobs are dropped
    // unrun. Call again later to let go of jobs dropped since.
    void end();

  private:
    static gboolean dispatch(gpointer self);
    bool on_main() const { return std::this_thread::get_id() == main_; }

    GMainContext* context_;
    std::thread::id main_;
    std::mutex mu_;
    std::vector<std::function<void()>> queued_;
    std::vector<std::function<void()>> dropped_;  // arrived after the end
    GSource* wake_ = nullptr;                     // pending dispatch of `queued_`
    bool ended_ = false;
};

}  // namespace shell
