#pragma once
// The window shell: one small interface over a per-platform backend (GTK 3 +
// WebKitGTK + Ayatana AppIndicator here). The core library never includes it;
// the start-up adapts the core's dispatcher and handlers to these types.
//
// Threads: `App::run_on_main` and `App::request_exit` may be called from any
// thread; every other `App` member runs on the main (GTK) thread only. Handlers
// registered here are called on the main thread, except the second-launch
// callback, which runs on the single-instance listener's thread.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "platform/shell/context.h"
#include "util/result.h"

namespace shell {

using tovrin::Result;
using tovrin::Status;

// ---- Command bridge -------------------------------------------------------

// ok: compact JSON text of the value ("null" for none); !ok: the message text.
struct CommandReply {
    bool ok;
    std::string payload;
};
// Call exactly once, from any thread; the shell hops to the GTK thread.
using ReplyFn = std::function<void(CommandReply)>;
// Gets every bridge call from the main window's own page except the shell's
// own commands (`open_url`). Runs on the main thread.
using CommandHandler = std::function<void(std::string name, std::string args_json, ReplyFn reply)>;

class App;

// ---- Windows ---------------------------------------------------------------

enum class WindowEventKind {
    close_requested,  // the user asked to close it; the handler may prevent it
    destroyed,
};

struct WindowEvent {
    std::string label;
    WindowEventKind kind;
    bool prevent_close = false;  // set by the handler on close_requested
};
using WindowEventHandler = std::function<void(App&, WindowEvent&)>;

// A window that shows an outside page. It gets no bridge: no injected object,
// no message handler, no grant, whatever page it ends up on.
struct ExternalWindowOptions {
    std::string label;
    std::string title;
    std::string url;  // http or https
    Size inner_size{800, 600};
    bool centered = false;
};

// ---- Run events --------------------------------------------------------------

enum class RunEventKind {
    ready,           // windows of the context exist; the set-up step ran
    exit_requested,  // request_exit was called (never prevented)
    exit,            // the event loop has ended; the process ends next
    reopen,          // macOS only: the Dock icon was clicked
};

struct RunEvent {
    RunEventKind kind;
    int exit_code = 0;
    bool has_visible_windows = false;  // reopen only
};
using RunEventHandler = std::function<void(App&, const RunEvent&)>;

// ---- Tray -----------------------------------------------------------------

enum class MouseButton { left, right, middle };
enum class ButtonState { up, down };

struct TrayIconEvent {
    enum class Kind { click, double_click, enter, move, leave } kind;
    MouseButton button = MouseButton::left;
    ButtonState state = ButtonState::up;
};

struct TrayMenuItem {
    std::string id;
    std::string text;
};

struct TraySpec {
    std::string id;
    std::string tooltip;
    std::optional<Icon> icon;  // null: no picture
    std::vector<TrayMenuItem> menu;
    bool menu_on_left_click = false;
    // The item a platform's "activate without menu" gesture stands for, where
    // the tray cannot report plain clicks (AppIndicator: middle click).
    std::string secondary_activate_item;
    std::function<void(App&, const std::string& item_id)> on_menu;
    std::function<void(App&, const TrayIconEvent&)> on_icon;
};

// ---- URL opener ------------------------------------------------------------

// Opens a URL with the desktop's default handler. Tests put a recorder here.
using UrlLauncher = std::function<Status(const std::string& url)>;

// The opener's check: the error text for a URL the opener never opens
// (anything but http, https, mailto and tel), or nothing when it may open it.
Status check_openable_url(std::string_view url);

// ---- The application -------------------------------------------------------

class App {
  public:
    virtual ~App() = default;
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Any thread: queues `job` on the main loop (on the main thread it runs at
    // once). Once the loop has ended no job runs.
    virtual void run_on_main(std::function<void()> job) = 0;
    // Any thread: asks the loop to end with `code` (exit_requested, then exit).
    virtual void request_exit(int code) = 0;

    // Main thread only from here on.
    virtual const AppContext& context() const = 0;

    virtual bool has_window(std::string_view label) const = 0;
    virtual bool is_window_visible(std::string_view label) const = 0;
    virtual bool any_window_visible() const = 0;
    // Each fails with the shell's text when no window has the label. Focus
    // gives the focus and nothing else: a hidden or minimized window stays so
    // (unminimize and show first to bring one back).
    virtual Status show_window(std::string_view label) = 0;
    virtual Status hide_window(std::string_view label) = 0;
    virtual Status unminimize_window(std::string_view label) = 0;
    virtual Status focus_window(std::string_view label) = 0;
    virtual Status destroy_window(std::string_view label) = 0;
    // Loads `url` (http/https) in an outside window.
    virtual Status navigate_window(std::string_view label, std::string_view url) = 0;
    // Fails when the label is taken or the URL is not http/https.
    virtual Status create_external_window(const ExternalWindowOptions& options) = 0;

    // Makes the tray icon; the shell keeps it for the life of the app.
    virtual Status create_tray(const TraySpec& spec) = 0;

    // Managed state, one value per type, registered before the app is built.
    template <class T>
    T& state() const {
        return *static_cast<T*>(states_.at(std::type_index(typeid(T))).get());
    }

  protected:
    App() = default;
    std::map<std::type_index, std::shared_ptr<void>> states_;
};

// Called in the running instance when the app is launched again, with the new
// launch's arguments and working directory; on the listener's thread (use
// App::run_on_main for window work).
using SecondInstanceFn = std::function<void(App&, std::vector<std::string> args, std::string cwd)>;
using SetupFn = std::function<Status(App&)>;

// Puts the application together; `build` starts the platform.
class Builder {
  public:
    Builder();
    ~Builder();
    Builder(Builder&&) noexcept;

    // Only one instance per user: a later launch hands over its arguments and
    // working directory and ends with status 0 inside `build`, before GTK starts.
    Builder& single_instance(SecondInstanceFn on_second_launch);
    // The URL opener: `open_url` for the page (as the grant allows) and link
    // clicks that leave the app. Without a launcher, the desktop's default.
    Builder& url_opener(UrlLauncher launcher = {});
    template <class T>
    Builder& manage(std::shared_ptr<T> value) {
        states_[std::type_index(typeid(T))] = std::move(value);
        return *this;
    }
    Builder& setup(SetupFn fn);
    Builder& on_window_event(WindowEventHandler handler);
    Builder& on_command(CommandHandler handler);

    // Builds the app: single-instance check (may end the process with 0),
    // platform start, then the other facilities. SIGTERM, SIGINT and SIGHUP
    // become request_exit(0) on the loop. Fails with the platform's text.
    Result<std::unique_ptr<App>> build(AppContext context);

    struct Parts;

  private:
    std::map<std::type_index, std::shared_ptr<void>> states_;
    std::unique_ptr<Parts> parts_;
};

// Creates the context's windows, runs the set-up step, then the event loop.
// Never returns: the process ends with the exit code when the loop ends.
[[noreturn]] void run(std::unique_ptr<App> app, RunEventHandler on_run_event);

}  // namespace shell
