/*
 * Claims the per-user single instance on Linux through an abstract-namespace Unix stream socket.
 * claim_instance tries to bind the name; the winner keeps a Listener whose thread accepts peers
 * one at a time, checks their uid, reads a bounded message and passes the decoded Launch to
 * on_launch. A loser sends its own Launch through hand_over, retrying when the holder vanished
 * between bind and connect. encode_launch and decode_launch fix the wire form both sides share.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/shell/single_instance.h"

namespace shell {
namespace {

// Every message starts with this tag; decode_launch refuses anything whose first bytes differ.
constexpr std::string_view kTag = "TOVRIN-LAUNCH-1\n";
constexpr int kIoLimitMs = 2000;

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

bool get_u32(std::string_view& in, std::uint32_t& v) {
    if (in.size() < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(in[i])) << (8 * i);
    in.remove_prefix(4);
    return true;
}

// sun_path[0] stays NUL from the zeroing and the name follows it. len counts only the bytes used,
// because an abstract name is not NUL-terminated and every byte within len is part of it. Names
// longer than sun_path minus one are cut.
sockaddr_un abstract_address(const std::string& name, socklen_t& len) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Leading NUL: the abstract namespace, no file on disk.
    std::size_t n = std::min(name.size(), sizeof(addr.sun_path) - 1);
    std::memcpy(addr.sun_path + 1, name.data(), n);
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    return addr;
}

using Clock = std::chrono::steady_clock;

// A passed deadline gives 0, so poll returns at once with no event and read_bounded treats that as
// a time-out.
int ms_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Reads until the peer shuts down its side, at most `limit` bytes, within the
// time limit. Nothing when the peer sends more, stalls or fails.
std::optional<std::string> read_bounded(int fd, std::size_t limit) {
    std::string data;
    char buf[4096];
    auto deadline = Clock::now() + std::chrono::milliseconds(kIoLimitMs);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, ms_left(deadline));
        if (r <= 0) return std::nullopt;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) return data;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::nullopt;
        }
        // Checked before appending, so data never grows past limit: with limit 16, 10 bytes held
        // and 8 arriving, 18 > 16 fails the read.
        if (data.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
        data.append(buf, static_cast<std::size_t>(n));
    }
}

class Listener final : public InstanceListener {
  public:
    Listener(int fd, std::function<void(Launch)> on_launch)
        : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC)), on_launch_(std::move(on_launch)) {
        thread_ = std::thread([this] { loop(); });
    }
    // Wakes loop through the eventfd and joins it, so on_launch never runs after destruction, then
    // closes both descriptors.
    ~Listener() override {
        std::uint64_t one = 1;
        if (::write(wake_, &one, sizeof one) < 0) {
            // The thread then only ends at the next connection; close anyway.
        }
        thread_.join();
        ::close(fd_);
        ::close(wake_);
    }

  private:
    void loop() {
        for (;;) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (p[1].revents) return;
            if (!(p[0].revents & POLLIN)) continue;
            // Peers are served one after another on this thread, so a stalled peer holds up the
            // next for up to kIoLimitMs.
            int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) continue;
            serve(peer);
            ::close(peer);
        }
    }

    // A peer with another uid, or a message that is too long, too late or malformed, is dropped
    // without reply, so on_launch sees only decoded launches from the same user.
    void serve(int peer) {
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
            cred.uid != ::geteuid())
            return;
        auto bytes = read_bounded(peer, kMaxLaunchMessage);
        if (!bytes) return;
        auto launch = decode_launch(*bytes);
        if (!launch) return;
        if (on_launch_) on_launch_(std::move(*launch));
    }

    int fd_;
    int wake_;
    std::function<void(Launch)> on_launch_;
    std::thread thread_;
};

// Sends `self` to the running instance; true once it took the whole message.
bool hand_over(const std::string& name, const Launch& self, int& error) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno;
        return false;
    }
    socklen_t len;
    sockaddr_un addr = abstract_address(name, len);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        error = errno;
        ::close(fd);
        return false;
    }
    std::string msg = encode_launch(self);
    std::string_view rest = msg;
    while (!rest.empty()) {
        // MSG_NOSIGNAL turns a listener that closed early into an EPIPE error instead of a SIGPIPE
        // ending this process; partial sends advance rest.
        ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            ::close(fd);
            return false;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
    // Wait until the instance has read it and closed, so the window is being
    // raised by the time this process ends.
    read_bounded(fd, 16);
    ::close(fd);
    return true;
}

}  // namespace

// Example: cwd "/a" and args {"x"} give the tag, 02 00 00 00, "/a", 01 00 00 00, "x". The first
// argument that would pass kMaxLaunchMessage is left out along with all after it.
std::string encode_launch(const Launch& launch) {
    std::string out(kTag);
    auto field = [&out](const std::string& s) {
        put_u32(out, static_cast<std::uint32_t>(s.size()));
        out += s;
    };
    field(launch.cwd);
    for (const auto& a : launch.args) {
        if (out.size() + 4 + a.size() > kMaxLaunchMessage) break;  // arguments are ignored anyway
        field(a);
    }
    return out;
}

// The first field is the cwd and each later one an argument; empty fields are allowed. Only a tag,
// a length past the end, or one to three stray trailing bytes give nothing.
std::optional<Launch> decode_launch(std::string_view bytes) {
    if (bytes.size() > kMaxLaunchMessage || bytes.substr(0, kTag.size()) != kTag)
        return std::nullopt;
    bytes.remove_prefix(kTag.size());
    Launch launch;
    bool have_cwd = false;
    while (!bytes.empty()) {
        std::uint32_t n;
        if (!get_u32(bytes, n) || n > bytes.size()) return std::nullopt;
        std::string s(bytes.substr(0, n));
        bytes.remove_prefix(n);
        if (!have_cwd) {
            launch.cwd = std::move(s);
            have_cwd = true;
        } else {
            launch.args.push_back(std::move(s));
        }
    }
    if (!have_cwd) return std::nullopt;
    return launch;
}

// /proc/self/cmdline holds NUL-separated arguments, argv[0] included. cwd stays empty if getcwd
// fails; with a null buffer it allocates the string, hence the free.
Launch current_launch() {
    Launch self;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(in, arg, '\0')) self.args.push_back(arg);
    if (char* cwd = ::getcwd(nullptr, 0)) {
        self.cwd = cwd;
        std::free(cwd);
    }
    return self;
}

// Example: app id "a" under euid 1000 gives "a.instance.1000", so users sharing the abstract
// namespace get different names.
std::string instance_socket_name(const std::string& app_id) {
    return app_id + ".instance." + std::to_string(::geteuid());
}

InstanceClaim claim_instance(const std::string& socket_name, const Launch& self,
                             std::function<void(Launch)> on_launch) {
    // A process that ends between our bind and our connect frees the name:
    // try a few times before giving up.
    int error = 0;
    // A successful bind makes this process the primary, listening with a backlog of 8. EADDRINUSE
    // means another holds the name, so the launch is handed over; any other bind error ends the
    // attempts at once.
    for (int attempt = 0; attempt < 5; ++attempt) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return {InstanceClaim::Outcome::failed, nullptr, std::strerror(errno)};
        socklen_t len;
        sockaddr_un addr = abstract_address(socket_name, len);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
            if (::listen(fd, 8) != 0) {
                error = errno;
                ::close(fd);
                return {InstanceClaim::Outcome::failed, nullptr, std::strerror(error)};
            }
            return {InstanceClaim::Outcome::primary,
                    std::make_unique<Listener>(fd, std::move(on_launch)),
                    {}};
        }
        error = errno;
        ::close(fd);
        if (error != EADDRINUSE) break;
        if (hand_over(socket_name, self, error))
            return {InstanceClaim::Outcome::handed_over, nullptr, {}};
        // A failed hand-over, such as a refused connect to a holder that just exited, is retried
        // after 20 ms; after five attempts the last errno is reported.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {InstanceClaim::Outcome::failed, nullptr, std::strerror(error)};
}

}  // namespace shell
