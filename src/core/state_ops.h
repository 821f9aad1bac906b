#pragma once
// Small steps on the runtime state shared by the shield's commands and the
// exit clean-up.

#include <string>

namespace core {

struct AppRuntimeState;

// Takes the engine lock; unless it is poisoned, stops the engine child (kill,
// reap, slot emptied) under it and counts a takedown, so a start in flight
// gives up. False, with nothing changed, when the lock is poisoned.
bool stop_engine_unless_poisoned(AppRuntimeState& state);

// Stops the engine child under its lock, poisoned or not; counts a takedown.
void stop_engine_regardless(AppRuntimeState& state);

// Replaces the status message unless its lock is poisoned (then nothing).
void write_message(AppRuntimeState& state, std::string message);

}  // namespace core
