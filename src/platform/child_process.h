#pragma once
// The seam for a long-running child process (the engine): started by path
// with an argument list, its output sent to a file we opened, nothing else of
// ours inherited. Only this object ever waits for its pid; nobody reaps
// children behind its back.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace platform {

// How a child ended.
struct ExitStatus {
    int code = -1;   // exit code; -1 when a signal ended it
    int signal = 0;  // the signal that ended it, else 0
    bool core_dumped = false;

    // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
    std::string describe() const;
};

// How a child is started.
struct SpawnOptions {
    // The child is killed (SIGKILL) when this process ends, however it ends,
    // where the platform allows it (Linux). Elsewhere the owner must find and
    // end what an earlier run of it left behind.
    bool end_with_us = false;
};

class ChildProcess {
  public:
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Neither kills nor waits: stopping is the owner's decision.
    ~ChildProcess() = default;

    // Starts `program` (taken as given, no PATH search) with `args`. Standard
    // input is ours; standard output and error go to `stdout_fd` and
    // `stderr_fd`, or to the null device where they are -1. The descriptors
    // stay the caller's. Every other descriptor is closed in the child, the
    // signal mask is cleared and SIGPIPE is back to its default. Returns once
    // the program runs in the child. Fails with the OS error text
    // ("Permission denied (os error 13)") when it cannot be started.
    [[nodiscard]] static tovrin::Result<ChildProcess> spawn(const std::filesystem::path& program,
                                                            const std::vector<std::string>& args,
                                                            int stdout_fd, int stderr_fd,
                                                            SpawnOptions options = {});

    pid_t pid() const { return pid_; }

    // Asks without blocking whether the child has ended (reaping it if so).
    // None while it runs; none too when the query itself fails.
    std::optional<ExitStatus> try_wait();

    // SIGKILL, unless the child has already been reaped (its pid may belong to
    // someone else by then). Errors are ignored.
    void kill();

    // Waits until the child has ended and reaps it; at once when already
    // reaped. None when the wait fails.
    std::optional<ExitStatus> wait();

  private:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}

    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;  // set once reaped
};

}  // namespace platform
