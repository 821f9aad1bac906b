// Spawn-to-ready of the engine: from spawn_mihomo's call until it returns a
// running child, against the stand-in listening at once. Runs in a private
// network namespace so that port 17890 is ours alone.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "mihomo_manager/mihomo_manager.h"
#include "support/netns.h"

namespace fs = std::filesystem;

namespace {

std::string netns_error;  // why the benchmark cannot run, if it cannot

// A throw-away home whose app_data_dir/bin/mihomo is the stand-in.
struct Setup {
    fs::path root;
    fs::path config;

    Setup() {
        std::string tmpl = (fs::temp_directory_path() / "tovrin-bench-XXXXXX").string();
        root = mkdtemp(tmpl.data());
        setenv("HOME", root.c_str(), 1);
        setenv("TOVRIN_HOST_ROOT", (root / "host").c_str(), 1);
        unsetenv("XDG_DATA_HOME");
        unsetenv("TOVRIN_SAFE_MODE");
        const fs::path app = mihomo_manager::get_app_data_dir();
        fs::create_directories(app / "bin");
        fs::create_symlink(fs::path(TOVRIN_BENCH_BIN_DIR) / "mihomo", app / "bin" / "mihomo");
        fs::create_directories(mihomo_manager::get_runtime_dir());
        config = mihomo_manager::get_runtime_dir() / "config.yaml";
        std::ofstream(config) << "mixed-port: 17890\n";
    }
    ~Setup() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

void BM_SpawnToReady(benchmark::State& state) {
    if (!netns_error.empty()) {
        state.SkipWithError(netns_error.c_str());
        return;
    }
    Setup setup;
    for (auto _ : state) {
        auto started = mihomo_manager::spawn_mihomo(setup.config);
        if (!started.ok()) {
            state.SkipWithError(started.error().c_str());
            break;
        }
        state.PauseTiming();
        std::optional<platform::ChildProcess> slot(std::move(started).value());
        mihomo_manager::stop_mihomo_child(slot);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SpawnToReady)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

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
