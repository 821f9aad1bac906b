/*
 * Implements the quit flag and the count of starts in flight that the exit clean-up waits on,
 * guarded by starts_mu_ with one condition variable.
 */
#include "core/runtime_state.h"

namespace core {

void AppRuntimeState::begin_quitting() {
    quitting.store(true, std::memory_order_seq_cst);
    note_takedown();
}

void AppRuntimeState::start_began() {
    std::lock_guard<std::mutex> lk(starts_mu_);
    ++starts_in_flight_;
}

void AppRuntimeState::start_ended() {
    {
        std::lock_guard<std::mutex> lk(starts_mu_);
        --starts_in_flight_;
    }
    // Notified after the lock is released; each waiter rechecks the zero count itself.
    starts_cv_.notify_all();
}

bool AppRuntimeState::wait_for_starts(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lk(starts_mu_);
    return starts_cv_.wait_for(lk, limit, [this] { return starts_in_flight_ == 0; });
}

bool AppRuntimeState::wait_for_starts_on_exit(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lk(starts_mu_);
    // Only the first call fixes the deadline: with a limit of 2000 ms, a second call 500 ms later
    // waits at most 1500 ms.
    if (!exit_wait_until_) exit_wait_until_ = std::chrono::steady_clock::now() + limit;
    return starts_cv_.wait_until(lk, *exit_wait_until_, [this] { return starts_in_flight_ == 0; });
}

}  // namespace core
