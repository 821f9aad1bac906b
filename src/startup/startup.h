#pragma once
// Start-up: puts the application together and hands the main thread to the
// window shell's event loop.

#include <string>
#include <vector>

#include "platform/shell/shell.h"

namespace startup {

// Never returns. Exits 101 with a message on standard error when the context
// thread cannot be made, the context cannot be built or the app cannot be
// built; a second launch ends with 0 after raising the running instance.
[[noreturn]] void run();

// Unminimizes, shows and focuses the window "main", in that order, ignoring
// every failure; nothing when there is no such window. Any thread.
void show_main_window(shell::App& app);

// The single-instance callback: the arguments and directory are ignored.
void handle_second_instance(shell::App& app, std::vector<std::string> args, std::string cwd);

// What the core plugs into the app. Each member may be empty.
struct CoreHooks {
    std::function<void(shell::Builder&)> manage_state;  // registers the runtime state
    shell::SetupFn setup_tray;
    shell::WindowEventHandler window_event;
    shell::CommandHandler command;
    shell::RunEventHandler run_event;  // exit requested / exit: clean-up; reopen
    // Once the app is built (a second launch has ended by then), before its
    // windows load: what an earlier run killed with the shield on left behind.
    std::function<void(shell::App&)> recover;
};

// Defined beside the core's adapters (core_hooks.cpp).
CoreHooks core_hooks();

}  // namespace startup
