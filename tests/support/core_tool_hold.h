#pragma once
// Holds one call of a simulated macOS tool until the test lets it go, so a
// test can stop an operation between two of its tool calls and run another
// one meanwhile. The tool's link in the host root is replaced by a small
// script that counts the calls whose first arguments match, parks the chosen
// one (before the stand-in runs, so the stand-in's state stays free for
// other calls), then hands every call to the stand-in.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/hostroot.h"
#include "support/sandbox.h"

namespace testsupport {

class ToolHold {
  public:
    // `tool` is the tool's path under the root, e.g. "usr/bin/defaults";
    // the call held is the one after `skip` earlier matching calls.
    ToolHold(const HostRoot& host, const std::string& tool, const std::vector<std::string>& prefix,
             int skip = 0);
    ~ToolHold();  // releases the call and puts the plain link back
    ToolHold(const ToolHold&) = delete;
    ToolHold& operator=(const ToolHold&) = delete;

    // Whether the chosen call has arrived (waits up to `limit`).
    bool wait_arrival(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    void release() const;

  private:
    std::filesystem::path link_;
    TempDir marks_;
};

}  // namespace testsupport
