#pragma once
// A value behind its own mutex whose lock is marked poisoned when an
// exception leaves a section that holds it. std::mutex has no such mark; the
// runtime state needs it so that users can tell a value that a failed writer
// may have left half-changed. The mark is never cleared; a poisoned lock can
// still be taken and the value still read or written.

#include <atomic>
#include <cassert>
#include <exception>
#include <mutex>
#include <utility>

namespace core {

namespace detail {
// State locks held by this thread: the runtime state is used one lock at a
// time, so a second lock on the same thread is a bug (debug builds check it).
inline thread_local int state_locks_held = 0;
}  // namespace detail

template <class T>
class Guarded {
  public:
    Guarded() = default;
    explicit Guarded(T initial) : value_(std::move(initial)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Access while the lock is held. If the holder leaves its scope through
    // an exception, the lock is marked poisoned on the way out.
    class Lock {
      public:
        explicit Lock(Guarded& g) : g_(&g), lock_(g.mu_), exceptions_(std::uncaught_exceptions()) {
            assert(detail::state_locks_held == 0 && "one runtime-state lock at a time");
            ++detail::state_locks_held;
            poisoned_ = g.poisoned_.load(std::memory_order_acquire);
        }
        ~Lock() {
            if (std::uncaught_exceptions() > exceptions_)
                g_->poisoned_.store(true, std::memory_order_release);
            --detail::state_locks_held;
        }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

        // Whether the lock was poisoned when it was taken.
        bool poisoned() const { return poisoned_; }
        T& operator*() { return g_->value_; }
        T* operator->() { return &g_->value_; }

      private:
        Guarded* g_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
        bool poisoned_ = false;
    };

    // Blocks until the lock is free; never fails, poisoned or not.
    [[nodiscard]] Lock lock() { return Lock(*this); }

    bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

  private:
    std::mutex mu_;
    T value_{};
    std::atomic<bool> poisoned_{false};
};

}  // namespace core
