/*
 * Runs jobs from other threads on a GLib main context, and runs jobs posted on the main thread at
 * once. A mutex guards the queue, the dropped list, the wake source and the ended flag. Each batch
 * of queued jobs gets one idle source, and dispatch swaps out the whole queue. After end, jobs
 * from other threads wait in dropped_ until the next end call releases them.
 */
#include "platform/shell/main_jobs.h"

#include <utility>

namespace shell {

MainJobs::MainJobs(GMainContext* context)
    : context_(g_main_context_ref(context)), main_(std::this_thread::get_id()) {}

MainJobs::~MainJobs() {
    end();
    g_main_context_unref(context_);
}

void MainJobs::post(std::function<void()> job) {
    // ended_ is read under the lock, but the job runs outside it, so the job may post again.
    if (on_main()) {
        bool ended;
        {
            std::lock_guard lock(mu_);
            ended = ended_;
        }
        if (!ended) job();
        return;
    }
    std::lock_guard lock(mu_);
    if (ended_) {
        // Not let go here: a reply to the page must be released where WebKit lives.
        dropped_.push_back(std::move(job));
        return;
    }
    queued_.push_back(std::move(job));
    if (wake_) return;
    wake_ = g_idle_source_new();
    g_source_set_priority(wake_, G_PRIORITY_DEFAULT);
    g_source_set_callback(wake_, &MainJobs::dispatch, this, nullptr);
    g_source_attach(wake_, context_);
}

gboolean MainJobs::dispatch(gpointer data) {
    auto* self = static_cast<MainJobs*>(data);
    std::vector<std::function<void()>> jobs;
    {
        std::lock_guard lock(self->mu_);
        // The queue is swapped under the lock and run outside it; a job posted during the run
        // attaches a new source.
        jobs.swap(self->queued_);
        g_source_unref(self->wake_);
        self->wake_ = nullptr;
    }
    for (auto& job : jobs) job();
    return G_SOURCE_REMOVE;
}

void MainJobs::end() {
    std::vector<std::function<void()>> unrun;
    {
        std::lock_guard lock(mu_);
        ended_ = true;
        unrun.swap(queued_);
        unrun.insert(unrun.end(), std::make_move_iterator(dropped_.begin()),
                     std::make_move_iterator(dropped_.end()));
        dropped_.clear();
        if (wake_) {
            // Destroying the pending source means dispatch never runs after end.
            g_source_destroy(wake_);
            g_source_unref(wake_);
            wake_ = nullptr;
        }
    }
    // `unrun` goes here, on the main thread, outside the lock.
}

}  // namespace shell
