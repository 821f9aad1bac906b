#pragma once
// Real proxy servers on 127.0.0.1 for tests: microsocks (SOCKS5) and
// tinyproxy (HTTP, CONNECT included) from Debian, and the engine stand-in's
// mixed port (HTTP and SOCKS5). Started on a free port, ready once they
// accept connections, stopped when the object dies.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace testsupport {

class LoopbackProxy {
  public:
    enum class Kind { Socks5, Http, Engine };
    // `outgoing` is the loopback address the proxy connects from (say
    // "127.0.0.2"), so that a server can tell proxied requests from direct
    // ones. The engine stand-in always connects from 127.0.0.1.
    explicit LoopbackProxy(Kind kind, std::string outgoing = {});
    ~LoopbackProxy();
    LoopbackProxy(const LoopbackProxy&) = delete;
    LoopbackProxy& operator=(const LoopbackProxy&) = delete;

    uint16_t port() const { return port_; }
    // "socks5h://127.0.0.1:PORT" or "http://127.0.0.1:PORT" (the engine's too).
    std::string url() const;
    // What the proxy has written to its output so far.
    std::string log() const;

  private:
    Kind kind_;
    TempDir dir_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// Unsets every proxy environment variable (both cases of http_proxy,
// https_proxy, all_proxy, no_proxy) for its lifetime, so that requests to
// loopback servers go straight there whatever the machine's settings.
class NoProxyEnv {
  public:
    NoProxyEnv();

  private:
    std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

// Whether something accepts TCP connections on 127.0.0.1:port right now.
bool accepts_connections(uint16_t port);

}  // namespace testsupport
