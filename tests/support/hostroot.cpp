#include "support/hostroot.h"

#include <fstream>

namespace testsupport {

namespace {
constexpr const char* kTools[] = {
    "usr/sbin/networksetup", "usr/sbin/scutil",  "sbin/route",
    "sbin/ifconfig",         "usr/bin/defaults", "usr/bin/osascript",
    "usr/sbin/systemsetup",  "usr/sbin/lsof",    "usr/sbin/netstat",
};
}

HostRoot::HostRoot() : env_("TOVRIN_HOST_ROOT", dir_.path().string()) {
    for (const char* tool : kTools) {
        auto link = dir_.path() / tool;
        // Nested tool paths such as usr/sbin need their parent folders before the link can be
        // made.
        std::filesystem::create_directories(link.parent_path());
        std::filesystem::create_symlink(bin_dir() / "macos-host-standin", link);
    }
    std::filesystem::create_directories(state_path().parent_path());
}

std::filesystem::path HostRoot::state_path() const {
    return dir_.path() / "var/tovrin-standin/state.json";
}

nlohmann::json HostRoot::state() const {
    std::string text = read_file(state_path());
    // An empty read gives an empty object, so callers can add keys to it at once.
    if (text.empty()) return nlohmann::json::object();
    return nlohmann::json::parse(text);
}

void HostRoot::set_state(const nlohmann::json& s) { write_file(state_path(), s.dump(2)); }

}  // namespace testsupport
