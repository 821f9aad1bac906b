// Tool invocations and wall time of one system proxy takeover and one restore,
// for one and for three network services, against the macOS host stand-in.
// Every tool run is a process start on a real Mac, so the counters matter as
// much as the time.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "models.h"
#include "sysproxy/sysproxy.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

class BenchHost {
  public:
    BenchHost() {
        // mkdtemp fills in the trailing XXXXXX in place, so it needs the writable buffer from
        // tmpl.data(); without a root no benchmark can run, hence the abort.
        std::string tmpl = (fs::temp_directory_path() / "tovrin-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        root_ = tmpl;
        for (const char* tool :
             {"usr/sbin/networksetup", "usr/sbin/scutil", "sbin/route", "sbin/ifconfig"}) {
            fs::create_directories((root_ / tool).parent_path());
            fs::create_symlink(fs::path(TOVRIN_BENCH_BIN_DIR) / "macos-host-standin", root_ / tool);
        }
        fs::create_directories(state_path().parent_path());
        // The environment is process-wide: each BenchHost points the root variable at its own
        // directory and removes an inherited TOVRIN_SAFE_MODE before any sysproxy call.
        setenv("TOVRIN_HOST_ROOT", root_.c_str(), 1);
        unsetenv("TOVRIN_SAFE_MODE");
    }
    ~BenchHost() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when removal fails.
        fs::remove_all(root_, ec);
    }

    fs::path runtime() const { return root_ / "runtime"; }

    // A host with `n` active services, each with a proxy and a bypass list of its own.
    void reset(int n) {
        static const char* const names[] = {"Wi-Fi", "Ethernet", "USB 10/100/1000 LAN"};
        static const char* const devices[] = {"en0", "en7", "en8"};
        Json services = Json::array();
        Json interfaces = Json::object();
        for (int i = 0; i < n; ++i) {
            Json off = {{"enabled", false}, {"server", ""}, {"port", 0}};
            services.push_back(
                {{"name", names[i]},
                 {"device", devices[i]},
                 {"web", {{"enabled", true}, {"server", "proxy.corp"}, {"port", 3128}}},
                 {"secure_web", off},
                 {"socks", off},
                 {"bypass_domains", {"*.local", "169.254/16"}}});
            interfaces[devices[i]] = {{"status", "active"},
                                      {"inet", {"10.0.0." + std::to_string(i + 2)}}};
        }
        // An inactive bridge service with no proxy fields is always appended, so the host lists n
        // + 1 services.
        services.push_back({{"name", "Thunderbolt Bridge"}, {"device", "bridge0"}});
        interfaces["bridge0"] = {{"status", "inactive"}};
        // The whole state is replaced, calls included, so counts start from zero.
        write({{"network",
                {{"services", services},
                 {"interfaces", interfaces},
                 {"default_route", {{"interface", "en0"}, {"gateway", "10.0.0.1"}}}}},
               {"calls", Json::array()}});
        std::error_code ec;
        // The runtime directory is removed so nothing from an earlier iteration is left in it.
        fs::remove_all(runtime(), ec);
    }

    // Keeps the network state but empties the call log, so a following restore is counted alone.
    void clear_calls() {
        Json s = read();
        s["calls"] = Json::array();
        write(s);
    }

    // Calls logged since the last reset or clear: all tools, and networksetup alone.
    std::pair<size_t, size_t> counts() const {
        size_t all = 0, networksetup = 0;
        const Json s = read();
        // Every logged entry counts once toward the total; only entries whose tool is networksetup
        // count toward the second number.
        for (const auto& c : s["calls"]) {
            ++all;
            if (c["tool"] == "networksetup") ++networksetup;
        }
        return {all, networksetup};
    }

  private:
    fs::path state_path() const { return root_ / "var/tovrin-standin/state.json"; }
    Json read() const {
        std::ifstream in(state_path());
        std::stringstream ss;
        ss << in.rdbuf();
        // Json::parse throws if the file is missing or not valid JSON.
        return Json::parse(ss.str());
    }
    // The temporary stream is flushed and closed at the end of the statement, before the next
    // read.
    void write(const Json& s) const { std::ofstream(state_path(), std::ios::trunc) << s.dump(); }

    fs::path root_;
};

// Counters are overwritten on each iteration, so the numbers reported are those of the last one.
void report(benchmark::State& state, const BenchHost& host) {
    auto [all, networksetup] = host.counts();
    state.counters["tool_calls"] = static_cast<double>(all);
    state.counters["networksetup_calls"] = static_cast<double>(networksetup);
}

// Only enable_system_proxy is timed; the reset before it and the counting after it run with timing
// paused.
void BM_Takeover(benchmark::State& state) {
    BenchHost host;
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        host.reset(n);
        state.ResumeTiming();
        auto r = sysproxy::enable_system_proxy(host.runtime(), models::MIXED_PORT);
        state.PauseTiming();
        // After SkipWithError the loop ends once this iteration has finished.
        if (!r) state.SkipWithError(r.error().c_str());
        report(state, host);
        state.ResumeTiming();
    }
}

void BM_Restore(benchmark::State& state) {
    BenchHost host;
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        host.reset(n);
        // The takeover here is untimed setup, and clear_calls then drops its calls so that only
        // the restore's calls are reported.
        if (auto t = sysproxy::enable_system_proxy(host.runtime(), models::MIXED_PORT); !t)
            state.SkipWithError(t.error().c_str());
        host.clear_calls();
        state.ResumeTiming();
        auto r = sysproxy::restore_system_proxy(host.runtime(), models::MIXED_PORT);
        state.PauseTiming();
        if (!r) state.SkipWithError(r.error().c_str());
        report(state, host);
        state.ResumeTiming();
    }
}

// Each Arg is the number of active services passed to reset.
BENCHMARK(BM_Takeover)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Restore)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
