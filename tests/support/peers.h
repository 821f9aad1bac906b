#pragma once
// Network peers for tests, all on loopback and all stopped when their object
// dies: real proxy daemons run as child processes (microsocks for SOCKS5,
// tinyproxy for HTTP CONNECT) and small in-process TCP servers (scripted
// peers, silent listeners, a listener whose backlog is full). HTTP servers
// are in support/http_server.h.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/sandbox.h"

namespace testsupport {

// True when a TCP connection to host:port is accepted right now.
bool port_accepts(const std::string& host, uint16_t port);

// A daemon started as a child process; SIGTERM (then SIGKILL) to its own pid
// and reaped when the object dies.
class ChildPeer {
  public:
    ChildPeer() = default;
    // `port` is only recorded: the port the daemon was told to listen on.
    ChildPeer(const std::string& program, const std::vector<std::string>& args, uint16_t port = 0);
    ~ChildPeer();
    ChildPeer(ChildPeer&& other) noexcept;
    ChildPeer& operator=(ChildPeer&& other) noexcept;
    int pid() const { return pid_; }
    uint16_t port() const { return port_; }
    bool running() const;
    void stop();

  private:
    int pid_ = -1;
    uint16_t port_ = 0;
};

struct Credentials {
    std::string user;
    std::string password;
};

// microsocks on bind_host:port; with credentials it asks for them (method 02).
// Port 0 picks a free port (again, should another process take it before
// the daemon binds it); port() tells which. Waits until the port accepts;
// throws when it does not within 10 s.
ChildPeer start_microsocks(uint16_t port, std::optional<Credentials> auth = std::nullopt,
                           const std::string& bind_host = "127.0.0.1");

// tinyproxy on 127.0.0.1:port (0: as above) with its configuration in `dir`;
// with credentials it demands Basic proxy authorization.
ChildPeer start_tinyproxy(const TempDir& dir, uint16_t port,
                          std::optional<Credentials> auth = std::nullopt);

// An in-process TCP server. Each accepted connection is handed to `handler`
// on its own thread with the connected descriptor, which the server closes
// after the handler returns. Stopping closes the listener and every open
// connection, so handlers blocked in a read return.
class TcpServer {
  public:
    using Handler = std::function<void(int fd)>;
    // Binds bind_host (an IPv4 or IPv6 literal) and port (0: any free port).
    TcpServer(const std::string& bind_host, uint16_t port, Handler handler);
    ~TcpServer();
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;
    uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }
    void stop();

  private:
    void accept_loop();
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    Handler handler_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::mutex mu_;
    std::vector<int> open_fds_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// Connection helpers for handlers.
std::string read_some(int fd, std::size_t max = 4096);  // "" on end or error
std::string read_exactly(int fd, std::size_t n);        // shorter on end or error
std::string read_http_head(int fd);                     // up to and with CR LF CR LF
void write_all(int fd, const std::string& data);
// Blocks until the peer closes or the server stops.
void hold_open(int fd);

// A listener that accepts and never answers.
std::unique_ptr<TcpServer> silent_listener(const std::string& bind_host = "127.0.0.1",
                                           uint16_t port = 0);

// A listener that never accepts, with its backlog filled: further connects
// to it hang until their own limit strikes. Linux only needs a few fillers.
class FullBacklogListener {
  public:
    FullBacklogListener();
    ~FullBacklogListener();
    uint16_t port() const { return port_; }

  private:
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::vector<int> fillers_;
};

}  // namespace testsupport
