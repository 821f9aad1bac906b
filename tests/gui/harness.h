#pragma once
// Drives the real shell in a real window (under Xvfb): builds the app from the
// generated context, pumps the GTK loop and runs script in its pages.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell/gtk/app_gtk.h"

namespace guitest {

using namespace std::chrono_literals;

// Iterates the GTK loop until `pred` holds or `timeout` passes.
bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 45s);
void pump_for(std::chrono::milliseconds d);

struct JsResult {
    bool ok = false;
    std::string json;   // the value as JSON ("undefined" has none)
    std::string error;  // what the script threw
};
// Runs `body` as an async function in the page and waits for what it returns.
JsResult run_js(WebKitWebView* view, const std::string& body,
                std::chrono::milliseconds timeout = 30s);

// Waits until the view finished loading a page with `uri_prefix`.
bool wait_loaded(WebKitWebView* view, const std::string& uri_prefix);

// Where the real pointer goes for a point of the view, in root coordinates.
void view_origin(WebKitWebView* view, int& x, int& y);

// Records what the opener was asked to open.
struct OpenerLog {
    std::mutex mu;
    std::vector<std::string> urls;
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mu);
        return urls;
    }
};

struct Shell {
    std::unique_ptr<shell::App> app;
    shell::gtk::GtkApp* gtk = nullptr;
    WebKitWebView* main_view() const;
    GtkWindow* main_window() const;
};

// The app as start-up builds it, with the opener recording into `log` and
// `commands` as the command handler; the windows are created and loaded.
Shell start_shell(OpenerLog& log, shell::CommandHandler commands,
                  shell::WindowEventHandler windows = {});

// Saves the whole screen as PNG (for a person to look at), true on success.
bool save_screen(const std::string& path);

}  // namespace guitest
