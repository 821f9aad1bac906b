// The leak and health check: four probes, one after another, through the
// shield's mixed port when the engine runs.

#include "health_checker/health_checker.h"

#include <chrono>

#include "platform/endpoints.h"
#include "util/text.h"

namespace health_checker {
namespace {

using namespace std::chrono_literals;
using models::ProbeItem;
using platform::HttpClient;
using platform::HttpResponse;
using platform::Task;
using Clock = std::chrono::steady_clock;

// Total limit given to the client for each request, so one stalled probe cannot hold the check for
// longer than this.
constexpr std::chrono::milliseconds kRequestLimit = 12s;
// Limit on the response head for the IPv6 probe only, so a path that connects but never answers
// soon counts as no IPv6 exit.
constexpr std::chrono::milliseconds kIpv6HeadLimit = 4s;

// Whole milliseconds on the steady clock since start, truncated. Each probe reads it after its
// verdict is made, so its latency covers the request and the parsing.
uint64_t ms_since(Clock::time_point start) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A blocking GET on the blocking pool.
Task<tovrin::Result<HttpResponse>> fetch(const HttpClient& client, std::string url,
                                         platform::HttpRequestOptions request = {}) {
    // The job holds the client by reference, so the client must live until the task resumes.
    // run_native_health_check keeps its clients in the coroutine frame across each co_await. The
    // URL and options are owned by the job.
    auto job = [&client, url = std::move(url), request] { return client.get(url, request); };
    auto response = co_await platform::run_blocking(std::move(job));
    co_return response;
}

// Statuses 200 to 299 inclusive: 204 passes, while 199 and 300 do not.
bool is_2xx(long status) { return status >= 200 && status <= 299; }

}  // namespace

tovrin::Result<HttpClient> build_http_client(std::optional<uint16_t> proxy_port) {
    platform::HttpClientOptions options;
    options.user_agent = "tovrin/0.2.0";
    options.total_timeout = kRequestLimit;
    std::string proxy;
    if (proxy_port) {
        proxy = tovrin::fill("http://{}:{}", {models::LOOPBACK_HOST, std::to_string(*proxy_port)});
        options.proxy = proxy;
    }
    auto client = HttpClient::build(std::move(options));
    if (client) return std::move(*client);
    // The two error texts tell a proxy client that could not be built from a plain one that could
    // not.
    if (proxy_port)
        return tovrin::fail(
            tovrin::fill("初始化本机护盾代理探针失败 ({}): {}", {proxy, client.error()}));
    return tovrin::fail(tovrin::fill("初始化 HTTP 探针失败: {}", {client.error()}));
}

Task<tovrin::Result<models::HealthCheckReport>> run_native_health_check(
    std::optional<std::string> expected_ip, std::optional<std::string> relay_ip,
    std::optional<uint16_t> proxy_port, bool isp_chained, bool takeover, bool safe_mode) {
    auto built = build_http_client(proxy_port);
    // This is the only failure returned. From here on, each probe records its outcome in the
    // report instead.
    if (!built) co_return built.message();
    const HttpClient client = std::move(*built);

    models::HealthCheckReport report;
    report.expected_server_ip = expected_ip;
    report.relay_vps_ip = std::move(relay_ip);
    report.isp_chained = isp_chained;
    // Decides below whether the trace is compared with the configured target or with the address
    // the first probe found.
    const bool expected_is_address = expected_ip && is_ip_address(*expected_ip);

    // Default IPv4 exit.
    {
        auto start = Clock::now();
        std::string url = endpoints::ipv4_echo();
        auto response = co_await fetch(client, std::move(url));
        std::optional<std::string> detected;
        // A body that broke off, or one that is not JSON with a string "ip", leaves detected
        // empty. The egress verdict turns that into a fail.
        if (response && !response->body_error) detected = echo_address(response->body);
        ProbeItem probe = egress_verdict(detected, expected_ip, isp_chained,
                                         endpoints::host(endpoints::Service::Ipv4Echo));
        probe.latency_ms = ms_since(start);
        report.detected_ipv4 = std::move(detected);
        report.probes.push_back(std::move(probe));
    }

    // The AI service's own view of the exit.
    {
        auto start = Clock::now();
        const std::string ai_host = endpoints::host(endpoints::Service::AiWeb);
        std::string url = endpoints::ai_trace();
        auto response = co_await fetch(client, std::move(url));
        ProbeItem probe;
        // A request that got no answer fails the probe. A non-2xx answer only warns, since the
        // service was reached.
        if (!response) {
            probe.id = "claude_trace";
            probe.name = "Claude / Cloudflare 出口与地区校验";
            probe.status = "fail";
            probe.detail = "无法连接 " + ai_host + tovrin::fill(" Trace：{}", {response.error()});
        } else if (!is_2xx(response->status)) {
            auto reason = platform::http_status_reason(response->status);
            std::string status = std::to_string(response->status) + " " +
                                 std::string(reason.value_or("<unknown status code>"));
            probe.id = "claude_trace";
            probe.name = "Claude / Cloudflare 出口与地区校验";
            probe.status = "warn";
            probe.detail = ai_host + tovrin::fill("/cdn-cgi/trace 返回 HTTP {}", {status});
        } else {
            // A body that failed to arrive whole counts as an empty one.
            std::string body =
                response->body_error ? std::string() : tovrin::utf8_lossy(response->body);
            TraceValues trace = parse_trace(body);
            std::optional<std::string> reference =
                expected_is_address ? expected_ip : report.detected_ipv4;
            probe = trace_verdict(trace, reference, isp_chained, ai_host);
            // Trace values reach the report only on a 2xx answer; otherwise they stay empty.
            report.cloudflare_ip = std::move(trace.ip);
            report.cloudflare_loc = std::move(trace.loc);
            report.cloudflare_colo = std::move(trace.colo);
        }
        probe.latency_ms = ms_since(start);
        report.probes.push_back(std::move(probe));
    }

    // A public IPv6 path beside the shield.
    {
        auto start = Clock::now();
        // This probe gets its own client. If that client cannot be built, the shared one is used
        // and the probe still runs.
        auto second = build_http_client(proxy_port);
        const HttpClient& v6_client = second ? *second : client;
        platform::HttpRequestOptions request;
        request.head_timeout = kIpv6HeadLimit;
        std::string url = endpoints::ipv6_echo();
        auto response = co_await fetch(v6_client, std::move(url), request);
        ProbeItem probe;
        probe.id = "ipv6_leak";
        probe.name = "IPv6 静默泄漏检测";
        // No answer, a timeout past the head limit, or a non-2xx status all read as no public IPv6
        // path, so the probe passes. Only a 2xx answer warns, showing the echoed address or
        // "unknown".
        if (!response || !is_2xx(response->status)) {
            probe.status = "pass";
            probe.detail = "无公网 IPv6 直连出站（已杜绝运营商 IPv6 定位泄漏）";
        } else {
            std::optional<std::string> address;
            if (!response->body_error) address = echo_address(response->body);
            probe.status = "warn";
            probe.detail =
                tovrin::fill("检测到公网 IPv6 出站 ({})；开启防泄漏护盾后将强制禁用 IPv6 出口",
                             {address.value_or("unknown")});
        }
        probe.latency_ms = ms_since(start);
        report.probes.push_back(std::move(probe));
    }

    // The takeover verdict makes no request and so gets no latency. The overall status is computed
    // only once all four probes are in.
    report.probes.push_back(killswitch_verdict(safe_mode, takeover, proxy_port.has_value()));
    report.overall = overall_status(report.probes);
    report.checked_at = tovrin::rfc3339_utc_now();
    co_return report;
}

}  // namespace health_checker
