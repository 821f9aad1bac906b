/*
 * Helpers that drive the GTK and WebKit GUI tests by running the default GLib main context from
 * the calling thread instead of a blocking main loop. pump_until is the core: it polls a condition
 * while dispatching pending events, and pump_for and wait_loaded are built on it. run_js starts an
 * async JavaScript function in a web view and pumps until its callback has filled a shared result.
 * start_shell builds and starts the app with a URL opener that only records URLs. save_screen
 * writes the whole root window to a PNG.
 */
#include "gui/harness.h"

#include <gtest/gtest.h>

#include <thread>

#include "startup/app_context.h"

namespace guitest {

// Each pass dispatches every pending event without blocking, then sleeps 2 ms. After the deadline
// the condition is checked one last time, so one that became true just then still counts.
bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return pred();
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

void pump_for(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    // The extra second makes the elapsed time, not the deadline, end the wait.
    pump_until([&] { return std::chrono::steady_clock::now() >= until; }, d + 1s);
}

namespace {
struct JsState {
    bool done = false;
    JsResult result;
};

// A value of undefined still counts as success, with empty json. The error message is copied
// before the GError is freed.
void on_js_done(GObject* source, GAsyncResult* res, gpointer data) {
    auto* st = static_cast<JsState*>(data);
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
    if (!value) {
        st->result.error = error ? error->message : "no value";
        g_clear_error(&error);
    } else {
        st->result.ok = true;
        if (!jsc_value_is_undefined(value)) {
            char* json = jsc_value_to_json(value, 0);
            st->result.json = json ? json : "";
            g_free(json);
        }
        g_object_unref(value);
    }
    st->done = true;
}
}  // namespace

JsResult run_js(WebKitWebView* view, const std::string& body, std::chrono::milliseconds timeout) {
    auto st = std::make_shared<JsState>();
    // The state outlives a timed-out call: the callback may still come.
    auto* raw = new std::shared_ptr<JsState>(st);
    // The body runs as an async function body given as a NUL-terminated string with no arguments,
    // which is why the test scripts can use await and return.
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* s, GAsyncResult* r, gpointer d) {
            auto* holder = static_cast<std::shared_ptr<JsState>*>(d);
            on_js_done(s, r, holder->get());
            delete holder;
        },
        raw);
    if (!pump_until([&] { return st->done; }, timeout)) return JsResult{false, {}, "timed out"};
    return st->result;
}

bool wait_loaded(WebKitWebView* view, const std::string& uri_prefix) {
    // Done only when the view's URI starts with the prefix and it has stopped loading.
    return pump_until([&] {
        const char* uri = webkit_web_view_get_uri(view);
        return uri && std::string(uri).rfind(uri_prefix, 0) == 0 &&
               !webkit_web_view_is_loading(view);
    });
}

// The view's screen position is its GDK window origin plus the view's allocation offset within
// that window.
void view_origin(WebKitWebView* view, int& x, int& y) {
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(view));
    gdk_window_get_origin(w, &x, &y);
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(view), &a);
    x += a.x;
    y += a.y;
}

WebKitWebView* Shell::main_view() const { return gtk->find("main")->view; }
GtkWindow* Shell::main_window() const { return gtk->find("main")->window; }

Shell start_shell(OpenerLog& log, shell::CommandHandler commands,
                  shell::WindowEventHandler windows) {
    shell::Builder builder;
    // The log is captured by reference, so it must outlive the app.
    builder.url_opener([&log](const std::string& url) -> shell::Status {
        std::lock_guard lock(log.mu);
        log.urls.push_back(url);
        return {};
    });
    builder.on_command(std::move(commands));
    if (windows) builder.on_window_event(std::move(windows));
    auto built = builder.build(app_context::build_app_context(app_context::embedded_assets()));
    EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error());
    Shell s;
    // On a failed build the failure is already recorded and an empty Shell comes back.
    if (!built.ok()) return s;
    s.app = std::move(*built);
    s.gtk = shell::gtk::backend(*s.app);
    auto started = s.gtk->start();
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
    EXPECT_TRUE(wait_loaded(s.main_view(), "tovrin://localhost/"));
    return s;
}

// Captures the whole root window; returns false if the capture or the PNG save fails.
bool save_screen(const std::string& path) {
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                 gdk_window_get_height(root));
    if (!shot) return false;
    bool ok = gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
    return ok;
}

}  // namespace guitest
