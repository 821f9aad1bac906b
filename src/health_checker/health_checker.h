#pragma once
// The read-only checks of the exit: the leak and health check with its four
// probes, and the TCP reachability probe of a host and port.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models.h"
#include "platform/http_client.h"
#include "platform/runtime.h"
#include "util/result.h"

namespace health_checker {

// Location codes the AI service does not serve.
inline constexpr std::string_view RESTRICTED_LOCATIONS[] = {"CN", "HK", "MO", "RU", "BY",
                                                            "KP", "IR", "SY", "CU"};

// Whether host:port accepts a TCP connection within 5 seconds (a name is
// resolved inside that limit), and how long the connection took. Never fails.
platform::Task<models::PortProbeResult> probe_tcp_port(std::string host, uint16_t port);

// The leak and health check: the exit IPv4 address, the AI service's trace
// page, a public IPv6 path and the system proxy takeover, in that order.
// With a proxy port every request goes through the HTTP proxy at
// 127.0.0.1:port; without one, requests follow the proxy environment.
// Fails only when the HTTP client cannot be built.
platform::Task<tovrin::Result<models::HealthCheckReport>> run_native_health_check(
    std::optional<std::string> expected_ip, std::optional<std::string> relay_ip,
    std::optional<uint16_t> proxy_port, bool isp_chained, bool takeover, bool safe_mode);

// The check's HTTP client: 12-second limit per request, the app's user
// agent, and the shield's mixed port as HTTP proxy when a port is given.
tovrin::Result<platform::HttpClient> build_http_client(std::optional<uint16_t> proxy_port);

// The verdicts of the check, each from what its probe learned; exposed so
// they can be checked without the outside services.

// True when the whole text is an IPv4 or IPv6 address in standard notation.
bool is_ip_address(std::string_view text);
// "静态 ISP 落地 IP" when an ISP landing is chained, else "目标出口 IP".
std::string_view target_label(bool chained);
// The "ip" member of an echo service's JSON answer, when it is a string.
std::optional<std::string> echo_address(std::string_view body);

models::ProbeItem egress_verdict(const std::optional<std::string>& detected,
                                 const std::optional<std::string>& expected, bool chained,
                                 std::string_view echo_host);

struct TraceValues {
    std::optional<std::string> ip, loc, colo;
};
// "key=value" lines of the trace page; a later key replaces an earlier one.
TraceValues parse_trace(std::string_view body);
// The verdict on a trace page that answered 2xx. `reference` is the address
// the trace's "ip" must match, when one is known.
models::ProbeItem trace_verdict(const TraceValues& trace,
                                const std::optional<std::string>& reference, bool chained,
                                std::string_view ai_host);

models::ProbeItem killswitch_verdict(bool safe_mode, bool takeover, bool has_proxy_port);

// "fail" when any probe fails, else "warn" when any warns, else "pass".
std::string overall_status(const std::vector<models::ProbeItem>& probes);

}  // namespace health_checker
