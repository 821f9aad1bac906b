#include "support/core_tool_hold.h"

#include <filesystem>
#include <fstream>

namespace testsupport {

namespace fs = std::filesystem;

ToolHold::ToolHold(const HostRoot& host, const std::string& tool,
                   const std::vector<std::string>& prefix, int skip)
    : link_(host.path() / tool) {
    const std::string dir = marks_.path().string();
    std::string match;
    for (size_t i = 0; i < prefix.size(); ++i)
        match += "[ \"${" + std::to_string(i + 1) + "}\" = '" + prefix[i] + "' ] && ";
    const std::string name = fs::path(tool).filename().string();
    std::string script = "#!/bin/sh\n";
    script += "if " + match + "true; then\n";
    // mkdir is atomic: each matching call takes the next number.
    script += "  n=0; while ! mkdir '" + dir + "/call-'$n 2>/dev/null; do n=$((n+1)); done\n";
    // Numbering starts at 0, so skip = 1 parks the second matching call.
    script += "  if [ $n -eq " + std::to_string(skip) + " ]; then\n";
    script += "    : > '" + dir + "/arrived'\n";
    script += "    while [ ! -e '" + dir + "/released' ]; do sleep 0.005; done\n";
    script += "  fi\n";
    script += "fi\n";
    script += "exec '" + (bin_dir() / "macos-host-standin").string() + "' " + name + " \"$@\"\n";
    fs::remove(link_);
    write_file(link_, script);
    // The script must be executable.
    fs::permissions(link_, fs::perms::owner_all);
}

ToolHold::~ToolHold() {
    // Released first so a parked script leaves its loop before its link is swapped back.
    release();
    std::error_code ec;
    // The error_code overloads keep the destructor from throwing.
    fs::remove(link_, ec);
    fs::create_symlink(bin_dir() / "macos-host-standin", link_, ec);
}

bool ToolHold::wait_arrival(std::chrono::milliseconds limit) const {
    const fs::path arrived = marks_.path() / "arrived";
    return wait_for([&] { return fs::exists(arrived); }, limit);
}

void ToolHold::release() const { write_file(marks_.path() / "released", ""); }

}  // namespace testsupport
