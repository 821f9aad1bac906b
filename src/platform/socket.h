#pragma once
// Blocking TCP sockets with time limits, for probes that run on the blocking
// pool, and the one reader of IP and socket address literals that every
// connect uses.

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <system_error>

namespace platform {

// An IPv4 literal in strict dotted decimal (four parts, no leading zeros).
// None for anything else: names, blanks around it, and a text holding a NUL
// byte (the system reader would stop at it and take what comes before).
std::optional<in_addr> parse_ipv4(std::string_view text);

// The same for an IPv6 literal, without brackets.
std::optional<in6_addr> parse_ipv6(std::string_view text);

// A numeric socket address: "a.b.c.d:port" or "[v6]:port". No name lookup.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Reads an IPv4 literal with a port, or an IPv6 literal in square brackets
// with a port (decimal, optionally one leading "+", at most 65535). Anything
// else, host names included, gives none.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// One blocking TCP connection. Move-only; closed when destroyed.
class BlockingSocket {
  public:
    BlockingSocket() = default;
    ~BlockingSocket();
    BlockingSocket(BlockingSocket&& other) noexcept;
    BlockingSocket& operator=(BlockingSocket&& other) noexcept;

    // Connects within `limit`; on failure the error says why (a limit that
    // strikes reads as std::errc::timed_out).
    static BlockingSocket connect(const SocketAddress& addr, std::chrono::milliseconds limit,
                                  std::error_code& ec);

    bool is_open() const { return fd_ >= 0; }

    // Read and write time-outs of the socket itself (SO_RCVTIMEO, SO_SNDTIMEO).
    std::error_code set_timeouts(std::chrono::milliseconds read, std::chrono::milliseconds write);

    std::error_code send_all(const void* data, std::size_t size);
    // Exactly `size` bytes; an early end of stream is an error.
    std::error_code recv_exact(void* data, std::size_t size);

    void close();

  private:
    explicit BlockingSocket(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace platform
