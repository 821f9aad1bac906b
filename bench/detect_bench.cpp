// Wall time of a whole local VPN scan, compared with the bound a sequential
// scan must stay under: every candidate costing its full probe limits
// (connect 120 ms, write 150 ms, read 150 ms, second connect 120 ms).
//
// Runs in a private network namespace so that the common proxy ports are
// free and nothing on the machine answers on them; the macOS tools are the
// host stand-in under a temporary host root with no system proxy set.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "local_vpn/local_vpn.h"
#include "support/netns.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kPerCandidateBoundMs = 120 + 150 + 150 + 120;
const double kBoundMs = kPerCandidateBoundMs * local_vpn::COMMON_LOCAL_PROXY_PORTS.size();

// A temporary host root whose tools are the macOS host stand-in.
struct HostRoot {
    fs::path dir;
    HostRoot() {
        char tmpl[] = "/tmp/tovrin-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        for (const char* tool : {"usr/sbin/scutil", "usr/sbin/lsof", "usr/sbin/netstat",
                                 "usr/sbin/networksetup", "sbin/route", "sbin/ifconfig"}) {
            fs::create_directories((dir / tool).parent_path());
            fs::create_symlink(fs::path(TOVRIN_BENCH_BIN_DIR) / "macos-host-standin", dir / tool);
        }
        fs::create_directories(dir / "var/tovrin-standin");
        std::ofstream(dir / "var/tovrin-standin/state.json") << "{}";
        setenv("TOVRIN_HOST_ROOT", dir.c_str(), 1);
    }
    ~HostRoot() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Listeners on every common port that never accept. backlog 0 keeps one
// handshake queued: with `stall` the second connection of each probe then
// hangs until its limit, the worst case of the protocol.
struct SilentPorts {
    std::vector<int> fds;
    explicit SilentPorts(int backlog) {
        for (uint16_t port : local_vpn::COMMON_LOCAL_PROXY_PORTS) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            int one = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                listen(fd, backlog) != 0)
                std::perror("listen");
            fds.push_back(fd);
        }
    }
    // Takes the queued connections off, so the next scan meets empty queues.
    void drain() {
        for (int fd : fds) {
            int c;
            while ((c = accept(fd, nullptr, nullptr)) >= 0) close(c);
        }
    }
    ~SilentPorts() {
        for (int fd : fds) close(fd);
    }
};

struct Microsocks {
    pid_t pid = -1;
    explicit Microsocks(uint16_t port) {
        std::string p = std::to_string(port);
        const char* argv[] = {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", p.c_str(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        // Ready once the probe sees it: the scan itself is what is measured.
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!local_vpn::probe_local_proxy_protocol("127.0.0.1", port) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Microsocks() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

template <class Between>
void measure(benchmark::State& state, bool expect_detected, Between between) {
    HostRoot root;
    double total_ms = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto found = local_vpn::detect_local_vpn(root.dir / "runtime");
        total_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (found.detected != expect_detected) {
            state.SkipWithError(("unexpected result: " + found.detail).c_str());
            break;
        }
        benchmark::DoNotOptimize(found);
        state.PauseTiming();
        between();
        state.ResumeTiming();
    }
    double per_scan = state.iterations() ? total_ms / static_cast<double>(state.iterations()) : 0;
    state.counters["scan_ms"] = per_scan;
    state.counters["bound_ms"] = kBoundMs;
    state.counters["ratio_to_bound"] = per_scan / kBoundMs;
}

void BM_DetectNothingListening(benchmark::State& state) {
    measure(state, false, [] {});
}

void BM_DetectSocksOnLastCandidate(benchmark::State& state) {
    Microsocks socks(local_vpn::COMMON_LOCAL_PROXY_PORTS.back());
    measure(state, true, [] {});
}

void BM_DetectEveryPortAcceptingSilently(benchmark::State& state) {
    SilentPorts ports(128);
    measure(state, true, [&] { ports.drain(); });
}

void BM_DetectEveryPortStalling(benchmark::State& state) {
    SilentPorts ports(0);
    measure(state, false, [&] { ports.drain(); });
}

}  // namespace

BENCHMARK(BM_DetectNothingListening)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DetectSocksOnLastCandidate)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DetectEveryPortAcceptingSilently)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DetectEveryPortStalling)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
    // Before any thread: the namespace is the whole process's.
    std::string why = testsupport::enter_private_netns();
    if (!why.empty()) {
        std::fprintf(stderr, "detect_bench: needs a private network namespace (%s)\n", why.c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
