// Start-up after the app was killed with the shield on: the proxy it left
// pointing at the dead engine is given back before the panel loads, and
// nothing that is not ours is touched.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/lifecycle.h"
#include "core/runtime_state.h"
#include "mihomo_manager/mihomo_manager.h"
#include "models.h"
#include "platform/child_process.h"
#include "platform/process_identity.h"
#include "support/core_harness.h"
#include "support/hostroot.h"
#include "support/network_host.h"
#include "support/sandbox.h"
#include "sysproxy/sysproxy.h"

namespace fs = std::filesystem;
using namespace testsupport::net;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using namespace std::chrono_literals;

namespace {

constexpr uint16_t kPort = models::MIXED_PORT;

Json corporate_host() {
    Json wifi = service("Wi-Fi", "en0");
    wifi["web"] = proxy(true, "proxy.corp", 3128);
    wifi["secure_web"] = proxy(true, "proxy.corp", 3129);
    wifi["socks"] = proxy(false, "socks.corp", 1080);  // set up, switched off
    wifi["bypass_domains"] = {"*.corp"};
    return host_state({wifi}, "en0", {{"en0", testsupport::net::iface(true, "192.168.1.23")}});
}

class StartupRecovery : public ::testing::Test {
  protected:
    TempDir data;
    ScopedEnv xdg{"XDG_DATA_HOME", data.path().string()};
    ScopedEnv safe{"TOVRIN_SAFE_MODE", std::nullopt};
    testsupport::HostRoot host;
    fs::path runtime = mihomo_manager::get_runtime_dir();

    // As a shield start leaves the host: backups written, proxies on our port.
    void take_over() {
        auto r = sysproxy::enable_system_proxy(runtime, kPort);
        ASSERT_TRUE(r.ok()) << r.error();
    }
    std::string message(testsupport::CoreHarness& core) { return *core.state.last_message.lock(); }
    // The record an earlier run keeps of its engine, naming `pid` as started
    // at `start_time` by another app process.
    void record_engine(pid_t pid, uint64_t start_time, const std::string& executable) {
        fs::create_directories(runtime);
        std::ofstream(runtime / "mihomo.pid") << Json{
            {"pid", pid},
            {"start_time", start_time},
            {"executable", executable},
            {"owner", ::getpid() + 100000}}.dump(2);
    }
};

}  // namespace

TEST_F(StartupRecovery, OnlyOurLeftoverTakeoverIsRestoredAndOnlyOutsideSafeMode) {
    enum class After { Killed, UserChangedProxy, NoBackup };
    struct Case {
        const char* name;
        After after;
        bool safe_mode;
        bool restores;
    };
    const Case cases[] = {
        {"killed with the shield on", After::Killed, false, true},
        {"in safe mode", After::Killed, true, false},
        {"the user pointed the proxy elsewhere since", After::UserChangedProxy, false, false},
        {"our port set by the user, no backup", After::NoBackup, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(runtime);
        host.set_state(corporate_host());
        if (c.after == After::NoBackup) {
            Json s = host.state();
            s["network"]["services"][0]["socks"] = proxy(true, "127.0.0.1", kPort);
            host.set_state(s);
        } else {
            take_over();
        }
        if (c.after == After::UserChangedProxy) {
            Json s = host.state();
            for (const char* k : {"web", "secure_web", "socks"})
                s["network"]["services"][0][k] = proxy(true, "10.8.0.1", 8080);
            host.set_state(s);
        }
        const Json before = host.state()["network"];
        const bool had_backup = fs::exists(runtime / sysproxy::SERVICE_BACKUP_FILE);

        ScopedEnv safe_env{"TOVRIN_SAFE_MODE",
                           c.safe_mode ? std::optional<std::string>("1") : std::nullopt};
        testsupport::CoreHarness core;
        EXPECT_EQ(core::recover_after_crash(core.ctx), c.restores);

        if (c.restores) {
            EXPECT_EQ(host.state()["network"], corporate_host()["network"]);
            EXPECT_FALSE(fs::exists(runtime / sysproxy::SERVICE_BACKUP_FILE));
            EXPECT_EQ(
                message(core),
                "检测到上次异常退出，已自动关闭护盾 · 已无痕还原 macOS 原有网络代理（Wi-Fi）");
        } else {
            EXPECT_EQ(host.state()["network"], before);
            EXPECT_EQ(fs::exists(runtime / sysproxy::SERVICE_BACKUP_FILE), had_backup);
            EXPECT_EQ(message(core), core::INITIAL_MESSAGE);
        }
    }
}

// The earlier run's engine still runs where the platform did not end it with
// the app: ended when the record names that very process, left alone when
// another process has its pid now. The proxy comes back either way.
TEST_F(StartupRecovery, EndsTheEarlierRunsEngineButNoOtherProcess) {
    for (const bool ours : {true, false}) {
        SCOPED_TRACE(ours ? "our engine" : "another process under its pid");
        fs::remove_all(runtime);
        host.set_state(corporate_host());
        take_over();
        auto engine = platform::ChildProcess::spawn("/bin/sleep", {"300"}, -1, -1);
        ASSERT_TRUE(engine.ok()) << engine.error();
        const auto id = platform::identify_process(engine->pid());
        ASSERT_TRUE(id.has_value());
        record_engine(engine->pid(), ours ? id->start_time : id->start_time + 1, id->executable);

        testsupport::CoreHarness core;
        EXPECT_TRUE(core::recover_after_crash(core.ctx));

        EXPECT_EQ(host.state()["network"], corporate_host()["network"]);
        if (ours) {
            std::optional<platform::ExitStatus> ended;
            EXPECT_TRUE(
                testsupport::wait_for([&] { return (ended = engine->try_wait()).has_value(); }, 2s))
                << "the earlier run's engine still runs";
            if (ended) {
                EXPECT_EQ(ended->signal, SIGKILL);
            }
            engine->kill();
            (void)engine->wait();
        } else {
            EXPECT_FALSE(engine->try_wait().has_value()) << "a process not ours was ended";
            engine->kill();
            (void)engine->wait();
        }
    }
}
