/*
 * Starts loopback peers for tests and stops them when their objects die. Child daemons are spawned
 * with posix_spawn with their output sent to /dev/null, and start_listening launches them again on
 * a fresh port until a connect to that port succeeds. ChildPeer keeps only the pid and peeks at
 * the child with waitid, so that stop() can still reap it. TcpServer binds through listen_on,
 * accepts on its own thread and gives each connection a worker thread; open_fds_ and workers_ are
 * shared under mu_, and stop() uses them to wake and join every worker. The read and write helpers
 * retry on EINTR and report end or error as an empty or short result.
 */
#include "support/peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>

extern char** environ;

namespace testsupport {
namespace {

sockaddr_storage make_addr(const std::string& host, uint16_t port, socklen_t& len) {
    sockaddr_storage ss{};
    if (host.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1)
            throw std::runtime_error("bad IPv6 literal " + host);
        len = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1)
            throw std::runtime_error("bad IPv4 literal " + host);
        len = sizeof(sockaddr_in);
    }
    return ss;
}

// Binds, listens, then reads the address back with getsockname, so port 0 yields the kernel's pick
// in `bound`. SO_REUSEADDR lets a port left in TIME_WAIT be bound again; IPV6_V6ONLY keeps an IPv6
// listener from also taking IPv4 connections. errno is saved before close can overwrite it.
int listen_on(const std::string& host, uint16_t port, int backlog, uint16_t& bound) {
    socklen_t len = 0;
    sockaddr_storage ss = make_addr(host, port, len);
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ss.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, backlog) != 0) {
        int err = errno;
        close(fd);
        throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) + ": " +
                                 std::strerror(err));
    }
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    bound = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return fd;
}

// Starts `launch(port)` and waits until it listens. With `port` 0 a free port
// is picked, and another one when the daemon exits instead of listening:
// suites run in parallel, and the port may be taken before the daemon binds it.
ChildPeer start_listening(const std::string& what, const std::string& host, uint16_t port,
                          const std::function<ChildPeer(uint16_t)>& launch) {
    // With `port` 0 there are at most three launches. A fixed port gets one, since launching again
    // on the same port could not help.
    for (int attempt = 1;; ++attempt) {
        const uint16_t p = port != 0 ? port : free_port();
        ChildPeer child = launch(p);
        // The wait ends as soon as the child exits, so a daemon that could not bind does not cost
        // the full ten seconds.
        wait_for([&] { return port_accepts(host, p) || !child.running(); },
                 std::chrono::seconds(10));
        // Both are checked again because the wait may have timed out, or the child may have exited
        // after its port was seen accepting. A child that fails here is stopped and reaped by its
        // destructor at the end of the iteration, before the next launch.
        if (child.running() && port_accepts(host, p)) return child;
        if (port != 0 || attempt == 3)
            throw std::runtime_error(what + " did not start listening on port " +
                                     std::to_string(p));
    }
}

}  // namespace

// Each probe is a real connection that is closed at once, so a listener that accepts sees one
// extra connection per call. Refused or failed connects give false.
bool port_accepts(const std::string& host, uint16_t port) {
    socklen_t len = 0;
    sockaddr_storage ss = make_addr(host, port, len);
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    close(fd);
    return ok;
}

ChildPeer::ChildPeer(const std::string& program, const std::vector<std::string>& args,
                     uint16_t port)
    : port_(port) {
    // argv points into `program` and `args`, which outlive the posix_spawn call; argv[0] is the
    // program path and the list ends with a null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Daemon chatter stays out of the test output.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // Standard input and the environment are inherited. posix_spawn returns the error number
    // itself rather than setting errno, hence strerror(rc).
    int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    pid_ = pid;
}

ChildPeer::~ChildPeer() { stop(); }

// The moved-from object gets pid -1, so only one destructor signals and reaps the child.
ChildPeer::ChildPeer(ChildPeer&& other) noexcept : pid_(other.pid_), port_(other.port_) {
    other.pid_ = -1;
}

// The child this object already owns is stopped before the other's is taken over.
ChildPeer& ChildPeer::operator=(ChildPeer&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = other.pid_;
        port_ = other.port_;
        other.pid_ = -1;
    }
    return *this;
}

bool ChildPeer::running() const {
    if (pid_ <= 0) return false;
    int status = 0;
    // Peek without reaping: WNOWAIT keeps the zombie for stop().
    siginfo_t info{};
    // Under WNOHANG a running child leaves si_pid at 0, while one that has exited but is not yet
    // reaped sets it. A failing waitid, for example for a pid already reaped, counts as not
    // running.
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return false;
    (void)status;
    return info.si_pid == 0;
}

// SIGTERM first, then up to three seconds for the child to exit, then SIGKILL. waitpid reaps it in
// every case, so no zombie stays behind for children_of_self to find. pid_ -1 makes a second stop,
// such as the destructor's, do nothing.
void ChildPeer::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    bool gone = wait_for(
        [&] {
            siginfo_t info{};
            return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) !=
                       0 ||
                   info.si_pid != 0;
        },
        std::chrono::seconds(3));
    if (!gone) kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

// The lambda captures `auth` and `bind_host` by reference, which holds because start_listening
// calls it only while this function runs. Credentials are passed with -u and -P.
ChildPeer start_microsocks(uint16_t port, std::optional<Credentials> auth,
                           const std::string& bind_host) {
    return start_listening("microsocks", bind_host, port, [&](uint16_t p) {
        std::vector<std::string> args = {"-i", bind_host, "-p", std::to_string(p)};
        if (auth) args.insert(args.end(), {"-u", auth->user, "-P", auth->password});
        return ChildPeer("/usr/bin/microsocks", args, p);
    });
}

// Each attempt writes its own configuration and pid file named after its port, for example
// tinyproxy-40123.conf, so a retry does not reuse the previous attempt's files. -d keeps tinyproxy
// in the foreground, so the spawned pid is the daemon itself.
ChildPeer start_tinyproxy(const TempDir& dir, uint16_t port, std::optional<Credentials> auth) {
    return start_listening("tinyproxy", "127.0.0.1", port, [&](uint16_t p) {
        std::string conf = "Port " + std::to_string(p) +
                           "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nLogLevel Critical\n"
                           "PidFile \"" +
                           (dir.path() / ("tinyproxy-" + std::to_string(p) + ".pid")).string() +
                           "\"\n";
        if (auth) conf += "BasicAuth " + auth->user + " " + auth->password + "\n";
        auto path = dir.path() / ("tinyproxy-" + std::to_string(p) + ".conf");
        write_file(path, conf);
        return ChildPeer("/usr/bin/tinyproxy", {"-d", "-c", path.string()}, p);
    });
}

TcpServer::TcpServer(const std::string& bind_host, uint16_t port, Handler handler)
    : handler_(std::move(handler)) {
    // listen_fd_ and port_ are set before the acceptor thread starts, because accept_loop reads
    // listen_fd_. The backlog is 64.
    listen_fd_ = listen_on(bind_host, port, 64, port_);
    acceptor_ = std::thread([this] { accept_loop(); });
}

TcpServer::~TcpServer() { stop(); }

// Runs on acceptor_ until stop() sets stopping_ and shuts the listener down, which makes accept4
// fail. EINTR and ECONNABORTED (a client gone before it was accepted) are retried.
void TcpServer::accept_loop() {
    while (!stopping_) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // the listener was shut down
        }
        // A connection accepted after stop() has begun is closed at once rather than handed to a
        // worker that might not be joined.
        std::lock_guard lock(mu_);
        if (stopping_) {
            close(fd);
            return;
        }
        ++accepted_;
        open_fds_.push_back(fd);
        // The worker closes fd only if it is still listed. Removing it under mu_ means the
        // descriptor is closed once, and stop() never shuts down a descriptor number that has
        // already been reused.
        workers_.emplace_back([this, fd] {
            handler_(fd);
            std::lock_guard inner(mu_);
            auto it = std::find(open_fds_.begin(), open_fds_.end(), fd);
            if (it != open_fds_.end()) {
                open_fds_.erase(it);
                close(fd);
            }
        });
    }
}

// exchange lets only the first call do the work, so an explicit stop() followed by the destructor
// is fine. The order matters: shutting down the listener makes accept4 return, and joining the
// acceptor means workers_ gets no more entries. Only then are the workers woken and joined,
// outside the lock, because each finishing worker takes mu_.
void TcpServer::stop() {
    if (stopping_.exchange(true)) return;
    shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    close(listen_fd_);
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mu_);
        // Wakes handlers blocked on their connection; each closes its own.
        for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
}

// A single recv of up to `max` bytes. A closed peer (0) and any error other than EINTR both give
// an empty string, so callers cannot tell end from error.
std::string read_some(int fd, std::size_t max) {
    std::string buf(max, '\0');
    ssize_t n;
    do {
        n = recv(fd, buf.data(), max, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return {};
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

// Loops because recv may return fewer bytes than asked for. For example, n 10 with reads of 4 and
// 6 asks for 10 and then for 6.
std::string read_exactly(int fd, std::size_t n) {
    std::string out;
    while (out.size() < n) {
        std::string part = read_some(fd, n - out.size());
        if (part.empty()) break;
        out += part;
    }
    return out;
}

// Reads one byte at a time so nothing past the blank line is taken from the socket, leaving any
// body for the handler. It gives up after 65536 bytes without a blank line.
std::string read_http_head(int fd) {
    std::string out;
    while (out.find("\r\n\r\n") == std::string::npos && out.size() < 65536) {
        std::string part = read_some(fd, 1);
        if (part.empty()) break;
        out += part;
    }
    return out;
}

void write_all(int fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test process; a send error
        // ends the write without a report.
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

// Reads and discards until read_some returns empty, which happens on end, on error or when stop()
// shuts the connection down.
void hold_open(int fd) {
    while (!read_some(fd).empty()) {
    }
}

std::unique_ptr<TcpServer> silent_listener(const std::string& bind_host, uint16_t port) {
    return std::make_unique<TcpServer>(bind_host, port, [](int fd) { hold_open(fd); });
}

FullBacklogListener::FullBacklogListener() {
    listen_fd_ = listen_on("127.0.0.1", 0, 0, port_);
    // With backlog 0 Linux queues one connection; further SYNs are dropped.
    socklen_t len = 0;
    sockaddr_storage ss = make_addr("127.0.0.1", port_, len);
    // The connect results are ignored: with SOCK_NONBLOCK each connect returns at once while its
    // handshake is still pending.
    for (int i = 0; i < 4; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
        fillers_.push_back(fd);
    }
    // Lets the kernel settle the queued handshakes.
    wait_for(
        [&] {
            // The first filler turns writable once its handshake completes, that is once the queue
            // holds it. The wait's result is not checked.
            pollfd p{fillers_.front(), POLLOUT, 0};
            return poll(&p, 1, 0) == 1;
        },
        std::chrono::seconds(2));
}

FullBacklogListener::~FullBacklogListener() {
    for (int fd : fillers_) close(fd);
    close(listen_fd_);
}

}  // namespace testsupport
