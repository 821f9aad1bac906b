// Where the core plugs into the app: the runtime state as managed state, the
// core's dispatcher, tray, window and run handlers, each adapted from the
// shell's types to the core's own.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/context.h"
#include "core/dispatcher.h"
#include "core/lifecycle.h"
#include "core/runtime_state.h"
#include "core/services.h"
#include "core/shell_port.h"
#include "startup/startup.h"

namespace startup {
namespace {

// The core's view of the shell's application.
class AppShellPort final : public core::ShellPort {
  public:
    explicit AppShellPort(shell::App& app) : app_(app) {}

    bool has_window(std::string_view label) override { return app_.has_window(label); }
    tovrin::Status unminimize_window(std::string_view l) override {
        return app_.unminimize_window(l);
    }
    tovrin::Status show_window(std::string_view l) override { return app_.show_window(l); }
    tovrin::Status focus_window(std::string_view l) override { return app_.focus_window(l); }
    tovrin::Status hide_window(std::string_view l) override { return app_.hide_window(l); }
    tovrin::Status create_web_window(const core::WebWindowSpec& spec) override {
        shell::ExternalWindowOptions options;
        options.label = spec.label;
        options.title = spec.title;
        options.url = spec.url;
        options.inner_size = {spec.width, spec.height};
        return app_.create_external_window(options);
    }
    tovrin::Status navigate_window(std::string_view label, const std::string& url) override {
        return app_.navigate_window(label, url);
    }
    tovrin::Status create_tray(const core::TraySpec& spec) override {
        shell::TraySpec out;
        out.id = spec.id;
        out.tooltip = spec.tooltip;
        if (spec.use_default_window_icon) out.icon = app_.context().default_window_icon;
        for (const auto& item : spec.menu) out.menu.push_back({item.id, item.text});
        out.menu_on_left_click = spec.menu_on_left_click;
        out.secondary_activate_item = spec.activate_item;
        out.on_menu = [on_menu = spec.on_menu](shell::App&, const std::string& id) {
            if (on_menu) on_menu(id);
        };
        out.on_icon = [on_icon = spec.on_icon](shell::App&, const shell::TrayIconEvent& e) {
            if (on_icon) on_icon(convert(e));
        };
        return app_.create_tray(out);
    }
    void request_exit(int code) override { app_.request_exit(code); }
    void run_on_main_thread(std::function<void()> job) override {
        app_.run_on_main(std::move(job));
    }

  private:
    static core::TrayIconEvent convert(const shell::TrayIconEvent& e) {
        using SK = shell::TrayIconEvent::Kind;
        using CK = core::TrayIconEvent::Kind;
        core::TrayIconEvent out;
        switch (e.kind) {
            case SK::click:
                out.kind = CK::Click;
                break;
            case SK::double_click:
                out.kind = CK::DoubleClick;
                break;
            case SK::enter:
                out.kind = CK::Enter;
                break;
            case SK::move:
                out.kind = CK::Move;
                break;
            case SK::leave:
                out.kind = CK::Leave;
                break;
        }
        out.button = e.button == shell::MouseButton::left    ? core::MouseButton::Left
                     : e.button == shell::MouseButton::right ? core::MouseButton::Right
                                                             : core::MouseButton::Middle;
        out.state =
            e.state == shell::ButtonState::up ? core::ButtonState::Up : core::ButtonState::Down;
        return out;
    }

    shell::App& app_;
};

// The context the core works with, made once from the app on the main
// thread. Kept to the end of the process: tasks may hold it until the pools
// are stopped at the exit event.
struct CoreBinding {
    core::RealServices services;
    std::unique_ptr<AppShellPort> port;
    std::unique_ptr<core::CoreContext> ctx;
};

core::CoreContext& core_of(shell::App& app) {
    static CoreBinding binding;
    static std::once_flag once;
    std::call_once(once, [&app] {
        binding.port = std::make_unique<AppShellPort>(app);
        binding.ctx = std::make_unique<core::CoreContext>(core::CoreContext{
            app.state<core::AppRuntimeState>(), binding.services, binding.port.get()});
    });
    return *binding.ctx;
}

}  // namespace

CoreHooks core_hooks() {
    // The handlers below reach the app through the one it hands them; the
    // command handler, which gets none, uses the one captured at set-up.
    static shell::App* the_app = nullptr;
    CoreHooks hooks;
    hooks.manage_state = [](shell::Builder& builder) {
        builder.manage(std::make_shared<core::AppRuntimeState>());
    };
    hooks.setup_tray = [](shell::App& app) {
        the_app = &app;
        return core::setup_tray(core_of(app));
    };
    hooks.window_event = [](shell::App& app, shell::WindowEvent& event) {
        if (event.kind != shell::WindowEventKind::close_requested) return;
        core::WindowEvent e{core::WindowEvent::Kind::CloseRequested};
        event.prevent_close =
            core::handle_window_event(core_of(app), event.label, e) == core::CloseDecision::Prevent;
    };
    hooks.command = [](std::string name, std::string args, shell::ReplyFn reply) {
        if (!the_app) return reply({false, "Command " + name + " not found"});
        core::handle_command(core_of(*the_app), std::move(name), std::move(args),
                             [reply = std::move(reply)](bool ok, std::string payload) {
                                 reply({ok, std::move(payload)});
                             });
    };
    hooks.run_event = [](shell::App& app, const shell::RunEvent& event) {
        core::RunEvent e;
        switch (event.kind) {
            case shell::RunEventKind::exit_requested:
                e.kind = core::RunEvent::Kind::ExitRequested;
                break;
            case shell::RunEventKind::exit:
                e.kind = core::RunEvent::Kind::Exit;
                break;
            case shell::RunEventKind::reopen:
                e.kind = core::RunEvent::Kind::Reopen;
                e.has_visible_windows = event.has_visible_windows;
                break;
            case shell::RunEventKind::ready:
                e.kind = core::RunEvent::Kind::Other;
                break;
        }
        core::handle_run_event(core_of(app), e);
        // The last clean-up has run: no task may outlive the objects it uses.
        // A job that does not end in time is cut off with the process.
        if (event.kind == shell::RunEventKind::exit && !core::stop_runtime_pools()) {
            std::fflush(nullptr);
            std::_Exit(event.exit_code);
        }
    };
    hooks.recover = [](shell::App& app) { (void)core::recover_after_crash(core_of(app)); };
    return hooks;
}

}  // namespace startup
