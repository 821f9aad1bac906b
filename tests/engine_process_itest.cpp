// Starting and stopping the engine against the stand-in. Port 17890 is fixed,
// so every test runs in a private network namespace of its own.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "mihomo_manager/mihomo_manager.h"
#include "support/engine_standin.h"
#include "support/netns.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

constexpr uint16_t kPort = 17890;

// Reports whether something on loopback accepts a TCP connection on the port; a refused connect
// gives false, which tells a listening engine from a stopped one. The socket is closed in both
// cases.
bool port_accepts(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

class ScopedCwd {
  public:
    // Switches the working directory for the object's lifetime and keeps the old one to restore;
    // fs::current_path throws here if dir cannot be entered.
    explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~ScopedCwd() {
        std::error_code ec;  // a destructor must not throw
        fs::current_path(old_, ec);
    }

  private:
    fs::path old_;
};

// Each test gets a temporary HOME, a temporary host root and every engine control variable unset,
// all held as members so they exist before SetUp and are restored after TearDown in reverse
// declaration order.
class EngineProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running; TearDown still runs and hands
        // stop_mihomo_child an empty slot, which the first test shows is harmless.
        if (auto why = testsupport::enter_private_netns(); !why.empty())
            GTEST_SKIP() << "needs port 17890 to itself: " << why;
        // The paths come from the manager, so they follow the HOME set by the members below; the
        // configuration holds only the mixed port.
        app = mihomo_manager::get_app_data_dir();
        fs::create_directories(mihomo_manager::get_runtime_dir());
        config = mihomo_manager::get_runtime_dir() / "config.yaml";
        testsupport::write_file(config, "mixed-port: 17890\n");
    }
    // Runs before the members' destructors, so the engine is stopped while HOME and the working
    // directory still point at the temporary folders.
    void TearDown() override { mihomo_manager::stop_mihomo_child(child); }

    // A real copy (not a link) whose mode the test may change.
    fs::path copy_engine(fs::perms mode) {
        // copy_file with default options fails when the target already exists, so a test that
        // copies more than once must first remove the bin folder, as
        // AddsExecuteBitsOnlyWhenNoneIsSet does.
        fs::path exe = app / "bin" / "mihomo";
        fs::create_directories(exe.parent_path());
        fs::copy_file(testsupport::engine_standin_path(), exe);
        fs::permissions(exe, mode);
        return exe;
    }

    std::string log() const {
        return testsupport::read_file(mihomo_manager::get_mihomo_log_path());
    }

    TempDir home;
    // Members initialize in declaration order, so home exists before HOME points at it, and host
    // exists before TOVRIN_HOST_ROOT does.
    ScopedEnv env_home{"HOME", home.path().string()};
    ScopedEnv env_xdg{"XDG_DATA_HOME", std::nullopt};
    // std::nullopt unsets the variable for the test, so a value left in the caller's shell cannot
    // switch on safe mode or any of the engine's exit knobs.
    ScopedEnv env_safe{"TOVRIN_SAFE_MODE", std::nullopt};
    TempDir host;
    ScopedEnv env_host{"TOVRIN_HOST_ROOT", host.path().string()};
    ScopedEnv knob_status{testsupport::ENGINE_EXIT_STATUS, std::nullopt};
    ScopedEnv knob_signal{testsupport::ENGINE_EXIT_SIGNAL, std::nullopt};
    ScopedEnv knob_line{testsupport::ENGINE_EXIT_LINE, std::nullopt};
    ScopedEnv knob_delay{testsupport::ENGINE_LISTEN_DELAY_MS, std::nullopt};
    ScopedEnv knob_never{testsupport::ENGINE_NEVER_LISTEN, std::nullopt};
    ScopedEnv knob_fds{testsupport::ENGINE_REPORT_FDS, std::nullopt};
    // Candidates relative to the working directory point into our own folder.
    ScopedCwd cwd{home.path()};

    fs::path app;
    fs::path config;
    // Holds the running engine; stop_mihomo_child takes the optional and leaves it empty, which
    // the first test checks.
    std::optional<platform::ChildProcess> child;
};

}  // namespace

TEST_F(EngineProcess, StartsWithFourArgumentsAndStopsOnce) {
    testsupport::install_engine_standin(app);
    // spawn_mihomo returns only once the engine listens, so the port check right after it needs no
    // wait.
    auto started = mihomo_manager::spawn_mihomo(config);
    ASSERT_TRUE(started.ok()) << started.error();
    child.emplace(std::move(started).value());

    EXPECT_TRUE(port_accepts(kPort));
    const std::string args =
        "args: -d " + mihomo_manager::get_runtime_dir().string() + " -f " + config.string();
    // The log line ends with a quote and a line feed right after the configuration path, so
    // matching args plus those two characters proves that no argument follows the four.
    EXPECT_NE(log().find(args + "\"\n"), std::string::npos) << log();
    // Exactly one child, the engine itself: the spawn leaves no helper process behind.
    EXPECT_EQ(testsupport::children_of_self(), std::vector<pid_t>{child->pid()});

    // After the stop the process is reaped, so no children remain, and the port no longer accepts.
    mihomo_manager::stop_mihomo_child(child);
    EXPECT_FALSE(child.has_value());
    EXPECT_TRUE(testsupport::children_of_self().empty());
    EXPECT_FALSE(port_accepts(kPort));
    // The slot is empty now: a second stop has nothing to kill.
    mihomo_manager::stop_mihomo_child(child);
    EXPECT_FALSE(child.has_value());
}

TEST_F(EngineProcess, StartsOnTheConfigurationAShieldStartWrites) {
    testsupport::install_engine_standin(app);
    // Both relay modes go through write_runtime_config and start on the path it returns;
    // stop_mihomo_child empties child before the next iteration's emplace.
    for (auto mode : {models::RelayMode::LocalVpn, models::RelayMode::DedicatedVps}) {
        SCOPED_TRACE(std::string(models::to_string(mode)));
        models::ServerProfile profile;
        profile.relay_mode = mode;
        profile.server_ip = "198.51.100.4";
        models::IspLandingConfig isp;
        isp.enabled = true;
        isp.server = "203.0.113.7";
        isp.port = 1080;
        profile.isp_landing = isp;
        auto written = mihomo_manager::write_runtime_config(profile, models::RoutingMode::Rule);
        ASSERT_TRUE(written.ok()) << written.error();
        auto started = mihomo_manager::spawn_mihomo(written->config_path);
        ASSERT_TRUE(started.ok()) << started.error();
        child.emplace(std::move(started).value());
        EXPECT_TRUE(port_accepts(kPort));
        mihomo_manager::stop_mihomo_child(child);
    }
}

TEST_F(EngineProcess, EngineInheritsNoDescriptorsOfOurs) {
    testsupport::install_engine_standin(app);
    // The knob makes the engine log its open descriptors as a list after "open fds: ", ended by a
    // quote.
    ScopedEnv report(testsupport::ENGINE_REPORT_FDS, "1");
    // Deliberately inheritable: only the spawn itself may keep them out.
    int file = open("/dev/null", O_RDONLY);
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(file, 3);
    ASSERT_GE(sock, 3);

    auto started = mihomo_manager::spawn_mihomo(config);
    // Closed right after the spawn so they exist only while it runs; an inherited copy would still
    // show up in the engine's list.
    close(file);
    close(sock);
    ASSERT_TRUE(started.ok()) << started.error();
    child.emplace(std::move(started).value());

    const std::string text = log();
    const std::string marker = "open fds: ";
    size_t at = text.find(marker);
    ASSERT_NE(at, std::string::npos) << text;
    std::istringstream fds(
        text.substr(at + marker.size(), text.find('"', at) - at - marker.size()));
    std::vector<int> seen;
    for (int fd; fds >> fd;) seen.push_back(fd);
    // Descriptors 1 and 2 must be present because output goes to the log, 0 is not required, and
    // anything at 3 or above would be one of ours.
    EXPECT_NE(std::find(seen.begin(), seen.end(), 1), seen.end()) << text;
    EXPECT_NE(std::find(seen.begin(), seen.end(), 2), seen.end()) << text;
    for (int fd : seen) EXPECT_LT(fd, 3) << text;
}

TEST_F(EngineProcess, WaitsForAnEngineThatListensLate) {
    testsupport::install_engine_standin(app);
    ScopedEnv delay(testsupport::ENGINE_LISTEN_DELAY_MS, "1200");
    const auto begin = std::chrono::steady_clock::now();
    auto started = mihomo_manager::spawn_mihomo(config);
    // Only the spawn is timed, so the 1200 ms lower bound shows that spawn_mihomo waited for the
    // late listener instead of failing early.
    const auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_TRUE(started.ok()) << started.error();
    child.emplace(std::move(started).value());
    EXPECT_GE(took, 1200ms);
    EXPECT_TRUE(port_accepts(kPort));
}

TEST_F(EngineProcess, EngineThatNeverListensIsKilledAfterTheLimit) {
    testsupport::install_engine_standin(app);
    ScopedEnv never(testsupport::ENGINE_NEVER_LISTEN, "1");
    struct Case {
        const char* name;
        bool log_openable;
    };
    // The second case puts a folder where the log goes, which changes the end of the error but not
    // the time limit.
    constexpr std::array cases = {Case{"with log", true}, Case{"log cannot be opened", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path log_path = mihomo_manager::get_mihomo_log_path();
        // remove_all clears the folder left by the previous case as well as a plain file.
        fs::remove_all(log_path);
        // A folder in its place: the engine runs with its output discarded.
        if (!c.log_openable) fs::create_directory(log_path);

        const auto begin = std::chrono::steady_clock::now();
        auto started = mihomo_manager::spawn_mihomo(config);
        const auto took = std::chrono::steady_clock::now() - begin;
        ASSERT_FALSE(started.ok());
        // The bounds bracket the 3.5 second limit named in the message; the 10 s cap catches a
        // spawn that waits far longer than it reports.
        EXPECT_GE(took, 3500ms);
        EXPECT_LT(took, 10s);

        const std::string prefix = "mihomo 内核在 3.5 秒内未能监听 127.0.0.1:17890。日志：";
        if (c.log_openable) {
            const std::string tail = mihomo_manager::read_mihomo_log_tail();
            EXPECT_NE(tail.find("told never to listen"), std::string::npos) << tail;
            // The message carries the same six-line tail that read_mihomo_log_tail returns once
            // the spawn has failed, character for character.
            EXPECT_EQ(started.error(), prefix + tail);
        } else {
            // With no readable log the error ends with the fixed no-output text instead of a tail.
            EXPECT_EQ(started.error(), prefix + "无日志输出");
        }
        // The engine was killed and reaped before spawn_mihomo returned.
        EXPECT_TRUE(testsupport::children_of_self().empty());
    }
}

TEST_F(EngineProcess, EngineThatExitsEarlyReportsStatusAndTail) {
    testsupport::install_engine_standin(app);
    struct Case {
        const char* knob;
        const char* value;
        const char* line;  // nullptr: the engine writes nothing
        const char* expected;
    };
    // Exit status 0 still counts as an unexpected exit; a case with no line gets the fixed hint
    // about the ISP or proxy configuration instead of a tail, and signals are shown with their
    // names.
    const std::array cases = {
        Case{testsupport::ENGINE_EXIT_STATUS, "1", "fatal: proxy group broken",
             "mihomo 内核启动后意外退出 (exit status: 1)：fatal: proxy group broken"},
        Case{testsupport::ENGINE_EXIT_STATUS, "3", nullptr,
             "mihomo 内核启动后意外退出 (exit status: 3)：请检查 ISP 或代理配置格式是否正确"},
        Case{testsupport::ENGINE_EXIT_STATUS, "0", "bye",
             "mihomo 内核启动后意外退出 (exit status: 0)：bye"},
        Case{testsupport::ENGINE_EXIT_SIGNAL, "15", "terminated",
             "mihomo 内核启动后意外退出 (signal: 15 (SIGTERM))：terminated"},
        Case{testsupport::ENGINE_EXIT_SIGNAL, "9", nullptr,
             "mihomo 内核启动后意外退出 (signal: 9 (SIGKILL))：请检查 ISP 或代理配置格式是否正确"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.knob) + "=" + c.value);
        ScopedEnv knob(c.knob, c.value);
        // A null line unsets the variable, so the engine writes nothing before it exits.
        ScopedEnv line(testsupport::ENGINE_EXIT_LINE,
                       c.line ? std::optional<std::string>(c.line) : std::nullopt);
        auto started = mihomo_manager::spawn_mihomo(config);
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error(), c.expected);
        EXPECT_TRUE(testsupport::children_of_self().empty());
    }
}

TEST_F(EngineProcess, BrokenConfigurationEndsWithTheEngineLog) {
    testsupport::install_engine_standin(app);
    // A configuration without mixed-port makes the engine exit with status 1 and say so in its
    // log, and the error carries that log.
    testsupport::write_file(config, "dns:\n  enable: true\n");
    auto started = mihomo_manager::spawn_mihomo(config);
    ASSERT_FALSE(started.ok());
    const std::string tail = mihomo_manager::read_mihomo_log_tail();
    EXPECT_EQ(started.error(), "mihomo 内核启动后意外退出 (exit status: 1)：" + tail);
    EXPECT_NE(tail.find("configuration has no mixed-port"), std::string::npos) << tail;
    EXPECT_TRUE(testsupport::children_of_self().empty());
}

TEST_F(EngineProcess, RefusesWhileAnotherProgramHoldsThePort) {
    testsupport::install_engine_standin(app);
    int squatter = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The private network namespace keeps this bind from clashing with other suites; listen makes
    // the port accept connections the way a running program would.
    ASSERT_EQ(bind(squatter, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(squatter, 8), 0);
    // Written before the spawn so the test can tell whether spawn_mihomo touched the log.
    testsupport::write_file(mihomo_manager::get_mihomo_log_path(), "previous run\n");

    auto started = mihomo_manager::spawn_mihomo(config);
    // Closed only after the spawn, so the port stays held for the whole call.
    close(squatter);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(
        started.error(),
        "mihomo 内核启动失败：127.0.0.1:17890 已被其他程序占用，请先关闭占用该端口的程序后重试。");
    // Nothing was started, so the last engine's log is still there.
    EXPECT_EQ(log(), "previous run\n");
    EXPECT_TRUE(testsupport::children_of_self().empty());
}

TEST_F(EngineProcess, AddsExecuteBitsOnlyWhenNoneIsSet) {
    // Status 0 makes every run end at once, so each case reaches the same unexpected-exit error
    // once the engine has started.
    ScopedEnv quick(testsupport::ENGINE_EXIT_STATUS, "0");
    struct Case {
        fs::perms before;
        fs::perms after;
    };
    // Only files with no execute bit change, and they gain the bits of 0755: 0602 becomes 0602 |
    // 0755 = 0757 and keeps its other-write bit, while 0700 and 0711 stay as they are.
    constexpr std::array cases = {
        Case{fs::perms(0644), fs::perms(0755)}, Case{fs::perms(0600), fs::perms(0755)},
        Case{fs::perms(0602), fs::perms(0757)}, Case{fs::perms(0700), fs::perms(0700)},
        Case{fs::perms(0711), fs::perms(0711)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.before)));
        // Clears the previous case's copy, which copy_file would otherwise refuse to overwrite.
        fs::remove_all(app / "bin");
        fs::path exe = copy_engine(c.before);
        auto started = mihomo_manager::spawn_mihomo(config);
        ASSERT_FALSE(started.ok());
        // It ran (and ended at once as told), so the bits allowed the start.
        EXPECT_EQ(started.error(),
                  "mihomo 内核启动后意外退出 (exit status: 0)：请检查 ISP 或代理配置格式是否正确");
        EXPECT_EQ(fs::status(exe).permissions(), c.after);
    }
}

TEST_F(EngineProcess, SafeModeTouchesNothing) {
    // Safe mode refuses before any change: the mode stays 0644, no log file is created and no
    // process starts.
    ScopedEnv safe("TOVRIN_SAFE_MODE", "1");
    fs::path exe = copy_engine(fs::perms(0644));
    auto started = mihomo_manager::spawn_mihomo(config);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "当前处于 TOVRIN_SAFE_MODE=1 安全模式，已拦截系统网络写操作。");
    EXPECT_EQ(fs::status(exe).permissions(), fs::perms(0644));
    EXPECT_FALSE(fs::exists(mihomo_manager::get_mihomo_log_path()));
    EXPECT_TRUE(testsupport::children_of_self().empty());
}

TEST_F(EngineProcess, ReportsAnEngineThatCannotBeExecuted) {
    fs::path exe = app / "bin" / "mihomo";
    fs::create_directories(exe.parent_path());
    // A text file with execute bits passes the permission step but fails to execute, and the OS
    // error text and number are relayed in the message.
    testsupport::write_file(exe, "not a program\n");
    fs::permissions(exe, fs::perms(0755));
    auto started = mihomo_manager::spawn_mihomo(config);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "启动 mihomo 内核失败: Exec format error (os error 8)");
    EXPECT_TRUE(testsupport::children_of_self().empty());
}

TEST_F(EngineProcess, NamesTheBinFolderWhenNoEngineIsFound) {
    TempDir empty_path;
    // PATH points at an empty folder and the working directory is the empty home, so no candidate
    // exists; the message names app/bin even though this test never creates it.
    ScopedEnv path("PATH", empty_path.path().string());
    auto started = mihomo_manager::spawn_mihomo(config);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "未检测到 mihomo 内核二进制文件。请将官方 mihomo 放入 " +
                                   (app / "bin").string() + " 后重试。");
    EXPECT_FALSE(fs::exists(mihomo_manager::get_mihomo_log_path()));
}
