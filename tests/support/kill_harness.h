#pragma once
// Killing the process under test with SIGKILL: flows run in a forked child
// (the "app"), which the host stand-in kills after its k-th tool call or the
// test kills at a moment of its choosing. What the next run finds on the host
// and on disk is then checked.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include "support/hostroot.h"
#include "support/sandbox.h"

namespace testsupport {

// How a child ended.
enum class Ended { Normally, Killed, Otherwise };

// Forks; the child runs `body` and exits 0 (2 when it throws). No gtest
// assertion may run in `body`: only the parent checks.
pid_t fork_child(const std::function<void()>& body);

// Waits for the child and tells how it ended.
Ended reap(pid_t pid);

// fork_child then reap.
Ended run_in_child(const std::function<void()>& body);

// Arms the host stand-in to SIGKILL its caller at the `call`-th tool call
// from now (1-based, every tool counted): either right after that call has
// taken effect (`after` true) or instead of it. It fires once.
void arm_kill(HostRoot& host, unsigned call, bool after = true);

// Takes the kill switch away, fired or not: the test itself must never be
// the caller it kills.
void disarm_kill(HostRoot& host);

// Whether the armed kill has fired.
bool kill_fired(const HostRoot& host);

// Copies of files, folders and links, put back whole: the host as a killed
// run left it, to start each of the next steps from.
class Snapshot {
  public:
    explicit Snapshot(std::vector<std::filesystem::path> paths);
    void put_back() const;

  private:
    TempDir copies_;
    std::vector<std::filesystem::path> paths_;
};

// Which calls to kill at: first, first + stride, ... (a long flow can be
// shared out between tests), right after each call or instead of it.
struct KillPlan {
    unsigned first = 1;
    unsigned stride = 1;
    bool after = true;
};

// Runs the flow to be killed again and again, k = first, first + stride,
// ..., each time on a fresh host from `arrange`, armed to die at its k-th
// tool call; after each kill (and once after a run that ended without one),
// `check` runs. Stops after that run. Returns how many kills there were.
unsigned for_every_kill(HostRoot& host, const std::function<void()>& arrange,
                        const std::function<void()>& flow, const std::function<void()>& check,
                        KillPlan plan = {});

// Makes this process the reaper of its orphaned descendants, so an engine
// left by a killed child can be waited for here instead of lingering.
void become_subreaper();

}  // namespace testsupport
