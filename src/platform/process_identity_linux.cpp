/*
 * Identifies a process on Linux from /proc. read_stat takes the state letter and start time from
 * the one-line stat file, and identify_process adds the target of the exe link. process_has_ended
 * counts a process as gone when its stat cannot be read, its start time differs, or its state is Z
 * or X.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/process_identity.h"

namespace platform {

namespace {

struct Stat {
    char state = 0;
    uint64_t start_time = 0;
};

std::optional<Stat> read_stat(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return std::nullopt;
    // The command name in parentheses may hold anything: fields follow the last ")".
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string state, field;
    fields >> state;
    // Field 22 (starttime); fields 3 (state) to 21 come first.
    for (int i = 4; i <= 21; ++i) fields >> field;
    Stat s;
    s.state = state.empty() ? 0 : state[0];
    // A line that ends before field 22 fails this read, so no half-filled Stat is returned.
    if (!(fields >> s.start_time)) return std::nullopt;
    return s;
}

}  // namespace

bool process_has_ended(pid_t pid, uint64_t start_time) {
    if (pid <= 0) return true;
    auto s = read_stat(pid);
    return !s || s->start_time != start_time || s->state == 'Z' || s->state == 'X';
}

std::optional<ProcessIdentity> identify_process(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const std::string dir = "/proc/" + std::to_string(pid);
    auto stat = read_stat(pid);
    if (!stat || stat->state == 'Z' || stat->state == 'X') return std::nullopt;
    ProcessIdentity id;
    id.start_time = stat->start_time;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(dir + "/exe", ec);
    // An exe link that cannot be read gives no identity at all, rather than one with an empty
    // executable.
    if (ec || exe.empty()) return std::nullopt;
    id.executable = exe.string();
    return id;
}

}  // namespace platform
