// One client of the mixed port: SOCKS5 when its first byte is 5, else HTTP.
// Every target is connected directly; bytes are then relayed both ways.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "engine.h"

namespace engine_standin {
namespace {

// Each wait for client input gets 30 s per read; relay idles four times as long, 120 s, before
// ending.
constexpr int IO_TIMEOUT_MS = 30'000;
// Applies to each resolved address in turn, so a name with several unreachable addresses can take
// a multiple of it.
constexpr int CONNECT_TIMEOUT_MS = 10'000;
// Checked before each read of up to 4096 bytes, so a head can end up to that much larger than the
// cap.
constexpr size_t MAX_HEADER = 64 * 1024;

// Owns one descriptor and closes it on scope exit; copying is deleted so two owners never close
// the same number.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool wait_fd(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    int n;
    do {
        n = ::poll(&p, 1, timeout_ms);
    } while (n < 0 && errno == EINTR);
    // True only when the descriptor becomes ready within the limit, hang-up and error states
    // included; a timeout or poll error gives false, and after EINTR the full limit starts again.
    return n == 1;
}

bool send_all(int fd, const void* data, size_t len) {
    auto p = static_cast<const char*>(data);
    while (len > 0) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
        // SIGPIPE.
        ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool send_all(int fd, const std::string& s) { return send_all(fd, s.data(), s.size()); }

// Reads exactly `len` bytes, with a time limit per read.
bool read_exact(int fd, void* out, size_t len) {
    auto p = static_cast<char*>(out);
    while (len > 0) {
        // The limit applies to each read separately, so a sender that trickles bytes can keep this
        // going longer than 30 s in all.
        if (!wait_fd(fd, POLLIN, IO_TIMEOUT_MS)) return false;
        ssize_t n = ::recv(fd, p, len, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// A TCP connection to host:port, any address family, within the time limit.
int connect_to(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // The hints leave the family unspecified, so IPv4 and IPv6 results are both tried in
    // getaddrinfo's order; a resolution failure gives -1.
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return -1;
    int result = -1;
    for (addrinfo* ai = list; ai && result < 0; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          ai->ai_protocol);
        if (fd < 0) continue;
        bool ok = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
        // A non-blocking connect answers EINPROGRESS; writability then marks completion, and
        // SO_ERROR tells success from refusal.
        if (!ok && errno == EINPROGRESS && wait_fd(fd, POLLOUT, CONNECT_TIMEOUT_MS)) {
            int err = 0;
            socklen_t len = sizeof err;
            ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
        if (ok) {
            // Back to blocking: the relay waits in poll and sends whole buffers.
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            result = fd;
        } else {
            ::close(fd);
        }
    }
    ::freeaddrinfo(list);
    return result;
}

// Copies bytes both ways until both directions have ended or one stalls.
void relay(int a, int b) {
    bool a_open = true, b_open = true;
    char buf[16 * 1024];
    while (a_open || b_open) {
        pollfd p[2] = {{a, static_cast<short>(a_open ? POLLIN : 0), 0},
                       {b, static_cast<short>(b_open ? POLLIN : 0), 0}};
        // Only directions still open are watched; a timeout or poll error ends the relay, and both
        // sockets are then closed by their Fd owners.
        int n = ::poll(p, 2, IO_TIMEOUT_MS * 4);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            int from = i == 0 ? a : b, to = i == 0 ? b : a;
            ssize_t r = ::recv(from, buf, sizeof buf, MSG_DONTWAIT);
            // MSG_DONTWAIT keeps a spurious wakeup from blocking the whole relay; EAGAIN just
            // skips this round.
            if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // The end of one direction is passed on as a half-close, so the other side can still
            // send its reply; the loop ends once both have ended.
            if (r <= 0) {
                ::shutdown(to, SHUT_WR);
                (i == 0 ? a_open : b_open) = false;
                continue;
            }
            if (!send_all(to, buf, static_cast<size_t>(r))) return;
        }
    }
}

void serve_socks5(int client) {
    unsigned char head[2];
    // Greeting: version byte, then the number of methods; zero methods is not served.
    if (!read_exact(client, head, 2) || head[1] == 0) return;
    unsigned char methods[255];
    if (!read_exact(client, methods, head[1])) return;
    // Only method 0 (no authentication) is accepted; without it the client gets 0xFF and the
    // connection ends.
    bool no_auth = std::find(methods, methods + head[1], 0x00) != methods + head[1];
    const unsigned char choice[2] = {0x05, static_cast<unsigned char>(no_auth ? 0x00 : 0xFF)};
    if (!send_all(client, choice, 2) || !no_auth) return;

    auto reply = [client](unsigned char code) {
        // Reply layout: version 5, status, reserved byte, address type 1 (IPv4), then four zero
        // address bytes and a zero port.
        const unsigned char r[10] = {0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
        send_all(client, r, sizeof r);
    };
    unsigned char req[4];
    if (!read_exact(client, req, 4) || req[0] != 0x05) return;
    std::string host;
    // Type 1 carries a 4-byte IPv4 address and type 4 a 16-byte IPv6 one, turned into text for
    // getaddrinfo; type 3 carries a length byte and a name.
    if (req[3] == 0x01 || req[3] == 0x04) {
        unsigned char raw[16];
        size_t len = req[3] == 0x01 ? 4 : 16;
        if (!read_exact(client, raw, len)) return;
        char text[INET6_ADDRSTRLEN];
        ::inet_ntop(req[3] == 0x01 ? AF_INET : AF_INET6, raw, text, sizeof text);
        host = text;
    } else if (req[3] == 0x03) {
        unsigned char len;
        if (!read_exact(client, &len, 1)) return;
        host.resize(len);
        if (!read_exact(client, host.data(), len)) return;
    } else {
        reply(0x08);  // address type not supported
        return;
    }
    unsigned char port_bytes[2];
    // The port is read before the command is checked, so the whole request is consumed before any
    // reply.
    if (!read_exact(client, port_bytes, 2)) return;
    if (req[1] != 0x01) {
        reply(0x07);  // only CONNECT
        return;
    }
    // Port bytes are big-endian: 0x1F 0x90 gives 8080.
    uint16_t port = static_cast<uint16_t>(port_bytes[0] << 8 | port_bytes[1]);
    Fd upstream(connect_to(host, port));
    if (upstream.fd < 0) {
        log("warning", "socks5 connect " + host + ":" + std::to_string(port) + " failed");
        // Status 5 (connection refused) answers any failure to connect, failed name resolution
        // included.
        reply(0x05);
        return;
    }
    log("info", "socks5 " + host + ":" + std::to_string(port) + " direct");
    reply(0x00);
    relay(client, upstream.fd);
}

// host:port, with [v6] brackets; the default port when none is given.
bool split_host_port(std::string_view authority, uint16_t default_port, std::string& host,
                     uint16_t& port) {
    std::string_view port_text;
    // Bracketed form: "[::1]:8080" gives host ::1 and port 8080, "[::1]" gives the default port,
    // and any text after the bracket other than ":port" is refused.
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(1, close - 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port_text = rest.substr(1);
        }
    } else {
        // Unbracketed form splits at the last colon: "proxy:8080" gives proxy and 8080; with no
        // colon the whole text is the host.
        size_t colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    }
    if (host.empty()) return false;
    if (port_text.empty()) {
        port = default_port;
        return true;
    }
    unsigned long p = 0;
    for (char c : port_text) {
        if (c < '0' || c > '9') return false;
        p = p * 10 + static_cast<unsigned long>(c - '0');
        // Checked after every digit, so a long digit string fails before it can overflow; port 0
        // is refused below.
        if (p > 65535) return false;
    }
    if (p == 0) return false;
    port = static_cast<uint16_t>(p);
    return true;
}

bool header_named(std::string_view line, std::string_view name) {
    // The name must be followed directly by a colon and is compared case-insensitively, so
    // "connection: close" matches Connection while "Connection-Extra:" and "Proxy-Connection:" do
    // not.
    if (line.size() <= name.size() || line[name.size()] != ':') return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) !=
            std::tolower(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

void serve_http(int client) {
    std::string data;
    size_t end;
    char buf[4096];
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
        // Reads until the blank line that ends the head; a head over the cap, 30 s of silence or a
        // closed connection drops the client without an answer.
        if (data.size() > MAX_HEADER || !wait_fd(client, POLLIN, IO_TIMEOUT_MS)) return;
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data.append(buf, static_cast<size_t>(n));
    }
    // The head keeps the CRLF of its last header line so each header can be cut at its CRLF below;
    // the body holds whatever arrived after the blank line.
    std::string head = data.substr(0, end + 2);  // each line ends with CRLF
    std::string body = data.substr(end + 4);

    size_t line_end = head.find("\r\n");
    std::string_view request_line = std::string_view(head).substr(0, line_end);
    size_t sp1 = request_line.find(' ');
    size_t sp2 = request_line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) {
        send_all(client, std::string("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n"));
        return;
    }
    std::string method(request_line.substr(0, sp1));
    std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string version(request_line.substr(sp2 + 1));

    std::string host;
    uint16_t port = 0;
    if (method == "CONNECT") {
        if (!split_host_port(target, 443, host, port)) {
            send_all(client, std::string("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n"));
            return;
        }
        Fd upstream(connect_to(host, port));
        if (upstream.fd < 0) {
            log("warning", "CONNECT " + std::string(target) + " failed");
            send_all(client, std::string("HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n"));
            return;
        }
        log("info", "CONNECT " + std::string(target) + " direct");
        if (!send_all(client, std::string("HTTP/1.1 200 Connection established\r\n\r\n"))) return;
        // Bytes the client sent after the CONNECT head already belong to the tunnel, so they go
        // upstream before relaying starts.
        if (!body.empty() && !send_all(upstream.fd, body)) return;
        relay(client, upstream.fd);
        return;
    }

    constexpr std::string_view scheme = "http://";
    if (target.substr(0, scheme.size()) != scheme) {
        send_all(client, std::string("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n"));
        return;
    }
    std::string_view rest = target.substr(scheme.size());
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (!split_host_port(authority, 80, host, port)) {
        send_all(client, std::string("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n"));
        return;
    }
    Fd upstream(connect_to(host, port));
    if (upstream.fd < 0) {
        log("warning", method + " " + std::string(target) + " failed");
        send_all(client, std::string("HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n"));
        return;
    }
    log("info", method + " " + std::string(target) + " direct");

    // Origin-form request line; hop-by-hop and proxy headers stay here, and one
    // request per connection keeps the relay simple.
    std::string out = method + " " + path + " " + version + "\r\n";
    // Starts after the request line; since the head ends in CRLF every find succeeds, and a head
    // with only the request line skips the loop.
    size_t pos = line_end + 2;
    while (pos < head.size()) {
        size_t eol = head.find("\r\n", pos);
        std::string_view line = std::string_view(head).substr(pos, eol - pos);
        pos = eol + 2;
        if (header_named(line, "Proxy-Connection") || header_named(line, "Proxy-Authorization") ||
            header_named(line, "Connection") || header_named(line, "Keep-Alive"))
            continue;
        out.append(line).append("\r\n");
    }
    out += "Connection: close\r\n\r\n";
    // Only the body bytes already read are sent here; the rest of a longer body flows through
    // relay.
    out += body;
    if (!send_all(upstream.fd, out)) return;
    relay(client, upstream.fd);
}

}  // namespace

void serve_client(int fd) {
    // The Fd owns the descriptor, so it is closed whenever a handler returns; the handlers never
    // close it themselves.
    Fd client(fd);
    if (!wait_fd(fd, POLLIN, IO_TIMEOUT_MS)) return;
    unsigned char first = 0;
    // MSG_PEEK leaves the byte in the socket, so the chosen handler reads the request from its
    // first byte.
    ssize_t n = ::recv(fd, &first, 1, MSG_PEEK);
    if (n != 1) return;
    if (first == 0x05)
        serve_socks5(fd);
    else
        serve_http(fd);
}

}  // namespace engine_standin
