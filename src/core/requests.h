#pragma once
// The user's last action wins. A command that waits before it writes (a
// scan, a probe, a geo lookup, a prompt) remembers, when it arrives, how
// many requests of the kinds that overrule it had come so far; before each
// write it looks again, and once a later one came it writes nothing.

#include <atomic>
#include <cstdint>

namespace core {

// Requests of one kind, counted in the order their commands arrive.
class RequestCount {
  public:
    // Counts one more request and gives its number.
    uint64_t note() { return n_.fetch_add(1, std::memory_order_seq_cst) + 1; }
    uint64_t current() const { return n_.load(std::memory_order_seq_cst); }

  private:
    std::atomic<uint64_t> n_{0};
};

// A point in one count: whether a request of that kind came after it.
class Since {
  public:
    Since() = default;
    Since(const RequestCount& count, uint64_t at) : count_(&count), at_(at) {}
    // The point as it is now, without counting anything.
    static Since now(const RequestCount& count) { return {count, count.current()}; }
    // Counts a request and takes the point right after it.
    static Since noted(RequestCount& count) { return {count, count.note()}; }

    bool overtaken() const { return count_ && count_->current() != at_; }

  private:
    const RequestCount* count_ = nullptr;
    uint64_t at_ = 0;
};

}  // namespace core
