#pragma once
// Killing the process under test with SIGKILL: flows run in a forked child
// (the "app"), which the host stand-in kills after its k-th tool call or the
// test kills at a moment of its choosing. What the next run finds on the host
// and on disk is then checked.

#include <sys/types.h>

#include <chrono>
#include <functional>

#include "support/hostroot.h"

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

// Whether the armed kill has fired.
bool kill_fired(const HostRoot& host);

// Makes this process the reaper of its orphaned descendants, so an engine
// left by a killed child can be waited for here instead of lingering.
void become_subreaper();

}  // namespace testsupport
