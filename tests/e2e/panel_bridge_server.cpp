// Test-only loopback adapter: serves the built panel and carries the page's
// bridge calls (POST /__bridge, {command, args}) to the core's dispatcher, so
// a browser can drive the real commands on the stand-ins. Never shipped.
//
//   panel_bridge_server DIST_DIR
//
// Listens on 127.0.0.1 on a free port and prints "LISTENING <port>". Ends
// when its standard input closes, stopping the shield first.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "core/context.h"
#include "core/dispatcher.h"
#include "core/runtime_state.h"
#include "core/services.h"

namespace {

namespace fs = std::filesystem;

// Runs a loopback HTTP server for an end-to-end browser test. Each accepted connection gets its
// own detached thread running serve, which either passes a POST /__bridge body through bridge to
// call, or returns a file from the dist folder. call blocks the connection thread until
// core::handle_command's callback fires or 60 seconds pass, so each request is answered
// synchronously even when the command finishes on another thread. One Server, created in main and
// never freed, holds the state, services and context that every connection thread shares. main
// prints the chosen port, waits for stdin to close, runs stop_shield, then exits at once; every
// response carries kPolicy as its Content-Security-Policy.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self'";
// Cap of 1 MiB (1 << 20 = 1048576 bytes), applied to the buffered header bytes and to the declared
// body length.
constexpr size_t kMaxRequest = 1 << 20;

// ctx is initialized from state and services; both are declared above it and so are constructed
// first.
struct Server {
    fs::path dist;
    core::AppRuntimeState state;
    core::RealServices services;
    core::CoreContext ctx{state, services, nullptr};
};

// ok mirrors the dispatcher callback's flag; payload holds JSON value text on success and error
// text otherwise.
struct Answer {
    bool ok = false;
    std::string payload;
};

// One dispatcher call, waited for (task commands answer from the pool).
Answer call(Server& s, const std::string& name, const std::string& args) {
    // Owned jointly by this frame and the callback through a shared_ptr, so a callback arriving
    // after the timeout still writes into live memory and not into a returned stack frame.
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        Answer answer;
    };
    auto shared = std::make_shared<Shared>();
    core::handle_command(s.ctx, name, args, [shared](bool ok, std::string payload) {
        std::lock_guard lk(shared->mu);
        // A second invocation of the callback is ignored, so the first answer wins.
        if (shared->done) return;
        shared->answer = {ok, std::move(payload)};
        shared->done = true;
        shared->cv.notify_all();
    });
    std::unique_lock lk(shared->mu);
    // The predicate also covers a callback that already ran inside handle_command before this wait
    // began, because done is then already true.
    if (!shared->cv.wait_for(lk, std::chrono::seconds(60), [&] { return shared->done; }))
        return {false, "no answer from " + name};
    return shared->answer;
}

// The envelope the shell's injected bridge resolves with.
std::string bridge(Server& s, const std::string& body) {
    // Parsing without exceptions yields a discarded value on bad JSON, which fails is_object and
    // produces the bad-request envelope.
    nlohmann::json req = nlohmann::json::parse(body, nullptr, false);
    if (!req.is_object() || !req.contains("command") || !req["command"].is_string())
        return R"({"ok":false,"error":"bad bridge request"})";
    std::string name = req["command"];
    // A missing args becomes the text "{}".
    std::string args = req.contains("args") ? req["args"].dump() : "{}";
    // The shell's URL opener: nothing to open in a test.
    if (name == "open_url") return R"({"ok":true,"value":null})";
    Answer a = call(s, name, args);
    // The payload is spliced in raw, so it must already be JSON text: a payload of 42 gives
    // {"ok":true,"value":42}. Errors are escaped into a JSON string instead.
    if (a.ok) return R"({"ok":true,"value":)" + a.payload + "}";
    return nlohmann::json{{"ok", false}, {"error", a.payload}}.dump();
}

// Only .html, .js and .css get text types; anything else, images and fonts included, is sent as
// octet-stream.
std::string content_type(const fs::path& p) {
    auto ext = p.extension().string();
    if (ext == ".html") return "text/html; charset=utf-8";
    if (ext == ".js") return "text/javascript; charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    return "application/octet-stream";
}

// Loops because send may take only part of the buffer; MSG_NOSIGNAL keeps a closed peer from
// raising SIGPIPE, and an error or a zero-byte send drops the rest.
void send_all(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

// The reason text is "Error" for every code other than 200 and 204, which covers 403, 404, 405 and
// 413.
void respond(int fd, int code, const std::string& type, const std::string& body) {
    std::ostringstream head;
    head << "HTTP/1.1 " << code
         << (code == 200   ? " OK"
             : code == 204 ? " No Content"
                           : " Error")
         << "\r\nContent-Type: " << type << "\r\nContent-Length: " << body.size()
         << "\r\nContent-Security-Policy: " << kPolicy
         << "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    send_all(fd, head.str() + body);
}

void serve(Server& s, int fd) {
    std::string data;
    char buf[8192];
    size_t header_end = std::string::npos;
    // Reads until the blank line that ends the headers; if the peer closes or more than
    // kMaxRequest is buffered, the connection ends with no reply.
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0 || data.size() > kMaxRequest) return;
        data.append(buf, static_cast<size_t>(n));
    }
    std::istringstream head(data.substr(0, header_end));
    std::string method, target, line;
    head >> method >> target;
    size_t length = 0;
    // Each header line is lowercased so Content-Length matches in any letter case; 15 is the
    // length of "content-length:".
    while (std::getline(head, line)) {
        for (auto& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (line.rfind("content-length:", 0) == 0) length = std::stoul(line.substr(15));
    }
    if (length > kMaxRequest) return respond(fd, 413, "text/plain", "");
    // Bytes already read past the four-byte "\r\n\r\n" are the start of the body.
    std::string body = data.substr(header_end + 4);
    while (body.size() < length) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        body.append(buf, static_cast<size_t>(n));
    }

    if (method == "POST" && target == "/__bridge")
        return respond(fd, 200, "application/json", bridge(s, body));
    if (method != "GET") return respond(fd, 405, "text/plain", "");
    // With no '?', find returns npos and substr keeps the whole target.
    std::string path = target.substr(0, target.find('?'));
    if (path == "/favicon.ico") return respond(fd, 204, "text/plain", "");
    if (path == "/") path = "/index.html";
    // Any ".." is refused before the path is joined onto dist.
    if (path.find("..") != std::string::npos) return respond(fd, 403, "text/plain", "");
    // The leading slash is dropped so the join stays under dist; an absolute operand would replace
    // dist entirely.
    std::ifstream in(s.dist / path.substr(1), std::ios::binary);
    if (!in) return respond(fd, 404, "text/plain", "");
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    respond(fd, 200, content_type(path), file);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: panel_bridge_server DIST_DIR\n";
        return 2;
    }
    auto server = std::make_unique<Server>();
    server->dist = argv[1];

    // addr stays zeroed apart from family and address, so port 0 lets the kernel choose a free
    // port, and getsockname then writes the assigned port back into addr.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("listen");
        return 1;
    }
    // std::endl flushes, so a parent reading stdout sees the port line immediately.
    std::cout << "LISTENING " << ntohs(addr.sin_port) << std::endl;

    // server is captured by reference; it stays valid because main never returns normally.
    std::thread([&server, listener] {
        for (;;) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::thread([&server, fd] {
                serve(*server, fd);
                ::close(fd);
            }).detach();
        }
    }).detach();

    // The parent closing our input is the signal to end: leave the host as found.
    std::string ignored;
    // Blocks until end of input; the lines themselves are discarded.
    while (std::getline(std::cin, ignored)) {
    }
    // Goes through the same dispatcher path, waiting up to 60 seconds.
    Answer stop = call(*server, "stop_shield", "{}");
    std::cout << "STOPPED " << (stop.ok ? "ok" : stop.payload) << std::endl;
    // Ends the process without running destructors, so the Server and the detached threads are
    // never unwound.
    std::_Exit(0);
}
