#pragma once
// The one process-wide runtime state shared by the commands and the shell's
// handlers: the engine child, the routing mode, the status message and
// whether the application is quitting. Never saved; the status report copies
// single fields out of it.
//
// Rules for users: take one of the three locks at a time, never hold one
// across an await, and never drop a held engine child while it may run
// (stop it with mihomo_manager::stop_mihomo_child under the lock).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/guarded.h"
#include "core/requests.h"
#include "models.h"
#include "platform/child_process.h"

namespace core {

inline constexpr const char* INITIAL_MESSAGE = "填写静态 ISP 即可一键开启防泄漏护盾";
inline constexpr const char* LOCK_POISONED = "状态锁异常";

struct AppRuntimeState {
    Guarded<std::optional<platform::ChildProcess>> mihomo_child;
    Guarded<models::RoutingMode> routing_mode{models::RoutingMode::Rule};
    Guarded<std::string> last_message{std::string(INITIAL_MESSAGE)};
    std::atomic<bool> quitting{false};

    // ---- Shield starts in flight ---------------------------------------
    // A start must not undo a stop, clear, emergency restore or quit that
    // the user asked for after it. Each of those bumps the takedown count; a
    // start remembers the count when its command arrived (not when its task
    // first runs) and gives up once it moved.
    RequestCount takedowns;
    void note_takedown() { takedowns.note(); }
    // Sets `quitting` (once; a second call changes nothing) and counts as a takedown.
    void begin_quitting();

    // Serialises the steps that own the engine and the system proxy as a
    // pair: a start's keep-and-takeover and its status message against a
    // stop's stop-and-restore. Taken before any of the three state locks,
    // never while one is held. The emergency restore waits for the
    // environment guard's turn inside it; nothing that holds that turn
    // takes this lock.
    std::mutex shield_ops;

    // One engine bring-up at a time (old engine stopped, new one started and
    // kept, proxy taken over): two engines started side by side fight for
    // the mixed port, and the readiness test of the loser is passed by the
    // winner's listener. Taken on the blocking pool, before `shield_ops`.
    std::mutex engine_starts;

    // ---- Later requests overrule earlier ones --------------------------
    // Requests that write profile.json (save, quick setup, landing update,
    // start, mode set, clear), numbered when their commands arrive.
    RequestCount profile_requests;
    // Which of them wrote each part of the profile last: an earlier request
    // that writes after a wait leaves those parts alone. Under `profile_file`.
    PartStamps profile_parts;
    // Restores of the environment guard (also the emergency restore) that
    // took effect: one calls off an apply that arrived before it.
    RequestCount guard_restores;

    // Every change of profile.json is one read-modify-write under this lock,
    // so a copy read before a wait never overwrites what changed meanwhile.
    // Taken after `shield_ops` (clear), never before it; a state lock may be
    // taken inside it, never the other way round.
    std::mutex profile_file;

    // Counts starts between their first step and their answer, so the exit
    // clean-up can wait for them before it restores the proxy.
    void start_began();
    void start_ended();
    // True when no start is in flight (at once or within `limit`).
    bool wait_for_starts(std::chrono::milliseconds limit);
    // As wait_for_starts, but every call waits at most until `limit` after
    // the first call: the exit clean-up runs up to three times.
    bool wait_for_starts_on_exit(std::chrono::milliseconds limit);

  private:
    std::mutex starts_mu_;
    std::condition_variable starts_cv_;
    int starts_in_flight_ = 0;
    std::optional<std::chrono::steady_clock::time_point> exit_wait_until_;
};

}  // namespace core
