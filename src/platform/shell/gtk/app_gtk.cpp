/*
 * Runs the shell on GTK 3 with WebKitGTK: GtkApp keeps one record per window, keyed by label,
 * creates the context's app-page windows and outside-page windows on request, and turns GTK window
 * signals into the shell's window events. Work from other threads is handed to jobs_, which is
 * bound to the default GLib main context, and exit requests go through it as well. Builder::build
 * claims the single instance, adjusts the GTK theme and initialises GTK before the app exists. run
 * then calls start and loop and ends the process with _Exit, so the app's destructor is not run on
 * that path.
 */
#include "platform/shell/gtk/app_gtk.h"

#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace shell::gtk {
namespace {

// Takes ownership of the error: it copies the message, or a fallback for null, and frees it, so a
// caller can pass the GError straight from a failed call.
std::string glib_error_text(GError* error) {
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

// G_SOURCE_CONTINUE keeps the source installed, so a repeated signal asks again; request_exit
// drops every request after the first.
gboolean on_exit_signal(gpointer data) {
    static_cast<App*>(data)->request_exit(0);
    return G_SOURCE_CONTINUE;
}

Status no_window(std::string_view label) {
    return tovrin::fail("window not found: " + std::string(label));
}

// GTK themes: "Name:dark" in GTK_THEME or a "-dark" theme name select the dark
// variant; a light window drops both before GTK reads them.
bool ends_with_ci(std::string_view s, std::string_view suffix) {
    // The tail is compared in ASCII without regard to case, so "Adwaita-Dark" matches "-dark".
    if (s.size() < suffix.size()) return false;
    return g_ascii_strncasecmp(s.data() + s.size() - suffix.size(), suffix.data(), suffix.size()) ==
           0;
}

}  // namespace

std::string origin_of(std::string_view uri) {
    GUri* parsed = g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return {};
    std::string origin;
    const char* host = g_uri_get_host(parsed);
    if (host && *host) {
        origin = std::string(g_uri_get_scheme(parsed)) + "://" + host;
        // The port is kept only if written, because GLib reports -1 otherwise; no default port is
        // added.
        if (g_uri_get_port(parsed) != -1) origin += ":" + std::to_string(g_uri_get_port(parsed));
    }
    g_uri_unref(parsed);
    return origin;
}

GtkApp::GtkApp(AppContext context, Handlers handlers,
               std::map<std::type_index, std::shared_ptr<void>> states)
    : context_(std::move(context)),
      handlers_(std::move(handlers)),
      jobs_(g_main_context_default()) {
    states_ = std::move(states);
    // The light-theme settings are applied before start creates any window.
    apply_light_theme();
}

GtkApp::~GtkApp() {
    // Teardown order: tearing_down_ stops window_destroyed from sending events or asking to exit
    // while windows go, and the job queue ends before the listener, windows and tray are released.
    tearing_down_ = true;
    jobs_.end();  // a queued job may use what goes below
    listener_.reset();
    // The signal sources hold this as user data, so they are removed before the object goes.
    for (guint id : signal_sources_) g_source_remove(id);
    while (!windows_.empty()) gtk_widget_destroy(GTK_WIDGET(windows_.begin()->second.window));
    tray_.reset();
    if (app_context_) g_object_unref(app_context_);
    if (outside_context_) g_object_unref(outside_context_);
    if (main_loop_) g_main_loop_unref(main_loop_);
}

void GtkApp::install_exit_signals() {
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        signal_sources_.push_back(g_unix_signal_add(sig, on_exit_signal, this));
}

// Runs only when some window asks for the light theme: it turns off the dark-variant preference
// and drops a trailing "-dark", in any case, from the theme name, e.g. "Adwaita-dark" becomes
// "Adwaita".
void GtkApp::apply_light_theme() {
    bool light = false;
    for (const auto& w : context_.config.windows) light = light || w.theme == Theme::light;
    if (!light) return;
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return;
    g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
    gchar* name = nullptr;
    g_object_get(settings, "gtk-theme-name", &name, nullptr);
    if (name && ends_with_ci(name, "-dark")) {
        std::string base(name, std::strlen(name) - 5);
        g_object_set(settings, "gtk-theme-name", base.c_str(), nullptr);
    }
    // g_object_get hands back a copy of the string, freed here whether or not it was replaced.
    g_free(name);
}

void GtkApp::run_on_main(std::function<void()> job) { jobs_.post(std::move(job)); }

void GtkApp::request_exit(int code) {
    // Posted to the main context so the flag, the run handler and the loop are touched only there.
    // The first request sets the exit code, and later ones are dropped.
    run_on_main([this, code] {
        if (exiting_) return;
        exiting_ = true;
        exit_code_ = code;
        // run_handler_ is set only while loop runs, so a request outside it sends no
        // exit_requested event.
        if (run_handler_ && *run_handler_)
            (*run_handler_)(*this, RunEvent{RunEventKind::exit_requested, code});
        if (main_loop_) g_main_loop_quit(main_loop_);
    });
}

const WindowRecord* GtkApp::find(std::string_view label) const {
    // windows_ uses std::less<>, so a string_view label is looked up without building a
    // std::string.
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : &it->second;
}

bool GtkApp::has_window(std::string_view label) const { return find(label) != nullptr; }

bool GtkApp::is_window_visible(std::string_view label) const {
    const auto* rec = find(label);
    return rec && gtk_widget_get_visible(GTK_WIDGET(rec->window));
}

bool GtkApp::any_window_visible() const {
    for (const auto& [label, rec] : windows_)
        if (gtk_widget_get_visible(GTK_WIDGET(rec.window))) return true;
    return false;
}

Status GtkApp::show_window(std::string_view label) {
    const auto* rec = find(label);
    if (!rec) return no_window(label);
    gtk_widget_show(GTK_WIDGET(rec->window));
    return {};
}

Status GtkApp::hide_window(std::string_view label) {
    const auto* rec = find(label);
    if (!rec) return no_window(label);
    gtk_widget_hide(GTK_WIDGET(rec->window));
    return {};
}

Status GtkApp::unminimize_window(std::string_view label) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return no_window(label);
    // This marks the window as being restored before the window manager reports it, so a
    // focus_window right after does not treat it as still minimized.
    it->second.unminimize_asked = true;
    gtk_window_deiconify(it->second.window);
    return {};
}

Status GtkApp::focus_window(std::string_view label) {
    const auto* rec = find(label);
    if (!rec) return no_window(label);
    // Focus only: presenting would also bring back a hidden or minimized
    // window, which is for the caller to ask for first.
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(rec->window));
    bool minimized =
        gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) && !rec->unminimize_asked;
    // A hidden window, or a minimized one not since asked to unminimize, is left as it is, and the
    // call still succeeds.
    if (!gtk_widget_get_visible(GTK_WIDGET(rec->window)) || minimized) return {};
    gtk_window_present(rec->window);
    // The focus goes to the web view, so keystrokes reach the page and not the window frame.
    gtk_widget_grab_focus(GTK_WIDGET(rec->view));
    return {};
}

Status GtkApp::destroy_window(std::string_view label) {
    const auto* rec = find(label);
    if (!rec) return no_window(label);
    gtk_widget_destroy(GTK_WIDGET(rec->window));  // "destroy" removes the record
    return {};
}

Status GtkApp::navigate_window(std::string_view label, std::string_view url) {
    const auto* rec = find(label);
    if (!rec) return no_window(label);
    std::string u(url);
    if (rec->app_page ||
        !(g_str_has_prefix(u.c_str(), "https://") || g_str_has_prefix(u.c_str(), "http://")))
        return tovrin::fail("navigation refused: " + u);
    webkit_web_view_load_uri(rec->view, u.c_str());
    return {};
}

Status GtkApp::open_url(const std::string& url) {
    // The opener must have been enabled with Builder::url_opener and the URL must pass
    // check_openable_url. A launcher given there takes over; otherwise GLib opens the URL with the
    // desktop's default handler.
    if (!handlers_.url_opener) return tovrin::fail("url opener not available");
    if (auto s = check_openable_url(url); !s) return s;
    if (handlers_.launcher) return handlers_.launcher(url);
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
        return tovrin::fail("无法打开链接: " + glib_error_text(error));
    return {};
}

namespace {

// Each connected handler gets its own copy, which free_signals deletes when that handler is
// released.
struct WindowSignals {
    GtkApp* app;
    std::string label;
};

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* ws = static_cast<WindowSignals*>(data);
    // TRUE from "delete-event" stops GTK from destroying the window, so setting prevent_close
    // keeps it open.
    return ws->app->window_close_requested(ws->label) ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* ws = static_cast<WindowSignals*>(data);
    ws->app->window_destroyed(ws->label);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* ws = static_cast<WindowSignals*>(data);
    ws->app->window_state_changed(ws->label, *event);
    // FALSE lets later handlers see the state event too.
    return FALSE;
}

void free_signals(gpointer data, GClosure*) { delete static_cast<WindowSignals*>(data); }

void connect_window(GtkApp* app, GtkWidget* window, const std::string& label) {
    g_signal_connect_data(window, "delete-event", G_CALLBACK(on_delete),
                          new WindowSignals{app, label}, free_signals, GConnectFlags(0));
    g_signal_connect_data(window, "destroy", G_CALLBACK(on_destroy), new WindowSignals{app, label},
                          free_signals, GConnectFlags(0));
    g_signal_connect_data(window, "window-state-event", G_CALLBACK(on_window_state),
                          new WindowSignals{app, label}, free_signals, GConnectFlags(0));
}

}  // namespace

bool GtkApp::window_close_requested(const std::string& label) {
    // The event is passed by reference so the handler can set prevent_close; with no handler the
    // window closes.
    WindowEvent ev{label, WindowEventKind::close_requested};
    if (handlers_.window_event) handlers_.window_event(*this, ev);
    return ev.prevent_close;
}

void GtkApp::window_state_changed(const std::string& label, const GdkEventWindowState& event) {
    auto it = windows_.find(label);
    // Any change of the iconified bit, either way, ends the wait that unminimize_window started.
    if (it != windows_.end() && (event.changed_mask & GDK_WINDOW_STATE_ICONIFIED))
        it->second.unminimize_asked = false;
}

void GtkApp::window_destroyed(const std::string& label) {
    // The record is erased first, so the handler and the emptiness check already see the window
    // gone; during teardown no event is sent and no exit is asked for.
    windows_.erase(label);
    if (tearing_down_) return;
    WindowEvent ev{label, WindowEventKind::destroyed};
    if (handlers_.window_event) handlers_.window_event(*this, ev);
    // Without a tray there is no way back to a closed app: end it.
    if (windows_.empty() && !tray_) request_exit(0);
}

WebKitWebContext* GtkApp::app_web_context() {
    // Created on the first app window; the app scheme is registered on it once, with this app as
    // its owner, and every app view shares it.
    if (!app_context_) {
        app_context_ = webkit_web_context_new();
        register_app_scheme(app_context_, this);
    }
    return app_context_;
}

WebKitWebContext* GtkApp::outside_web_context() {
    // A context of its own: outside pages share no process, storage or
    // scheme with the panel, so they cannot even load our page.
    if (!outside_context_) outside_context_ = webkit_web_context_new_ephemeral();
    return outside_context_;
}

Status GtkApp::create_app_window(const WindowDef& def) {
    // Labels are unique: a label already in use is refused before any widget is made.
    if (has_window(def.label))
        return tovrin::fail("a window with the label " + def.label + " exists");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), def.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), def.inner_size.width, def.inner_size.height);
    gtk_window_set_resizable(GTK_WINDOW(window), def.resizable);
    WebKitWebView* view = new_app_view(app_web_context(), this, def.label);
    if (def.min_inner_size) {
        // The view's request stops GTK from shrinking it; the hint tells the
        // window manager.
        gtk_widget_set_size_request(GTK_WIDGET(view), def.min_inner_size->width,
                                    def.min_inner_size->height);
        GdkGeometry hints{};
        hints.min_width = def.min_inner_size->width;
        hints.min_height = def.min_inner_size->height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (def.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // The record is stored before the signals are connected and the page loads, so handlers fired
    // by loading or showing find it; true marks it as an app page.
    windows_[def.label] = WindowRecord{def.label, GTK_WINDOW(window), view, true};
    connect_window(this, window, def.label);
    // Example: page "index.html" loads kAppOrigin followed by "/index.html".
    std::string uri = std::string(kAppOrigin) + "/" + def.page;
    webkit_web_view_load_uri(view, uri.c_str());
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(GTK_WIDGET(view));
    return {};
}

// Outside windows take only http and https addresses and use the ephemeral context. They are
// recorded with app_page false, so navigate_window may later move them to other web addresses.
Status GtkApp::create_external_window(const ExternalWindowOptions& options) {
    if (has_window(options.label))
        return tovrin::fail("a window with the label " + options.label + " exists");
    if (!(g_str_has_prefix(options.url.c_str(), "https://") ||
          g_str_has_prefix(options.url.c_str(), "http://")))
        return tovrin::fail("not a web address: " + options.url);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), options.inner_size.width,
                                options.inner_size.height);
    if (options.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    WebKitWebView* view = new_outside_view(outside_web_context());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    windows_[options.label] = WindowRecord{options.label, GTK_WINDOW(window), view, false};
    connect_window(this, window, options.label);
    webkit_web_view_load_uri(view, options.url.c_str());
    gtk_widget_show_all(window);
    return {};
}

Status GtkApp::start() {
    // The pixbuf wraps the icon's RGBA bytes in place, with no free function, an alpha channel and
    // a row stride of width*4.
    if (context_.default_window_icon && context_.default_window_icon->width > 0) {
        const Icon& icon = *context_.default_window_icon;
        GdkPixbuf* pixbuf =
            gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                     icon.height, icon.width * 4, nullptr, nullptr);
        gtk_window_set_default_icon(pixbuf);
        g_object_unref(pixbuf);
    }
    // The first window that fails stops start, and setup is then not run.
    for (const auto& def : context_.config.windows) {
        if (auto s = create_app_window(def); !s) return s;
    }
    if (handlers_.setup) {
        if (auto s = handlers_.setup(*this); !s) return s;
    }
    return {};
}

int GtkApp::loop(const RunEventHandler& on_run_event) {
    run_handler_ = &on_run_event;
    // The ready event comes before the loop exists; if exiting_ is already set once the loop is
    // made, the loop is not run at all.
    if (on_run_event) on_run_event(*this, RunEvent{RunEventKind::ready});
    main_loop_ = g_main_loop_new(nullptr, FALSE);
    if (!exiting_) g_main_loop_run(main_loop_);
    // Nothing runs on the loop from here: the exit's clean-up answers no page.
    jobs_.end();
    // The exit event carries the first request's code, or 0 when none came.
    if (on_run_event) on_run_event(*this, RunEvent{RunEventKind::exit, exit_code_});
    run_handler_ = nullptr;
    jobs_.end();  // what pool threads handed over during the clean-up
    return exit_code_;
}

// Null when the App was not built by this backend.
GtkApp* backend(App& app) { return dynamic_cast<GtkApp*>(&app); }

}  // namespace shell::gtk

namespace shell {

// build moves the handlers out of the parts, so a builder serves one build.
struct Builder::Parts {
    std::optional<SecondInstanceFn> second_instance;
    gtk::Handlers handlers;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

Builder& Builder::single_instance(SecondInstanceFn fn) {
    parts_->second_instance = std::move(fn);
    return *this;
}
Builder& Builder::url_opener(UrlLauncher launcher) {
    // Enabling the opener is separate from the launcher: with no launcher, open_url falls back to
    // GLib.
    parts_->handlers.url_opener = true;
    parts_->handlers.launcher = std::move(launcher);
    return *this;
}
Builder& Builder::setup(SetupFn fn) {
    parts_->handlers.setup = std::move(fn);
    return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
    parts_->handlers.window_event = std::move(handler);
    return *this;
}
Builder& Builder::on_command(CommandHandler handler) {
    parts_->handlers.command = std::move(handler);
    return *this;
}

Result<std::unique_ptr<App>> Builder::build(AppContext context) {
    // Single instance first: a second launch ends here, before GTK starts.
    std::unique_ptr<InstanceListener> listener;
    // Null until the app is fully built; the callback loads it atomically, so a launch that
    // arrives earlier is dropped rather than handed an unfinished app.
    auto app_slot = std::make_shared<std::atomic<App*>>(nullptr);
    if (parts_->second_instance) {
        Launch self = current_launch();
        SecondInstanceFn fn = *parts_->second_instance;
        auto claim = claim_instance(instance_socket_name(context.config.identifier), self,
                                    [app_slot, fn](Launch launch) {
                                        // A launch that arrives while this one is still
                                        // starting is dropped: its window shows anyway.
                                        if (App* app = app_slot->load())
                                            fn(*app, std::move(launch.args), launch.cwd);
                                    });
        // handed_over: another instance took this launch, so this process exits at once with
        // status 0. failed ends build with an error; otherwise the listener is kept.
        if (claim.outcome == InstanceClaim::Outcome::handed_over) std::exit(0);
        if (claim.outcome == InstanceClaim::Outcome::failed)
            return tovrin::fail("single instance: " + claim.error);
        listener = std::move(claim.listener);
    }
    // A light window: drop a dark variant from GTK_THEME before GTK reads it.
    bool light = false;
    // The same light-window test as apply_light_theme. It drops a trailing ":dark", in any case,
    // from GTK_THEME, e.g. "Adwaita:dark" becomes "Adwaita", since GTK reads the variable in
    // gtk_init_check.
    for (const auto& w : context.config.windows) light = light || w.theme == Theme::light;
    if (const char* theme = std::getenv("GTK_THEME");
        light && theme && gtk::ends_with_ci(theme, ":dark")) {
        std::string base(theme, std::strlen(theme) - 5);
        ::setenv("GTK_THEME", base.c_str(), 1);
    }
    // gtk_init_check reports failure instead of aborting when no display opens.
    if (!gtk_init_check(nullptr, nullptr)) return tovrin::fail("cannot open the display");
    auto app = std::make_unique<gtk::GtkApp>(std::move(context), std::move(parts_->handlers),
                                             std::move(states_));
    // The app owns the listener and signal sources from here, and its destructor removes them
    // before the windows.
    app->set_instance_listener(std::move(listener));
    app->install_exit_signals();
    // Only from here do second launches reach the single-instance handler.
    app_slot->store(app.get());
    return std::unique_ptr<App>(std::move(app));
}

void run(std::unique_ptr<App> app, RunEventHandler on_run_event) {
    auto* gtk_app = gtk::backend(*app);
    // A failed start prints its error and exits with status 101 without running the loop.
    if (auto s = gtk_app->start(); !s) {
        std::fprintf(stderr, "error while running tovrin application: %s\n", s.error().c_str());
        std::exit(101);
    }
    int code = gtk_app->loop(on_run_event);
    // Buffers are flushed by hand because _Exit skips atexit handlers, stream flushing and the
    // app's destructor.
    std::fflush(nullptr);
    // Web processes end with their connection; no teardown of GTK objects.
    std::_Exit(code);
}

}  // namespace shell
