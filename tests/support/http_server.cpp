/*
 * Serves HTTP on loopback with one acceptor thread and one worker thread per connection. The
 * acceptor polls the listening socket and an eventfd. The destructor writes to that eventfd to end
 * the poll loop. Each worker parses one request, records it, copies the current handler under the
 * mutex, and sends back what the handler returns. It can wait first, send raw bytes, or close. The
 * mutex guards the handler, the record of requests, the open sockets and the stop flag. On stop,
 * open sockets are shut down and sleeping workers are woken, so the threads can be joined.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace testsupport {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Trims spaces and tabs at both ends, and a carriage return at the end, so header values come out
// bare.
std::string_view strip(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return rather than SIGPIPE;
        // any error or zero-byte send stops the loop.
        ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Reads one request; none when the peer closed or sent something unreadable.
std::optional<SeenRequest> read_request(int fd) {
    std::string buf;
    char chunk[4096];
    size_t head_end;
    // Reads until the blank line that ends the head; bytes that arrive after it stay in buf and
    // start the body.
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return std::nullopt;
        buf.append(chunk, static_cast<size_t>(n));
        // Gives up after more than 1 MiB without a complete head.
        if (buf.size() > (1u << 20)) return std::nullopt;
    }
    SeenRequest req;
    std::string_view head(buf.data(), head_end);
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    // For "GET /a b HTTP/1.1", sp1 is 3 and sp2 is the last space (8), so the target is "/a b";
    // one space only leaves sp2 == sp1 and the request is dropped.
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view rest = eol == std::string_view::npos ? "" : head.substr(eol + 2);
    // Each header line is split at its first colon; lines without one are skipped, and duplicates
    // are all kept in order.
    while (!rest.empty()) {
        size_t e = rest.find("\r\n");
        std::string_view h = rest.substr(0, e);
        if (auto c = h.find(':'); c != std::string_view::npos)
            req.headers.emplace_back(std::string(h.substr(0, c)),
                                     std::string(strip(h.substr(c + 1))));
        if (e == std::string_view::npos) break;
        rest.remove_prefix(e + 2);
    }
    size_t length = 0;
    // Without Content-Length the body is whatever already followed the head. A non-numeric value
    // makes stoul throw.
    if (auto cl = req.header("Content-Length")) length = std::stoul(*cl);
    req.body = buf.substr(head_end + 4);
    // Reads until at least the declared length is in; surplus bytes already received are kept in
    // the body.
    while (req.body.size() < length) {
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return std::nullopt;
        req.body.append(chunk, static_cast<size_t>(n));
    }
    return req;
}

}  // namespace

std::optional<std::string> SeenRequest::header(std::string_view name) const {
    // Case-insensitive match; with repeated headers the first one wins.
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

CannedResponse CannedResponse::json(std::string body, int status) {
    CannedResponse r;
    r.status = status;
    // Any status other than 200 gets the reason "Status".
    r.reason = status == 200 ? "OK" : "Status";
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    return r;
}

CannedResponse CannedResponse::text(std::string body, int status) {
    // Reuses json() for status, reason and body, then swaps only the Content-Type.
    CannedResponse r = json(std::move(body), status);
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    return r;
}

HttpServer::HttpServer(CannedResponse always, Family family)
    : HttpServer([always](const SeenRequest&) { return always; }, family) {}

HttpServer::HttpServer(Handler handler, Family family)
    : family_(family), handler_(std::move(handler)) {
    int domain = family == Family::Ipv4 ? AF_INET : AF_INET6;
    listen_fd_ = socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    int one = 1;
    // Allows rebinding at once over connections left in TIME_WAIT.
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == Family::Ipv4) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        // ss was zeroed, so the port is 0 and the kernel picks a free one.
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        // Restricts the socket to IPv6, so an IPv6 server never takes IPv4-mapped connections.
        setsockopt(listen_fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        len = sizeof *a;
    }
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        listen(listen_fd_, 64) != 0) {
        close(listen_fd_);
        throw std::runtime_error(std::string("cannot listen: ") + std::strerror(errno));
    }
    // Reads back the port the kernel chose.
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(family == Family::Ipv4 ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    wake_fd_ = eventfd(0, EFD_CLOEXEC);
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
    {
        // Setting stopping_ and shutting down open sockets under the lock wakes workers blocked in
        // recv or send. No new worker can register afterwards.
        std::lock_guard lk(mu_);
        stopping_ = true;
        for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
    acceptor_.join();
    for (auto& w : workers_) w.join();
    close(listen_fd_);
    close(wake_fd_);
}

std::string HttpServer::authority() const {
    std::string host = family_ == Family::Ipv4 ? "127.0.0.1" : "[::1]";
    return host + ":" + std::to_string(port_);
}

std::string HttpServer::base_url() const { return "http://" + authority(); }

void HttpServer::set_handler(Handler handler) {
    std::lock_guard lk(mu_);
    handler_ = std::move(handler);
}

std::vector<SeenRequest> HttpServer::requests() const {
    std::lock_guard lk(mu_);
    return seen_;
}

size_t HttpServer::request_count() const {
    std::lock_guard lk(mu_);
    return seen_.size();
}

bool HttpServer::pause(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    // wait_for returns the predicate's value, so this is true when the full delay passed without a
    // stop.
    return !cv_.wait_for(lk, d, [this] { return stopping_; });
}

void HttpServer::accept_loop() {
    while (true) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Any event on the eventfd means shutdown.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lk(mu_);
        // A connection accepted after the stop began is closed here, not served.
        if (stopping_) {
            close(fd);
            return;
        }
        open_fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void HttpServer::serve(int fd) {
    if (auto req = read_request(fd)) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        // Stays empty, giving an empty peer, when getpeername fails.
        char text[INET6_ADDRSTRLEN] = {0};
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
            if (ss.ss_family == AF_INET)
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, text,
                          sizeof text);
            else
                inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, text,
                          sizeof text);
        }
        req->peer = text;
        Handler handler;
        {
            std::lock_guard lk(mu_);
            seen_.push_back(*req);
            // The handler is copied under the lock and called outside it, so set_handler may swap
            // it while requests are in flight.
            handler = handler_;
        }
        CannedResponse r = handler(*req);
        // A stop during head_delay sends nothing at all, as does hang_up.
        bool go = r.head_delay.count() == 0 || pause(r.head_delay);
        if (go && !r.hang_up) {
            if (r.raw) {
                send_all(fd, *r.raw);
            } else {
                std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\n";
                for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
                // Content-Length is always added from the body size, after any handler headers;
                // raw answers skip all formatting.
                head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
                head += "Connection: close\r\n\r\n";
                if (send_all(fd, head) && (r.body_delay.count() == 0 || pause(r.body_delay)))
                    send_all(fd, r.body);
            }
        }
    }
    std::lock_guard lk(mu_);
    // The descriptor leaves open_fds_ under the lock before it is closed, so the destructor never
    // shuts down a reused descriptor number.
    open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

}  // namespace testsupport
