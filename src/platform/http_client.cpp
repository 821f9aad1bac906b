/*
 * Performs one HTTP(S) GET per call through libcurl's multi interface, so a deadline for the
 * response head can be checked between polls on top of curl's total timeout. build checks an
 * optional proxy URL once. get sets up fresh handles whose callbacks fill a Transfer: on_header
 * restarts the response for each head in a 1xx or redirect chain and marks when the final head has
 * ended, and on_body appends up to MAX_RESPONSE_BODY_BYTES. A failure before the final head is an
 * error result; one after it goes into body_error beside the status and headers.
 */
#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "util/text.h"

namespace platform {
namespace {

// Applies to redirects; both the first request and each redirect target are limited to http and
// https.
constexpr long kMaxRedirects = 10;
constexpr const char* kProtocols = "http,https";

// call_once makes the global setup run once even when several threads reach it together.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// These let unique_ptr release curl handles on every return path.
struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// What the callbacks collect while the transfer runs.
struct Transfer {
    HttpResponse response;
    // Stays false through 1xx heads and followed redirects; the head deadline in get applies only
    // while it is false.
    bool head_done = false;  // the final head (not 1xx, not a redirect) has ended
    long head_status = 0;
    // Lets get report the size limit instead of the generic write error curl raises when on_body
    // refuses data.
    bool body_too_large = false;
};

// Comparing against the room left, rather than adding to body.size(), cannot overflow. Returning
// fewer bytes than given makes curl abort the transfer.
size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // A peer that keeps sending must not fill our memory: stop reading.
    if (size * n > MAX_RESPONSE_BODY_BYTES - t->response.body.size()) {
        t->body_too_large = true;
        return 0;
    }
    t->response.body.append(data, size * n);
    return size * n;
}

// Called once per header line, status lines included, for every response in
// the chain (1xx, redirects, the final one); the last head wins.
size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A status line starts a new head, so the headers, reason and any body of the previous
    // response in the chain are dropped.
    if (line.rfind("HTTP/", 0) == 0) {
        t->response.headers.clear();
        t->response.reason.clear();
        t->response.body.clear();
        t->head_done = false;
        t->head_status = 0;
        // "HTTP/1.1 200 OK": version, code, optional reason.
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            std::string_view rest = line.substr(sp + 1);
            auto sp2 = rest.find(' ');
            std::string code(rest.substr(0, sp2));
            // A non-numeric code gives 0, which keeps the blank line from ever setting head_done.
            t->head_status = std::strtol(code.c_str(), nullptr, 10);
            if (sp2 != std::string_view::npos) t->response.reason = rest.substr(sp2 + 1);
        }
    } else if (line.empty()) {
        // A redirect that will be followed is not the answer yet.
        bool followed = t->head_status >= 300 && t->head_status < 400 &&
                        t->response.header("Location").has_value();
        // The blank line ends a head: a 1xx, or a 3xx carrying Location that curl will follow,
        // leaves head_done false; e.g. 301 with Location stays false, while 304 without it sets
        // it.
        if (t->head_status >= 200 && !followed) t->head_done = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        // Names are kept as sent and values trimmed; duplicates stay in order.
        t->response.headers.emplace_back(std::string(line.substr(0, colon)),
                                         tovrin::trim(line.substr(colon + 1)));
    }
    return size * n;
}

// Joins curl's text for the code with the transfer's own detail, minus trailing newlines, as
// "<code text>: <detail>".
std::string curl_error_text(CURLcode code, const char* errbuf) {
    std::string text = curl_easy_strerror(code);
    if (errbuf && *errbuf) {
        std::string detail = errbuf;
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r'))
            detail.pop_back();
        text += ": " + detail;
    }
    return text;
}

// The proxy address must be a URL with a scheme the client speaks, a host
// and nothing but an optional "/" after the authority.
tovrin::Status check_proxy_url(const std::string& url) {
    // Each refusal becomes an "invalid proxy address: <reason>" failure.
    auto refuse = [&](std::string_view why) {
        return tovrin::fail(tovrin::fill("invalid proxy address: {}", {why}));
    };
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) return refuse("out of memory");
    // Lets any scheme parse, so an unsupported one gets the scheme message below rather than a
    // parse error.
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return refuse(curl_url_strerror(rc));
    auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char* p = nullptr;
        if (curl_url_get(u.get(), which, &p, 0) != CURLUE_OK || !p) return std::nullopt;
        std::string s = p;
        curl_free(p);
        return s;
    };
    auto scheme = part(CURLUPART_SCHEME);
    static constexpr std::string_view kSchemes[] = {"http",    "https",  "socks4",
                                                    "socks4a", "socks5", "socks5h"};
    // Compared in lower case, so "SOCKS5H" passes.
    if (!scheme || std::find(std::begin(kSchemes), std::end(kSchemes),
                             tovrin::ascii_lower(*scheme)) == std::end(kSchemes))
        return refuse("unsupported proxy scheme");
    auto host = part(CURLUPART_HOST);
    if (!host || host->empty()) return refuse("no host");
    auto path = part(CURLUPART_PATH);
    if (path && !path->empty() && *path != "/") return refuse("a path is not allowed");
    if (part(CURLUPART_QUERY) || part(CURLUPART_FRAGMENT)) return refuse("a query is not allowed");
    return {};
}

}  // namespace

// ASCII case-insensitive; the first header with that name wins.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (tovrin::iequals_ascii(k, name)) return v;
    return std::nullopt;
}

tovrin::Result<HttpClient> HttpClient::build(HttpClientOptions options) {
    global_init();
    if (options.proxy) {
        if (auto st = check_proxy_url(*options.proxy); !st) return st.message();
    }
    return HttpClient(std::move(options));
}

// Every call has its own easy and multi handles, so no transfer state outlives the call.
tovrin::Result<HttpResponse> HttpClient::get(const std::string& url,
                                             const HttpRequestOptions& request) const {
    global_init();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) return tovrin::fail("cannot set up the HTTP transfer: out of memory");

    Transfer t;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    // Keeps curl from using signals for its timeouts.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, kProtocols);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    // The proxy's own "200 Connection established" is not the answer.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (options_.user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent->c_str());
    if (options_.total_timeout)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout->count()));
    if (options_.proxy) {
        // An explicit proxy alone: no environment proxy, no no_proxy exceptions.
        curl_easy_setopt(h, CURLOPT_PROXY, options_.proxy->c_str());
        curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    }

    // Driving the multi handle by hand, rather than a blocking easy perform, lets the loop give up
    // when no head arrives in time.
    curl_multi_add_handle(multi.get(), h);
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    std::optional<clock::time_point> head_deadline;
    if (request.head_timeout) head_deadline = start + *request.head_timeout;

    std::optional<std::string> failure;
    CURLcode result = CURLE_OK;
    bool finished = false;
    // Each round performs pending work, collects the DONE message and its result, then polls for
    // at most one second or until the head deadline. E.g. a 2500 ms head timeout polls 1000, 1000,
    // then about 500 ms before failing if no head came.
    while (!finished) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi.get(), &running);
        if (mc != CURLM_OK) {
            failure = curl_multi_strerror(mc);
            break;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                result = msg->data.result;
                finished = true;
            }
        }
        // running == 0 without a DONE message also ends the loop, with result still CURLE_OK.
        if (finished || running == 0) break;
        int wait_ms = 1000;
        if (head_deadline && !t.head_done) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*head_deadline -
                                                                              clock::now());
            if (left.count() <= 0) {
                failure = tovrin::fill("Timeout was reached: no response head within {} ms",
                                       {std::to_string(request.head_timeout->count())});
                break;
            }
            wait_ms = static_cast<int>(std::min<long long>(wait_ms, left.count()));
        }
        mc = curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
        if (mc != CURLM_OK) {
            failure = curl_multi_strerror(mc);
            break;
        }
    }
    // A loop failure takes precedence, then the size limit, which stands in for the write error it
    // caused, then curl's own result.
    if (!failure && t.body_too_large)
        failure = tovrin::fill("response body larger than {} bytes",
                               {std::to_string(MAX_RESPONSE_BODY_BYTES)});
    if (!failure && result != CURLE_OK) failure = curl_error_text(result, errbuf);
    // Removal must come before cleanup; multi, declared later, is destroyed first.
    curl_multi_remove_handle(multi.get(), h);

    // E.g. a 200 head followed by an oversized body returns status 200 with body_error naming the
    // limit.
    if (failure && !t.head_done) return tovrin::fail(*failure);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Falls back to the code parsed from the last status line when curl recorded none.
    t.response.status = status ? status : t.head_status;
    if (failure) t.response.body_error = *failure;
    return std::move(t.response);
}

// Fixed reason phrases for the listed codes; any other code, e.g. 306 or 509, gives none.
std::optional<std::string_view> http_status_reason(long status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return std::nullopt;
    }
}

}  // namespace platform
