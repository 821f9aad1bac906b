// The engine when the app is killed during or after its start: the next
// start succeeds, whether the engine died with the app or outlived it (as on
// a platform that cannot tie the two), and another program's process or port
// is never taken for ours. Port 17890 is fixed, so each test runs in a
// private network namespace; every start runs in a forked "app", so this
// process never holds the engine's spawner thread when it forks.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "mihomo_manager/mihomo_manager.h"
#include "mihomo_manager/mihomo_manager_detail.h"
#include "platform/child_process.h"
#include "platform/process_identity.h"
#include "support/engine_standin.h"
#include "support/kill_harness.h"
#include "support/netns.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Ended;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

// Runs a start in a forked app; the app answers 0 when the start succeeded
// (after stopping the engine again), else writes the message to `message`.
bool start_in_app(std::string& message) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return false;
    const Ended ended = testsupport::run_in_child([&] {
        ::close(pipe_fds[0]);
        auto config = mihomo_manager::get_runtime_dir() / "config.yaml";
        std::optional<platform::ChildProcess> slot;
        auto started = mihomo_manager::spawn_mihomo(config);
        if (!started) {
            (void)!::write(pipe_fds[1], started.error().data(), started.error().size());
            ::_exit(1);
        }
        slot.emplace(std::move(started).value());
        mihomo_manager::stop_mihomo_child(slot);
    });
    ::close(pipe_fds[1]);
    char buf[512];
    ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    ::close(pipe_fds[0]);
    message = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    return ended == Ended::Normally;
}

bool port_accepts() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(17890);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Reaps the orphans handed to us (engines whose app was killed).
void reap_orphans() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

class KillEngine : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = testsupport::enter_private_netns(); !why.empty())
            GTEST_SKIP() << "needs port 17890 to itself: " << why;
        testsupport::become_subreaper();
        fs::create_directories(mihomo_manager::get_runtime_dir());
        testsupport::write_file(mihomo_manager::get_runtime_dir() / "config.yaml",
                                "mixed-port: 17890\n");
        testsupport::install_engine_standin(mihomo_manager::get_app_data_dir());
    }
    void TearDown() override { reap_orphans(); }

    TempDir home;
    ScopedEnv env_home{"HOME", home.path().string()};
    ScopedEnv env_xdg{"XDG_DATA_HOME", std::nullopt};
    ScopedEnv env_safe{"TOVRIN_SAFE_MODE", std::nullopt};
    ScopedEnv knob_delay{testsupport::ENGINE_LISTEN_DELAY_MS, "150"};
};

}  // namespace

TEST_F(KillEngine, NextStartSucceedsAfterTheAppIsKilledDuringOrAfterTheStart) {
    // Moments to kill the app at: before the engine runs, while it is not
    // listening yet, and once the start has answered.
    const std::chrono::milliseconds during[] = {0ms, 20ms, 80ms, 200ms};
    for (size_t i = 0; i <= std::size(during); ++i) {
        const bool after = i == std::size(during);
        SCOPED_TRACE(after ? "after the start"
                           : "after " + std::to_string(during[i].count()) + " ms");
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t app = testsupport::fork_child([&] {
            auto started =
                mihomo_manager::spawn_mihomo(mihomo_manager::get_runtime_dir() / "config.yaml");
            char ok = started ? 1 : 0;
            (void)!::write(ready[1], &ok, 1);
            ::pause();
        });
        ::close(ready[1]);
        if (after) {
            char ok = 0;
            ASSERT_EQ(::read(ready[0], &ok, 1), 1);
            ASSERT_EQ(ok, 1);
        } else {
            std::this_thread::sleep_for(during[i]);
        }
        ::close(ready[0]);
        ::kill(app, SIGKILL);
        ASSERT_EQ(testsupport::reap(app), Ended::Killed);
        // The user starts again a moment later: an engine that dies with the
        // app may still be closing its sockets right now.
        (void)testsupport::wait_for([] { return !port_accepts(); }, 1s);

        std::string message;
        EXPECT_TRUE(start_in_app(message)) << message;
        reap_orphans();
    }
}

// Where the engine outlives the app, the next start ends that engine, and
// only it.
TEST_F(KillEngine, EngineLeftByAnEarlierRunIsEndedAtTheNextStart) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    // An app that starts the engine without tying it to itself, records it
    // as every start does, and is gone.
    ASSERT_EQ(testsupport::run_in_child([&] {
                  auto child = platform::ChildProcess::spawn(
                      testsupport::engine_standin_path(),
                      {"-d", mihomo_manager::get_runtime_dir().string(), "-f",
                       (mihomo_manager::get_runtime_dir() / "config.yaml").string()},
                      -1, -1);
                  if (!child) ::_exit(1);
                  pid_t pid = child->pid();
                  mihomo_manager::detail::record_engine(mihomo_manager::get_runtime_dir(), pid);
                  (void)!::write(report[1], &pid, sizeof pid);
              }),
              Ended::Normally);
    ::close(report[1]);
    pid_t old_engine = -1;
    ASSERT_EQ(::read(report[0], &old_engine, sizeof old_engine),
              static_cast<ssize_t>(sizeof old_engine));
    ::close(report[0]);
    ASSERT_TRUE(platform::identify_process(old_engine).has_value());
    ASSERT_TRUE(testsupport::wait_for(port_accepts));

    std::string message;
    EXPECT_TRUE(start_in_app(message)) << message;
    int status = 0;
    ASSERT_EQ(::waitpid(old_engine, &status, 0), old_engine);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_FALSE(
        fs::exists(mihomo_manager::get_runtime_dir() / mihomo_manager::detail::ENGINE_RECORD_FILE));
}

// A record whose pid now belongs to another program (another start time or
// executable) is not ours: that process lives on, and a port that program
// holds is refused as before.
TEST_F(KillEngine, AnotherProgramUnderTheRecordedPidIsNeverTouched) {
    auto other = platform::ChildProcess::spawn("/bin/sleep", {"30"}, -1, -1);
    ASSERT_TRUE(other.ok());
    auto id = platform::identify_process(other->pid());
    ASSERT_TRUE(id.has_value());
    int squatter = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(17890);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(squatter, 8), 0);

    const fs::path record =
        mihomo_manager::get_runtime_dir() / mihomo_manager::detail::ENGINE_RECORD_FILE;
    const std::string pid = std::to_string(other->pid());
    const std::string start = std::to_string(id->start_time);
    const std::string records[] = {
        "{\"pid\":" + pid + ",\"start_time\":" + std::to_string(id->start_time + 1) +
            ",\"executable\":\"" + id->executable + "\",\"owner\":1}",
        "{\"pid\":" + pid + ",\"start_time\":" + start +
            ",\"executable\":\"/opt/other/mihomo\",\"owner\":1}",
    };
    for (const auto& text : records) {
        SCOPED_TRACE(text);
        testsupport::write_file(record, text);
        std::string message;
        EXPECT_FALSE(start_in_app(message));
        EXPECT_EQ(message,
                  "mihomo 内核启动失败：127.0.0.1:17890 "
                  "已被其他程序占用，请先关闭占用该端口的程序后重试。");
        EXPECT_FALSE(other->try_wait().has_value());
        EXPECT_EQ(platform::identify_process(other->pid()), id);
    }
    ::close(squatter);
    other->kill();
    (void)other->wait();
}
