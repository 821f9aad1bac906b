// The command surface: the twenty names, argument reading and its exact
// refusals, synchronous versus task commands, one answer per call.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/dispatcher.h"
#include "mihomo_manager/mihomo_manager.h"
#include "support/core_harness.h"
#include "support/hostroot.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;
using testsupport::CommandAnswer;
using testsupport::CoreHarness;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

class Dispatch : public ::testing::Test {
  protected:
    TempDir home;
    // Members are built in declaration order, so HOME already points at the temporary directory
    // when HostRoot and CoreHarness are constructed.
    ScopedEnv env_home{"HOME", home.path().string()};
    ScopedEnv env_xdg{"XDG_DATA_HOME", std::nullopt};
    ScopedEnv env_safe{"TOVRIN_SAFE_MODE", std::nullopt};
    testsupport::HostRoot host;
    CoreHarness core;

    // This is where the tests check that nothing was saved, and where the unreadable-profile test
    // writes its bad file.
    fs::path profile_file() const { return mihomo_manager::get_app_data_dir() / "profile.json"; }
};

// One call to make: the command name, the raw argument text, and the exact ok flag and payload the
// answer must carry.
struct Case {
    const char* name;
    std::string args;
    bool ok;
    std::string answer;
};

// A minimal profile that parses, so that the preview row after it gets past the profile and
// reaches the mode check.
const std::string kProfile =
    R"({"label":"L","server_ip":"1.2.3.4","provisioned_at":"t","reality":{},"hysteria2":{}})";

// Builds an argument refusal exactly as the dispatcher words it; for example, frame("mode",
// "set_routing_mode", "r") gives "invalid args `mode` for command `set_routing_mode`: r".
std::string frame(const std::string& key, const std::string& command, const std::string& reason) {
    return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}
// For a missing key, the reason repeats the command and the key; for example, missing("host",
// "probe_server_port") ends with "command probe_server_port missing required key host".
std::string missing(const std::string& key, const std::string& command) {
    return frame(key, command, "command " + command + " missing required key " + key);
}

}  // namespace

// Command names must match exactly, argument text is read strictly per key, and each refusal text
// is compared in full.
TEST_F(Dispatch, NamesAndArgumentsAnswerExactly) {
    // A different case, a leading or trailing space, or an empty name is not found. Argument text
    // that is not a JSON object counts as having no keys, so load_profile answers null and
    // set_routing_mode reports a missing mode. Variant names are case-sensitive. When both are
    // wrong, the profile is reported before the mode. A port must be an integer in the range 0 to
    // 65535.
    const Case cases[] = {
        {"Stop_shield", "{}", false, "Command Stop_shield not found"},
        {"stop_shield ", "{}", false, "Command stop_shield  not found"},
        {" get_shield_status", "{}", false, "Command  get_shield_status not found"},
        {"", "{}", false, "Command  not found"},
        {"open_url", R"({"url":"https://example.com"})", false, "Command open_url not found"},
        {"load_profile", "{}", true, "null"},
        {"load_profile", "not json at all", true, "null"},
        {"clear_profile", R"({"x":1})", true, "null"},
        {"set_routing_mode", "{}", false, missing("mode", "set_routing_mode")},
        {"set_routing_mode", "[]", false, missing("mode", "set_routing_mode")},
        {"set_routing_mode", "garbage", false, missing("mode", "set_routing_mode")},
        {"set_routing_mode", R"({"mode":"fast"})", false,
         frame("mode", "set_routing_mode", "unknown variant `fast`, expected `rule` or `global`")},
        {"set_routing_mode", R"({"mode":"Rule"})", false,
         frame("mode", "set_routing_mode", "unknown variant `Rule`, expected `rule` or `global`")},
        {"set_routing_mode", R"({"mode":null})", false,
         frame("mode", "set_routing_mode", "invalid type: null, expected string or map")},
        {"set_routing_mode", R"({"mode":1})", false,
         frame("mode", "set_routing_mode", "invalid type: integer `1`, expected string or map")},
        {"preview_dry_run_bundle", R"({"profile":{},"mode":"x"})", false,
         frame("profile", "preview_dry_run_bundle", "missing field `label`")},
        {"preview_dry_run_bundle", R"({"mode":"rule"})", false,
         missing("profile", "preview_dry_run_bundle")},
        {"preview_dry_run_bundle", R"({"profile":)" + kProfile + R"(,"mode":"fast"})", false,
         frame("mode", "preview_dry_run_bundle",
               "unknown variant `fast`, expected `rule` or `global`")},
        {"probe_server_port", R"({"port":80})", false, missing("host", "probe_server_port")},
        {"probe_server_port", R"({"host":5,"port":80})", false,
         frame("host", "probe_server_port", "invalid type: integer `5`, expected a string")},
        {"probe_server_port", R"({"host":"127.0.0.1"})", false,
         missing("port", "probe_server_port")},
        {"probe_server_port", R"({"host":"127.0.0.1","port":70000})", false,
         frame("port", "probe_server_port", "invalid value: integer `70000`, expected u16")},
        {"probe_server_port", R"({"host":"127.0.0.1","port":-1})", false,
         frame("port", "probe_server_port", "invalid value: integer `-1`, expected u16")},
        {"probe_server_port", R"({"host":"127.0.0.1","port":80.0})", false,
         frame("port", "probe_server_port", "invalid type: floating point `80.0`, expected u16")},
        {"probe_server_port", R"({"host":"127.0.0.1","port":"80"})", false,
         frame("port", "probe_server_port", "invalid type: string \"80\", expected u16")},
        {"probe_server_port", R"({"host":"127.0.0.1","port":null})", false,
         frame("port", "probe_server_port", "invalid type: null, expected u16")},
        {"save_profile", "{}", false, missing("profile", "save_profile")},
        {"save_profile", R"({"profile":5})", false,
         frame("profile", "save_profile",
               "invalid type: integer `5`, expected struct ServerProfile")},
        {"setup_local_vpn_isp", "{}", false, missing("input", "setup_local_vpn_isp")},
        {"setup_local_vpn_isp", R"({"input":{}})", false,
         frame("input", "setup_local_vpn_isp", "missing field `isp_landing`")},
        {"update_isp_landing", R"({"ispLanding":5})", false,
         frame("ispLanding", "update_isp_landing",
               "invalid type: integer `5`, expected struct IspLandingConfig")},
        {"update_isp_landing",
         R"({"ispLanding":{"enabled":true,"server":"a","port":1,"scope":"x"}})", false,
         frame("ispLanding", "update_isp_landing",
               "unknown variant `x`, expected `ai_only` or `all_overseas`")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args.substr(0, 200));
        CommandAnswer got = core.call(c.name, c.args);
        EXPECT_EQ(got.ok, c.ok);
        EXPECT_EQ(got.payload, c.answer);
        // Whether it succeeds or fails, every call gets exactly one answer.
        EXPECT_EQ(got.replies, 1);
    }
    // Nothing above saved a profile or changed the routing mode.
    EXPECT_FALSE(fs::exists(profile_file()));
    // None of the set_routing_mode rows changed the state, so the mode is still the initial Rule.
    EXPECT_EQ(*core.state.routing_mode.lock(), models::RoutingMode::Rule);
}

// The table's kind for each command must match the set of tasks, and the thread the answer comes
// from must match that kind.
TEST_F(Dispatch, TwelveSynchronousCommandsAnswerOnTheCallingThreadEightTasksElsewhere) {
    const std::set<std::string> tasks = {
        "detect_local_vpn", "setup_local_vpn_isp", "save_profile",     "update_isp_landing",
        "start_shield",     "apply_env_guard_now", "run_health_check", "probe_server_port"};
    // 20 commands in all, which the count at the end splits into twelve synchronous and eight
    // tasks.
    ASSERT_EQ(core::command_table().size(), 20u);
    int sync = 0;
    for (const auto& info : core::command_table()) {
        SCOPED_TRACE(std::string(info.name));
        const bool is_task = tasks.count(std::string(info.name)) == 1;
        EXPECT_EQ(info.kind, is_task ? core::CommandKind::Task : core::CommandKind::Synchronous);
        sync += !is_task;
        // An argument refusal is enough to see where the answer comes from
        // without running bodies that would touch the host.
        const bool has_args = info.name == "preview_dry_run_bundle" ||
                              info.name == "set_routing_mode" || info.name == "save_profile" ||
                              info.name == "setup_local_vpn_isp" ||
                              info.name == "probe_server_port";
        // Only the commands that take arguments are called, with "{}", so each one fails while
        // reading arguments and its body never runs.
        if (!has_args) continue;
        CommandAnswer got = core.call(std::string(info.name), "{}");
        EXPECT_FALSE(got.ok);
        // A synchronous command answers on the calling thread; a task answers on some other
        // thread.
        EXPECT_EQ(got.thread == std::this_thread::get_id(), !is_task);
    }
    EXPECT_EQ(sync, 12);
    // get_shield_status needs no arguments, so calling it in full shows directly that it answers
    // on the calling thread.
    EXPECT_EQ(core.call("get_shield_status").thread, std::this_thread::get_id());
}

TEST_F(Dispatch, ExtraKeysAreIgnoredAndAHugeArgumentIsRefusedWhole) {
    // Unknown keys, even a mode meant for another command, leave the answer identical to the one
    // for "{}".
    EXPECT_EQ(core.call("get_shield_status", R"({"extra":[1,2,3],"mode":"global"})"),
              core.call("get_shield_status", "{}"));
#if defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer every byte read is instrumented: size is not what it checks.
    const std::string huge(1024 * 1024, 'x');
#else
    // A 10 MiB value for mode.
    const std::string huge(10 * 1024 * 1024, 'x');
#endif
    CommandAnswer got = core.call("set_routing_mode", R"({"mode":")" + huge + R"("})");
    EXPECT_FALSE(got.ok);
    // The refusal text begins with the unknown-variant frame, whose quoted variant starts with the
    // huge value's x's; rfind(..., 0) == 0 is a prefix test.
    EXPECT_EQ(got.payload.rfind(frame("mode", "set_routing_mode", "unknown variant `xxx"), 0), 0u);
    // The refused huge argument changed nothing.
    EXPECT_EQ(*core.state.routing_mode.lock(), models::RoutingMode::Rule);
}

// A profile file that does not parse fails load_profile with the store's parse message as its
// prefix, while the status report still succeeds.
TEST_F(Dispatch, AnUnreadableProfileAnswersTheStoresText) {
    fs::create_directories(profile_file().parent_path());
    testsupport::write_file(profile_file(), "{not json");
    CommandAnswer got = core.call("load_profile");
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.payload.rfind("解析本地档案失败: ", 0), 0u) << got.payload;
    // The status report takes it as no profile.
    CommandAnswer status = core.call("get_shield_status");
    EXPECT_TRUE(status.ok);
    EXPECT_NE(status.payload.find(R"("local_vpn_target":null)"), std::string::npos);
}

namespace {
// A store that throws, as an unexpected internal failure would.
class ThrowingStore : public core::RealServices {
  public:
    // Only loading is overridden, and it throws instead of returning a failed Result.
    tovrin::Result<std::optional<models::ServerProfile>> load_saved_profile() override {
        throw std::runtime_error("boom");
    }
};
}  // namespace

// Bodies that throw must still be answered once, with a failure of the form "命令 <name> 执行异常:
// <what()>". start_shield reaches the store's load, and its failed answer still arrives off the
// calling thread.
TEST_F(Dispatch, ABodyThatThrowsIsAnsweredOnceWithAFailure) {
    ThrowingStore throwing;
    CoreHarness broken(&throwing);
    CommandAnswer sync = broken.call("load_profile");
    EXPECT_FALSE(sync.ok);
    EXPECT_EQ(sync.payload, "命令 load_profile 执行异常: boom");
    CommandAnswer task = broken.call("start_shield");
    EXPECT_FALSE(task.ok);
    EXPECT_EQ(task.payload, "命令 start_shield 执行异常: boom");
    EXPECT_NE(task.thread, std::this_thread::get_id());
}
