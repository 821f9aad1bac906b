/*
 * Identifies a process on macOS through libproc: the BSD info record gives status and start time,
 * and proc_pidpath gives the executable.
 */
#include <libproc.h>
#include <sys/proc.h>
#include <sys/proc_info.h>

#include "platform/process_identity.h"

namespace platform {

std::optional<ProcessIdentity> identify_process(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    proc_bsdinfo info{};
    if (proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info)
        return std::nullopt;
    if (info.pbi_status == SZOMB) return std::nullopt;
    char path[PROC_PIDPATHINFO_MAXSIZE];
    if (proc_pidpath(pid, path, sizeof path) <= 0) return std::nullopt;
    ProcessIdentity id;
    // Seconds and microseconds become one microsecond count (100 s and 250 µs give 100000250);
    // process_has_ended computes it the same way.
    id.start_time = info.pbi_start_tvsec * 1000000ULL + info.pbi_start_tvusec;
    id.executable = path;
    return id;
}

bool process_has_ended(pid_t pid, uint64_t start_time) {
    if (pid <= 0) return true;
    proc_bsdinfo info{};
    if (proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info) return true;
    return info.pbi_status == SZOMB ||
           info.pbi_start_tvsec * 1000000ULL + info.pbi_start_tvusec != start_time;
}

}  // namespace platform
