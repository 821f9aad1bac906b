/*
 * Parses numeric IPv4 and IPv6 socket addresses and runs blocking TCP connections with time
 * limits. parse_socket_address splits host from port, reads the port with read_port and the host
 * with parse_ipv4 or parse_ipv6, and fills a zeroed sockaddr_storage. BlockingSocket owns one
 * descriptor: connect opens it non-blocking through the platform helpers, waits for the connection
 * within the limit, then makes it blocking for send_all and recv_exact.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/socket_detail.h"

namespace platform {
namespace {

// One optional "+" and one to five digits, leading zeros included: "+080" gives 80, "65536" gives
// none. Five digits keep value at most 99999, so it cannot overflow.
std::optional<uint16_t> read_port(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

std::error_code last_error() { return {errno, std::system_category()}; }

template <class Address>
std::optional<Address> parse_ip(int family, std::string_view text) {
    // inet_pton reads a C string and would stop at an embedded NUL, so such text is refused before
    // the copy.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string host(text);
    Address out{};
    if (inet_pton(family, host.c_str(), &out) != 1) return std::nullopt;
    return out;
}

}  // namespace

std::optional<in_addr> parse_ipv4(std::string_view text) {
    return parse_ip<in_addr>(AF_INET, text);
}

std::optional<in6_addr> parse_ipv6(std::string_view text) {
    return parse_ip<in6_addr>(AF_INET6, text);
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    SocketAddress out;
    // Example: "[::1]:80" has close 4 and text[5] ':', so the port comes from "80" and the address
    // from "::1". "[]:80" fails in parse_ipv6.
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        auto port = read_port(text.substr(close + 2));
        if (!port) return std::nullopt;
        auto ip = parse_ipv6(text.substr(1, close - 1));
        if (!ip) return std::nullopt;
        // storage was value-initialised, so fields not set here, such as flow info and scope id,
        // stay zero.
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
        a6->sin6_addr = *ip;
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(*port);
        out.length = sizeof(sockaddr_in6);
        return out;
    }
    // Splits at the first colon, so an unbracketed IPv6 literal like "::1:80" leaves an empty host
    // and fails in parse_ipv4.
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto port = read_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    auto ip = parse_ipv4(text.substr(0, colon));
    if (!ip) return std::nullopt;
    auto* a4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    a4->sin_addr = *ip;
    a4->sin_family = AF_INET;
    a4->sin_port = htons(*port);
    out.length = sizeof(sockaddr_in);
    return out;
}

BlockingSocket::~BlockingSocket() { close(); }

// The source gives up its descriptor, so only one object ever closes it.
BlockingSocket::BlockingSocket(BlockingSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

BlockingSocket& BlockingSocket::operator=(BlockingSocket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void BlockingSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

BlockingSocket BlockingSocket::connect(const SocketAddress& addr, std::chrono::milliseconds limit,
                                       std::error_code& ec) {
    ec.clear();
    // The socket comes non-blocking, so connect does not wait. sock owns fd from here, so each
    // early return closes it.
    int fd = detail::open_stream_socket(addr.storage.ss_family);
    if (fd < 0) {
        ec = last_error();
        return {};
    }
    BlockingSocket sock(fd);
    if (::connect(fd, addr.get(), addr.length) != 0) {
        // EINPROGRESS means the attempt is under way; an immediate success skips the wait.
        if (errno != EINPROGRESS) {
            ec = last_error();
            return {};
        }
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // Checked before each poll, so a zero limit fails at once and a poll cut short by
            // EINTR waits only for what is left.
            if (left.count() <= 0) {
                ec = std::make_error_code(std::errc::timed_out);
                return {};
            }
            pollfd p{fd, POLLOUT, 0};
            int n = ::poll(&p, 1, static_cast<int>(left.count()));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ec = last_error();
                return {};
            }
            if (n == 0) continue;  // re-checks the deadline
            int err = 0;
            socklen_t len = sizeof err;
            // Writable only means the attempt finished; SO_ERROR tells whether it succeeded.
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            if (err != 0) {
                ec = {err, std::system_category()};
                return {};
            }
            break;
        }
    }
    // Back to blocking, so send_all and recv_exact wait, bounded only by set_timeouts.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ec = last_error();
        return {};
    }
    return sock;
}

std::error_code BlockingSocket::set_timeouts(std::chrono::milliseconds read,
                                             std::chrono::milliseconds write) {
    // Example: 1500 ms gives 1 s and 500000 µs. A zero duration gives a zero timeval, which the
    // socket takes as no time-out.
    auto to_tv = [](std::chrono::milliseconds ms) {
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
        return tv;
    };
    timeval r = to_tv(read), w = to_tv(write);
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r) != 0) return last_error();
    if (setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w) != 0) return last_error();
    return {};
}

std::error_code BlockingSocket::send_all(const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // A vanished peer arrives as EPIPE rather than SIGPIPE and is returned; partial writes
        // advance p.
        ssize_t n = detail::send_quietly(fd_, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

std::error_code BlockingSocket::recv_exact(void* data, std::size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::recv(fd_, p, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        // The stream ended early; bytes read so far stay in data, but the call reports
        // connection_reset.
        if (n == 0) return std::make_error_code(std::errc::connection_reset);
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace platform
