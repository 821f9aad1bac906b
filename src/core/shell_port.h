#pragma once
// What the core needs of the window shell, as an interface of its own: the
// core never includes GTK or the shell's headers, and tests drive it with a
// fake. The start-up adapts the real shell to it.
//
// Window and tray methods are called on the shell's main thread (where the
// handlers and the synchronous commands run); run_on_main_thread and
// request_exit may be called from any thread. Window operations on a label
// that has no window fail (and callers that ignore failures simply go on).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace core {

inline constexpr const char* MAIN_WINDOW = "main";

// ---- Events the shell hands to the core's handlers ----------------------

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Down, Up };

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    Kind kind = Kind::Click;
    MouseButton button = MouseButton::Left;  // clicks only
    ButtonState state = ButtonState::Up;     // clicks only
};

struct WindowEvent {
    enum class Kind { CloseRequested, Other };
    Kind kind = Kind::Other;
};

// What the window handler decided about a close request.
enum class CloseDecision { Allow, Prevent };

struct RunEvent {
    enum class Kind { ExitRequested, Exit, Reopen, Other };
    Kind kind = Kind::Other;
    bool has_visible_windows = false;  // Reopen only
};

// ---- The tray icon the core asks for -------------------------------------

struct TrayMenuItem {
    std::string id;
    std::string text;
};

struct TraySpec {
    std::string id;
    std::string tooltip;
    bool use_default_window_icon = true;  // the picture, when the context has one
    std::vector<TrayMenuItem> menu;
    bool menu_on_left_click = false;
    // The menu item whose action the platform's own activation of the icon
    // (where it reports no clicks, such as a StatusNotifier's secondary
    // activate) stands for; empty for none.
    std::string activate_item;
    std::function<void(const std::string& item_id)> on_menu;
    std::function<void(const TrayIconEvent&)> on_icon;
};

// A window showing an outside page.
struct WebWindowSpec {
    std::string label;
    std::string url;
    std::string title;
    int width = 0;
    int height = 0;
};

class ShellPort {
  public:
    virtual ~ShellPort() = default;

    virtual bool has_window(std::string_view label) = 0;
    virtual tovrin::Status unminimize_window(std::string_view label) = 0;
    virtual tovrin::Status show_window(std::string_view label) = 0;
    virtual tovrin::Status focus_window(std::string_view label) = 0;
    virtual tovrin::Status hide_window(std::string_view label) = 0;
    // Creates and shows a window loading `spec.url`; fails with the shell's text.
    virtual tovrin::Status create_web_window(const WebWindowSpec& spec) = 0;
    // Loads `url` in the window's web view; fails with the shell's text.
    virtual tovrin::Status navigate_window(std::string_view label, const std::string& url) = 0;

    // Makes the tray icon; kept by the shell for the life of the application.
    virtual tovrin::Status create_tray(const TraySpec& spec) = 0;

    // Asks the event loop to end with `code`: the run handler then sees an
    // exit request and, once the loop ends, the exit.
    virtual void request_exit(int code) = 0;

    // Runs `job` on the shell's main thread (later, never inside this call).
    virtual void run_on_main_thread(std::function<void()> job) = 0;
};

}  // namespace core
