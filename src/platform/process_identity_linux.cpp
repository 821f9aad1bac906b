#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/process_identity.h"

namespace platform {

std::optional<ProcessIdentity> identify_process(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream in(dir + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return std::nullopt;
    // The command name in parentheses may hold anything: fields follow the last ")".
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string state, field;
    fields >> state;
    if (state == "Z" || state == "X") return std::nullopt;
    // Field 22 (starttime); fields 3 (state) to 21 come first.
    for (int i = 4; i <= 21; ++i) fields >> field;
    ProcessIdentity id;
    if (!(fields >> id.start_time)) return std::nullopt;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(dir + "/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    id.executable = exe.string();
    return id;
}

}  // namespace platform
