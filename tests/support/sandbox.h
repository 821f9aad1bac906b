#pragma once
// Test helpers: a private temporary directory per test, scoped environment
// changes, waiting on a condition instead of sleeping, free loopback ports.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A fresh directory removed with everything in it when the object dies.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

  private:
    std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) an environment variable and puts the old
// value back when it goes out of scope.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// Polls `pred` until it holds or `timeout` passes; returns its last answer.
bool wait_for(const std::function<bool()>& pred,
              std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A TCP port on 127.0.0.1 that nothing listens on right now.
uint16_t free_port();

// A TCP port on 127.0.0.1 that refuses every connection while this object
// lives: bound and never listening, so no other process can take it meanwhile.
class ClosedPort {
  public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Whole-file helpers.
std::string read_file(const std::filesystem::path& p);

// Children of this process, zombies included: a test that ends an engine or
// a failed start checks that none is left behind.
std::vector<pid_t> children_of_self();
void write_file(const std::filesystem::path& p, const std::string& content);

// Where the build put the app and the stand-ins.
std::filesystem::path bin_dir();

}  // namespace testsupport
