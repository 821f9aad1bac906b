// The system proxy after a second takeover, a failed restore, or a service
// renamed or removed under a takeover: the user's settings come back.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "models.h"
#include "support/hostroot.h"
#include "support/kill_harness.h"
#include "support/network_host.h"
#include "support/sandbox.h"
#include "sysproxy/sysproxy.h"

namespace fs = std::filesystem;
using namespace testsupport::net;
using testsupport::HostRoot;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

constexpr uint16_t kPort = models::MIXED_PORT;

Json corporate_wifi() {
    Json wifi = service("Wi-Fi", "en0");
    wifi["web"] = proxy(true, "proxy.corp", 3128);
    wifi["secure_web"] = proxy(true, "proxy.corp", 3128);
    wifi["bypass_domains"] = {"*.corp", "10.0.0.0/8"};
    return wifi;
}

// The corporate Wi-Fi on the default route and `ethernet` on en7, both active.
Json wifi_and(const Json& ethernet) {
    return host_state({corporate_wifi(), ethernet}, "en0",
                      {{"en0", iface(true, "192.168.1.23")}, {"en7", iface(true, "10.1.0.9")}});
}

class SysproxyRecover : public ::testing::Test {
  protected:
    HostRoot host;
    TempDir data;
    ScopedEnv safe{"TOVRIN_SAFE_MODE", std::nullopt};
    fs::path runtime = data.path() / "runtime";

    void take_over() {
        auto r = sysproxy::enable_system_proxy(runtime, kPort);
        ASSERT_TRUE(r.ok()) << r.error();
    }
    std::string restore() {
        auto r = sysproxy::restore_system_proxy(runtime, kPort);
        EXPECT_TRUE(r.ok()) << r.error();
        return r.ok() ? *r : r.error();
    }
    void edit(const std::function<void(Json&)>& f) {
        Json s = host.state();
        f(s);
        host.set_state(s);
    }
};

}  // namespace

// A second active interface that is not a target (a VLAN) comes later in
// scutil's scoped dictionaries, so the effective summary no longer shows our
// proxy after a takeover. A second takeover must still see Wi-Fi as ours.
TEST_F(SysproxyRecover, SecondTakeoverBehindAScopedDictionaryKeepsTheBackup) {
    const Json original =
        host_state({corporate_wifi(), service("VLAN", "vlan0")}, "en0",
                   {{"en0", iface(true, "192.168.1.23")}, {"vlan0", iface(true, "10.9.0.2")}});
    host.set_state(original);
    take_over();
    ASSERT_FALSE(sysproxy::is_system_proxy_pointing_to_us(kPort));  // the summary is fooled

    take_over();
    EXPECT_EQ(restore(), "已无痕还原 macOS 原有网络代理（Wi-Fi）");
    EXPECT_EQ(effective(host.state()), effective(original));
}

// A restore that fails at the secure web proxy leaves the web entry given
// back and the rest ours; the next takeover must not save that mix as the
// user's settings.
TEST_F(SysproxyRecover, TakeoverAfterAFailedRestoreKeepsWhatWasNotGivenBack) {
    const Json original = host_state({corporate_wifi()}, "en0", {{"en0", iface(true, "10.0.0.2")}});
    host.set_state(original);
    take_over();
    edit([](Json& s) {
        s["inject"] = Json::array({{{"tool", "networksetup"},
                                    {"args_prefix", {"-setsecurewebproxy"}},
                                    {"times", 1},
                                    {"exit", 4}}});
    });
    ASSERT_FALSE(sysproxy::restore_system_proxy(runtime, kPort).ok());
    ASSERT_EQ(service_of(host.state(), "Wi-Fi")["web"], proxy(true, "proxy.corp", 3128));

    take_over();
    EXPECT_EQ(restore(), "已无痕还原 macOS 原有网络代理（Wi-Fi）");
    EXPECT_EQ(effective(host.state()), effective(original));
}

// A service of the first takeover that is no longer a target is not changed
// by a second one. When it cannot be read, or is gone, its record stays for
// the restore, which gives it back or names it as skipped. That record is
// an earlier backup kept, so the summary from before the first takeover
// stays, even when the user has since made Wi-Fi wholly their own.
TEST_F(SysproxyRecover, SecondTakeoverKeepsTheRecordOfAServiceItCannotRead) {
    Json eth = service("Ethernet", "en7");
    eth["web"] = proxy(true, "10.0.0.5", 3128);
    const Json original = wifi_and(eth);
    Json users_wifi = service("Wi-Fi", "en0");
    users_wifi["web"] = proxy(true, "10.0.0.7", 8080);
    users_wifi["secure_web"] = proxy(true, "10.0.0.7", 8080);
    users_wifi["socks"] = proxy(false, "10.0.0.7", 1080);
    users_wifi["bypass_domains"] = {"*.home"};
    for (const bool removed : {false, true}) {
        for (const bool user_changed_wifi : {false, true}) {
            SCOPED_TRACE(std::string(removed ? "removed" : "cannot be read") +
                         (user_changed_wifi ? ", Wi-Fi the user's own" : ""));
            fs::remove_all(runtime);
            host.set_state(original);
            take_over();
            const std::string summary =
                testsupport::read_file(runtime / sysproxy::SUMMARY_BACKUP_FILE);
            edit([&](Json& s) {
                s["network"]["interfaces"]["en7"] = iface(false);
                if (removed) s["network"]["services"].erase(1);
                if (user_changed_wifi) s["network"]["services"][0] = users_wifi;
                s["inject"] = Json::array({{{"tool", "networksetup"},
                                            {"args_prefix", {"-getwebproxy", "Ethernet"}},
                                            {"times", 1},
                                            {"exit", 4}}});
            });

            take_over();
            EXPECT_EQ(testsupport::read_file(runtime / sysproxy::SUMMARY_BACKUP_FILE), summary);
            if (removed) {
                EXPECT_EQ(
                    restore(),
                    "已无痕还原 macOS 原有网络代理（Wi-Fi）；已跳过不存在的网络服务（Ethernet）");
            } else {
                EXPECT_EQ(restore(), "已无痕还原 macOS 原有网络代理（Wi-Fi / Ethernet）");
                EXPECT_EQ(effective(host.state())[1], effective(original)[1]);
            }
            if (user_changed_wifi)
                EXPECT_EQ(service_of(host.state(), "Wi-Fi"), users_wifi);
            else
                EXPECT_EQ(effective(host.state())[0], effective(original)[0]);
        }
    }
}

// A service renamed or removed after the takeover is skipped and named; the
// others are given back, and what still points at the engine is switched off.
TEST_F(SysproxyRecover, RenamedOrRemovedServiceIsSkippedAndTheRestGoesOn) {
    Json eth = service("Ethernet", "en7");
    eth["socks"] = proxy(true, "10.0.0.5", 1080);
    const Json original = wifi_and(eth);
    for (const bool renamed : {true, false}) {
        SCOPED_TRACE(renamed ? "renamed" : "removed");
        fs::remove_all(runtime);
        host.set_state(original);
        take_over();
        edit([&](Json& s) {
            auto& services = s["network"]["services"];
            if (renamed)
                services[0]["name"] = "WLAN";
            else
                services.erase(services.begin());
        });

        EXPECT_EQ(restore(),
                  "已无痕还原 macOS 原有网络代理（Ethernet）；已跳过不存在的网络服务（Wi-Fi）");
        EXPECT_EQ(effective(host.state())[renamed ? 1 : 0], effective(original)[1]);
        if (renamed) {
            const Json wlan = effective(host.state())[0];
            for (const char* k : {"web", "secure_web", "socks"}) EXPECT_EQ(wlan[k]["on"], false);
        }
        EXPECT_FALSE(fs::exists(runtime / sysproxy::SERVICE_BACKUP_FILE));
        EXPECT_FALSE(fs::exists(runtime / sysproxy::SUMMARY_BACKUP_FILE));
        EXPECT_EQ(restore(), "系统代理已就绪");
    }
}

// The restore's text names the services given back and those skipped; a
// part with nothing to name is left out.
TEST_F(SysproxyRecover, TextNamesOnlyWhatWasGivenBackOrSkipped) {
    struct Case {
        std::vector<std::string> removed;
        std::string text;
    };
    const Case cases[] = {
        {{}, "已无痕还原 macOS 原有网络代理（Wi-Fi / Ethernet）"},
        {{"Wi-Fi"}, "已无痕还原 macOS 原有网络代理（Ethernet）；已跳过不存在的网络服务（Wi-Fi）"},
        {{"Wi-Fi", "Ethernet"}, "已跳过不存在的网络服务（Wi-Fi / Ethernet）"},
    };
    const Json original = wifi_and(service("Ethernet", "en7"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        fs::remove_all(runtime);
        host.set_state(original);
        take_over();
        edit([&](Json& s) {
            auto& services = s["network"]["services"];
            for (const auto& name : c.removed)
                for (auto it = services.begin(); it != services.end(); ++it)
                    if ((*it)["name"] == name) {
                        services.erase(it);
                        break;
                    }
        });
        EXPECT_EQ(restore(), c.text);
        EXPECT_FALSE(fs::exists(runtime / sysproxy::SERVICE_BACKUP_FILE));
    }
}

// Killed right after a restore put a switched-off proxy's host and port back
// (which switches it on): the next takeover must not save it as on, and the
// user's disabled proxy comes back with its host and port.
TEST_F(SysproxyRecover, RestoreKilledBeforeSwitchingOffGivesTheDisabledProxyBack) {
    Json wifi = corporate_wifi();
    wifi["web"] = proxy(false, "proxy.corp", 3128);
    Json original = host_state({wifi}, "en0", {{"en0", iface(true, "10.0.0.2")}});
    original.erase("calls");
    host.set_state(original);
    take_over();

    // The web entry is read, then replayed first.
    testsupport::arm_kill(host, 2);
    ASSERT_EQ(
        testsupport::run_in_child([&] { (void)sysproxy::restore_system_proxy(runtime, kPort); }),
        testsupport::Ended::Killed);
    testsupport::disarm_kill(host);
    ASSERT_EQ(service_of(host.state(), "Wi-Fi")["web"], proxy(true, "proxy.corp", 3128));

    take_over();
    EXPECT_EQ(restore(), "已无痕还原 macOS 原有网络代理（Wi-Fi）");
    EXPECT_EQ(service_of(host.state(), "Wi-Fi")["web"], proxy(false, "proxy.corp", 3128));
    EXPECT_EQ(effective(host.state()), effective(original));
}
