#pragma once
// The GTK 3 + WebKitGTK backend of the shell. Only the backend's own files and
// the real-window test harness include this header.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "platform/shell/main_jobs.h"
#include "platform/shell/shell.h"
#include "platform/shell/single_instance.h"

namespace shell::gtk {

struct WindowRecord {
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    bool app_page = false;  // our page, with the bridge; false: outside page
    // Asked to unminimize and not minimized since: the window manager may not
    // have reported it back yet.
    bool unminimize_asked = false;
};

struct Handlers {
    CommandHandler command;
    WindowEventHandler window_event;
    SetupFn setup;
    UrlLauncher launcher;
    bool url_opener = false;
};

class GtkApp final : public App {
  public:
    GtkApp(AppContext context, Handlers handlers,
           std::map<std::type_index, std::shared_ptr<void>> states);
    ~GtkApp() override;

    void run_on_main(std::function<void()> job) override;
    void request_exit(int code) override;
    const AppContext& context() const override { return context_; }

    bool has_window(std::string_view label) const override;
    bool is_window_visible(std::string_view label) const override;
    bool any_window_visible() const override;
    Status show_window(std::string_view label) override;
    Status hide_window(std::string_view label) override;
    Status unminimize_window(std::string_view label) override;
    Status focus_window(std::string_view label) override;
    Status destroy_window(std::string_view label) override;
    Status navigate_window(std::string_view label, std::string_view url) override;
    Status create_external_window(const ExternalWindowOptions& options) override;
    Status create_tray(const TraySpec& spec) override;

    // Creates the context's windows and runs the set-up step (no loop).
    Status start();
    // Runs the loop until an exit request; answers the exit code.
    int loop(const RunEventHandler& on_run_event);

    // SIGTERM, SIGINT and SIGHUP become request_exit(0).
    void install_exit_signals();
    void set_instance_listener(std::unique_ptr<InstanceListener> listener) {
        listener_ = std::move(listener);
    }

    const WindowRecord* find(std::string_view label) const;
    const Handlers& handlers() const { return handlers_; }
    // The URL opener as the page and link clicks reach it.
    Status open_url(const std::string& url);

    struct Tray;  // tray_gtk.cpp
    // The indicator behind the tray icon, or null (for the harness).
    struct _AppIndicator* tray_indicator() const;

    // Called by the window code.
    void window_destroyed(const std::string& label);
    bool window_close_requested(const std::string& label);
    void window_state_changed(const std::string& label, const GdkEventWindowState& event);

  private:
    WebKitWebContext* app_web_context();
    WebKitWebContext* outside_web_context();
    Status create_app_window(const WindowDef& def);
    void apply_light_theme();

    AppContext context_;
    Handlers handlers_;
    std::map<std::string, WindowRecord, std::less<>> windows_;
    WebKitWebContext* app_context_ = nullptr;
    WebKitWebContext* outside_context_ = nullptr;
    std::unique_ptr<InstanceListener> listener_;
    std::shared_ptr<Tray> tray_;  // shared: the type is only complete in tray_gtk.cpp
    const RunEventHandler* run_handler_ = nullptr;
    std::vector<guint> signal_sources_;
    bool tearing_down_ = false;
    bool exiting_ = false;
    int exit_code_ = 0;
    GMainLoop* main_loop_ = nullptr;
    MainJobs jobs_;
};

// The calling page's origin ("scheme://host[:port]"), or "" when it has none.
std::string origin_of(std::string_view uri);

// Web view pieces (webview_gtk.cpp).
void register_app_scheme(WebKitWebContext* ctx, GtkApp* app);
WebKitWebView* new_app_view(WebKitWebContext* ctx, GtkApp* app, const std::string& label);
WebKitWebView* new_outside_view(WebKitWebContext* ctx);

// For the harness: the backend object behind an App built here.
GtkApp* backend(App& app);

}  // namespace shell::gtk
