// `osascript -e STATEMENT`, only for the administrator time-zone statement:
//   do shell script "/usr/sbin/systemsetup -settimezone 'ZONE'" with administrator
//   privileges with prompt "PROMPT"
// Anything else is refused (exit 1). The "administrator prompt" is answered
// from the state; an accepted prompt runs the systemsetup stand-in's setting.
//
// State keys owned here:
//   "admin_prompt": "accept" (default) | "cancel" | "fail" | "hang" (never answered:
//                   the call is logged, then the tool waits until it is killed)
//   "admin_prompt_error": the error text of "fail" (a default is used when absent)
//   "osascript_calls": [ {"args": [...], "zone": ZONE, "prompt": PROMPT} or
//                        {"args": [...], "refused": true}, ... ]   every run, appended

#include <string_view>

#include "timezone.h"

namespace standin {
namespace {

constexpr std::string_view kHead = "do shell script \"/usr/sbin/systemsetup -settimezone '";
constexpr std::string_view kMiddle = "'\" with administrator privileges with prompt \"";

struct Statement {
    std::string zone;
    std::string prompt;
};

// Exactly the statement above. ZONE may hold only what a zone name can hold:
// anything a shell would read differently inside single quotes is refused.
std::optional<Statement> parse(std::string_view s) {
    if (s.substr(0, kHead.size()) != kHead) return std::nullopt;
    s.remove_prefix(kHead.size());
    size_t end = s.find('\'');
    if (end == std::string_view::npos || end == 0) return std::nullopt;
    Statement st{std::string(s.substr(0, end)), {}};
    for (unsigned char c : st.zone)
        if (!std::isalnum(c) && c != '/' && c != '_' && c != '-' && c != '+') return std::nullopt;
    s.remove_prefix(end);
    if (s.substr(0, kMiddle.size()) != kMiddle) return std::nullopt;
    s.remove_prefix(kMiddle.size());
    if (s.size() < 1 || s.back() != '"') return std::nullopt;
    s.remove_suffix(1);
    if (s.find_first_of("\"\\") != std::string_view::npos) return std::nullopt;
    st.prompt = s;
    return st;
}

// "0:N:" before an execution error: the failing statement's character range.
// AppleScript counts UTF-16 units; the statement is the whole script here.
std::string error_range(std::string_view statement) {
    size_t units = 0;
    for (unsigned char c : statement) {
        if ((c & 0xC0) != 0x80) ++units;  // a lead byte starts a character
        if (c >= 0xF0) ++units;           // outside the BMP: a surrogate pair
    }
    return "0:" + std::to_string(units) + ": execution error: ";
}

int osascript_main(Invocation& inv) {
    nlohmann::json call = {{"args", inv.args}};
    std::optional<Statement> st;
    if (inv.args.size() == 2 && inv.args[0] == "-e") st = parse(inv.args[1]);
    if (!st) {
        call["refused"] = true;
        inv.state["osascript_calls"].push_back(call);
        inv.err += "osascript stand-in: only the administrator time-zone statement is answered\n";
        return 1;
    }
    call["zone"] = st->zone;
    call["prompt"] = st->prompt;
    inv.state["osascript_calls"].push_back(call);

    const std::string range = error_range(inv.args[1]);
    std::string answer = inv.state.value("admin_prompt", std::string("accept"));
    if (answer == "hang") {
        inv.hang = true;
        return 0;
    }
    if (answer == "cancel") {
        inv.err += range + "User canceled. (-128)\n";
        return 1;
    }
    if (answer == "fail") {
        inv.err += range +
                   inv.state.value("admin_prompt_error",
                                   std::string("The administrator user name or password "
                                               "was incorrect. (-60005)")) +
                   "\n";
        return 1;
    }
    Invocation shell{"systemsetup", {"-settimezone", st->zone}, inv.state, {}, {}};
    shell.root = inv.root;
    if (set_timezone(shell, st->zone) != 0) {
        std::string text = shell.err;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        inv.err += range + text + " (1)\n";
        return 1;
    }
    // do shell script hands back the command's output.
    std::string text = shell.out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    inv.out += text + "\n";
    return 0;
}

static Register reg("osascript", &osascript_main);

}  // namespace
}  // namespace standin
