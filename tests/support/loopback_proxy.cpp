/*
 * Starts a real proxy process on a loopback port for a test. It writes a config where the proxy
 * needs one. Its output goes to a log in a temporary directory. It is ready once the port accepts
 * TCP connections. The constructor retries up to three times when the process exits before
 * listening. The destructor stops it with SIGTERM and falls back to SIGKILL if it does not exit.
 */
#include "support/loopback_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

extern char** environ;

namespace testsupport {

bool accepts_connections(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // A plain blocking connect; a refused connection means nothing listens yet.
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

LoopbackProxy::LoopbackProxy(Kind kind, std::string outgoing) : kind_(kind) {
    // The port is free when picked but may be taken before the proxy binds it
    // (suites run in parallel): a proxy that exits instead of listening is
    // started again on another port.
    for (int attempt = 1;; ++attempt) {
        port_ = free_port();
        std::vector<std::string> args;
        if (kind == Kind::Socks5) {
            args = {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
            // -b makes microsocks connect out from the given address.
            if (!outgoing.empty()) args.insert(args.end(), {"-b", outgoing});
        } else if (kind == Kind::Engine) {
            auto conf = dir_ / "config.yaml";
            // The engine's config holds only its mixed port.
            write_file(conf, "mixed-port: " + std::to_string(port_) + "\n");
            args = {(bin_dir() / "mihomo").string(), "-d", dir_.path().string(), "-f",
                    conf.string()};
        } else {
            auto conf = dir_ / "tinyproxy.conf";
            // With no outgoing address, tinyproxy's config has no Bind line.
            std::string bind = outgoing.empty() ? "" : "Bind " + outgoing + "\n";
            write_file(conf, "Port " + std::to_string(port_) +
                                 "\nListen 127.0.0.1\nTimeout 30\nMaxClients 64\n"
                                 "Allow 127.0.0.1\nLogLevel Critical\n" +
                                 bind);
            args = {"/usr/bin/tinyproxy", "-d", "-c", conf.string()};
        }
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        auto log = (dir_ / "proxy.log").string();
        // stdin comes from /dev/null and stdout and stderr both go to proxy.log, truncated on each
        // attempt.
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        // posix_spawn, not posix_spawnp, so argv[0] must be a full path.
        int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
        bool exited = false;
        bool up = wait_for([&] {
            // A WNOHANG waitpid both notices and reaps a proxy that exited early, for example one
            // that lost the port race.
            exited = waitpid(pid_, nullptr, WNOHANG) == pid_;
            return exited || accepts_connections(port_);
        });
        if (up && !exited) return;
        if (!exited) {
            // Still alive but never reachable: killed and reaped before the next port is tried.
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        // The third failure throws with the log for the last attempt.
        if (attempt == 3) throw std::runtime_error(args[0] + " did not come up: " + read_file(log));
    }
}

LoopbackProxy::~LoopbackProxy() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // Gives the proxy a graceful SIGTERM first; SIGKILL only if it has not exited within
        // wait_for's time.
        if (!wait_for([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; })) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
}

NoProxyEnv::NoProxyEnv() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
        vars_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
}

std::string LoopbackProxy::log() const { return read_file(dir_ / "proxy.log"); }

std::string LoopbackProxy::url() const {
    // socks5h has the proxy, not the client, resolve host names.
    return std::string(kind_ == Kind::Socks5 ? "socks5h" : "http") +
           "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace testsupport
