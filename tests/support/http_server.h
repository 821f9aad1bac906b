#pragma once
// A small HTTP/1.1 server for tests, on 127.0.0.1 or [::1] and a port of its
// own choosing. Each request is answered by a handler with a canned response
// (which may be slow, garbage or no answer at all) and recorded. One request
// per connection. Destroying the server cuts slow answers short.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct SeenRequest {
    std::string peer;  // the client's address, "127.0.0.1" or "::1"
    std::string method;
    std::string target;  // as on the request line ("/json/1.2.3.4?fields=...")
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::string> header(std::string_view name) const;
};

struct CannedResponse {
    int status = 200;
    std::string reason = "OK";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds head_delay{0};  // silence before anything is sent
    std::chrono::milliseconds body_delay{0};  // between the head and the body
    std::optional<std::string> raw;           // sent as-is in place of a formatted answer
    bool hang_up = false;                     // close without answering

    static CannedResponse json(std::string body, int status = 200);
    static CannedResponse text(std::string body, int status = 200);
};

class HttpServer {
  public:
    enum class Family { Ipv4, Ipv6 };
    using Handler = std::function<CannedResponse(const SeenRequest&)>;

    explicit HttpServer(Handler handler, Family family = Family::Ipv4);
    // Every request gets the same answer.
    explicit HttpServer(CannedResponse always, Family family = Family::Ipv4);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT" or "http://[::1]:PORT".
    std::string base_url() const;
    // "127.0.0.1:PORT" or "[::1]:PORT".
    std::string authority() const;

    void set_handler(Handler handler);
    std::vector<SeenRequest> requests() const;
    size_t request_count() const;

  private:
    void accept_loop();
    void serve(int fd);
    // Waits `d` unless the server stops first; false when it stopped.
    bool pause(std::chrono::milliseconds d);

    Family family_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    uint16_t port_ = 0;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    Handler handler_;
    std::vector<SeenRequest> seen_;
    std::vector<int> open_fds_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace testsupport
