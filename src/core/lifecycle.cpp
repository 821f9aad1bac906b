/*
 * Builds the tray description and routes tray, window and run-loop events either to showing the
 * main window or to the quit path. The quit path sets quitting first, then cleanup_runtime stops
 * the engine and restores the system proxy under shield_ops. stop_runtime_pools ends the running
 * tools and joins both pools on a helper thread within a deadline. recover_after_crash undoes a
 * takeover left by an earlier run under the same lock.
 */
#include "core/lifecycle.h"

#include <asio/thread_pool.hpp>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/runtime_state.h"
#include "core/services.h"
#include "core/state_ops.h"
#include "platform/process.h"
#include "platform/runtime.h"
#include "util/text.h"

namespace core {

TraySpec tray_spec(CoreContext& ctx) {
    TraySpec spec;
    spec.id = TRAY_ID;
    spec.tooltip = TRAY_TOOLTIP;
    spec.use_default_window_icon = true;
    spec.menu = {{TRAY_ITEM_SHOW, TRAY_TEXT_SHOW}, {TRAY_ITEM_QUIT, TRAY_TEXT_QUIT}};
    spec.menu_on_left_click = false;
    // Where the tray reports no clicks (AppIndicator), its activation stands
    // for the menu's "show".
    spec.activate_item = TRAY_ITEM_SHOW;
    // Both handlers capture ctx by reference; the shell may call them until exit, so ctx must
    // outlive the tray.
    spec.on_menu = [&ctx](const std::string& id) { handle_tray_menu_event(ctx, id); };
    spec.on_icon = [&ctx](const TrayIconEvent& e) { handle_tray_icon_event(ctx, e); };
    return spec;
}

tovrin::Status setup_tray(CoreContext& ctx) {
    if (!ctx.shell) return tovrin::fail("no window shell");
    return ctx.shell->create_tray(tray_spec(ctx));
}

void show_main_window(ShellPort* shell) {
    // Each shell call's failure is discarded, so a failed unminimize still lets show and focus
    // run.
    if (!shell || !shell->has_window(MAIN_WINDOW)) return;
    (void)shell->unminimize_window(MAIN_WINDOW);
    (void)shell->show_window(MAIN_WINDOW);
    (void)shell->focus_window(MAIN_WINDOW);
}

void handle_tray_menu_event(CoreContext& ctx, std::string_view item_id) {
    if (item_id == TRAY_ITEM_SHOW) {
        show_main_window(ctx.shell);
    } else if (item_id == TRAY_ITEM_QUIT) {
        // Quitting is set before the clean-up so that in-flight starts give up and the main
        // window's close request is then allowed rather than hidden.
        ctx.state.begin_quitting();
        cleanup_runtime(ctx);
        if (ctx.shell) ctx.shell->request_exit(0);
    }
}

void handle_tray_icon_event(CoreContext& ctx, const TrayIconEvent& event) {
    if (event.kind == TrayIconEvent::Kind::Click && event.button == MouseButton::Left &&
        event.state == ButtonState::Up)
        show_main_window(ctx.shell);
}

CloseDecision handle_window_event(CoreContext& ctx, std::string_view label,
                                  const WindowEvent& event) {
    if (label != MAIN_WINDOW || event.kind != WindowEvent::Kind::CloseRequested)
        return CloseDecision::Allow;
    // Once quitting, the close goes through so the exit can actually close the window.
    if (ctx.state.quitting.load(std::memory_order_seq_cst)) return CloseDecision::Allow;
    if (ctx.shell) (void)ctx.shell->hide_window(MAIN_WINDOW);
    return CloseDecision::Prevent;
}

void handle_run_event(CoreContext& ctx, const RunEvent& event) {
    switch (event.kind) {
        case RunEvent::Kind::ExitRequested:
            ctx.state.begin_quitting();
            cleanup_runtime(ctx);
            break;
        case RunEvent::Kind::Exit:
            // Runs the clean-up again even after ExitRequested did. This relies on cleanup_runtime
            // being idempotent and covers an Exit that arrives without the request.
            cleanup_runtime(ctx);
            break;
        case RunEvent::Kind::Reopen:
            if (!event.has_visible_windows) show_main_window(ctx.shell);
            break;
        case RunEvent::Kind::Other:
            break;
    }
}

void cleanup_runtime(CoreContext& ctx) {
    // Starts in flight see this and give up; give them a moment to do so
    // before the proxy is put back.
    ctx.state.note_takedown();
    (void)ctx.state.wait_for_starts_on_exit(EXIT_WAIT_FOR_STARTS);

    // Holding shield_ops keeps any start or stop from interleaving with the engine stop and the
    // proxy restore.
    std::lock_guard<std::mutex> ops(ctx.state.shield_ops);
    stop_engine_regardless(ctx.state);
    // In safe mode the engine is still stopped, but the system proxy is left as it is.
    if (!ctx.services.assert_mutations_allowed().ok()) return;
    (void)ctx.services.restore_system_proxy(ctx.services.get_app_data_dir() / "runtime",
                                            models::MIXED_PORT);
}

bool stop_runtime_pools(std::chrono::milliseconds limit) {
    // The pools are stopped before they are joined. The join runs on its own thread so that the
    // wait can be bounded by limit.
    platform::end_running_tools();
    platform::task_pool().stop();
    platform::blocking_pool().stop();
    auto joined = std::make_shared<std::promise<void>>();
    std::future<void> done = joined->get_future();
    std::thread joiner([joined] {
        platform::task_pool().join();
        platform::blocking_pool().join();
        joined->set_value();
    });
    if (done.wait_for(limit) != std::future_status::ready) {
        // On timeout the joiner is detached. It owns the promise through the shared_ptr, so it can
        // still set the value after this function has returned.
        joiner.detach();
        return false;
    }
    joiner.join();
    return true;
}

bool recover_after_crash(CoreContext& ctx) {
    Services& services = ctx.services;
    std::lock_guard<std::mutex> ops(ctx.state.shield_ops);
    // Refusal returns false before reading or changing anything.
    if (!services.assert_mutations_allowed().ok()) return false;
    const std::filesystem::path runtime_dir = services.get_runtime_dir();
    // False here means no earlier takeover is left to undo, so nothing else runs.
    if (!services.takeover_left_over(runtime_dir, models::MIXED_PORT)) return false;
    // Its engine may still run where the platform did not end it with the
    // app; the record tells it from any other process under that pid.
    (void)services.end_leftover_engine();
    auto restored = services.restore_system_proxy(runtime_dir, models::MIXED_PORT);
    // The message is written whatever the restore returned; proxy_restore_text renders that
    // outcome into it.
    write_message(ctx.state, tovrin::fill(RECOVERED_MESSAGE, {proxy_restore_text(restored)}));
    return true;
}

}  // namespace core
