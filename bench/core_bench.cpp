// The shield start against the stand-ins: its wall time less the engine's own
// readiness time, as a ratio to the time of the calls it must make (the
// first-hop probe, the protocol detection, the profile and configuration
// files, the system proxy tools, the status read) plus one readiness poll.
// The engine runner polls readiness every 120 ms, which the first ratio
// counts as the start's own time; the second ratio leaves the runner out.
// And the status read while a start waits for the engine: it must not wait.
// Runs in a private network namespace so that port 17890 is ours alone.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime_state.h"
#include "core/services.h"
#include "core/shield.h"
#include "core/status.h"
#include "mihomo_manager/mihomo_manager.h"
#include "platform/child_process.h"
#include "support/netns.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string netns_error;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool accepts(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// A daemon of ours (microsocks), stopped with the object.
struct Daemon {
    pid_t pid = -1;
    uint16_t port = 0;
    explicit Daemon(uint16_t p) : port(p) {
        auto child = platform::ChildProcess::spawn(
            "/usr/bin/microsocks", {"-i", "127.0.0.1", "-p", std::to_string(p)}, -1, -1);
        if (child.ok()) pid = child->pid();
        for (int i = 0; i < 2000 && !accepts(port); ++i) usleep(1000);
    }
    ~Daemon() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// A throw-away home and host root: the engine stand-in, a Wi-Fi service on
// the host stand-in, a saved profile with a local SOCKS5 first hop and a
// SOCKS5 landing.
struct Setup {
    fs::path root;
    Daemon hop{17891};
    Daemon landing{17892};

    Setup() {
        std::string tmpl = (fs::temp_directory_path() / "tovrin-bench-XXXXXX").string();
        root = mkdtemp(tmpl.data());
        setenv("HOME", root.c_str(), 1);
        setenv("TOVRIN_HOST_ROOT", (root / "host").c_str(), 1);
        unsetenv("XDG_DATA_HOME");
        unsetenv("TOVRIN_SAFE_MODE");
        for (const char* tool : {"usr/sbin/networksetup", "usr/sbin/scutil", "sbin/route",
                                 "sbin/ifconfig", "usr/bin/defaults", "usr/bin/osascript",
                                 "usr/sbin/systemsetup", "usr/sbin/lsof", "usr/sbin/netstat"}) {
            fs::path link = root / "host" / tool;
            fs::create_directories(link.parent_path());
            fs::create_symlink(fs::path(TOVRIN_BENCH_BIN_DIR) / "macos-host-standin", link);
        }
        fs::create_directories(root / "host/var/tovrin-standin");
        std::ofstream(root / "host/var/tovrin-standin/state.json") << R"({"network":{
            "services":[{"name":"Wi-Fi","device":"en0","enabled":true,
              "web":{"enabled":false,"server":"","port":0},
              "secure_web":{"enabled":false,"server":"","port":0},
              "socks":{"enabled":false,"server":"","port":0},"bypass_domains":[]}],
            "interfaces":{"en0":{"status":"active","inet":["192.168.1.23"]}},
            "default_route":{"interface":"en0","gateway":"192.168.1.1"}}})";
        const fs::path app = mihomo_manager::get_app_data_dir();
        fs::create_directories(app / "bin");
        fs::create_symlink(fs::path(TOVRIN_BENCH_BIN_DIR) / "mihomo", app / "bin" / "mihomo");

        models::ServerProfile p;
        p.label = "bench";
        p.server_ip = "x";
        p.provisioned_at = "2026-01-01T00:00:00+00:00";
        models::LocalVpnConfig first;
        first.port = hop.port;
        p.local_vpn = first;
        models::IspLandingConfig isp;
        isp.enabled = true;
        isp.server = "127.0.0.1";
        isp.port = landing.port;
        p.isp_landing = isp;
        (void)mihomo_manager::save_profile_to_disk(p);
    }
    ~Setup() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// The real services, timing every call; the engine start on its own.
class TimedServices : public core::RealServices {
  public:
    std::atomic<int64_t> calls_ns{0};
    std::atomic<int64_t> spawn_ns{0};
    std::atomic<bool> in_spawn{false};

    template <class F>
    auto timed(F f) {
        auto t0 = Clock::now();
        auto r = f();
        calls_ns += (Clock::now() - t0).count();
        return r;
    }

    tovrin::Result<std::optional<models::ServerProfile>> load_saved_profile() override {
        return timed([&] { return RealServices::load_saved_profile(); });
    }
    tovrin::Status save_profile_to_disk(const models::ServerProfile& p) override {
        return timed([&] { return RealServices::save_profile_to_disk(p); });
    }
    std::optional<fs::path> find_mihomo_binary() override {
        return timed([&] { return RealServices::find_mihomo_binary(); });
    }
    tovrin::Result<mihomo_manager::RuntimeConfig> write_runtime_config(
        const models::ServerProfile& p, models::RoutingMode m) override {
        return timed([&] { return RealServices::write_runtime_config(p, m); });
    }
    tovrin::Result<platform::ChildProcess> spawn_mihomo(const fs::path& config) override {
        in_spawn = true;
        auto t0 = Clock::now();
        auto r = RealServices::spawn_mihomo(config);
        spawn_ns += (Clock::now() - t0).count();
        in_spawn = false;
        return r;
    }
    tovrin::Result<std::string> enable_system_proxy(const fs::path& d, uint16_t p) override {
        return timed([&] { return RealServices::enable_system_proxy(d, p); });
    }
    bool is_system_proxy_pointing_to_us(uint16_t p) override {
        return timed([&] { return RealServices::is_system_proxy_pointing_to_us(p); });
    }
    std::optional<models::IspProtocol> probe_local_proxy_protocol(const std::string& h,
                                                                  uint16_t p) override {
        return timed([&] { return RealServices::probe_local_proxy_protocol(h, p); });
    }
    tovrin::Status assert_mutations_allowed() override {
        return timed([&] { return RealServices::assert_mutations_allowed(); });
    }
    platform::Task<models::IspProtocol> auto_detect_isp_protocol(
        models::IspLandingConfig isp, models::LocalVpnConfig hop) override {
        auto t0 = Clock::now();
        auto detect = RealServices::auto_detect_isp_protocol(std::move(isp), std::move(hop));
        models::IspProtocol r = co_await std::move(detect);
        calls_ns += (Clock::now() - t0).count();
        co_return r;
    }
};

// The engine's own readiness: from its start until the port accepts, polled
// every 100 microseconds (no runner in between).
double engine_ready_ms() {
    const fs::path runtime = mihomo_manager::get_runtime_dir();
    fs::create_directories(runtime);
    std::ofstream(runtime / "ready.yaml") << "mixed-port: 17890\n";
    std::vector<double> runs;
    for (int i = 0; i < 7; ++i) {
        auto t0 = Clock::now();
        auto child = platform::ChildProcess::spawn(
            fs::path(TOVRIN_BENCH_BIN_DIR) / "mihomo",
            {"-d", runtime.string(), "-f", (runtime / "ready.yaml").string()}, -1, -1);
        while (!accepts(models::MIXED_PORT)) usleep(100);
        runs.push_back(ms(Clock::now() - t0));
        std::optional<platform::ChildProcess> slot(std::move(child).value());
        mihomo_manager::stop_mihomo_child(slot);
    }
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

// One readiness poll: a connection to a port that listens.
double one_poll_ms(uint16_t listening) {
    std::vector<double> runs;
    for (int i = 0; i < 50; ++i) {
        auto t0 = Clock::now();
        accepts(listening);
        runs.push_back(ms(Clock::now() - t0));
    }
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

void BM_StartShieldOverhead(benchmark::State& state) {
    if (!netns_error.empty()) return state.SkipWithError(netns_error.c_str());
    Setup setup;
    const double ready = engine_ready_ms();
    const double poll = one_poll_ms(setup.hop.port);
    TimedServices services;
    core::AppRuntimeState runtime;
    core::CoreContext ctx{runtime, services, nullptr};
    double start_total = 0, calls_total = 0, spawn_total = 0;
    int n = 0;
    for (auto _ : state) {
        services.calls_ns = 0;
        services.spawn_ns = 0;
        auto t0 = Clock::now();
        auto r = platform::block_on(core::start_shield(ctx));
        const double took = ms(Clock::now() - t0);
        if (!r.ok()) return state.SkipWithError(r.error().c_str());
        start_total += took;
        calls_total += services.calls_ns / 1e6;
        spawn_total += services.spawn_ns / 1e6;
        ++n;
        state.PauseTiming();
        (void)core::stop_shield(ctx);
        state.ResumeTiming();
    }
    const double start = start_total / n, calls = calls_total / n, spawn = spawn_total / n;
    state.counters["start_ms"] = start;
    state.counters["engine_ready_ms"] = ready;
    state.counters["spawn_ms"] = spawn;
    state.counters["calls_ms"] = calls;
    state.counters["poll_ms"] = poll;
    // Less the engine's own readiness: what the start adds to its calls.
    state.counters["ratio"] = (start - ready) / (calls + poll);
    // Less the whole engine start (the runner's fixed 120 ms pause between
    // readiness polls included): the core's own share.
    state.counters["ratio_core"] = (start - spawn) / (calls + poll);
}
BENCHMARK(BM_StartShieldOverhead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// Status reads while a start waits 1.5 s for the engine to listen.
void BM_StatusDuringStart(benchmark::State& state) {
    if (!netns_error.empty()) return state.SkipWithError(netns_error.c_str());
    Setup setup;
    TimedServices services;
    core::AppRuntimeState runtime;
    core::CoreContext ctx{runtime, services, nullptr};
    setenv("TOVRIN_ENGINE_STANDIN_LISTEN_DELAY_MS", "1500", 1);
    std::vector<double> during;
    for (auto _ : state) {
        std::promise<void> done;
        auto finished = done.get_future();
        platform::spawn(
            [](core::CoreContext& c) -> platform::Task<void> {
                auto r = co_await core::start_shield(c);
                (void)r;
            }(ctx),
            [&done](std::exception_ptr) { done.set_value(); });
        while (!services.in_spawn) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        while (services.in_spawn) {
            auto t0 = Clock::now();
            benchmark::DoNotOptimize(core::get_shield_status(ctx));
            during.push_back(ms(Clock::now() - t0));
        }
        finished.wait();
        (void)core::stop_shield(ctx);
    }
    unsetenv("TOVRIN_ENGINE_STANDIN_LISTEN_DELAY_MS");
    std::sort(during.begin(), during.end());
    state.counters["reads"] = during.size();
    state.counters["median_ms"] = during[during.size() / 2];
    state.counters["max_ms"] = during.back();
}
BENCHMARK(BM_StatusDuringStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists, so that every socket and child is inside.
    netns_error = testsupport::enter_private_netns();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
