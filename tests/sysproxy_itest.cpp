// The system proxy against the macOS host stand-in: reading the effective
// proxy and the summary backup, networksetup access and the target choice,
// and the restore's own cases. Real tool runs, a simulated host per test,
// the state read back.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/hostroot.h"
#include "support/network_host.h"
#include "support/sandbox.h"
#include "support/sysproxy_host.h"
#include "sysproxy/sysproxy.h"

namespace fs = std::filesystem;
using namespace testsupport::net;
using namespace testsupport::sysproxy_host;
using testsupport::HostRoot;
using testsupport::read_file;
using testsupport::ScopedEnv;
using testsupport::write_file;

// ---- Reading the effective proxy ----------------------------------------------

// scutil prints the primary service's dictionary, then one scoped dictionary
// per active interface; later keys win and every exception list adds up.
TEST_F(SysproxyHost, ReadsTheEffectiveProxyAsScutilPrintsIt) {
    // Wi-Fi's web entry is off, so its enabled secure web entry supplies the server; Ethernet's
    // enabled web entry and its own exception list count only when en1's scoped dictionary is
    // printed.
    Json wifi = service("Wi-Fi", "en0");
    wifi["web"] = proxy(false, "a", 1);
    wifi["secure_web"] = proxy(true, "127.0.0.1", 7890);
    Json eth = service("Ethernet", "en1");
    eth["web"] = proxy(true, "other", 8080);
    eth["bypass_domains"] = {"*.corp"};
    struct Case {
        const char* name;
        Json state;
        std::optional<sysproxy::SavedSystemProxy> want;
    };
    // With en0 alone, the primary and en0's scoped dictionary both print Wi-Fi, so its default
    // exceptions appear twice. With en1 also active, Ethernet's web entry overrides to other:8080
    // and *.corp is appended. With no primary and no interfaces, nothing is on.
    const std::vector<Case> cases = {
        {"only the primary service is active",
         host_state({eth, wifi}, "en0", {{"en0", iface(true, "10.0.0.2")}, {"en1", iface(false)}}),
         sysproxy::SavedSystemProxy{1, "127.0.0.1:7890", "*.local;169.254/16;*.local;169.254/16"}},
        {"another active service's scoped dictionary comes last",
         host_state({eth, wifi}, "en0",
                    {{"en0", iface(true, "10.0.0.2")}, {"en1", iface(true, "10.0.1.2")}}),
         sysproxy::SavedSystemProxy{1, "other:8080",
                                    "*.local;169.254/16;*.local;169.254/16;*.corp"}},
        {"no network", host_state({eth, wifi}, "", Json::object()),
         sysproxy::SavedSystemProxy{0, "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use(c.state);
        EXPECT_EQ(sysproxy::read_current_system_proxy(), c.want);
        // None of these states has an enabled proxy on kPort, whichever dictionaries are printed.
        EXPECT_FALSE(sysproxy::is_system_proxy_pointing_to_us(kPort));
    }
    use(cases[0].state);
    EXPECT_TRUE(sysproxy::is_system_proxy_pointing_to_us(7890));
}

TEST_F(SysproxyHost, UnusableScutilGivesNothing) {
    Json wifi = service("Wi-Fi", "en0");
    wifi["web"] = proxy(true, "127.0.0.1", kPort);
    use(host_state({wifi}, "en0", {{"en0", iface(true, "10.0.0.2")}}));
    ASSERT_TRUE(sysproxy::is_system_proxy_pointing_to_us(kPort));

    // scutil exits 1 but prints a line that would read as enabled; the output of a failed run is
    // discarded, not parsed.
    inject(host, {{"tool", "scutil"}, {"exit", 1}, {"stdout", "HTTPEnable : 1\n"}});
    EXPECT_FALSE(sysproxy::read_current_system_proxy());
    EXPECT_FALSE(sysproxy::is_system_proxy_pointing_to_us(kPort));

    // clear_calls also drops the scutil injection, so the next reads fail only because the binary
    // is gone.
    clear_calls(host);
    fs::remove(host.path() / "usr/sbin/scutil");
    EXPECT_FALSE(sysproxy::read_current_system_proxy());
    EXPECT_FALSE(sysproxy::is_system_proxy_pointing_to_us(kPort));
}

TEST_F(SysproxyHost, LoadSavedBackupAcceptsOnlyAWholeRecord) {
    struct Case {
        const char* name;
        std::optional<std::string> text;  // none: no file
        std::optional<sysproxy::SavedSystemProxy> want;
    };
    const sysproxy::SavedSystemProxy rec{1, "127.0.0.1:7890", "*.local"};
    // A record needs all three keys exactly once, an enable that fits in 32 unsigned bits
    // (4294967296 is one past the top), valid UTF-8 and only whitespace after the value. Extra
    // keys are ignored, and a three-element array is accepted as well.
    const std::vector<Case> cases = {
        {"absent", std::nullopt, std::nullopt},
        {"empty", "", std::nullopt},
        {"not UTF-8", "{\"proxy_enable\":1,\"proxy_server\":\"\xff\",\"proxy_override\":\"\"}",
         std::nullopt},
        {"missing key", R"({"proxy_enable":1,"proxy_server":"a"})", std::nullopt},
        {"repeated key",
         R"({"proxy_enable":1,"proxy_enable":1,"proxy_server":"a","proxy_override":""})",
         std::nullopt},
        {"negative enable", R"({"proxy_enable":-1,"proxy_server":"","proxy_override":""})",
         std::nullopt},
        {"too large enable", R"({"proxy_enable":4294967296,"proxy_server":"","proxy_override":""})",
         std::nullopt},
        {"text after the value",
         R"({"proxy_enable":1,"proxy_server":"127.0.0.1:7890","proxy_override":"*.local"} x)",
         std::nullopt},
        {"truncated", "{\n  \"proxy_enable\": 1,\n  \"proxy_ser", std::nullopt},
        {"pretty",
         "{\n  \"proxy_enable\": 1,\n  \"proxy_server\": \"127.0.0.1:7890\",\n"
         "  \"proxy_override\": \"*.local\"\n}",
         rec},
        {"extra key",
         R"({"x":[1,{}],"proxy_enable":1,"proxy_server":"127.0.0.1:7890","proxy_override":"*.local"})",
         rec},
        {"array form", R"([1,"127.0.0.1:7890","*.local"])", rec},
        {"line break after", "[1,\"127.0.0.1:7890\",\"*.local\"]\n", rec},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all clears the previous case's file and the folder itself, so the absent case
        // really has no runtime directory.
        fs::remove_all(runtime);
        if (c.text) {
            fs::create_directories(runtime);
            write_file(summary(), *c.text);
        }
        EXPECT_EQ(sysproxy::load_saved_backup(runtime), c.want);
        // Loading never rewrites or deletes the file, whether or not the record was accepted.
        if (c.text) {
            EXPECT_EQ(read_file(summary()), *c.text);
        }
    }
}

// ---- networksetup access and targets -----------------------------------------------

TEST_F(SysproxyHost, RunNetworksetupMessages) {
    use(host_state({service("Wi-Fi", "en0")}, "en0", {{"en0", iface(true, "10.0.0.2")}}));
    EXPECT_TRUE(sysproxy::run_networksetup({"-setwebproxystate", "Wi-Fi", "off"}).ok());

    // An unknown service makes the tool fail; the error quotes the arguments and the tool's whole
    // message, line break included.
    auto unknown = sysproxy::run_networksetup({"-setwebproxystate", "Nope", "off"});
    EXPECT_EQ(unknown.error(),
              "networksetup 执行失败 (-setwebproxystate Nope off): Nope is not a recognized "
              "network service.\n** Error: The parameters were not valid.");

    // When stderr is non-empty, only stderr is quoted, with its surrounding whitespace trimmed;
    // stdout is dropped.
    inject(host, {{"tool", "networksetup"}, {"stdout", "out\n"}, {"stderr", "  err  \n"}});
    EXPECT_EQ(sysproxy::run_networksetup({"-setwebproxy", "Wi-Fi", "h", "1"}).error(),
              "networksetup 执行失败 (-setwebproxy Wi-Fi h 1): err");

    // With both streams empty, the message still ends in the colon and a space.
    inject(host, {{"tool", "networksetup"}, {"stdout", ""}, {"stderr", ""}});
    EXPECT_EQ(sysproxy::run_networksetup({"-setwebproxy", "Wi-Fi", "h", "1"}).error(),
              "networksetup 执行失败 (-setwebproxy Wi-Fi h 1): ");

    // A missing binary fails to start, which gives a different prefix and the OS error text in
    // place of any tool output.
    fs::remove(host.path() / "usr/sbin/networksetup");
    EXPECT_EQ(sysproxy::run_networksetup({"-setwebproxy", "Wi-Fi", "h", "1"}).error(),
              "调用 networksetup 失败: No such file or directory (os error 2)");
}

TEST_F(SysproxyHost, TargetsFollowTheHostState) {
    // host_cases pairs each host state with the targets a takeover would change, in order.
    for (const auto& c : host_cases()) {
        SCOPED_TRACE(c.name);
        use(c.state);
        EXPECT_EQ(sysproxy::list_target_network_services(), c.targets);
    }
}

TEST_F(SysproxyHost, TargetListingRunsEachToolAsTheChoiceNeeds) {
    // Ethernet comes first in the service order, but Wi-Fi, which owns the default route's device
    // en0, is listed first; the bridge has no interface entry and is left out.
    use(host_state({service("Ethernet", "en7"), service("Wi-Fi", "en0"),
                    service("Thunderbolt Bridge", "bridge0")},
                   "en0", {{"en0", iface(true, "10.0.0.2")}, {"en7", iface(true, "10.0.1.2")}}));
    ASSERT_EQ(sysproxy::list_target_network_services(),
              (std::vector<std::string>{"Wi-Fi", "Ethernet"}));
    // One listing and one route lookup serve the whole choice; only ifconfig runs per device.
    EXPECT_EQ(calls(host), (std::vector<Call>{{"-listnetworkserviceorder"}}));
    EXPECT_EQ(calls(host, "route"), (std::vector<Call>{{"-n", "get", "default"}}));
    // The default route's device is asked again in the second pass.
    EXPECT_EQ(calls(host, "ifconfig"), (std::vector<Call>{{"en7"}, {"en0"}}));

    // A failed listing ends the choice before any other tool runs.
    clear_calls(host);
    // Exit 4 comes with a well-formed listing on stdout, and the listing is still not used.
    inject(host, {{"tool", "networksetup"},
                  {"exit", 4},
                  {"stdout", "(1) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n"}});
    EXPECT_TRUE(sysproxy::list_target_network_services().empty());
    EXPECT_TRUE(calls(host, "route").empty());
    EXPECT_TRUE(calls(host, "ifconfig").empty());

    // Without route and ifconfig, the fallback still picks a service.
    clear_calls(host);
    // Only Wi-Fi comes back; Ethernet, active before, is no longer listed once ifconfig is gone.
    fs::remove(host.path() / "sbin/route");
    fs::remove(host.path() / "sbin/ifconfig");
    EXPECT_EQ(sysproxy::list_target_network_services(), (std::vector<std::string>{"Wi-Fi"}));
}

TEST_F(SysproxyHost, ReadersWithAndWithoutTheTool) {
    Json wifi = service("Wi-Fi", "en0");
    wifi["socks"] = proxy(true, "s", 1080);
    use(host_state({wifi}, "en0", {{"en0", iface(true, "10.0.0.2")}}));
    EXPECT_EQ(sysproxy::read_mac_service_proxy_entry("Wi-Fi", "-getsocksfirewallproxy"),
              (sysproxy::MacProxyEntry{true, "s", 1080}));
    // A service with no list of its own reports *.local and 169.254/16 from the simulated host.
    EXPECT_EQ(sysproxy::read_known_bypass_domains("Wi-Fi").value(),
              (std::vector<std::string>{"*.local", "169.254/16"}));

    // Unlike scutil's output, a failed networksetup getter still has its stdout parsed: exit 9
    // gives {true, x, 2}, and the stray b.example line is skipped.
    inject(host, {{"tool", "networksetup"},
                  {"exit", 9},
                  {"stdout", "Enabled: Yes\nServer: x\nPort: 2\nb.example\n"}});
    EXPECT_EQ(sysproxy::read_mac_service_proxy_entry("Wi-Fi", "-getwebproxy"),
              (sysproxy::MacProxyEntry{true, "x", 2}));

    // Without the tool, the plain reader yields a default-constructed entry, the same as for a
    // service with nothing set. The known readers report the OS error instead, so only they tell a
    // failure apart.
    fs::remove(host.path() / "usr/sbin/networksetup");
    EXPECT_EQ(sysproxy::read_mac_service_proxy_entry("Wi-Fi", "-getwebproxy"),
              sysproxy::MacProxyEntry{});
    const auto entry = sysproxy::read_known_proxy_entry("Wi-Fi", "-getwebproxy");
    ASSERT_FALSE(entry.ok());
    EXPECT_EQ(entry.error(), "No such file or directory (os error 2)");
    EXPECT_FALSE(sysproxy::read_known_bypass_domains("Wi-Fi").ok());
}

// ---- Restore details -------------------------------------------------------------------

TEST_F(SysproxyHost, EmptyServiceBackupRunsNothingAndIsConsumed) {
    // The summary holds {}, which load_saved_backup rejects, yet an empty service backup still
    // counts as a whole restore: no networksetup call runs and both files are deleted.
    use(host_state({service("Wi-Fi", "en0")}, "en0", {{"en0", iface(true, "10.0.0.2")}}));
    write_service_backup("[]");
    write_file(summary(), "{}");
    auto r = sysproxy::restore_system_proxy(runtime, kPort);
    ASSERT_TRUE(r.ok());
    // An empty service list leaves the parentheses of the text empty.
    EXPECT_EQ(*r, "已无痕还原 macOS 原有网络代理（）");
    EXPECT_TRUE(calls(host).empty());
    EXPECT_FALSE(fs::exists(services_file()));
    EXPECT_FALSE(fs::exists(summary()));
}

TEST_F(SysproxyHost, ReplayOfOneSavedEntry) {
    use(host_state({service("Wi-Fi", "en0")}, "en0", {{"en0", iface(true, "10.0.0.2")}}));
    struct Case {
        const char* name;
        sysproxy::MacProxyEntry entry;
        std::vector<Call> want;
    };
    const std::vector<Case> cases = {
        {"enabled elsewhere",
         {true, "proxy.corp", 3128},
         {{"-setwebproxy", "Wi-Fi", "proxy.corp", "3128"}, {"-setwebproxystate", "Wi-Fi", "on"}}},
        {"ours in capitals", {true, "LOCALHOST", kPort}, {{"-setwebproxystate", "Wi-Fi", "off"}}},
        {"ours by address", {true, "127.0.0.1", kPort}, {{"-setwebproxystate", "Wi-Fi", "off"}}},
        {"localhost on another port",
         {true, "LocalHost", 7890},
         {{"-setwebproxy", "Wi-Fi", "LocalHost", "7890"}, {"-setwebproxystate", "Wi-Fi", "on"}}},
        {"enabled with port 0", {true, "h", 0}, {{"-setwebproxystate", "Wi-Fi", "off"}}},
        {"enabled without server", {true, "", 80}, {{"-setwebproxystate", "Wi-Fi", "off"}}},
        {"never set", {false, "", 0}, {{"-setwebproxystate", "Wi-Fi", "off"}}},
        {"set up but off keeps its host",
         {false, "proxy.corp", 3128},
         {{"-setwebproxy", "Wi-Fi", "proxy.corp", "3128"}, {"-setwebproxystate", "Wi-Fi", "off"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty log, so the comparison sees only its own replay.
        clear_calls(host);
        ASSERT_TRUE(sysproxy::restore_mac_proxy_entry("Wi-Fi", "-setwebproxy", "-setwebproxystate",
                                                      c.entry, kPort)
                        .ok());
        EXPECT_EQ(calls(host), c.want);
    }

    clear_calls(host);
    // The set call fails, its error is returned as it stands, and the state command never runs,
    // leaving one logged call.
    inject(host, {{"tool", "networksetup"},
                  {"args_prefix", {"-setwebproxy"}},
                  {"exit", 4},
                  {"stderr", "no"}});
    auto failed = sysproxy::restore_mac_proxy_entry("Wi-Fi", "-setwebproxy", "-setwebproxystate",
                                                    {true, "h", 1}, kPort);
    EXPECT_EQ(failed.error(), "networksetup 执行失败 (-setwebproxy Wi-Fi h 1): no");
    EXPECT_EQ(calls(host).size(), 1u);
}

// A bypass list is given back only while it is the takeover's. One that
// cannot be set does not stop the others; both backups stay, and the next
// restore gives it back: "Empty" for none.
TEST_F(SysproxyHost, BypassListsComeBackAndOneThatFailsIsOwed) {
    // Wi-Fi and Ethernet carry the takeover's bypass list. USB LAN carries one the user set
    // afterwards, which the restore leaves alone even though the backup holds ["c"] for it.
    Json wifi = service("Wi-Fi", "en0");
    wifi["bypass_domains"] = takeover_bypass();
    Json eth = service("Ethernet", "en1");
    eth["bypass_domains"] = takeover_bypass();
    Json usb = service("USB LAN", "en2");
    usb["bypass_domains"] = {"*.users.own"};
    use(host_state({wifi, eth, usb}, "en0",
                   {{"en0", iface(true, "10.0.0.2")}, {"en1", iface(true, "10.0.1.2")}}));
    const std::string backup = R"([
  {"service": "Wi-Fi", "web": [false, "", 0], "secure_web": [false, "", 0],
   "socks": [false, "", 0], "bypass_domains": []},
  {"service": "Ethernet", "web": [false, "", 0], "secure_web": [false, "", 0],
   "socks": [false, "", 0], "bypass_domains": ["a", "b"]},
  {"service": "USB LAN", "web": [false, "", 0], "secure_web": [false, "", 0],
   "socks": [false, "", 0], "bypass_domains": ["c"]}
])";
    write_service_backup(backup);
    write_file(summary(), "{}");
    // times 1 fails only the first Wi-Fi bypass call, so the second restore can succeed.
    inject(host, {{"tool", "networksetup"},
                  {"args_prefix", {"-setproxybypassdomains", "Wi-Fi"}},
                  {"times", 1},
                  {"exit", 4}});
    // Wi-Fi's failure is reported, yet Ethernet's list, which comes later, is still written back,
    // and both backups stay byte for byte.
    auto first = sysproxy::restore_system_proxy(runtime, kPort);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error(),
              "还原 Wi-Fi 的代理绕过列表失败: networksetup 执行失败 "
              "(-setproxybypassdomains Wi-Fi Empty): networksetup: injected failure");
    EXPECT_EQ(service_of(host.state(), "Wi-Fi")["bypass_domains"], Json(takeover_bypass()));
    EXPECT_EQ(service_of(host.state(), "Ethernet")["bypass_domains"], Json({"a", "b"}));
    EXPECT_EQ(service_of(host.state(), "USB LAN")["bypass_domains"], Json({"*.users.own"}));
    EXPECT_EQ(read_file(services_file()), backup);
    EXPECT_EQ(read_file(summary()), "{}");

    clear_calls(host);
    // Ethernet's list is no longer the takeover's, so only Wi-Fi is written, with Empty for its
    // saved empty list. USB LAN is still named in the text though its list is untouched.
    auto second = sysproxy::restore_system_proxy(runtime, kPort);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(*second, "已无痕还原 macOS 原有网络代理（Wi-Fi / Ethernet / USB LAN）");
    std::vector<Call> bypass_calls;
    // Replaying the proxy entries also runs setters, so only the bypass calls are compared.
    for (const auto& call : change_calls(host))
        if (call[0] == "-setproxybypassdomains") bypass_calls.push_back(call);
    EXPECT_EQ(bypass_calls, (std::vector<Call>{{"-setproxybypassdomains", "Wi-Fi", "Empty"}}));
    EXPECT_EQ(service_of(host.state(), "Wi-Fi")["bypass_domains"], Json::array());
    EXPECT_EQ(service_of(host.state(), "USB LAN")["bypass_domains"], Json({"*.users.own"}));
    EXPECT_FALSE(fs::exists(services_file()));
    EXPECT_FALSE(fs::exists(summary()));
}

TEST_F(SysproxyHost, UnusableServiceBackupTakesTheFallbackAndStays) {
    Json wifi = service("Wi-Fi", "en0");
    wifi["web"] = proxy(true, "127.0.0.1", kPort);
    const Json pointing = host_state({wifi}, "en0", {{"en0", iface(true, "10.0.0.2")}});
    const Json idle =
        host_state({service("Wi-Fi", "en0")}, "en0", {{"en0", iface(true, "10.0.0.2")}});
    const std::string whole =
        R"([{"service":"Wi-Fi","web":{"enabled":true,"server":"p","port":1},)"
        R"("secure_web":{"enabled":false,"server":"","port":0},)"
        R"("socks":{"enabled":false,"server":"","port":0},"bypass_domains":[]}])";
    struct Case {
        const char* name;
        std::string text;
    };
    // whole is one record in object form, and each case breaks it one way: cut in half, a missing
    // port, port 65536 beyond 16 bits, enabled given as 1, the object without its array, a byte
    // invalid in UTF-8, an empty file.
    const std::vector<Case> files = {
        {"truncated", whole.substr(0, whole.size() / 2)},
        {"missing key", R"([{"service":"Wi-Fi","web":{"enabled":true,"server":"p"},)"
                        R"("secure_web":[false,"",0],"socks":[false,"",0],"bypass_domains":[]}])"},
        {"port too large",
         R"([{"service":"Wi-Fi","web":[true,"p",65536],)"
         R"("secure_web":[false,"",0],"socks":[false,"",0],"bypass_domains":[]}])"},
        {"enabled not a boolean",
         R"([{"service":"Wi-Fi","web":[1,"p",1],)"
         R"("secure_web":[false,"",0],"socks":[false,"",0],"bypass_domains":[]}])"},
        {"one object, not an array", whole.substr(1, whole.size() - 2)},
        {"not UTF-8", "[\xff]"},
        {"empty", ""},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        // Pointing at us: switched off, summary deleted, the unusable file left.
        use(pointing);
        write_service_backup(f.text);
        write_file(summary(), "{}");
        auto r = sysproxy::restore_system_proxy(runtime, kPort);
        ASSERT_TRUE(r.ok());
        // With no usable backup, the fallback only switches off what points at kPort, keeping its
        // host and port, and the text names the port.
        EXPECT_EQ(*r, "已清理本机代理 (17890)");
        EXPECT_EQ(service_of(host.state(), "Wi-Fi")["web"], proxy(false, "127.0.0.1", kPort));
        // The unusable backup is kept byte for byte, while the summary is deleted.
        EXPECT_EQ(read_file(services_file()), f.text);
        EXPECT_FALSE(fs::exists(summary()));

        // Not pointing at us: nothing runs, nothing is deleted.
        use(idle);
        // The summary is written again because the pointing pass deleted it.
        write_file(summary(), "{}");
        auto idle_result = sysproxy::restore_system_proxy(runtime, kPort);
        ASSERT_TRUE(idle_result.ok());
        EXPECT_EQ(*idle_result, "系统代理已就绪");
        // The network part of the host state is unchanged, and the summary stays in place.
        EXPECT_EQ(host.state()["network"], idle["network"]);
        EXPECT_EQ(read_file(services_file()), f.text);
        EXPECT_TRUE(fs::exists(summary()));
        // change_calls leaves out getters, so reading the host is allowed here, but any setter
        // fails the case.
        for (const auto& call : change_calls(host)) ADD_FAILURE() << "ran networksetup " << call[0];
    }
}
