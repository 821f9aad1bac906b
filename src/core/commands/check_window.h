#pragma once
// The exit-IP check window: an outside page in a window of its own. The
// page is not ours, so the window is made as an outside-page window: no
// bridge, no commands.

#include <string>

#include "util/result.h"

namespace core::commands {

inline constexpr const char* CHECK_WINDOW_LABEL = "claude-ip-check";
inline constexpr int CHECK_WINDOW_WIDTH = 1100;
inline constexpr int CHECK_WINDOW_HEIGHT = 780;

struct CheckPage {
    std::string url;    // the parsed address, as the URL parser writes it back
    std::string title;  // "tovrin 标准体检 — <address without scheme and trailing slash>"
};

// The check page address in use (the endpoint table's, or its override off
// macOS), parsed. Only http and https addresses with a host are taken; the
// failure is the parser's text.
tovrin::Result<CheckPage> check_page();

}  // namespace core::commands
