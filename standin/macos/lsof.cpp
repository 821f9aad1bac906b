// lsof -nP -iTCP:<port> -sTCP:LISTEN -F c: the processes listening on a TCP
// port, in lsof's field output ("p<pid>", "c<command>", "f<fd>" lines).
//
// State key "listeners": the listening sockets of the simulated host.
//   "listeners": [ { "port": 7890, "pid": 812, "command": "ClashX Pro", "fd": 12 } ]
// "pid" defaults to 1000 + the entry's index, "fd" to 3. Entries of one pid
// on one port print as one process with several "f" lines. No listener on
// the port: no output and exit 1, as lsof does when it finds nothing.

#include <algorithm>
#include <map>

#include "standin.h"

namespace {

using standin::Invocation;

struct Process {
    std::string command;
    std::vector<int> fds;
};

int lsof_main(Invocation& inv) {
    const auto& a = inv.args;
    const std::string prefix = "-iTCP:";
    if (a.size() != 5 || a[0] != "-nP" || a[1].rfind(prefix, 0) != 0 || a[2] != "-sTCP:LISTEN" ||
        a[3] != "-F" || a[4] != "c") {
        inv.err += "lsof: the stand-in answers only -nP -iTCP:PORT -sTCP:LISTEN -F c\n";
        return 1;
    }
    std::string port_text = a[1].substr(prefix.size());
    if (port_text.empty() ||
        !std::all_of(port_text.begin(), port_text.end(),
                     [](char c) { return c >= '0' && c <= '9'; }) ||
        port_text.size() > 5 || std::stoi(port_text) > 65535) {
        inv.err += "lsof: unacceptable port in: -i " + a[1].substr(2) + "\n";
        return 1;
    }
    const int port = std::stoi(port_text);

    const nlohmann::json& state = inv.state;
    std::map<int, Process> found;  // by pid: lsof lists processes in pid order
    if (auto it = state.find("listeners"); it != state.end() && it->is_array()) {
        for (size_t i = 0; i < it->size(); ++i) {
            const auto& l = (*it)[i];
            if (l.value("port", -1) != port) continue;
            int pid = l.value("pid", static_cast<int>(1000 + i));
            auto& p = found[pid];
            if (p.command.empty()) p.command = l.value("command", std::string());
            p.fds.push_back(l.value("fd", 3));
        }
    }
    if (found.empty()) return 1;
    for (const auto& [pid, p] : found) {
        inv.out += "p" + std::to_string(pid) + "\n";
        inv.out += "c" + p.command + "\n";
        for (int fd : p.fds) inv.out += "f" + std::to_string(fd) + "\n";
    }
    return 0;
}

const standin::Register reg("lsof", &lsof_main);

}  // namespace
