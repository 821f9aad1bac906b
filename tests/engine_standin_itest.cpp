// The engine stand-in as other suites use it: a proxy on its mixed port that
// connects directly, and a clear failure on a broken configuration.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "platform/child_process.h"
#include "platform/process.h"
#include "support/engine_standin.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TempDir;

namespace {

// Returns the connected descriptor, or -1 when nothing accepts; the 5 second receive timeout ends
// reads from a silent peer instead of hanging the test.
int connect_loopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// SO_REUSEADDR lets a port in TIME_WAIT be bound again, and port 0 asks the kernel for a free one.
// Returns -1 when bind or listen fails.
int listen_loopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The port a listener on port 0 got: the kernel picks it, so no other test
// can take it in between.
uint16_t port_of(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would end
// the test binary; a short send fails the test.
void send_text(int fd, std::string_view s) {
    ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

// Reads until `n` bytes, or until `stop` shows up, or the peer closes.
std::string recv_text(int fd, size_t n = SIZE_MAX, std::string_view stop = {}) {
    std::string out;
    char buf[4096];
    while (out.size() < n && (stop.empty() || out.find(stop) == std::string::npos)) {
        // Each read asks for no more than is still missing, so a limit of 2 never consumes bytes
        // meant for the next step; a timeout, error or close ends the loop with whatever was read.
        ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

// A loopback peer: answers every connection with `reply(request)` where the
// request is read up to the first blank line (HTTP) or the first line.
class Peer {
  public:
    // port_ and fd_ are set before the thread starts, so run() always sees the listening socket.
    explicit Peer(bool http) : http_(http) {
        fd_ = listen_loopback(0);
        port_ = port_of(fd_);
        thread_ = std::thread([this] { run(); });
    }
    // shutdown wakes the accept4 blocked in run(), which then fails and returns, so join does not
    // wait on a blocked accept; stop_ covers a wakeup that falls between connections.
    ~Peer() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    uint16_t port() const { return port_; }
    // Copied under the lock because run() writes last_ from its own thread.
    std::string last_request() const {
        std::lock_guard lock(mutex_);
        return last_;
    }

  private:
    void run() {
        while (!stop_) {
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            timeval tv{5, 0};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            // The request is read up to the blank line for HTTP or to the first line otherwise,
            // with a 5 second limit on each read.
            std::string req = recv_text(c, SIZE_MAX, http_ ? "\r\n\r\n" : "\n");
            {
                std::lock_guard lock(mutex_);
                last_ = req;
            }
            // The HTTP reply carries a five-byte body to match its Content-Length; the other kind
            // echoes the request back, prefixed with "echo: ". The connection then closes.
            std::string reply =
                http_ ? "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello" : "echo: " + req;
            send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            close(c);
        }
    }

    uint16_t port_ = 0;
    bool http_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::string last_;
    std::thread thread_;
};

class EngineStandin : public ::testing::Test {
  protected:
    void SetUp() override {
        // The free port may be taken before the stand-in binds it (suites run
        // in parallel): a stand-in that exits instead is started on another.
        for (int attempt = 1; attempt <= 3; ++attempt) {
            port = testsupport::free_port();
            testsupport::write_file(dir / "config.yaml",
                                    "mixed-port: " + std::to_string(port) + "\nmode: rule\n");
            // The log descriptor serves as both stdout and stderr; the parent's copy is closed
            // once the spawn has returned.
            int log =
                open((dir / "mihomo.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            auto spawned = platform::ChildProcess::spawn(
                testsupport::engine_standin_path(),
                {"-d", dir.path().string(), "-f", (dir / "config.yaml").string()}, log, log);
            close(log);
            ASSERT_TRUE(spawned.ok()) << spawned.error();
            engine.emplace(std::move(spawned).value());
            bool exited = false;
            // Each poll first checks whether the engine has exited, so one that failed to bind
            // ends the wait at once instead of running to the timeout.
            const bool up = testsupport::wait_for([&] {
                exited = engine->try_wait().has_value();
                int fd = exited ? -1 : connect_loopback(port);
                if (fd >= 0) close(fd);
                return exited || fd >= 0;
            });
            // An attempt succeeds only when a connection went through while the engine was still
            // running; otherwise the engine is killed and reaped, and the next attempt uses a new
            // port.
            if (up && !exited) return;
            engine->kill();
            (void)engine->wait();
            engine.reset();
        }
        // Reached after three failed attempts; FAIL in SetUp stops the test before its body and
        // shows the last engine log.
        FAIL() << "the stand-in did not listen: " << testsupport::read_file(dir / "mihomo.log");
    }
    void TearDown() override {
        // kill followed by wait reaps the engine, so no child outlives the test.
        if (engine) {
            engine->kill();
            (void)engine->wait();
        }
    }

    TempDir dir;
    uint16_t port = 0;
    std::optional<platform::ChildProcess> engine;
};

// SOCKS5 greeting without authentication, then CONNECT to `address`.
std::string socks5_connect(int fd, const std::string& address) {
    // The greeting reply must choose method 0, no authentication. The CONNECT request is then sent
    // as given, and a 10-byte reply is expected whose second byte is 0 on success.
    send_text(fd, std::string("\x05\x01\x00", 3));
    if (recv_text(fd, 2) != std::string("\x05\x00", 2)) return "bad greeting reply";
    send_text(fd, address);
    std::string reply = recv_text(fd, 10);
    if (reply.size() != 10 || reply[0] != 0x05) return "short reply";
    return reply[1] == 0x00 ? "" : "refused " + std::to_string(reply[1]);
}

// Network byte order, high byte first: 17890 = 0x45E2 gives the bytes 0x45 and 0xE2.
std::string port_bytes(uint16_t p) {
    return {static_cast<char>(p >> 8), static_cast<char>(p & 0xff)};
}

}  // namespace

TEST_F(EngineStandin, RelaysHttpConnect) {
    Peer echo(false);
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    send_text(fd,
              "CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    // After the 200 reply the connection is a raw tunnel to the echo peer, which closes after
    // answering, so the read runs until the close.
    EXPECT_EQ(recv_text(fd, SIZE_MAX, "\r\n\r\n"), "HTTP/1.1 200 Connection established\r\n\r\n");
    send_text(fd, "ping\n");
    EXPECT_EQ(recv_text(fd), "echo: ping\n");
    close(fd);
}

TEST_F(EngineStandin, ForwardsAbsoluteFormRequests) {
    Peer web(true);
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    const std::string host = "127.0.0.1:" + std::to_string(web.port());
    send_text(fd, "GET http://" + host + "/json?x=1 HTTP/1.1\r\nHost: " + host +
                      "\r\nProxy-Connection: keep-alive\r\nAccept: */*\r\n\r\n");
    std::string response = recv_text(fd);
    close(fd);
    EXPECT_EQ(response, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    // The forwarded request uses the path only, drops Proxy-Connection, keeps the other headers in
    // order and adds Connection: close.
    EXPECT_EQ(web.last_request(), "GET /json?x=1 HTTP/1.1\r\nHost: " + host +
                                      "\r\nAccept: */*\r\nConnection: close\r\n\r\n");
}

TEST_F(EngineStandin, RelaysSocks5ByAddressAndByName) {
    Peer echo(false);
    struct Case {
        const char* name;
        std::string request;
    };
    // Both requests end with the echo peer's port from port_bytes; the second one names a host
    // instead of an address, with a length byte before the name.
    const std::array cases = {
        Case{"IPv4", std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + port_bytes(echo.port())},
        Case{"host name",
             std::string("\x05\x01\x00\x03\x09localhost", 14) + port_bytes(echo.port())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connect_loopback(port);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(socks5_connect(fd, c.request), "");
        send_text(fd, "hi\n");
        EXPECT_EQ(recv_text(fd), "echo: hi\n");
        close(fd);
    }
}

TEST_F(EngineStandin, RefusesSocks5ClientsThatInsistOnAuthentication) {
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    // Offering method 2 alone gets the reply 0x05 0xFF, which refuses every method offered.
    send_text(fd, std::string("\x05\x01\x02", 3));
    EXPECT_EQ(recv_text(fd, 2), std::string("\x05\xff", 2));
    close(fd);
}

TEST_F(EngineStandin, ReportsUnreachableTargets) {
    const testsupport::ClosedPort closed_port;
    const uint16_t closed = closed_port.port();
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    send_text(fd, "CONNECT 127.0.0.1:" + std::to_string(closed) + " HTTP/1.1\r\n\r\n");
    // An unreachable HTTP target yields a 502 status line; only its first 12 characters are
    // compared.
    EXPECT_EQ(recv_text(fd, SIZE_MAX, "\r\n\r\n").substr(0, 12), "HTTP/1.1 502");
    close(fd);

    fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(
        socks5_connect(fd, std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + port_bytes(closed)),
        "refused 5");
    close(fd);
}

TEST(EngineStandinConfig, BrokenConfigurationEndsWithStatusOneAndALogLine) {
    TempDir dir;
    // A listener on a kernel-picked port gives the port taken case a port that stays in use for
    // the whole loop.
    int squatter = listen_loopback(0);
    ASSERT_GE(squatter, 0);
    const uint16_t busy_port = port_of(squatter);
    struct Case {
        const char* name;
        std::string content;  // empty: no file at all
        std::string log_says;
    };
    const std::array cases = {
        Case{"missing file", "", "not found or unreadable"},
        Case{"not YAML", "mixed-port: [17890\n", "not valid YAML"},
        Case{"no mixed port", "port: 7890\n", "no mixed-port"},
        Case{"not a port", "mixed-port: seventeen\n", "not a port number"},
        Case{"port zero", "mixed-port: 0\n", "not a port number"},
        Case{"port taken", "mixed-port: " + std::to_string(busy_port) + "\n",
             "listener on 127.0.0.1:" + std::to_string(busy_port) + " failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / "config.yaml";
        // The file is removed first so the missing file case really has none, whatever the
        // previous case wrote.
        fs::remove(file);
        if (!c.content.empty()) testsupport::write_file(file, c.content);
        // run_program waits for the engine to end and captures stdout, where the log lines go;
        // each broken case must end with status 1, an error level line and its own reason.
        auto run = platform::run_program(testsupport::engine_standin_path().string(),
                                         {"-d", dir.path().string(), "-f", file.string()});
        ASSERT_TRUE(run.ok()) << run.error();
        EXPECT_EQ(run->exit_code, 1);
        EXPECT_NE(run->stdout_text.find("level=error"), std::string::npos) << run->stdout_text;
        EXPECT_NE(run->stdout_text.find(c.log_says), std::string::npos) << run->stdout_text;
    }
    close(squatter);
}
