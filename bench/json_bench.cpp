// Reading and writing a typical profile, in the text and parsed-value forms.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "models_json.h"

namespace {

// Uses non-ASCII labels, so the text paths handle multi-byte UTF-8; the positional
// IspLandingConfig initializer depends on that struct's field order.
models::ServerProfile typical_profile() {
    models::ServerProfile p;
    p.relay_mode = models::RelayMode::LocalVpn;
    p.local_vpn = models::LocalVpnConfig{};
    p.local_vpn->port = 7890;
    p.local_vpn->process_name = "ClashX";
    p.local_vpn->label = "检测到本地代理 127.0.0.1:7890 (socks5)";
    p.label = "本地 VPN + 静态 ISP";
    p.server_ip = "127.0.0.1:7890";
    p.provisioned_at = "2024-05-01T08:00:00.123+00:00";
    p.isp_landing = models::IspLandingConfig{
        true,     models::IspProtocol::Socks5, false, "203.0.113.9", 1080, "user",
        "secret", models::IspScope::AiOnly};
    return p;
}

// kIsRate divides the iteration count by the elapsed time, which reports documents per second.
void set_docs(benchmark::State& state) {
    state.counters["docs/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_WritePretty(benchmark::State& state) {
    auto p = typical_profile();
    for (auto _ : state) benchmark::DoNotOptimize(json::to_pretty(p));
    set_docs(state);
}
BENCHMARK(BM_WritePretty);

void BM_WriteCompact(benchmark::State& state) {
    auto p = typical_profile();
    for (auto _ : state) benchmark::DoNotOptimize(json::to_compact(p));
    set_docs(state);
}
BENCHMARK(BM_WriteCompact);

// The text is produced once outside the loop, so only parsing and conversion are timed; an error
// marks the run but does not stop the loop.
void BM_ReadText(benchmark::State& state) {
    std::string text = json::to_pretty(typical_profile());
    for (auto _ : state) {
        auto r = json::from_text<models::ServerProfile>(text);
        if (!r) state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r);
    }
    set_docs(state);
}
BENCHMARK(BM_ReadText);

// The value is parsed once outside the loop, so unlike BM_ReadText this times only the conversion
// from the parsed value to a profile.
void BM_ReadObject(benchmark::State& state) {
    auto value = nlohmann::json::parse(json::to_compact(typical_profile()));
    for (auto _ : state) {
        auto r = json::from_value<models::ServerProfile>(value);
        if (!r) state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r);
    }
    set_docs(state);
}
BENCHMARK(BM_ReadObject);

}  // namespace

BENCHMARK_MAIN();
