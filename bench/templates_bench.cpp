// Rendering cost of the engine configuration (one render per shield start and
// per preview): well under 100 µs each is the goal.

#include <benchmark/benchmark.h>

#include "models.h"
#include "templates/templates.h"

namespace {

// The password holds a double quote and a backslash, so the rendered text carries characters that
// quoted output has to escape.
models::IspLandingConfig landing() {
    models::IspLandingConfig isp;
    isp.enabled = true;
    isp.server = "198.51.100.9";
    isp.port = 1080;
    isp.username = "alice";
    isp.password = "p\"ass\\word";
    return isp;
}

// A local-VPN relay whose server_ip is loopback with the same port, 7890, as its first hop.
models::ServerProfile local_profile() {
    models::ServerProfile p;
    p.relay_mode = models::RelayMode::LocalVpn;
    p.label = "本机 VPN";
    p.server_ip = "127.0.0.1:7890";
    models::LocalVpnConfig hop;
    hop.port = 7890;
    p.local_vpn = hop;
    p.isp_landing = landing();
    return p;
}

models::ServerProfile dedicated_profile() {
    models::ServerProfile p;
    p.label = "VPS";
    p.server_ip = "203.0.113.7";
    // Aggregate initialisation fills the fields in their declared order, so this order has to
    // follow the struct's declaration in models.
    p.reality = {8443,
                 "0b6e5a3c-9a57-4c8e-9d7e-3f0f5a2b1c4d",
                 "Zk3pQ8sT1vW4yB7dF0hJ3lN6qR9tV2xA5cE8gI1kM4o",
                 "a1b2c3d4e5f60718",
                 "www.microsoft.com",
                 "xtls-rprx-vision"};
    // Positional as above: the four values follow the struct's declared field order.
    p.hysteria2 = {51820, "hy2PassWord0123456789abcdefgh", "www.microsoft.com",
                   "3f1a9c0e7b5d2a4c6e8f0a1b3c5d7e9f1a2b3c4d5e6f708192a3b4c5d6e7f809"};
    p.isp_landing = landing();
    return p;
}

// The profile is built once, outside the timed loop, so only the render is measured; DoNotOptimize
// keeps its result from being discarded.
void BM_RenderLocalVpnConfig(benchmark::State& state) {
    const auto profile = local_profile();
    for (auto _ : state)
        benchmark::DoNotOptimize(templates::render_mihomo_config(profile, models::RoutingMode::Rule,
                                                                 "Ab3dE6gH9jK2mN5pQ8sT1vW4"));
}
BENCHMARK(BM_RenderLocalVpnConfig)->Unit(benchmark::kMicrosecond);

// Same third argument as the local-VPN bench, so the two differ only in profile and routing mode.
void BM_RenderDedicatedVpsConfig(benchmark::State& state) {
    const auto profile = dedicated_profile();
    for (auto _ : state)
        benchmark::DoNotOptimize(templates::render_mihomo_config(
            profile, models::RoutingMode::Global, "Ab3dE6gH9jK2mN5pQ8sT1vW4"));
}
BENCHMARK(BM_RenderDedicatedVpsConfig)->Unit(benchmark::kMicrosecond);

// The dry-run bundle render takes no third argument and uses the same dedicated profile as the
// previous bench.
void BM_RenderDryRunBundle(benchmark::State& state) {
    const auto profile = dedicated_profile();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            templates::render_dry_run_bundle(profile, models::RoutingMode::Rule));
}
BENCHMARK(BM_RenderDryRunBundle)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
