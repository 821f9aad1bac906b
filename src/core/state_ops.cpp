#include "core/state_ops.h"

#include "core/runtime_state.h"
#include "mihomo_manager/mihomo_manager.h"

namespace core {

bool stop_engine_unless_poisoned(AppRuntimeState& state) {
    auto child = state.mihomo_child.lock();
    if (child.poisoned()) return false;
    state.note_takedown();
    mihomo_manager::stop_mihomo_child(*child);
    return true;
}

void stop_engine_regardless(AppRuntimeState& state) {
    auto child = state.mihomo_child.lock();
    state.note_takedown();
    mihomo_manager::stop_mihomo_child(*child);
}

void write_message(AppRuntimeState& state, std::string message) {
    auto current = state.last_message.lock();
    if (!current.poisoned()) *current = std::move(message);
}

}  // namespace core
