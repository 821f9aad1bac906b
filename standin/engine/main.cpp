// Engine stand-in: started as `mihomo -d DIR -f FILE`, it reads `mixed-port`
// from FILE and serves a plain HTTP (CONNECT and absolute-form) and SOCKS5
// (no authentication) proxy on 127.0.0.1 at that port, connecting directly.
// Log lines go to standard output. A missing or unparsable FILE, or one
// without a usable mixed port, ends it with status 1 after a log line; a busy
// port likewise.
//
// Test knobs, read from the environment:
//   TOVRIN_ENGINE_STANDIN_EXIT_STATUS=N   exit at once with status N, before
//                                         anything else, after EXIT_LINE
//   TOVRIN_ENGINE_STANDIN_EXIT_SIGNAL=N   the same, but end by signal N
//   TOVRIN_ENGINE_STANDIN_EXIT_LINE=TEXT  the one line written before such an
//                                         exit (nothing when unset)
//   TOVRIN_ENGINE_STANDIN_LISTEN_DELAY_MS=N  wait N ms before listening
//   TOVRIN_ENGINE_STANDIN_NEVER_LISTEN=1  never listen; run until killed
//   TOVRIN_ENGINE_STANDIN_REPORT_FDS=1    log the open descriptors at start
// Every normal start logs "pid=<pid>" and the arguments it was given.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"

namespace engine_standin {
namespace {

std::mutex log_mutex;

std::optional<long> env_number(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(v, &end, 10);
    if (errno != 0 || *end != '\0') return std::nullopt;
    return n;
}

bool env_on(const char* name) {
    const char* v = std::getenv(name);
    return v && std::string_view(v) == "1";
}

void write_all(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        s.remove_prefix(static_cast<size_t>(n));
    }
}

// The knobs that end the process before it does anything else.
void exit_knobs() {
    auto status = env_number("TOVRIN_ENGINE_STANDIN_EXIT_STATUS");
    auto sig = env_number("TOVRIN_ENGINE_STANDIN_EXIT_SIGNAL");
    if (!status && !sig) return;
    if (const char* line = std::getenv("TOVRIN_ENGINE_STANDIN_EXIT_LINE"))
        write_all(STDOUT_FILENO, std::string(line) + "\n");
    if (sig) {
        ::signal(static_cast<int>(*sig), SIG_DFL);
        ::raise(static_cast<int>(*sig));
    }
    std::_Exit(status ? static_cast<int>(*status) : 1);
}

std::string open_fds() {
    std::vector<int> fds;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(d);
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            int fd = std::atoi(e->d_name);
            if (fd != own) fds.push_back(fd);
        }
        ::closedir(d);
    }
    std::string out;
    for (int fd : fds) out += (out.empty() ? "" : " ") + std::to_string(fd);
    return out;
}

// The mixed port of the configuration, or a reason why there is none.
std::optional<uint16_t> read_mixed_port(const std::string& file) {
    YAML::Node root;
    try {
        root = YAML::LoadFile(file);
    } catch (const YAML::BadFile&) {
        log("error", "configuration file " + file + " not found or unreadable");
        return std::nullopt;
    } catch (const YAML::Exception& e) {
        log("error", std::string("configuration is not valid YAML: ") + e.what());
        return std::nullopt;
    }
    YAML::Node port;
    if (root.IsMap()) port = root["mixed-port"];
    if (!port || !port.IsScalar()) {
        log("error", "configuration has no mixed-port");
        return std::nullopt;
    }
    try {
        int p = port.as<int>();
        if (p >= 1 && p <= 65535) return static_cast<uint16_t>(p);
    } catch (const YAML::Exception&) {
    }
    log("error", "mixed-port is not a port number: " + port.Scalar());
    return std::nullopt;
}

int listen_on(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 128) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

}  // namespace

void log(std::string_view level, std::string_view msg) {
    std::string line = "level=";
    line.append(level).append(" msg=\"").append(msg).append("\"\n");
    std::lock_guard lock(log_mutex);
    write_all(STDOUT_FILENO, line);
}

}  // namespace engine_standin

int main(int argc, char** argv) {
    using namespace engine_standin;
    exit_knobs();
    ::signal(SIGPIPE, SIG_IGN);

    std::string args;
    for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + std::string(argv[i]);
    log("info", "mihomo stand-in pid=" + std::to_string(::getpid()));
    log("info", "args: " + args);
    if (env_on("TOVRIN_ENGINE_STANDIN_REPORT_FDS")) log("info", "open fds: " + open_fds());

    std::string dir, file;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        if (flag == "-d") {
            dir = argv[i + 1];
        } else if (flag == "-f") {
            file = argv[i + 1];
        } else {
            log("error", "unknown flag " + std::string(flag));
            return 2;
        }
    }
    if (dir.empty() || file.empty() || argc % 2 == 0) {
        log("error", "usage: mihomo -d DIR -f FILE");
        return 2;
    }

    auto port = read_mixed_port(file);
    if (!port) return 1;

    if (auto delay = env_number("TOVRIN_ENGINE_STANDIN_LISTEN_DELAY_MS"); delay && *delay > 0) {
        log("info", "waiting " + std::to_string(*delay) + " ms before listening");
        std::this_thread::sleep_for(std::chrono::milliseconds(*delay));
    }
    if (env_on("TOVRIN_ENGINE_STANDIN_NEVER_LISTEN")) {
        log("info", "told never to listen");
        while (true) ::pause();
    }

    int listener = listen_on(*port);
    if (listener < 0) {
        log("error", "start mixed listener on 127.0.0.1:" + std::to_string(*port) +
                         " failed: " + std::strerror(errno));
        return 1;
    }
    log("info", "mixed proxy listening at 127.0.0.1:" + std::to_string(*port));

    while (true) {
        int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            log("error", std::string("accept failed: ") + std::strerror(errno));
            return 1;
        }
        std::thread(serve_client, client).detach();
    }
}
