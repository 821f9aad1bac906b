#pragma once
// The one handler of the panel's twenty native commands. A call names a
// command (compared byte for byte) and carries a JSON object of arguments;
// it is answered exactly once, from any thread: ok with the value as compact
// JSON ("null" for none), or not ok with the message text.
//
// Arguments are read in table order; the first that fails answers
// "invalid args `{key}` for command `{name}`: {reason}" and nothing of the
// body runs. Synchronous commands answer before dispatch_command returns;
// task commands are started on the task pool and answer from there (also
// their argument failures, and a failure text when the body throws). A task
// that waits before it writes (a shield start, a profile change, a guard
// apply) takes its reference point here, on the dispatching thread: what is
// dispatched after it and takes effect first stands.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/context.h"

namespace core {

using Reply = std::function<void(bool ok, std::string payload)>;

enum class CommandKind { Synchronous, Task };

struct CommandInfo {
    std::string_view name;
    CommandKind kind;
    bool changes_host;  // the body may change host settings (and so asks the safe-mode gate)
};

// The twenty commands in table order.
std::span<const CommandInfo> command_table();

// Runs or starts the command. False when `name` is no command: nothing was
// answered and `reply` was not kept.
bool dispatch_command(CoreContext& ctx, std::string name, std::string args_json, Reply reply);

// dispatch_command, answering "Command {} not found" itself for other names.
void handle_command(CoreContext& ctx, std::string name, std::string args_json, Reply reply);

}  // namespace core
