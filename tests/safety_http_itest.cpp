// The HTTP client against peers that never stop sending.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/http_client.h"
#include "support/http_server.h"
#include "support/loopback_proxy.h"
#include "support/peers.h"

using namespace std::chrono_literals;
using platform::HttpClient;
using testsupport::CannedResponse;
using testsupport::HttpServer;
using testsupport::TcpServer;

namespace {

// Reads the request head, answers 200 and streams `total` body bytes (or
// until the client hangs up), with or without a Content-Length.
TcpServer::Handler flood(size_t total, bool with_length) {
    // The handler copies total and with_length, so it does not depend on flood's frame once
    // returned.
    return [total, with_length](int fd) {
        std::string request;
        char buf[4096];
        // The loop keeps reading until the blank line that ends the request head. A closed or
        // failed recv ends the handler without answering.
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            request.append(buf, static_cast<size_t>(n));
        }
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
        // With a Content-Length the client knows the size up front. Without one, the body runs
        // until the connection closes, so the loop below covers both ways a body can exceed the
        // cap.
        head += with_length ? "Content-Length: " + std::to_string(total) + "\r\n\r\n"
                            : std::string("Connection: close\r\n\r\n");
        // MSG_NOSIGNAL makes a send to a client that already hung up return an error instead of
        // raising SIGPIPE, which would kill the whole test process.
        if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
        const std::string chunk(64 * 1024, 'a');
        for (size_t sent = 0; sent < total;) {
            ssize_t n =
                ::send(fd, chunk.data(), std::min(chunk.size(), total - sent), MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
    };
}

TEST(HttpClientFlood, BodyBeyondTheCapEndsTheTransferWithABodyError) {
    testsupport::NoProxyEnv no_proxy;
    constexpr size_t kFlood = 64u << 20;
    for (bool with_length : {false, true}) {
        SCOPED_TRACE(with_length ? "with Content-Length" : "until close");
        TcpServer server("127.0.0.1", 0, flood(kFlood, with_length));
        auto client = HttpClient::build({.user_agent = {}, .total_timeout = 20s, .proxy = {}});
        ASSERT_TRUE(client.ok());
        auto r = client->get("http://127.0.0.1:" + std::to_string(server.port()) + "/");
        // Going over the cap still yields a response: the status and a partial body arrive, and
        // the failure is recorded in body_error rather than as a request error.
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->status, 200);
        ASSERT_TRUE(r->body_error);
        EXPECT_NE(r->body_error->find("larger than"), std::string::npos) << *r->body_error;
        EXPECT_LE(r->body.size(), platform::MAX_RESPONSE_BODY_BYTES);
    }
}

TEST(HttpClientFlood, BodyUpToTheCapArrivesWhole) {
    testsupport::NoProxyEnv no_proxy;
    // A body of exactly the cap is the boundary case: it must arrive in full with no body error.
    const std::string body(platform::MAX_RESPONSE_BODY_BYTES, 'b');
    HttpServer server(CannedResponse::text(body));
    auto r = HttpClient().get(server.base_url() + "/");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r->body_error);
    EXPECT_EQ(r->body.size(), body.size());
}

}  // namespace
