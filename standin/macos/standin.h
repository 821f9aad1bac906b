#pragma once
// The macOS host stand-in: one executable answering as networksetup, scutil,
// route, ifconfig, defaults, osascript, systemsetup, lsof and netstat. The
// simulated host lives in one JSON state file under the host root; each tool
// reads it, answers in the real tool's format and exit code, and writes back
// what it changed. README.md in this folder documents the state schema, the
// failure-injection rules and the call log.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace standin {

struct Invocation {
    std::string tool;               // "networksetup", "scutil", ...
    std::vector<std::string> args;  // argv[1..]
    nlohmann::json& state;          // the whole simulated host; edits are saved
    std::string out;                // written to standard output
    std::string err;                // written to standard error
    std::filesystem::path root{};   // the host root ("/etc/localtime" is root/etc/localtime)
    bool hang = false;              // set by a tool: never answer, once the state is saved
};

// A tool's entry point: fills out/err, edits state, returns the exit code.
// A tool may throw on a malformed state document; main reports it and exits 70.
using ToolMain = int (*)(Invocation&);

// Static registration, one per tool source file:
//   static standin::Register reg("networksetup", &networksetup_main);
struct Register {
    Register(const char* tool, ToolMain fn);
};

// Applies the first matching rule of state["inject"] to this call (see
// README.md). Returns true when the call is answered by the rule; then
// out/err hold its texts and `code` its exit code. main runs it before every
// tool, so tool files need not call it.
bool apply_injection(Invocation& inv, int& code);

// Appends {"tool", "args"} to state["calls"] when the state holds that array.
void log_call(Invocation& inv);

}  // namespace standin
