#pragma once
// A private simulated macOS host for one test: a host root whose tool paths
// link to the macOS host stand-in, and its JSON state file.

#include <nlohmann/json.hpp>

#include "support/sandbox.h"

namespace testsupport {

class HostRoot {
  public:
    // Lays out the tool links and points TOVRIN_HOST_ROOT at the new root.
    HostRoot();
    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path state_path() const;
    nlohmann::json state() const;             // the state file as it is now
    void set_state(const nlohmann::json& s);  // replaces the whole state

  private:
    TempDir dir_;
    ScopedEnv env_;
};

}  // namespace testsupport
