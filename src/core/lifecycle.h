#pragma once
// The tray, the window and run handlers, and the exit clean-up. The shell
// calls the handlers on its main thread; they reach the windows through the
// ShellPort of the context.
//
// Exit order: exit requested (quitting set, clean-up) -> the loop ends ->
// exit (clean-up again) -> stop_runtime_pools -> the process ends. So no
// pool thread outlives the objects it uses, and no late task touches windows;
// a job that will not end in time is cut off with the process.

#include <chrono>
#include <string_view>

#include "core/context.h"
#include "core/shell_port.h"
#include "util/result.h"

namespace core {

inline constexpr const char* TRAY_ID = "tovrin-tray";
inline constexpr const char* TRAY_TOOLTIP = "tovrin · 静态 ISP 防泄漏护盾（后台运行中）";
inline constexpr const char* TRAY_ITEM_SHOW = "show";
inline constexpr const char* TRAY_ITEM_QUIT = "quit";
inline constexpr const char* TRAY_TEXT_SHOW = "打开 tovrin";
inline constexpr const char* TRAY_TEXT_QUIT = "退出 tovrin（自动还原网络）";

// How long the exit clean-up waits, all runs together, for shield starts in
// flight (they give up on their own once quitting is set) before it restores
// the system proxy: about one engine readiness wait.
inline constexpr std::chrono::milliseconds EXIT_WAIT_FOR_STARTS{4000};

// The tray icon's description, its handlers bound to `ctx`.
TraySpec tray_spec(CoreContext& ctx);

// The set-up step: makes the tray icon; the shell's failure is returned.
tovrin::Status setup_tray(CoreContext& ctx);

// "show": the main window; "quit": quitting, clean-up, exit 0; others: nothing.
void handle_tray_menu_event(CoreContext& ctx, std::string_view item_id);

// A left click's release shows the main window; every other event does nothing.
void handle_tray_icon_event(CoreContext& ctx, const TrayIconEvent& event);

// A close request of the main window hides it instead, unless quitting.
CloseDecision handle_window_event(CoreContext& ctx, std::string_view label,
                                  const WindowEvent& event);

// Exit requested: quitting, clean-up. Exit: clean-up. Reopen without a
// visible window: the main window. Others: nothing.
void handle_run_event(CoreContext& ctx, const RunEvent& event);

// Unminimizes, shows and focuses the window "main", ignoring each failure;
// nothing when there is no such window (or no shell).
void show_main_window(ShellPort* shell);

// Stops the engine (also with its lock poisoned), then outside safe mode
// restores the system proxy. Never fails; idempotent; blocks the caller for
// the engine stop, the proxy tools and at most the start wait above.
void cleanup_runtime(CoreContext& ctx);

// How long the exit waits for the pools' threads once the tools are ended:
// a blocking job that is not a tool (a lookup, a request) is not waited for
// longer.
inline constexpr std::chrono::milliseconds EXIT_POOL_JOIN_LIMIT{2000};

// After the last clean-up only: ends every tool still running for us (a
// pending administrator prompt among them) and refuses new ones, then stops
// the task and blocking pools and joins them within `limit`. False when a
// job still runs then: the caller must end the process without running
// destructors (the pools' own would wait for it).
[[nodiscard]] bool stop_runtime_pools(std::chrono::milliseconds limit = EXIT_POOL_JOIN_LIMIT);

// At start-up, before the panel loads, outside safe mode: when an earlier
// run's takeover was never undone (its backup is on disk and an entry still
// points at 127.0.0.1:MIXED_PORT, as when the app was killed with the shield
// on), ends the engine that run left (only that very process), restores the
// system proxy as a stop does and says so in the status message. Nothing
// otherwise. Tells whether it did so.
bool recover_after_crash(CoreContext& ctx);
inline constexpr const char* RECOVERED_MESSAGE = "检测到上次异常退出，已自动关闭护盾 · {}";

}  // namespace core
