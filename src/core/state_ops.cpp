/*
 * Each helper takes at most one state lock, the engine slot's or the status message's, and
 * releases it before returning, so commands already holding shield_ops can call them in turn.
 */
#include "core/state_ops.h"

#include "core/runtime_state.h"
#include "mihomo_manager/mihomo_manager.h"
#include "util/text.h"

namespace core {

bool stop_engine_unless_poisoned(AppRuntimeState& state) {
    auto child = state.mihomo_child.lock();
    if (child.poisoned()) return false;
    // The takedown is counted before the kill, still under the engine lock, so a start that checks
    // its ticket afterwards finds itself overtaken.
    state.note_takedown();
    mihomo_manager::stop_mihomo_child(*child);
    return true;
}

void stop_engine_regardless(AppRuntimeState& state) {
    auto child = state.mihomo_child.lock();
    state.note_takedown();
    mihomo_manager::stop_mihomo_child(*child);
}

std::string proxy_restore_text(const tovrin::Result<std::string>& restored) {
    return restored.ok() ? restored.value()
                         : tovrin::fill("系统代理恢复提示：{}", {restored.error()});
}

void write_message(AppRuntimeState& state, std::string message) {
    auto current = state.last_message.lock();
    if (!current.poisoned()) *current = std::move(message);
}

void write_message_unless(AppRuntimeState& state, std::string message,
                          const std::function<bool()>& overruled) {
    // Poisoning is tested first, so `overruled` is not asked at all when the message lock is
    // poisoned.
    auto current = state.last_message.lock();
    if (!current.poisoned() && !overruled()) *current = std::move(message);
}

}  // namespace core
