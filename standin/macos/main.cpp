// Dispatches on the name the stand-in was started as, with the state file
// locked for the whole call so concurrent tool runs see each other's edits.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "standin.h"

namespace standin {
namespace {

std::map<std::string, ToolMain>& registry() {
    static std::map<std::string, ToolMain> tools;
    return tools;
}

// The host root: TOVRIN_HOST_ROOT, else the invocation path minus the tool's
// macOS location (the build lays out <root>/usr/sbin/networksetup and so on).
std::filesystem::path host_root(const std::filesystem::path& argv0) {
    if (const char* env = std::getenv("TOVRIN_HOST_ROOT"); env && *env) return env;
    std::filesystem::path p = std::filesystem::absolute(argv0).lexically_normal();
    // Strip "<bin dir>/<tool>": usr/sbin, usr/bin and sbin are all we lay out.
    std::filesystem::path dir = p.parent_path();
    std::string leaf = dir.filename().string();
    std::filesystem::path up = dir.parent_path();
    if (leaf == "sbin" && up.filename() != "usr") return up;
    return up.parent_path();
}

bool rule_matches(const nlohmann::json& rule, const Invocation& inv) {
    if (!rule.is_object() || rule.value("tool", std::string()) != inv.tool) return false;
    if (auto it = rule.find("args_prefix"); it != rule.end()) {
        if (!it->is_array() || it->size() > inv.args.size()) return false;
        for (size_t i = 0; i < it->size(); ++i)
            if (!(*it)[i].is_string() || (*it)[i].get<std::string>() != inv.args[i]) return false;
    }
    return true;
}

// The kill switch of state["kill_caller"] (see README.md): counts this call
// and tells whether the caller dies at it, and whether before or after it.
enum class KillCaller { No, Instead, After };
KillCaller count_for_kill(nlohmann::json& state) {
    auto it = state.find("kill_caller");
    if (it == state.end() || !it->is_object() || it->value("fired", false)) return KillCaller::No;
    const uint64_t seen = it->value("seen", uint64_t{0}) + 1;
    (*it)["seen"] = seen;
    if (seen != it->value("at_call", uint64_t{0})) return KillCaller::No;
    (*it)["fired"] = true;
    return it->value("after", true) ? KillCaller::After : KillCaller::Instead;
}

void save_state(const std::filesystem::path& state_path, const nlohmann::json& state) {
    std::filesystem::path tmp = state_path;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << state.dump(2);
    }
    std::error_code ec;
    std::filesystem::rename(tmp, state_path, ec);
}

}  // namespace

Register::Register(const char* tool, ToolMain fn) { registry()[tool] = fn; }

bool apply_injection(Invocation& inv, int& code) {
    auto rules = inv.state.find("inject");
    if (rules == inv.state.end() || !rules->is_array()) return false;
    for (auto& rule : *rules) {
        if (!rule_matches(rule, inv)) continue;
        // Every matching call counts, so "skip" lets the first k through.
        const uint64_t seen = rule.value("seen", uint64_t{0});
        rule["seen"] = seen + 1;
        const uint64_t skip = rule.value("skip", uint64_t{0});
        if (seen < skip) return false;
        if (auto times = rule.find("times");
            times != rule.end() && times->is_number_integer() &&
            static_cast<int64_t>(seen - skip) >= times->get<int64_t>())
            return false;
        code = rule.value("exit", 1);
        inv.out = rule.value("stdout", std::string());
        inv.err = rule.value("stderr", inv.tool + ": injected failure\n");
        return true;
    }
    return false;
}

void log_call(Invocation& inv) {
    auto calls = inv.state.find("calls");
    if (calls == inv.state.end() || !calls->is_array()) return;
    calls->push_back({{"tool", inv.tool}, {"args", inv.args}});
}

}  // namespace standin

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::string tool = fs::path(argv[0]).filename().string();
    std::vector<std::string> args(argv + 1, argv + argc);
    // Called by its own name, the first argument names the tool.
    if (tool == "macos-host-standin") {
        if (args.empty()) {
            std::cerr << "usage: macos-host-standin TOOL [ARGS...]\n";
            return 64;
        }
        tool = args.front();
        args.erase(args.begin());
    }
    auto it = standin::registry().find(tool);
    if (it == standin::registry().end()) {
        std::cerr << tool << ": not answered by the macOS host stand-in\n";
        return 127;
    }

    fs::path root = standin::host_root(argv[0]);
    fs::path state_path = root / "var/tovrin-standin/state.json";
    std::error_code ec;
    fs::create_directories(state_path.parent_path(), ec);
    int lock_fd = open((state_path.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_fd >= 0) flock(lock_fd, LOCK_EX);

    nlohmann::json state = nlohmann::json::object();
    {
        std::ifstream in(state_path);
        if (in) {
            std::stringstream ss;
            ss << in.rdbuf();
            if (!ss.str().empty()) {
                try {
                    state = nlohmann::json::parse(ss.str());
                } catch (const std::exception& e) {
                    std::cerr << "macos-host-standin: broken state file " << state_path << ": "
                              << e.what() << "\n";
                    return 70;
                }
            }
        }
    }
    const nlohmann::json before = state;
    standin::Invocation inv{tool, args, state, {}, {}};
    inv.root = root;
    int code = 0;
    const standin::KillCaller kill = standin::count_for_kill(state);
    try {
        if (kill != standin::KillCaller::Instead) {
            standin::log_call(inv);
            if (!standin::apply_injection(inv, code)) code = it->second(inv);
        }
    } catch (const std::exception& e) {
        // A state document of the wrong shape is a test fault: say so, change nothing.
        std::cerr << "macos-host-standin: malformed state for " << tool << ": " << e.what() << "\n";
        return 70;
    }
    if (state != before) standin::save_state(state_path, state);
    if (kill != standin::KillCaller::No) {
        // The caller dies before it can see any answer: as if the app were
        // killed right at this point of its work.
        ::kill(::getppid(), SIGKILL);
        return 137;
    }
    if (inv.hang) {
        // A prompt nobody answers: the state is free for the other tools, and
        // only a signal ends the wait.
        if (lock_fd >= 0) close(lock_fd);
        for (;;) ::pause();
    }
    std::cout << inv.out << std::flush;
    std::cerr << inv.err << std::flush;
    if (lock_fd >= 0) close(lock_fd);
    return code;
}
