#pragma once
// The user's last action wins, but only an action that takes effect. A
// command that waits before it writes (a scan, a probe, a geo lookup, a
// prompt) gets its number when the window sends it; what it may still write
// once the wait is over depends on what later requests have written, not on
// what they asked for. A request that fails before it writes overrules
// nothing.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "models.h"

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

    bool overtaken() const { return count_ && count_->current() != at_; }

  private:
    const RequestCount* count_ = nullptr;
    uint64_t at_ = 0;
};

// The parts of the saved profile that requests write apart from each other.
enum class ProfilePart : std::size_t {
    FirstHop,  // relay_mode, local_vpn, server_ip
    Landing,   // isp_landing and the label that names it
    Mode,      // routing_mode (and the runtime mode, where the request sets it)
    Rest,      // everything else of a whole profile
};
inline constexpr std::array<ProfilePart, 4> ALL_PROFILE_PARTS = {
    ProfilePart::FirstHop, ProfilePart::Landing, ProfilePart::Mode, ProfilePart::Rest};

// Copies one part of `from` into `onto`.
void copy_part(models::ServerProfile& onto, const models::ServerProfile& from, ProfilePart part);

// Which request wrote each part last, and how often each part was written.
// Read and changed only under AppRuntimeState::profile_file, together with
// the file itself.
class PartStamps {
  public:
    // True while no request numbered after `request` has written `part`.
    bool may_write(ProfilePart part, uint64_t request) const { return request > at(part); }
    void wrote(ProfilePart part, uint64_t request) {
        const auto i = static_cast<std::size_t>(part);
        if (request > by_[i]) by_[i] = request;
        ++writes_[i];
    }
    // The number of the request that wrote `part` last; 0 before any.
    uint64_t at(ProfilePart part) const { return by_[static_cast<std::size_t>(part)]; }
    // How many writes of `part` were saved, whatever their numbers.
    uint64_t writes(ProfilePart part) const { return writes_[static_cast<std::size_t>(part)]; }

  private:
    std::array<uint64_t, ALL_PROFILE_PARTS.size()> by_{};
    std::array<uint64_t, ALL_PROFILE_PARTS.size()> writes_{};
};

// The stamps as they were at one read of the profile, taken under the same
// lock as the read. What a request derived from that read (a start's first
// hop, checked from the hop it read) may be written only while nobody wrote
// the part since, whatever number the writer has: an earlier request whose
// write lands after the read changed what the derivation stood on.
class ReadMark {
  public:
    ReadMark() = default;
    explicit ReadMark(const PartStamps& stamps) {
        for (ProfilePart part : ALL_PROFILE_PARTS)
            writes_[static_cast<std::size_t>(part)] = stamps.writes(part);
    }
    bool written_since(const PartStamps& stamps, ProfilePart part) const {
        return stamps.writes(part) != writes_[static_cast<std::size_t>(part)];
    }

  private:
    std::array<uint64_t, ALL_PROFILE_PARTS.size()> writes_{};
};

}  // namespace core
