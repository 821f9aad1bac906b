#pragma once
// The process-runner seam: runs a system tool with an argument list (never a
// shell), inherits environment and working directory, waits, and hands back
// the exit code and both outputs decoded as UTF-8 (invalid bytes replaced).

#include <string>
#include <vector>

#include "util/result.h"

namespace platform {

struct ToolOutput {
    int exit_code = -1;  // -1 when the tool ended by a signal
    int signal = 0;      // the signal that ended it, else 0
    std::string stdout_text;
    std::string stderr_text;
    bool success() const { return exit_code == 0; }
};

// How a tool ended, for a message: "进程被信号 {} 终止" when a signal ended
// it, else "退出码 {}".
std::string ended_text(const ToolOutput& out);

// Runs `program`: an absolute path goes through the host-path seam, a bare
// name is looked up on PATH (only `which` is run that way). Fails only when
// the tool cannot be started; the message is the OS error text, e.g.
// "No such file or directory (os error 2)".
tovrin::Result<ToolOutput> run_tool(const std::string& program,
                                    const std::vector<std::string>& args);

// Why a run gave no output.
enum class ToolFailure {
    None,        // it ran: the output is the tool's
    NotStarted,  // it could not be started: no such file, no pipe, no process
    Refused,     // the app is exiting and starts no tool any more
    Lost,        // it was started, but its end could not be waited for
};
struct ToolAttempt {
    tovrin::Result<ToolOutput> output;
    ToolFailure failure = ToolFailure::None;
};
// As run_tool, saying why a run gave no output.
ToolAttempt attempt_tool(const std::string& program, const std::vector<std::string>& args);

// Same, with `program` taken as given: no host-path mapping.
tovrin::Result<ToolOutput> run_program(const std::string& program,
                                       const std::vector<std::string>& args);

// For the exit: kills (SIGKILL) every tool started above that still runs, so
// its caller gets its answer at once (a pending administrator prompt among
// them), and from then on refuses to start any, as if it could not be
// started ("Operation canceled (os error 125)"). Any thread; for good.
void end_running_tools();

}  // namespace platform
