// Start-up cost of the app against a bare GTK + WebKitGTK window showing the
// same page from the same scheme, measured in the same run: time from process
// start to the page's report (through the bridge) that it painted, and the
// resident memory of the process and its web processes after 3 s idle.
// Runs itself under Xvfb and a session bus when there is no display.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.h"

// Used to copy this process's whole environment into each measured child.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A value of -1 means not measured: paint_ms stays -1 when no "painted" line arrives, and both
// stay -1 when the pipe or spawn fails.
struct Sample {
    double paint_ms = -1;
    double rss_mb = -1;
};

// Reads the VmRSS line of /proc/<pid>/status, where atol parses the number after the label, e.g.
// "VmRSS:   123456 kB" gives 123456; it returns 0 when the process has gone or has no such line.
long rss_kb(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// The process and everything it started, by parent links in /proc.
std::set<int> tree(int root) {
    // One scan of /proc builds a parent-to-child map; non-numeric entries give atoi 0 and are
    // skipped.
    std::multimap<int, int> children;
    for (const auto& e : fs::directory_iterator("/proc")) {
        int pid = std::atoi(e.path().filename().c_str());
        if (pid <= 0) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        // The command name in parentheses may itself contain ") ", so the last ')' is searched
        // for; after it come the state letter and the parent pid, e.g. "42 (a) b) S 7" gives 'S'
        // and 7.
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) == 2)
            children.emplace(ppid, pid);
    }
    // A depth-first walk from the root; the insert check keeps a pid from being queued twice.
    std::set<int> out{root};
    std::vector<int> todo{root};
    while (!todo.empty()) {
        int p = todo.back();
        todo.pop_back();
        auto [a, b] = children.equal_range(p);
        for (auto it = a; it != b; ++it)
            if (out.insert(it->second).second) todo.push_back(it->second);
    }
    return out;
}

// Each run starts from an empty home with its own data, cache, config and runtime directories, the
// runtime one set to mode 0700, and these XDG variables are appended to the inherited environment.
Sample measure(const std::string& bin, const fs::path& home) {
    fs::remove_all(home);
    for (const char* d : {"data", "cache", "config", "runtime"}) fs::create_directories(home / d);
    fs::permissions(home / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("XDG_DATA_HOME=" + (home / "data").string());
    env.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
    env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    env.push_back("XDG_RUNTIME_DIR=" + (home / "runtime").string());
    // Turns off the GTK accessibility bridge in the child.
    env.push_back("NO_AT_BRIDGE=1");
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    // The child's standard output goes to the pipe; the parent closes its write end after the
    // spawn, so a read returns 0 once every child holding a write end has closed it.
    int out[2];
    if (::pipe(out) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string path = bin;
    char* argv[] = {path.data(), nullptr};
    pid_t pid;
    // Taken just before posix_spawn, so paint_ms includes process creation.
    auto t0 = Clock::now();
    if (posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, envp.data()) != 0) return {};
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    Sample s;
    std::string got;
    // Reads accumulate in got, so a "painted" line split across reads is still found; a 30 s poll
    // timeout, an error or end of file ends the wait and leaves paint_ms at -1.
    while (got.find("painted\n") == std::string::npos) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0) break;
        char buf[256];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    if (got.find("painted\n") != std::string::npos)
        s.paint_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    long kb = 0;
    // The resident sizes of the whole tree are summed, so pages shared between processes count
    // once per process.
    for (int p : tree(pid)) kb += rss_kb(p);
    s.rss_mb = static_cast<double>(kb) / 1024.0;
    // The tree is taken before SIGTERM, because once the root exits its children are reparented
    // and can no longer be found through it.
    auto all = tree(pid);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    // The root is already reaped; any descendants still running, such as web processes, are killed
    // outright.
    for (int p : all)
        if (p != pid) ::kill(p, SIGKILL);
    ::close(out[0]);
    return s;
}

// Takes the vector by value and returns the upper middle for an even count, -1 when it is empty;
// with 7 samples it returns index 3 after sorting.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // With no display and no "--in-display" flag, re-executes itself under a session bus and
    // xvfb-run with a 1600x1000 screen; the flag keeps the re-run from doing this again, and
    // execlp returns only on failure.
    if (!std::getenv("DISPLAY") && (argc < 2 || std::string(argv[1]) != "--in-display")) {
        std::string self = fs::canonical("/proc/self/exe").string();
        execlp("dbus-run-session", "dbus-run-session", "--", "xvfb-run", "-a", "-s",
               "-screen 0 1600x1000x24", self.c_str(), "--in-display", nullptr);
        std::perror("dbus-run-session");
        return 1;
    }
    // Its own network namespace: the app's single-instance socket meets no
    // tovrin that runs on this machine.
    std::string why = testsupport::enter_private_netns();
    // Failing to get a private namespace is only reported here, and the runs go ahead in the
    // shared one.
    if (!why.empty()) std::fprintf(stderr, "note: shared network namespace (%s)\n", why.c_str());
    const std::string dir = fs::canonical("/proc/self/exe").parent_path().string();
    // Both measured programs are expected next to this executable.
    const std::string app = dir + "/tovrin-bench-app", bare = dir + "/bare-webkit-window";
    const fs::path home =
        fs::temp_directory_path() / ("tovrin-gui-bench-" + std::to_string(::getpid()));
    constexpr int kRounds = 7;
    std::vector<double> app_ms, bare_ms, app_mb, bare_mb;
    // This untimed first run is discarded.
    measure(bare, home);  // warms the disk cache for both
    // App and bare window alternate in each round, so both meet the same machine conditions; a
    // single missing paint ends the benchmark with status 1.
    for (int i = 0; i < kRounds; ++i) {
        for (bool is_app : {true, false}) {
            Sample s = measure(is_app ? app : bare, home);
            if (s.paint_ms < 0) {
                std::fprintf(stderr, "%s never reported a paint\n", is_app ? "app" : "bare window");
                return 1;
            }
            (is_app ? app_ms : bare_ms).push_back(s.paint_ms);
            (is_app ? app_mb : bare_mb).push_back(s.rss_mb);
        }
    }
    fs::remove_all(home);
    // Ratios are app over bare, e.g. 330 ms against 300 ms gives 1.100, which is right at the
    // printed goal.
    double am = median(app_ms), bm = median(bare_ms), ar = median(app_mb), br = median(bare_mb);
    std::printf("gui start-up, median of %d (process start -> first paint via the bridge):\n",
                kRounds);
    std::printf("  app          %8.1f ms   idle RSS %7.1f MB (with its web processes)\n", am, ar);
    std::printf("  bare webkit  %8.1f ms   idle RSS %7.1f MB\n", bm, br);
    std::printf("  ratio        %8.3f      %7.3f        (goal <= 1.1)\n", am / bm, ar / br);
    return 0;
}
