#pragma once
// Small steps on the runtime state shared by the shield's commands and the
// exit clean-up.

#include <functional>
#include <string>

#include "util/result.h"

namespace core {

struct AppRuntimeState;

// Takes the engine lock; unless it is poisoned, stops the engine child (kill,
// reap, slot emptied) under it and counts a takedown, so a start in flight
// gives up. False, with nothing changed, when the lock is poisoned.
bool stop_engine_unless_poisoned(AppRuntimeState& state);

// Stops the engine child under its lock, poisoned or not; counts a takedown.
void stop_engine_regardless(AppRuntimeState& state);

// A proxy restore's success text, or "系统代理恢复提示：{}" with its failure.
std::string proxy_restore_text(const tovrin::Result<std::string>& restored);

// Replaces the status message unless its lock is poisoned (then nothing).
void write_message(AppRuntimeState& state, std::string message);

// As write_message, unless `overruled` answers true; asked under the
// message lock, so a later request that writes its own message after
// making itself known is never overwritten by this one.
void write_message_unless(AppRuntimeState& state, std::string message,
                          const std::function<bool()>& overruled);

}  // namespace core
