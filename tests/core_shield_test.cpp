// Shield start, stop, emergency restore and clear against fakes: each
// failure step, what the start rewrites, and the messages.

#include <gtest/gtest.h>

#include <string>

#include "core/runtime_state.h"
#include "core/shield.h"
#include "core/status.h"
#include "support/core_fakes.h"
#include "support/core_harness.h"
#include "support/sandbox.h"

using testsupport::CoreHarness;
using testsupport::FakeServices;

namespace {

// Fixture for the shield tests. Each test gets its own FakeServices holding the sample profile,
// and its own CoreHarness wired to that fake. The checks read the fake's counters and the harness
// state after each call.
class Shield : public ::testing::Test {
  protected:
    // The profile is set here rather than in the member initialisers, so each test starts from an
    // untouched sample profile that it can then edit before calling start().
    void SetUp() override { fake.profile = testsupport::sample_profile(); }
    // Stops whatever engine child a test left in the slot, holding the slot's lock throughout, so
    // no child process outlives the test.
    void TearDown() override {
        auto slot = core.state.mihomo_child.lock();
        mihomo_manager::stop_mihomo_child(*slot);
    }
    // Runs start_shield against the fixture's harness and hands back its Result, so tests can call
    // start() like a plain synchronous function.
    tovrin::Result<models::ShieldStatus> start() {
        return platform::block_on(core::start_shield(core.ctx));
    }
    bool engine_held() { return core.state.mihomo_child.lock()->has_value(); }
    std::string message() { return *core.state.last_message.lock(); }

    // Declared before core, so the fake is built before the harness that keeps a pointer to it,
    // and is destroyed after it.
    FakeServices fake;
    CoreHarness core{&fake};
};

}  // namespace

// Walks the start path one failing step at a time. The table records how many profile saves and
// engine spawns happen before each failure. It also records whether the first hop was recorded as
// saved.
TEST_F(Shield, EachFailingStepAnswersItsTextAndLeavesWhatItSays) {
    struct Case {
        const char* name;
        std::function<void(FakeServices&)> arrange;
        std::string answer;
        int saves;             // profile saves made
        int spawns;            // engine starts made
        // True only for the cases that get past the profile save and then fail later, at the
        // engine or the takeover.
        bool stamped = false;  // the start's first hop is on record as saved
    };
    auto no_landing = [](FakeServices& f) { f.profile->isp_landing->enabled = false; };
    // The first seven cases stop before any save or spawn. Engine and takeover failures come after
    // exactly one save and one spawn. A failing save still lets the start succeed, and its answer
    // is empty.
    const Case cases[] = {
        {"safe mode", [](FakeServices& f) { f.refusal = "refused"; }, "refused", 0, 0},
        {"unreadable profile", [](FakeServices& f) { f.load_error = "读取本地档案失败: x"; },
         "读取本地档案失败: x", 0, 0},
        {"no profile", [](FakeServices& f) { f.profile.reset(); },
         "尚未保存防泄漏配置，请先填写静态 ISP 信息。", 0, 0},
        {"landing disabled", no_landing, "请先配置有效的静态 ISP 落地代理。", 0, 0},
        {"landing blank", [](FakeServices& f) { f.profile->isp_landing->server = " \u3000"; },
         "请先配置有效的静态 ISP 落地代理。", 0, 0},
        {"landing port 0", [](FakeServices& f) { f.profile->isp_landing->port = 0; },
         "请先配置有效的静态 ISP 落地代理。", 0, 0},
        {"no first hop",
         [](FakeServices& f) {
             // Both ways of finding a first hop are removed: the saved proxy no longer answers the
             // probe, and the scan finds nothing.
             f.probe_answer.reset();
             f.scan.detected = false;
         },
         "未检测到运行中的本机 VPN，请先开启电脑上的 VPN 软件后再启动护盾。", 0, 0},
        {"engine fails", [](FakeServices& f) { f.spawn_error = "mihomo 内核启动后意外退出"; },
         "mihomo 内核启动后意外退出", 1, 1, true},
        {"takeover fails", [](FakeServices& f) { f.enable_error = "未找到活跃的 macOS 网络服务"; },
         "接管系统代理失败：未找到活跃的 macOS 网络服务", 1, 1, true},
        {"save fails but the start goes on", [](FakeServices& f) { f.save_error = "写入失败"; }, "",
         1, 1},
    };
    // Each case builds its own FakeServices and harness, so no counter, message or child carries
    // over from one case to the next. The fixture's own fake is unused in this test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServices f;
        f.profile = testsupport::sample_profile();
        c.arrange(f);
        CoreHarness h(&f);
        auto r = platform::block_on(core::start_shield(h.ctx));
        // A success becomes the empty string, which is the answer the save-failure case expects.
        EXPECT_EQ(r.ok() ? std::string() : r.error(), c.answer);
        EXPECT_EQ(f.saves, c.saves);
        EXPECT_EQ(f.spawns.load(), c.spawns);
        // Only a part that was saved is on record: a failed save overrules
        // no later write.
        for (core::ProfilePart part : core::ALL_PROFILE_PARTS) {
            // Only the first-hop part, and only in a stamped case, may show one recorded save and
            // one write. Every other part must stay at zero.
            const bool hop = part == core::ProfilePart::FirstHop && c.stamped;
            EXPECT_EQ(h.state.profile_parts.at(part), hop ? 1u : 0u);
            EXPECT_EQ(h.state.profile_parts.writes(part), hop ? 1u : 0u);
        }
        // Success decides the rest. The engine is held, the proxy is on, and the message has moved
        // off INITIAL_MESSAGE exactly when the start succeeded. Any failure must undo all three.
        const bool running = r.ok();
        EXPECT_EQ(h.state.mihomo_child.lock()->has_value(), running);
        EXPECT_EQ(f.proxy_on.load(), running);
        EXPECT_EQ(*h.state.last_message.lock() == core::INITIAL_MESSAGE, !running);
        // Stops this case's engine before f and h go out of scope, so the next case starts with no
        // child.
        auto slot = h.state.mihomo_child.lock();
        mihomo_manager::stop_mihomo_child(*slot);
    }
    // Once every case has run and stopped its engine, the test process must have no child left.
    EXPECT_TRUE(testsupport::children_of_self().empty());
}

TEST_F(Shield, AStartRewritesTheProfileAndNamesTheLandingInTheMessage) {
    // Both addresses are padded with spaces. The saved server_ip, the message and active_isp_ip
    // keep the padding, while expected_egress_ip is trimmed.
    fake.profile->local_vpn->host = " 127.0.0.1 ";
    fake.profile->isp_landing->server = " 198.51.100.7 ";
    // The probe and the protocol detection both answer HTTP, so the first hop and the landing are
    // both saved as HTTP.
    fake.probe_answer = models::IspProtocol::Http;
    fake.detected_protocol = models::IspProtocol::Http;
    auto r = start();
    ASSERT_TRUE(r.ok()) << r.error();
    // The fake's profile is what the start wrote back through the save.
    const models::ServerProfile& saved = *fake.profile;
    EXPECT_EQ(saved.relay_mode, models::RelayMode::LocalVpn);
    EXPECT_EQ(saved.server_ip, " 127.0.0.1 :7890");
    EXPECT_EQ(saved.local_vpn->protocol, models::IspProtocol::Http);
    EXPECT_EQ(saved.isp_landing->protocol, models::IspProtocol::Http);
    // The label and the saved routing mode come through the rewrite unchanged.
    EXPECT_EQ(saved.label, "L");
    EXPECT_EQ(saved.routing_mode, models::RoutingMode::Global);
    // Rendered with the runtime mode, not the profile's.
    EXPECT_EQ(fake.rendered_modes, std::vector<models::RoutingMode>{models::RoutingMode::Rule});
    // The message quotes the landing server exactly as saved, padding included, then the protocol
    // name and the takeover target.
    EXPECT_EQ(r->last_message,
              "防泄漏护盾已开启（静态 ISP  198.51.100.7  · HTTP）· "
              "系统代理已自动接管（Wi-Fi → 127.0.0.1:17890）");
    EXPECT_TRUE(r->shield_active);
    EXPECT_EQ(r->local_vpn_target, " 127.0.0.1 :7890");
    EXPECT_EQ(r->active_isp_ip, " 198.51.100.7 ");
    EXPECT_EQ(r->expected_egress_ip, "198.51.100.7");
}

// Two first-hop sources. A tunnel adapter needs no lookup at all. A saved proxy that no longer
// answers is replaced by a fresh scan.
TEST_F(Shield, FirstHopsTunnelTrustedProbedOrScannedAfresh) {
    {
        SCOPED_TRACE("tunnel adapter");
        FakeServices f;
        f.profile = testsupport::sample_profile();
        // The tunnel kind, together with an explicitly set landing protocol, means the start makes
        // no probe, no scan and no detection. The check at 137 counts all three.
        f.profile->local_vpn->kind = models::LocalVpnKind::TunPassthrough;
        f.profile->isp_landing->explicit_protocol = true;
        CoreHarness h(&f);
        auto r = platform::block_on(core::start_shield(h.ctx));
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(f.profile->server_ip, "local-tun-vpn");
        EXPECT_EQ(f.probes + f.scans + f.detections, 0);
        EXPECT_EQ(r->local_vpn_target, "本机全局 VPN 网卡");
        EXPECT_EQ(r->last_message,
                  "防泄漏护盾已开启（静态 ISP 198.51.100.7 · SOCKS5）· "
                  "系统代理已自动接管（Wi-Fi → 127.0.0.1:17890）");
        // Stops this block's engine before the second block starts one through the fixture's
        // harness.
        auto slot = h.state.mihomo_child.lock();
        mihomo_manager::stop_mihomo_child(*slot);
    }
    {
        SCOPED_TRACE("saved proxy gone: a fresh scan");
        // With no probe answer, the saved proxy counts as gone. Its port, protocol, process name
        // and label are all replaced by what the single scan reports.
        fake.probe_answer.reset();
        auto r = start();
        ASSERT_TRUE(r.ok());
        const auto& hop = *fake.profile->local_vpn;
        EXPECT_EQ(hop.port, 7897);
        EXPECT_EQ(hop.protocol, models::IspProtocol::Http);
        EXPECT_EQ(hop.process_name, "vpn-client");
        EXPECT_EQ(hop.label, "scan detail");
        // The server address is rebuilt from the loopback host and the port the scan found.
        EXPECT_EQ(fake.profile->server_ip, "127.0.0.1:7897");
        EXPECT_EQ(fake.scans, 1);
    }
}

TEST_F(Shield, StartingWhileOnReplacesTheEngine) {
    ASSERT_TRUE(start().ok());
    // The first engine's pid is kept only so that a failure message can name it.
    const int first = (*core.state.mihomo_child.lock())->pid();
    // The second spawn is set to fail, so the old engine must be gone even though no new one takes
    // its place.
    fake.spawn_error = "mihomo 内核在 3.5 秒内未能监听 127.0.0.1:17890。日志：";
    auto again = start();
    // The spawn error comes back word for word. The slot is empty, and no child process remains,
    // so starting again ends the engine that was running.
    EXPECT_EQ(again.error(), *fake.spawn_error);
    EXPECT_FALSE(engine_held());
    EXPECT_TRUE(testsupport::children_of_self().empty()) << "first engine " << first;
}

TEST_F(Shield, StopAndEmergencyRestoreWriteTheirMessages) {
    ASSERT_TRUE(start().ok());
    // stop_shield is synchronous and returns the status after the stop, including the message it
    // wrote.
    auto stopped = core::stop_shield(core.ctx);
    ASSERT_TRUE(stopped.ok());
    EXPECT_EQ(stopped->last_message, "护盾已关闭 · 已无痕还原 macOS 原有网络代理（Wi-Fi）");
    EXPECT_FALSE(stopped->mihomo_running);
    // Twice: nothing left to stop, the message is replaced again.
    EXPECT_EQ(core::stop_shield(core.ctx)->last_message, "护盾已关闭 · 系统代理已就绪");

    // Both restore steps are made to fail. The emergency restore still succeeds, and its message
    // joins the two hints in order: the system proxy hint first, then the environment hint.
    fake.restore_error = "networksetup 执行失败 (4): x";
    fake.env_restore_error = "env refused";
    auto restored = core::emergency_restore_network(core.ctx);
    ASSERT_TRUE(restored.ok());
    EXPECT_EQ(restored->last_message,
              "已执行全面恢复 · 系统代理恢复提示：networksetup 执行失败 (4): x · 环境还原提示：env "
              "refused");
    // The environment restore is attempted exactly once.
    EXPECT_EQ(fake.env_restores, 1);

    fake.restore_error.reset();
    fake.env_restore_error.reset();
    // With neither step failing, the message reports the proxy ready and says there is no
    // environment record to undo.
    EXPECT_EQ(core::emergency_restore_network(core.ctx)->last_message,
              "已执行全面恢复 · 系统代理已就绪 · 未检测到环境修改记录，当前无需还原。");
}

TEST_F(Shield, SafeModeStopsTheEngineAndTouchesNoHostSetting) {
    ASSERT_TRUE(start().ok());
    // The refusal is set after a successful start, so stop, emergency restore and clear all run
    // while refused.
    fake.refusal = "refused";
    auto stopped = core::stop_shield(core.ctx);
    // Under the refusal, the stop still ends the engine, but it reports that no host setting was
    // changed.
    EXPECT_EQ(stopped->last_message, "只读保护模式：未改动宿主机系统网络。");
    EXPECT_FALSE(engine_held());
    EXPECT_EQ(core::emergency_restore_network(core.ctx)->last_message,
              "只读保护模式：未改动宿主机系统网络与环境设置。");
    // Clearing still deletes the local profile while refused.
    EXPECT_TRUE(core::clear_profile(core.ctx).ok());
    EXPECT_FALSE(fake.profile.has_value());
    // No restore of either kind was called, so the proxy the start took over is still on.
    EXPECT_EQ(fake.restores + fake.env_restores, 0);
    EXPECT_TRUE(fake.proxy_on);
}

TEST_F(Shield, ClearKeepsTheProfileWhenTheProxyCannotBeGivenBack) {
    ASSERT_TRUE(start().ok());
    *core.state.last_message.lock() = "kept";
    fake.restore_error = "networksetup 执行失败 (4): x";
    auto cleared = core::clear_profile(core.ctx);
    // A failed proxy restore makes clear fail with the restore hint and keeps the profile. The
    // engine has already been stopped by that point.
    EXPECT_EQ(cleared.error(), "系统代理恢复提示：networksetup 执行失败 (4): x");
    EXPECT_TRUE(fake.profile.has_value());
    EXPECT_FALSE(engine_held());

    fake.restore_error.reset();
    // Once the restore works, the same call deletes the profile, turns the proxy off and leaves
    // the sentinel message in place.
    EXPECT_TRUE(core::clear_profile(core.ctx).ok());
    EXPECT_FALSE(fake.profile.has_value());
    EXPECT_FALSE(fake.proxy_on);
    EXPECT_EQ(message(), "kept");
    // No profile file: still success.
    fake.delete_error.reset();
    // Clearing again, with the profile already gone and no delete error set, succeeds.
    EXPECT_TRUE(core::clear_profile(core.ctx).ok());
    fake.delete_error = "删除本地档案失败: denied";
    // A delete error is returned word for word.
    EXPECT_EQ(core::clear_profile(core.ctx).error(), "删除本地档案失败: denied");
}
