// The routing-mode change and the diagnostic and environment-guard commands
// through the dispatcher, against the recording services.

#include <gtest/gtest.h>

#include "support/command_table.h"

using namespace testsupport::commands;

// Each row runs set_routing_mode and then checks the recorded service calls, the profile left on
// disk, the routing mode in the runtime state, the last message and, through mode_is, the answer
// text. The mode in the state becomes Global in every row except the poisoned lock, whether or not
// a profile exists or its save works.
TEST_F(CommandTable, RoutingMode) {
    const auto existing = local_profile();
    auto global = existing;
    global.routing_mode = RoutingMode::Global;
    // mode_is returns a check that searches the answer as text, so the other fields and their
    // order do not matter; for example, mode_is("global") looks for "routing_mode":"global"
    // anywhere in the answer.
    const auto mode_is = [](const char* mode) {
        return [mode](const std::string& answer) {
            EXPECT_NE(answer.find(std::string("\"routing_mode\":\"") + mode + "\""),
                      std::string::npos)
                << answer;
        };
    };
    // Without a profile, only the two loads are recorded and nothing is saved, yet the answer
    // already reports global. With a profile, a save sits between the loads and the disk ends up
    // holding the global copy.
    const std::vector<Row> rows = {
        {"no profile: nothing written", "set_routing_mode", R"({"mode":"global"})", nothing, true,
         "", Calls{"load", "load"}, std::nullopt, RoutingMode::Global, kInitial, mode_is("global")},
        {"profile follows", "set_routing_mode", R"({"mode":"global"})",
         [&](RecordingServices& f, core::AppRuntimeState&) { f.disk = existing; }, true, "",
         Calls{"load", "save", "load"}, global, RoutingMode::Global, kInitial, mode_is("global")},
        {"safe mode changes it all the same", "set_routing_mode", R"({"mode":"global"})",
         [&](RecordingServices& f, core::AppRuntimeState&) {
             f.disk = existing;
             // Safe mode does not block the write: the calls and the saved global profile are the
             // same as in the previous row.
             f.safe = true;
         },
         true, "", Calls{"load", "save", "load"}, global, RoutingMode::Global, kInitial,
         mode_is("global")},
        {"failed save ignored", "set_routing_mode", R"({"mode":"global"})",
         [&](RecordingServices& f, core::AppRuntimeState&) {
             f.disk = existing;
             // The save fails, but the command still succeeds and reports global. The disk keeps
             // the old profile while the state's mode is Global, so state and disk disagree
             // afterwards.
             f.save_error = "写入本地档案失败: denied";
         },
         true, "", Calls{"load", "save", "load"}, existing, RoutingMode::Global, kInitial,
         mode_is("global")},
        {"poisoned lock", "set_routing_mode", R"({"mode":"global"})",
         [&](RecordingServices& f, core::AppRuntimeState& s) {
             f.disk = existing;
             // A poisoned routing_mode lock refuses with the lock failure text before any service
             // is called: Calls is empty and the mode stays Rule.
             poison(s.routing_mode);
         },
         false, "状态锁异常", Calls{}, existing, RoutingMode::Rule, kInitial},
    };
    run(rows);
}

// Covers detect_local_vpn, run_health_check, probe_server_port, apply_env_guard_now and
// restore_env_guard, all against the recording services.
TEST_F(CommandTable, Diagnostics) {
    // This is the record expected when the scan throws: a fixed loopback host on port 7890, with a
    // detail that asks the user to detect again.
    models::DetectedLocalVpn fallback;
    fallback.host = "127.0.0.1";
    fallback.port = 7890;
    fallback.detail = "检测本机 VPN 时发生异常，请点击「重新检测」。";
    auto with_isp = local_profile();
    // The landing server is stored with spaces around it. The health check expects the trimmed
    // address, while the guard's apply call receives it as stored, inside the brackets.
    with_isp.isp_landing = landing(" 203.0.113.9 ", 1080);
    auto inactive = local_profile();
    // Turning the landing off makes the apply call receive an empty address, [], while the local
    // proxy is still passed.
    inactive.isp_landing->enabled = false;
    // Builds the expected health answer; rows differ only in expected_server_ip, and the other
    // fields are the fixed values the recorded check gives back.
    const auto report = [](std::optional<std::string> expected) {
        models::HealthCheckReport r;
        r.checked_at = "2026-12-16T16:00:00+00:00";
        r.overall = "warn";
        r.expected_server_ip = std::move(expected);
        return json::to_compact(r);
    };
    // applied is the answer expected from a successful apply, and its detail doubles as the
    // message left in the state (kGuarded); restored is the answer when no backup exists.
    models::EnvGuardStatus applied;
    applied.webrtc_protected = true;
    applied.webrtc_browsers = {"Chrome"};
    applied.detail = kGuarded;
    models::EnvGuardStatus restored;
    restored.detail = "未检测到环境修改记录，当前无需还原。";

    const std::vector<Row> rows = {
        {"scan result unchanged", "detect_local_vpn", "{}",
         [](RecordingServices& f, core::AppRuntimeState&) { f.scan = found_proxy(); }, true,
         json::to_compact(found_proxy()), Calls{"scan /data/tovrin/runtime"}, std::nullopt,
         RoutingMode::Rule, kInitial},
        {"scan breaks down: fallback record", "detect_local_vpn", "{}",
         [](RecordingServices& f, core::AppRuntimeState&) { f.scan_throws = true; }, true,
         json::to_compact(fallback), Calls{"scan /data/tovrin/runtime"}, std::nullopt,
         RoutingMode::Rule, kInitial},
        {"no profile, engine stopped", "run_health_check", "{}", nothing, true,
         report(std::nullopt),
         Calls{"load", "health expected=none relay=none port=none chained=0 takeover=0 safe=0"},
         std::nullopt, RoutingMode::Rule, kInitial},
        {"active landing, safe mode", "run_health_check", "{}",
         [&](RecordingServices& f, core::AppRuntimeState&) {
             f.disk = with_isp;
             f.safe = true;
         },
         true, report("203.0.113.9"),
         Calls{"load",
               "health expected=203.0.113.9 relay=127.0.0.1:7890 port=none chained=1 "
               "takeover=0 safe=1"},
         with_isp, RoutingMode::Rule, kInitial},
        {"the check cannot start", "run_health_check", "{}",
         [](RecordingServices& f, core::AppRuntimeState&) {
             // The health check's own failure text becomes the failed answer unchanged. The
             // profile load still comes first.
             f.health_error = "初始化 HTTP 探针失败: out of memory";
         },
         false, "初始化 HTTP 探针失败: out of memory",
         Calls{"load", "health expected=none relay=none port=none chained=0 takeover=0 safe=0"},
         std::nullopt, RoutingMode::Rule, kInitial},
        {"host and port as received", "probe_server_port",
         R"({"host":" example.invalid ","port":65535})", nothing, true,
         R"({"host":" example.invalid ","port":65535,"reachable":false,"latency_ms":null,)"
         R"("error":"连接超时（请确认目标端口或本机 VPN 已开启）"})",
         Calls{"probe  example.invalid  65535"}, std::nullopt, RoutingMode::Rule, kInitial},
        {"no profile", "apply_env_guard_now", "{}", nothing, false,
         "请先保存静态 ISP 配置后再同步环境。", Calls{"load"}, std::nullopt, RoutingMode::Rule,
         kInitial},
        {"unreadable profile", "apply_env_guard_now", "{}",
         [](RecordingServices& f, core::AppRuntimeState&) {
             // The load failure text is passed through verbatim, and no apply call follows.
             f.load_error = "读取本地档案失败: Permission denied (os error 13)";
         },
         false, "读取本地档案失败: Permission denied (os error 13)", Calls{"load"}, std::nullopt,
         RoutingMode::Rule, kInitial},
        {"active landing as stored, saved first hop", "apply_env_guard_now", "{}",
         [&](RecordingServices& f, core::AppRuntimeState&) { f.disk = with_isp; }, true,
         json::to_compact(applied),
         Calls{"load", "apply /data/tovrin/runtime [ 203.0.113.9 ] local_proxy 127.0.0.1:7890"},
         with_isp, RoutingMode::Rule, kGuarded},
        {"disabled landing: empty address", "apply_env_guard_now", "{}",
         [&](RecordingServices& f, core::AppRuntimeState&) { f.disk = inactive; }, true,
         json::to_compact(applied),
         Calls{"load", "apply /data/tovrin/runtime [] local_proxy 127.0.0.1:7890"}, inactive,
         RoutingMode::Rule, kGuarded},
        {"guard refuses in safe mode", "apply_env_guard_now", "{}",
         [&](RecordingServices& f, core::AppRuntimeState&) {
             f.disk = with_isp;
             // Apply is attempted and recorded, but its refusal fails the command and leaves the
             // message at kInitial.
             f.guard_error = safe_mode::ENV_LOCK_REFUSAL;
         },
         false, safe_mode::ENV_LOCK_REFUSAL,
         Calls{"load", "apply /data/tovrin/runtime [ 203.0.113.9 ] local_proxy 127.0.0.1:7890"},
         with_isp, RoutingMode::Rule, kInitial},
        {"restore without a backup", "restore_env_guard", "{}", nothing, true,
         json::to_compact(restored), Calls{"gate", "restore /data/tovrin/runtime"}, std::nullopt,
         RoutingMode::Rule, "未检测到环境修改记录，当前无需还原。"},
        {"restore refused", "restore_env_guard", "{}",
         [](RecordingServices& f, core::AppRuntimeState&) {
             // A refused restore still goes through the gate first, and it leaves the message
             // unchanged.
             f.restore_error = safe_mode::ENV_LOCK_REFUSAL;
         },
         false, safe_mode::ENV_LOCK_REFUSAL, Calls{"gate", "restore /data/tovrin/runtime"},
         std::nullopt, RoutingMode::Rule, kInitial},
        {"restore with a poisoned message lock", "restore_env_guard", "{}",
         [](RecordingServices&, core::AppRuntimeState& s) { poison(s.last_message); }, true,
         json::to_compact(restored), Calls{"gate", "restore /data/tovrin/runtime"}, std::nullopt,
         RoutingMode::Rule, kInitial},
    };
    // The last row shows that a poisoned message lock does not fail the restore: the answer is
    // still the restored status, and the message stays at kInitial because it could not be
    // written.
    run(rows);
}
