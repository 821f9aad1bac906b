// Quick setup and the profile and landing updates through the dispatcher,
// against the recording services: one table per command family.

#include <gtest/gtest.h>

#include "support/command_table.h"

using namespace testsupport::commands;

namespace {

// Builds the profile quick setup is expected to save: relay mode LocalVpn, the given first hop,
// label and server_ip, and a fixed provisioned_at the saved profile must match. The typed landing
// is forced enabled and given the detected protocol.
ServerProfile quick_profile(const IspLandingConfig& typed, const LocalVpnConfig& first,
                            IspProtocol protocol, std::string label, std::string server_ip,
                            RoutingMode mode) {
    ServerProfile p;
    p.relay_mode = models::RelayMode::LocalVpn;
    p.local_vpn = first;
    p.label = std::move(label);
    p.server_ip = std::move(server_ip);
    p.provisioned_at = "2026-12-16T16:00:00.500+00:00";
    p.isp_landing = typed;
    p.isp_landing->enabled = true;
    p.isp_landing->protocol = protocol;
    p.routing_mode = mode;
    return p;
}

// Serialises the input and swaps its routing_mode for the one the panel sends, e.g. rule becomes
// global. The default input must serialise with "routing_mode":"rule" for the replace to find it.
std::string setup_args(const IspLandingConfig& l, const std::optional<LocalVpnConfig>& h,
                       const char* mode, const std::optional<std::string>& label) {
    models::LocalVpnQuickSetupInput in;
    in.isp_landing = l;
    in.local_vpn = h;
    in.label = label;
    std::string text = json::to_compact(in);
    // The routing mode as the panel sends it.
    const std::string key = "\"routing_mode\":\"rule\"";
    text.replace(text.find(key), key.size(), std::string("\"routing_mode\":\"") + mode + "\"");
    return R"({"input":)" + text + "}";
}

}  // namespace

TEST_F(CommandTable, QuickSetup) {
    // Tabs, spaces and an ideographic space U+3000 around the server must all be trimmed away to
    // give `trimmed`.
    const auto typed = landing(" \t203.0.113.7\u3000 ", 1080, IspProtocol::Socks5, false);
    const auto trimmed = landing("203.0.113.7", 1080, IspProtocol::Socks5, false);
    // The first hop as saved from a scan result: host and port from the found proxy, plus a
    // process name and the proxy's detail as its label.
    const auto scanned = [] {
        auto h = hop("127.0.0.1", 7897);
        h.process_name = "Clash Verge";
        h.label = found_proxy().detail;
        return h;
    }();
    // HTTP is the protocol detection reports in these rows. The label is the default built from
    // the trimmed server, and server_ip is the hop's host and port.
    const auto from_scan =
        quick_profile(trimmed, scanned, IspProtocol::Http, "静态 ISP 护盾 (203.0.113.7)",
                      "127.0.0.1:7897", RoutingMode::Global);
    // A tunnel first hop with port 0; its profile stores local-tun-vpn in place of a host and
    // port.
    const auto tun = hop("127.0.0.1", 0, LocalVpnKind::TunPassthrough);
    const auto blank_host = hop(" 127.0.0.1 ", 7890);
    auto explicit_http = landing("203.0.113.7", 3129, IspProtocol::Http);
    explicit_http.explicit_protocol = true;
    // Also puts an earlier profile on disk, which the saved profile must replace whole rather than
    // merge with.
    const auto scan_finds = [](RecordingServices& f, core::AppRuntimeState&) {
        f.scan = found_proxy();
        f.disk = earlier_profile();
    };
    const std::string args = setup_args(typed, std::nullopt, "global", std::nullopt);
    // The order of a full run: scan the runtime directory, detect the landing through the found
    // hop, load, save, run the gate, then apply the guard.
    const Calls full = {"scan /data/tovrin/runtime",
                        "detect 203.0.113.7:1080 via local_proxy 127.0.0.1:7897",
                        "load",
                        "save",
                        "gate",
                        kApplyHop7897};
    // In safe mode the run stops after the gate.
    const Calls saved_no_guard = {"scan /data/tovrin/runtime",
                                  "detect 203.0.113.7:1080 via local_proxy 127.0.0.1:7897", "load",
                                  "save", "gate"};

    // Each row gives name, command, arguments, setup, success, answer text, recorded calls, stored
    // profile, routing mode state and last message. A blank server (spaces and U+00A0) and port 0
    // are refused before any call, so the mode stays Rule and the message stays initial. A label
    // made only of blanks falls back to the default, and a label wrapped in blanks and a newline
    // is trimmed.
    const std::vector<Row> rows = {
        {"scan finds a proxy; earlier profile replaced whole", "setup_local_vpn_isp", args,
         scan_finds, true, profile_json(from_scan), full, from_scan, RoutingMode::Global, kGuarded},
        {"blank server",
         "setup_local_vpn_isp",
         setup_args(landing(" \u00a0 ", 1080), std::nullopt, "global", std::nullopt),
         nothing,
         false,
         kInvalid,
         {},
         std::nullopt,
         RoutingMode::Rule,
         kInitial},
        {"port 0",
         "setup_local_vpn_isp",
         setup_args(landing("203.0.113.7", 0), std::nullopt, "global", std::nullopt),
         nothing,
         false,
         kInvalid,
         {},
         std::nullopt,
         RoutingMode::Rule,
         kInitial},
        {"tunnel first hop given, label with blanks", "setup_local_vpn_isp",
         setup_args(trimmed, tun, "rule", "  我的护盾\n "), nothing, true,
         profile_json(quick_profile(trimmed, tun, IspProtocol::Http, "我的护盾", "local-tun-vpn",
                                    RoutingMode::Rule)),
         Calls{"detect 203.0.113.7:1080 via tun_passthrough 127.0.0.1:0", "load", "save", "gate",
               "apply /data/tovrin/runtime [203.0.113.7] tun_passthrough 127.0.0.1:0"},
         quick_profile(trimmed, tun, IspProtocol::Http, "我的护盾", "local-tun-vpn",
                       RoutingMode::Rule),
         RoutingMode::Rule, kGuarded},
        {"given hop with blanks, explicit http, blank label", "setup_local_vpn_isp",
         setup_args(explicit_http, blank_host, "rule", " "), nothing, true, "",
         Calls{"detect 203.0.113.7:3129 via local_proxy  127.0.0.1 :7890", "load", "save", "gate",
               "apply /data/tovrin/runtime [203.0.113.7] local_proxy  127.0.0.1 :7890"},
         quick_profile(explicit_http, blank_host, IspProtocol::Http, "静态 ISP 护盾 (203.0.113.7)",
                       "127.0.0.1:7890", RoutingMode::Rule),
         RoutingMode::Rule, kGuarded},
        {"scan finds nothing",
         "setup_local_vpn_isp",
         args,
         nothing,
         false,
         "未检测到运行中的本机 VPN。请先开启电脑上的 VPN 软件，或展开下方手动填写本机 VPN 端口。",
         {"scan /data/tovrin/runtime"},
         std::nullopt,
         RoutingMode::Rule,
         kInitial},
        {"scan breaks down",
         "setup_local_vpn_isp",
         args,
         [](RecordingServices& f, core::AppRuntimeState&) { f.scan_throws = true; },
         false,
         "扫描本机 VPN 失败: boom",
         {"scan /data/tovrin/runtime"},
         std::nullopt,
         RoutingMode::Rule,
         kInitial},
        {"save fails: no mode set",
         "setup_local_vpn_isp",
         args,
         [](RecordingServices& f, core::AppRuntimeState&) {
             // When save fails the routing mode stays Rule, although the input asked for global,
             // and neither gate nor guard runs.
             f.scan = found_proxy();
             f.save_error = "写入本地档案失败: Permission denied (os error 13)";
         },
         false,
         "写入本地档案失败: Permission denied (os error 13)",
         {"scan /data/tovrin/runtime", "detect 203.0.113.7:1080 via local_proxy 127.0.0.1:7897",
          "load", "save"},
         std::nullopt,
         RoutingMode::Rule,
         kInitial},
        {"safe mode: saved, no guard", "setup_local_vpn_isp", args,
         [](RecordingServices& f, core::AppRuntimeState&) {
             // Safe mode saves and sets the mode but leaves the initial message.
             f.scan = found_proxy();
             f.safe = true;
         },
         true, profile_json(from_scan), saved_no_guard, from_scan, RoutingMode::Global, kInitial},
        {"guard fails: still saved and answered", "setup_local_vpn_isp", args,
         [](RecordingServices& f, core::AppRuntimeState&) {
             // A failing guard does not fail the command: the profile is still saved and answered,
             // but the message keeps its initial text.
             f.scan = found_proxy();
             f.guard_error = "写入 Chrome WebRTC 策略失败: denied";
         },
         true, profile_json(from_scan), full, from_scan, RoutingMode::Global, kInitial},
        {"poisoned routing-mode lock: write skipped", "setup_local_vpn_isp", args,
         [](RecordingServices& f, core::AppRuntimeState& s) {
             f.scan = found_proxy();
             // With the routing-mode lock poisoned only that write is skipped; the guard still
             // runs and sets the message.
             poison(s.routing_mode);
         },
         true, profile_json(from_scan), full, from_scan, RoutingMode::Rule, kGuarded},
        {"poisoned message lock: write skipped", "setup_local_vpn_isp", args,
         [](RecordingServices& f, core::AppRuntimeState& s) {
             f.scan = found_proxy();
             // With the message lock poisoned only the message write is skipped; the mode still
             // becomes Global.
             poison(s.last_message);
         },
         true, profile_json(from_scan), full, from_scan, RoutingMode::Global, kInitial},
    };
    run(rows);
}

TEST_F(CommandTable, ProfileAndLandingUpdates) {
    // save_profile stores the profile as received, blanks in the server and all, and the routing
    // mode state stays Rule although the profile says Global.
    auto loose = earlier_profile();
    loose.isp_landing = landing(" 1.2.3.4 ", 1080);
    loose.routing_mode = RoutingMode::Global;
    // A landing with port 0 is treated as inactive: it is still saved, and the guard applies with
    // an empty address list.
    auto inactive = earlier_profile();
    inactive.isp_landing->port = 0;

    const auto existing = local_profile();
    auto updated = existing;
    updated.label = "静态 ISP 护盾 (5.6.7.8)";
    updated.isp_landing = landing("5.6.7.8", 3128, IspProtocol::Http);
    auto no_hop = earlier_profile();
    auto updated_no_hop = no_hop;
    updated_no_hop.label = "静态 ISP 护盾 (5.6.7.8)";
    updated_no_hop.isp_landing = landing("5.6.7.8", 3128, IspProtocol::Socks5);
    // The new landing is typed with a tab and a space around the server and marked SOCKS5. Through
    // a saved first hop it is detected as HTTP. With no hop, detection is skipped and SOCKS5
    // stays. Both cases reset the label from the new server and keep the rest of the profile.
    const std::string new_landing = with_key(
        "ispLanding", json::to_compact(landing("\t5.6.7.8 ", 3128, IspProtocol::Socks5, false)));
    // Setup that puts the given profile on disk before the command runs.
    const auto has = [](ServerProfile p) {
        return [p](RecordingServices& f, core::AppRuntimeState&) { f.disk = p; };
    };

    // A missing saved profile is reported before the missing landing in "{}". An unreadable
    // profile, a null landing or port 0 stop after the first load and leave the stored profile
    // unchanged. A successful update loads twice, once before detection and once before saving.
    const std::vector<Row> rows = {
        {"saved as received; guard gets the untrimmed server", "save_profile",
         with_key("profile", profile_json(loose)), nothing, true, profile_json(loose),
         Calls{"load", "save", "gate", "apply /data/tovrin/runtime [ 1.2.3.4 ] none"}, loose,
         RoutingMode::Rule, kGuarded},
        {"inactive landing: the guard runs with no address", "save_profile",
         with_key("profile", profile_json(inactive)), nothing, true, profile_json(inactive),
         Calls{"load", "save", "gate", "apply /data/tovrin/runtime [] none"}, inactive,
         RoutingMode::Rule, kGuarded},
        {"safe mode", "save_profile", with_key("profile", profile_json(loose)),
         [](RecordingServices& f, core::AppRuntimeState&) { f.safe = true; }, true,
         profile_json(loose), Calls{"load", "save", "gate"}, loose, RoutingMode::Rule, kInitial},
        {"save fails", "save_profile", with_key("profile", profile_json(loose)),
         [](RecordingServices& f, core::AppRuntimeState&) {
             f.save_error = "创建数据目录失败: Read-only file system (os error 30)";
         },
         false, "创建数据目录失败: Read-only file system (os error 30)", Calls{"load", "save"},
         std::nullopt, RoutingMode::Rule, kInitial},
        {"no profile comes before the missing landing", "update_isp_landing", "{}", nothing, false,
         "尚未保存防泄漏配置，请先填写静态 ISP。", Calls{"load"}, std::nullopt, RoutingMode::Rule,
         kInitial},
        {"unreadable profile", "update_isp_landing", new_landing,
         [](RecordingServices& f, core::AppRuntimeState&) {
             f.load_error = "解析本地档案失败: missing field `label` at line 1 column 2";
         },
         false, "解析本地档案失败: missing field `label` at line 1 column 2", Calls{"load"},
         std::nullopt, RoutingMode::Rule, kInitial},
        {"null landing", "update_isp_landing", R"({"ispLanding":null})", has(existing), false,
         "请保留有效的静态 ISP 作为落地出口。", Calls{"load"}, existing, RoutingMode::Rule,
         kInitial},
        {"port 0", "update_isp_landing",
         with_key("ispLanding", json::to_compact(landing("5.6.7.8", 0))), has(existing), false,
         kInvalid, Calls{"load"}, existing, RoutingMode::Rule, kInitial},
        {"through the saved first hop; label reset, rest kept", "update_isp_landing", new_landing,
         has(existing), true, profile_json(updated),
         Calls{"load", "detect 5.6.7.8:3128 via local_proxy 127.0.0.1:7890", "load", "save", "gate",
               "apply /data/tovrin/runtime [5.6.7.8] local_proxy 127.0.0.1:7890"},
         updated, RoutingMode::Rule, kGuarded},
        {"no saved first hop: no detection", "update_isp_landing", new_landing, has(no_hop), true,
         profile_json(updated_no_hop),
         Calls{"load", "load", "save", "gate", "apply /data/tovrin/runtime [5.6.7.8] none"},
         updated_no_hop, RoutingMode::Rule, kGuarded},
        {"guard fails", "update_isp_landing", new_landing,
         [&](RecordingServices& f, core::AppRuntimeState&) {
             // As with quick setup, a failing guard still saves and answers; only the message
             // stays initial.
             f.disk = existing;
             f.guard_error = "保存环境加固备份失败: No space left on device (os error 28)";
         },
         true, profile_json(updated),
         Calls{"load", "detect 5.6.7.8:3128 via local_proxy 127.0.0.1:7890", "load", "save", "gate",
               "apply /data/tovrin/runtime [5.6.7.8] local_proxy 127.0.0.1:7890"},
         updated, RoutingMode::Rule, kInitial},
    };
    run(rows);
}
