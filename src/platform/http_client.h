#pragma once
// The HTTP client seam (libcurl underneath; nothing of it shows here).
//
// Without an explicit proxy a client follows the standard proxy environment
// variables (http_proxy, https_proxy, all_proxy, no_proxy) and never the
// macOS system proxy. With one, that proxy carries every request whatever its
// scheme, and the environment is ignored, no_proxy included. HTTPS is
// verified against the system's trust store.
//
// Requests block the calling thread until the answer is in or a limit runs
// out; run them on the blocking pool. A client is a value holding settings
// only, so one may be used from several threads at once.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace platform {

// The most body bytes one answer may bring; a peer sending more ends the
// transfer with a body error instead of filling memory.
inline constexpr std::size_t MAX_RESPONSE_BODY_BYTES = 1u << 20;

struct HttpClientOptions {
    std::optional<std::string> user_agent;
    // Covers connecting, sending and reading the whole answer.
    std::optional<std::chrono::milliseconds> total_timeout;
    // "socks5h://host:port" (the proxy resolves names), "socks5://", or
    // "http://host:port" (HTTPS tunnels with CONNECT).
    std::optional<std::string> proxy;
};

struct HttpRequestOptions {
    // Limit on the time until the response head has arrived.
    std::optional<std::chrono::milliseconds> head_timeout;
};

struct HttpResponse {
    long status = 0;
    std::string reason;  // as the server wrote it on the status line; may be empty
    std::vector<std::pair<std::string, std::string>> headers;  // of the final response
    std::string body;                                          // raw bytes
    // Set when the head arrived but reading the body failed; `body` then
    // holds what came before the failure.
    std::optional<std::string> body_error;

    // The first header of that name, compared ignoring ASCII case.
    std::optional<std::string> header(std::string_view name) const;
};

class HttpClient {
  public:
    // The default client: no user agent, no time limit, environment proxies.
    HttpClient() = default;

    // Fails only when the proxy address is not one the client can use; the
    // message says why ("invalid proxy address: unsupported proxy scheme").
    static tovrin::Result<HttpClient> build(HttpClientOptions options);

    // GET `url` (http or https). Fails when no complete response head
    // arrived: the message is the transfer's own error text, e.g.
    // "Couldn't connect to server: Failed to connect to 127.0.0.1 port 9 ...".
    // Any status code counts as an answer.
    tovrin::Result<HttpResponse> get(const std::string& url,
                                     const HttpRequestOptions& request = {}) const;

    const HttpClientOptions& options() const { return options_; }

  private:
    explicit HttpClient(HttpClientOptions options) : options_(std::move(options)) {}
    HttpClientOptions options_;
};

// The standard reason phrase of a status code ("Forbidden" for 403); none
// for a code without one.
std::optional<std::string_view> http_status_reason(long status);

}  // namespace platform
