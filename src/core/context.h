#pragma once
// What every command body and handler of the core works with.

namespace core {

struct AppRuntimeState;
class Services;
class ShellPort;

// The objects must outlive every task that a command starts: the exit order
// stops the pools before they go away.
struct CoreContext {
    AppRuntimeState& state;
    Services& services;
    ShellPort* shell = nullptr;  // none in suites without windows
};

}  // namespace core
