#pragma once
// Telling one process from another that later got the same pid: its start
// time and executable, as the system reports them.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

struct ProcessIdentity {
    uint64_t start_time = 0;  // in the system's own units; only compared
    std::string executable;   // the file it runs, as the system resolves it
    bool operator==(const ProcessIdentity&) const = default;
};

// The identity of a running process; none when there is no such process,
// it has ended (a zombie included) or it may not be inspected.
std::optional<ProcessIdentity> identify_process(pid_t pid);

// Whether the process started at `start_time` under `pid` has ended: no such
// pid, another process under it, or a zombie (which holds no files or
// sockets any more). An exiting process that still holds them has not.
bool process_has_ended(pid_t pid, uint64_t start_time);

}  // namespace platform
