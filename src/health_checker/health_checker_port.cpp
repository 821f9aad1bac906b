// The TCP reachability probe behind the panel's port test.

#include "health_checker/health_checker.h"
#include "util/text.h"

namespace health_checker {

namespace {
// Limit in milliseconds for resolving the name and connecting together.
constexpr platform::Millis kConnectLimit{5000};
}

platform::Task<models::PortProbeResult> probe_tcp_port(std::string host, uint16_t port) {
    models::PortProbeResult out;
    out.host = host;
    out.port = port;
    std::string address = tovrin::fill("{}:{}", {host, std::to_string(port)});
    auto start = std::chrono::steady_clock::now();
    // Host "example.org" with port 443 is dialled as "example.org:443".
    auto connected = co_await platform::connect_tcp(std::move(address), kConnectLimit);
    // Latency is set only on success, and the stream is closed at once since only reachability
    // matters. A timeout gets its own text apart from other errors, and reachable is never set on
    // failure.
    if (!connected.error) {
        auto took = std::chrono::steady_clock::now() - start;
        out.reachable = true;
        out.latency_ms = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
        connected.stream.close();
    } else if (platform::is_time_limit(connected.error)) {
        out.error = "连接超时（请确认目标端口或本机 VPN 已开启）";
    } else {
        out.error = "TCP 连接被拒绝或不可达: " + platform::error_text(connected.error);
    }
    co_return out;
}

}  // namespace health_checker
