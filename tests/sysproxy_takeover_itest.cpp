// The system proxy takeover against the macOS host stand-in: takeover then
// restore over the host table, a failure injected at every call, and the
// takeover's own cases. Real tool runs, a simulated host per test, the state
// read back.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "safe_mode.h"
#include "support/hostroot.h"
#include "support/network_host.h"
#include "support/sandbox.h"
#include "support/sysproxy_host.h"
#include "sysproxy/sysproxy.h"
#include "util/text.h"

namespace fs = std::filesystem;
using namespace testsupport::net;
using namespace testsupport::sysproxy_host;
using testsupport::HostRoot;
using testsupport::read_file;
using testsupport::ScopedEnv;
using testsupport::write_file;

// ---- Takeover then restore ------------------------------------------------------------

// Once more with a web proxy the user sets while the shield is on: the
// restore leaves it, and gives back the rest.
TEST_F(SysproxyHost, TakeoverThenRestoreGivesTheOriginalBack) {
    for (const auto& c : host_cases()) {
        for (const bool user_sets_proxy : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (user_sets_proxy ? ", user's own proxy" : ""));
            fs::remove_all(runtime);
            use(c.state);

            auto taken = sysproxy::enable_system_proxy(runtime, kPort);
            ASSERT_TRUE(taken.ok()) << taken.error();
            EXPECT_EQ(*taken, "系统代理已自动接管（" + joined(c.targets) + " → 127.0.0.1:17890）");
            const Json during = host.state();
            for (const auto& s : during["network"]["services"]) {
                const std::string name = s["name"];
                const bool target =
                    std::find(c.targets.begin(), c.targets.end(), name) != c.targets.end();
                SCOPED_TRACE(name);
                if (!target) {
                    EXPECT_EQ(s, service_of(c.state, name));
                    continue;
                }
                for (const char* k : kKinds) EXPECT_EQ(s[k], proxy(true, "127.0.0.1", kPort)) << k;
                EXPECT_EQ(s["bypass_domains"].get<std::vector<std::string>>(), takeover_bypass());
            }
            EXPECT_TRUE(fs::exists(summary()));
            EXPECT_TRUE(fs::exists(services_file()));

            Json want = c.state;
            if (user_sets_proxy) {
                const auto users_own = [&](Json state) {
                    for (auto& s : state["network"]["services"])
                        if (s["name"] == c.targets.front())
                            s["web"] = proxy(true, "10.0.0.7", 8080);
                    return state;
                };
                use(users_own(host.state()));
                want = users_own(want);
            }
            auto restored = sysproxy::restore_system_proxy(runtime, kPort);
            ASSERT_TRUE(restored.ok()) << restored.error();
            EXPECT_EQ(*restored, "已无痕还原 macOS 原有网络代理（" + joined(c.targets) + "）");
            expect_host_restored(want, host.state());
            EXPECT_FALSE(fs::exists(summary()));
            EXPECT_FALSE(fs::exists(services_file()));
        }
    }
}

TEST_F(SysproxyHost, SecondTakeoverWhileOursKeepsTheFirstBackup) {
    const auto cases = host_cases();
    const HostCase& c = cases.back();
    use(c.state);
    ASSERT_TRUE(sysproxy::enable_system_proxy(runtime, kPort).ok());
    const std::string first_summary = read_file(summary());
    const std::string first_services = read_file(services_file());
    // Backups are replaced by renaming a new file over them: a rewrite, even
    // with the same text, shows as a new inode.
    const auto inode = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_ino;
    };
    const ino_t first_summary_inode = inode(summary());
    const ino_t first_services_inode = inode(services_file());

    // As after an exit without restore: the proxy already points at us.
    clear_calls(host);
    auto again = sysproxy::enable_system_proxy(runtime, kPort);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(read_file(summary()), first_summary);
    EXPECT_EQ(read_file(services_file()), first_services);
    EXPECT_EQ(inode(summary()), first_summary_inode);
    EXPECT_EQ(inode(services_file()), first_services_inode);
    // Each target's own settings decide what is still ours; nothing is saved anew.
    std::vector<Call> want = {{"-listnetworkserviceorder"}};
    for (const auto& s : c.targets) {
        want.push_back({"-getwebproxy", s});
        want.push_back({"-getsecurewebproxy", s});
        want.push_back({"-getsocksfirewallproxy", s});
        want.push_back({"-getproxybypassdomains", s});
    }
    for (const auto& s : c.targets) {
        want.push_back({"-setwebproxy", s, "127.0.0.1", "17890"});
        want.push_back({"-setsecurewebproxy", s, "127.0.0.1", "17890"});
        want.push_back({"-setsocksfirewallproxy", s, "127.0.0.1", "17890"});
        Call bypass = {"-setproxybypassdomains", s};
        for (const auto& d : takeover_bypass()) bypass.push_back(d);
        want.push_back(bypass);
    }
    EXPECT_EQ(calls(host), want);

    ASSERT_TRUE(sysproxy::restore_system_proxy(runtime, kPort).ok());
    expect_host_restored(c.state, host.state());
}

TEST_F(SysproxyHost, RestoreThreeTimesChangesNothingAfterTheFirst) {
    const auto cases = host_cases();
    use(cases.back().state);
    ASSERT_TRUE(sysproxy::enable_system_proxy(runtime, kPort).ok());
    ASSERT_TRUE(sysproxy::restore_system_proxy(runtime, kPort).ok());
    const Json after_first = host.state()["network"];
    for (int i = 2; i <= 3; ++i) {
        SCOPED_TRACE(i);
        clear_calls(host);
        auto r = sysproxy::restore_system_proxy(runtime, kPort);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, "系统代理已就绪");
        EXPECT_EQ(host.state()["network"], after_first);
        EXPECT_TRUE(change_calls(host).empty());
        EXPECT_FALSE(fs::exists(runtime / sysproxy::SUMMARY_BACKUP_FILE));
    }
}

TEST_F(SysproxyHost, StaleProxyWithoutBackupIsSwitchedOffOnce) {
    Json wifi = service("Wi-Fi", "en0");
    wifi["web"] = proxy(true, "127.0.0.1", kPort);
    wifi["socks"] = proxy(true, "127.0.0.1", kPort);
    use(host_state({wifi}, "en0", {{"en0", iface(true, "10.0.0.2")}}));
    fs::create_directories(runtime);
    write_file(summary(), R"([0,"",""])");

    auto first = sysproxy::restore_system_proxy(runtime, kPort);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, "已清理本机代理 (17890)");
    // Only the entries that point at us are switched off.
    EXPECT_EQ(calls(host), (std::vector<Call>{{"-listallnetworkservices"},
                                              {"-getwebproxy", "Wi-Fi"},
                                              {"-setwebproxystate", "Wi-Fi", "off"},
                                              {"-getsecurewebproxy", "Wi-Fi"},
                                              {"-getsocksfirewallproxy", "Wi-Fi"},
                                              {"-setsocksfirewallproxystate", "Wi-Fi", "off"}}));
    const Json now = service_of(host.state(), "Wi-Fi");
    EXPECT_EQ(now["web"], proxy(false, "127.0.0.1", kPort));
    EXPECT_EQ(now["socks"], proxy(false, "127.0.0.1", kPort));
    EXPECT_EQ(now["bypass_domains"], wifi["bypass_domains"]);
    EXPECT_FALSE(fs::exists(summary()));

    clear_calls(host);
    auto second = sysproxy::restore_system_proxy(runtime, kPort);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, "系统代理已就绪");
    EXPECT_TRUE(change_calls(host).empty());
}

// ---- Fault injection ---------------------------------------------------------------

namespace {

// What the user sets on the two targets while a takeover failed or a restore
// is still owed: their own web proxy on `web_on`, and on Wi-Fi their own
// bypass list unless `web_on` is Wi-Fi.
Json users_change(Json state, const std::string& web_on = "Ethernet") {
    for (auto& s : state["network"]["services"]) {
        if (s["name"] == web_on) s["web"] = proxy(true, "10.0.0.7", 8080);
        if (s["name"] == "Wi-Fi" && web_on != "Wi-Fi") s["bypass_domains"] = {"*.home"};
    }
    return state;
}

}  // namespace

// A first takeover, and a second one while the first is still in place,
// failing at any one call, and once with its roll-back failing too. A read
// that fails stops the takeover before any change; a change that fails is
// put back. Put back whole, a first takeover leaves no backup; a second one
// leaves the first's, and one not put back whole its own. Whatever the user
// then sets outlives the next restore, which gives back the rest.
TEST_F(SysproxyHost, FailingAnyTakeoverCallLeavesARestorableHost) {
    const auto cases = host_cases();
    const HostCase& c = cases.back();  // two targets, proxies and bypass lists set
    ASSERT_EQ(c.targets, (std::vector<std::string>{"Wi-Fi", "Ethernet"}));
    use(c.state);
    ASSERT_TRUE(sysproxy::enable_system_proxy(runtime, kPort).ok());
    const size_t n = calls(host).size();
    ASSERT_EQ(n, 1 + 8 * c.targets.size());
    const std::map<std::string, std::string> setting = {
        {"-getwebproxy", "网页代理（HTTP）"},
        {"-getsecurewebproxy", "安全网页代理（HTTPS）"},
        {"-getsocksfirewallproxy", "SOCKS 代理"},
        {"-getproxybypassdomains", "代理绕过列表"},
    };
    struct Failure {
        std::string name;
        Json inject;
        size_t k;  // the failing call; 0: Ethernet's SOCKS proxy, then the roll-back
    };
    std::vector<Failure> failures;
    for (size_t k = 1; k <= n; ++k)
        failures.push_back(
            {"failing networksetup call " + std::to_string(k), {fail_kth_networksetup(k)}, k});
    // Put back, Wi-Fi's switched-off secure web proxy is on at its own host
    // and port until the state call, which fails.
    failures.push_back({"roll-back fails at Wi-Fi's secure web proxy state",
                        {fail_once({"-setsocksfirewallproxy", "Ethernet"}),
                         fail_once({"-setsecurewebproxystate", "Wi-Fi"})},
                        0});

    for (const bool second : {false, true}) {
        for (const Failure& f : failures) {
            SCOPED_TRACE(std::string(second ? "second" : "first") + " takeover, " + f.name);
            const bool roll_back_fails = f.k == 0;
            fs::remove_all(runtime);
            use(c.state);
            std::optional<std::string> first_backup;
            if (second) {
                ASSERT_TRUE(sysproxy::enable_system_proxy(runtime, kPort).ok());
                first_backup = read_file(services_file());
                clear_calls(host);
            }
            const Json before = host.state()["network"];
            Json s = host.state();
            s["inject"] = f.inject;
            host.set_state(s);
            auto taken = sysproxy::enable_system_proxy(runtime, kPort);
            ASSERT_FALSE(taken.ok());
            const std::vector<Call> ran = calls(host);
            const Call at_socks = {"-setsocksfirewallproxy", "Ethernet", "127.0.0.1", "17890"};
            ASSERT_GE(ran.size(), f.k);
            const Call& call = f.k ? ran[f.k - 1] : at_socks;
            if (f.k == 1) {
                EXPECT_EQ(taken.error(),
                          "未找到活跃的 macOS 网络服务（请确认 Wi-Fi 或以太网已连接）");
            } else if (call[0].starts_with("-get")) {
                // Saved as off or empty, it would be put back so by the restore.
                EXPECT_EQ(taken.error(), "读取 " + call[1] + " 的" + setting.at(call[0]) +
                                             "失败: injected failure");
                EXPECT_EQ(host.state()["network"], before);
                EXPECT_TRUE(change_calls(host).empty());
            } else {
                EXPECT_EQ(taken.error(), "networksetup 执行失败 (" + tovrin::join(call, " ") +
                                             "): injected failure");
                if (!second && !roll_back_fails) expect_host_restored(c.state, host.state());
            }
            if (roll_back_fails) {
                EXPECT_EQ(service_of(host.state(), "Wi-Fi")["secure_web"],
                          proxy(true, "proxy.corp", 3129));
            }

            if (second) {
                EXPECT_EQ(read_file(services_file()), *first_backup);
            } else {
                EXPECT_EQ(fs::exists(services_file()), roll_back_fails);
                EXPECT_EQ(fs::exists(summary()), roll_back_fails);
            }
            use(users_change(host.state()));
            clear_calls(host);
            auto restored = sysproxy::restore_system_proxy(runtime, kPort);
            ASSERT_TRUE(restored.ok()) << restored.error();
            EXPECT_EQ(*restored, second || roll_back_fails
                                     ? "已无痕还原 macOS 原有网络代理（" + joined(c.targets) + "）"
                                     : "系统代理已就绪");
            expect_host_restored(users_change(c.state), host.state());
            EXPECT_FALSE(fs::exists(services_file()));
        }
    }
}

// The put-back of a failed takeover fails too, at Wi-Fi's web proxy or at
// its bypass list: what is left on our port or with our bypass list still
// needs the backup, and the restore gives the original back from it.
TEST_F(SysproxyHost, TakeoverNotAllPutBackKeepsItsBackup) {
    const auto cases = host_cases();
    const HostCase& c = cases.back();
    struct Case {
        const char* name;
        Call put_back;  // fails at its second call, the first being the takeover's
        const char* kind;
        Json left;
    };
    const Case rows[] = {
        {"web proxy", {"-setwebproxy", "Wi-Fi"}, "web", proxy(true, "127.0.0.1", kPort)},
        {"bypass list", {"-setproxybypassdomains", "Wi-Fi"}, "bypass_domains", takeover_bypass()},
    };
    for (const Case& r : rows) {
        SCOPED_TRACE(r.name);
        fs::remove_all(runtime);
        use(c.state);
        Json s = host.state();
        // Only the put-back fails a second time.
        s["inject"] = Json::array(
            {fail_once({"-setsocksfirewallproxy", "Ethernet"}), fail_once(r.put_back, 1)});
        host.set_state(s);
        auto taken = sysproxy::enable_system_proxy(runtime, kPort);
        ASSERT_FALSE(taken.ok());
        EXPECT_EQ(taken.error(),
                  "networksetup 执行失败 (-setsocksfirewallproxy Ethernet 127.0.0.1 17890): "
                  "injected failure");
        EXPECT_EQ(service_of(host.state(), "Wi-Fi")[r.kind], r.left);
        EXPECT_TRUE(fs::exists(services_file()));
        EXPECT_TRUE(fs::exists(summary()));

        clear_calls(host);
        auto restored = sysproxy::restore_system_proxy(runtime, kPort);
        ASSERT_TRUE(restored.ok()) << restored.error();
        EXPECT_EQ(*restored, "已无痕还原 macOS 原有网络代理（" + joined(c.targets) + "）");
        expect_host_restored(c.state, host.state());
    }
}

// A restore failing at any one call. A read that fails gives the saved
// setting back all the same. A failed proxy write ends the restore and a
// failed bypass write lets it go on; either keeps both backups. The user
// then sets their own web proxy on the other service (given back already,
// or still ours): the next restore leaves it and gives back the rest.
TEST_F(SysproxyHost, FailingAnyRestoreCallLeavesARestorableHost) {
    const auto cases = host_cases();
    const HostCase& c = cases.back();
    ASSERT_EQ(c.targets, (std::vector<std::string>{"Wi-Fi", "Ethernet"}));
    use(c.state);
    ASSERT_TRUE(sysproxy::enable_system_proxy(runtime, kPort).ok());
    clear_calls(host);
    ASSERT_TRUE(sysproxy::restore_system_proxy(runtime, kPort).ok());
    const size_t n = calls(host).size();
    ASSERT_GT(n, 0u);

    for (size_t k = 1; k <= n; ++k) {
        SCOPED_TRACE("failing networksetup call " + std::to_string(k));
        fs::remove_all(runtime);
        use(c.state);
        ASSERT_TRUE(sysproxy::enable_system_proxy(runtime, kPort).ok());
        clear_calls(host);
        inject(host, fail_kth_networksetup(k));
        auto first = sysproxy::restore_system_proxy(runtime, kPort);
        const Call failed = calls(host).at(k - 1);
        const std::string& at = failed[1];
        const std::string other = at == "Wi-Fi" ? "Ethernet" : "Wi-Fi";
        const std::string networksetup_failed =
            "networksetup 执行失败 (" + tovrin::join(failed, " ") + "): injected failure";
        const bool read = failed[0].starts_with("-get");
        if (read) {
            ASSERT_TRUE(first.ok()) << first.error();
            EXPECT_EQ(*first, "已无痕还原 macOS 原有网络代理（" + joined(c.targets) + "）");
            expect_host_restored(c.state, host.state());
            EXPECT_FALSE(fs::exists(services_file()));
        } else if (failed[0] == "-setproxybypassdomains") {
            // The other service is given back all the same.
            ASSERT_FALSE(first.ok());
            EXPECT_EQ(first.error(), "还原 " + at + " 的代理绕过列表失败: " + networksetup_failed);
            Json want = c.state;
            for (auto& s : want["network"]["services"])
                if (s["name"] == at) s["bypass_domains"] = takeover_bypass();
            expect_host_restored(want, host.state());
        } else {
            ASSERT_FALSE(first.ok());
            EXPECT_EQ(first.error(), networksetup_failed);
        }
        if (!read) {
            EXPECT_TRUE(fs::exists(services_file()));
            EXPECT_TRUE(fs::exists(summary()));
        }

        use(users_change(host.state(), other));
        auto second = sysproxy::restore_system_proxy(runtime, kPort);
        ASSERT_TRUE(second.ok()) << second.error();
        EXPECT_EQ(*second, read ? "系统代理已就绪"
                                : "已无痕还原 macOS 原有网络代理（" + joined(c.targets) + "）");
        expect_host_restored(users_change(c.state, other), host.state());
        EXPECT_FALSE(fs::exists(services_file()));
        EXPECT_FALSE(fs::exists(summary()));
    }
}

// ---- Takeover details -------------------------------------------------------------

TEST_F(SysproxyHost, TakeoverWritesPrettyBackupsAndNoTemporaries) {
    Json wifi = service("Wi-Fi", "en0");
    wifi["socks"] = proxy(true, "10.0.0.5", 1080);
    use(host_state({wifi}, "en0", {{"en0", iface(true, "10.0.0.2")}}));
    ASSERT_TRUE(sysproxy::enable_system_proxy(runtime, kPort).ok());

    EXPECT_EQ(read_file(summary()),
              "{\n  \"proxy_enable\": 1,\n  \"proxy_server\": \"10.0.0.5:1080\",\n"
              "  \"proxy_override\": \"*.local;169.254/16;*.local;169.254/16\"\n}");
    EXPECT_EQ(read_file(services_file()),
              "[\n"
              "  {\n"
              "    \"service\": \"Wi-Fi\",\n"
              "    \"web\": {\n      \"enabled\": false,\n      \"server\": \"\",\n      \"port\": "
              "0\n    },\n"
              "    \"secure_web\": {\n      \"enabled\": false,\n      \"server\": \"\",\n      "
              "\"port\": 0\n    },\n"
              "    \"socks\": {\n      \"enabled\": true,\n      \"server\": \"10.0.0.5\",\n      "
              "\"port\": 1080\n    },\n"
              "    \"bypass_domains\": [\n      \"*.local\",\n      \"169.254/16\"\n    ]\n"
              "  }\n"
              "]");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(runtime)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"prev_sysproxy.json", "prev_sysproxy_macos.json"}));
}

// And a takeover put back whole removes only the backup it wrote.
TEST_F(SysproxyHost, TakeoverWithoutReadableSummaryKeepsTheOlderOne) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failed and put back" : "taken over");
        fs::remove_all(runtime);
        use(host_state({service("Wi-Fi", "en0")}, "en0", {{"en0", iface(true, "10.0.0.2")}}));
        fs::create_directories(runtime);
        write_file(summary(), "older");
        Json s = host.state();
        s["inject"] = Json::array({{{"tool", "scutil"}, {"exit", 1}}});
        if (fails) s["inject"].push_back(fail_once({"-setsecurewebproxy", "Wi-Fi"}));
        host.set_state(s);
        EXPECT_EQ(sysproxy::enable_system_proxy(runtime, kPort).ok(), !fails);
        EXPECT_EQ(read_file(summary()), "older");
        EXPECT_EQ(fs::exists(services_file()), !fails);
    }
}

// A whole proxy answer is read whatever the exit code.
TEST_F(SysproxyHost, BackupTakesAWholeProxyAnswerWhateverTheExitCode) {
    use(host_state({service("Wi-Fi", "en0")}, "en0", {{"en0", iface(true, "10.0.0.2")}}));
    inject(host, {{"tool", "networksetup"},
                  {"args_prefix", {"-getwebproxy"}},
                  {"exit", 4},
                  {"stdout", "Enabled: Yes\nServer: proxy.corp\nPort: 3128\n"}});
    auto taken = sysproxy::enable_system_proxy(runtime, kPort);
    ASSERT_TRUE(taken.ok()) << taken.error();
    EXPECT_EQ(*taken, "系统代理已自动接管（Wi-Fi → 127.0.0.1:17890）");
    const Json saved = Json::parse(read_file(services_file()));
    EXPECT_EQ(saved[0]["web"], proxy(true, "proxy.corp", 3128));
}

// Nothing changes, nothing is left for a restore to replay, and the restore
// leaves the host as it was.
TEST_F(SysproxyHost, TakeoverFailuresBeforeAnyChange) {
    Json wifi = service("Wi-Fi", "en0");
    wifi["web"] = proxy(true, "proxy.corp", 3128);
    wifi["secure_web"] = proxy(true, "proxy.corp", 3128);
    wifi["bypass_domains"] = {"*.corp", "10.0.0.0/8"};
    const Json state = host_state({wifi}, "en0", {{"en0", iface(true, "10.0.0.2")}});
    const auto failing_read = [](const char* verb, int code, const char* out) {
        return [=](SysproxyHost& t) {
            inject(t.host, {{"tool", "networksetup"},
                            {"args_prefix", {verb, "Wi-Fi"}},
                            {"exit", code},
                            {"stdout", out},
                            {"stderr", ""}});
        };
    };
    const char* const invalid = "** Error: The parameters were not valid.\n";
    struct Case {
        const char* name;
        std::function<void(SysproxyHost&)> arrange;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"no service", [](SysproxyHost& t) { t.use(host_state({}, "en0", Json::object())); },
         "未找到活跃的 macOS 网络服务（请确认 Wi-Fi 或以太网已连接）"},
        {"networksetup missing",
         [](SysproxyHost& t) { fs::remove(t.host.path() / "usr/sbin/networksetup"); },
         "未找到活跃的 macOS 网络服务（请确认 Wi-Fi 或以太网已连接）"},
        {"runtime directory under a file",
         [](SysproxyHost& t) {
             fs::create_directories(t.data.path());
             write_file(t.data.path() / "file", "");
             t.runtime = t.data.path() / "file/runtime";
         },
         "创建运行时目录失败: Not a directory (os error 20)"},
        {"summary backup cannot be written",
         [](SysproxyHost& t) { fs::create_directories(t.summary()); },
         "保存系统代理备份失败: Is a directory (os error 21)"},
        {"service backup cannot be written",
         [](SysproxyHost& t) { fs::create_directories(t.services_file()); },
         "保存 macOS 代理备份失败: Is a directory (os error 21)"},
        {"web proxy read fails and prints nothing", failing_read("-getwebproxy", 1, ""),
         "读取 Wi-Fi 的网页代理（HTTP）失败: 退出码 1"},
        {"secure web proxy read prints an error", failing_read("-getsecurewebproxy", 4, invalid),
         "读取 Wi-Fi 的安全网页代理（HTTPS）失败: ** Error: The parameters were not valid."},
        {"bypass list read prints an error", failing_read("-getproxybypassdomains", 4, invalid),
         "读取 Wi-Fi 的代理绕过列表失败: ** Error: The parameters were not valid."},
        // Port 0 would switch the user's proxy off at the restore.
        {"web proxy port unreadable",
         failing_read("-getwebproxy", 0, "Enabled: Yes\nServer: proxy.corp\nPort: 3128x\n"),
         "读取 Wi-Fi 的网页代理（HTTP）失败: Enabled: Yes\nServer: proxy.corp\nPort: 3128x"},
        {"web proxy answer cut before its port",
         failing_read("-getwebproxy", 1, "Enabled: Yes\nServer: proxy.corp\n"),
         "读取 Wi-Fi 的网页代理（HTTP）失败: Enabled: Yes\nServer: proxy.corp"},
        // The error line would be saved as an entry, and set on the service.
        {"bypass list read prints an error with exit code 0",
         failing_read("-getproxybypassdomains", 0, invalid),
         "读取 Wi-Fi 的代理绕过列表失败: ** Error: The parameters were not valid."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data.path());
        runtime = data.path() / "runtime";
        const fs::path tool = host.path() / "usr/sbin/networksetup";
        if (!fs::is_symlink(tool))
            fs::create_symlink(testsupport::bin_dir() / "macos-host-standin", tool);
        use(state);
        c.arrange(*this);
        const Json before = host.state()["network"];
        auto r = sysproxy::enable_system_proxy(runtime, kPort);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.want);
        EXPECT_EQ(host.state()["network"], before);
        for (const auto& call : calls(host))
            EXPECT_TRUE(call[0].starts_with("-get") || call[0] == "-listnetworkserviceorder")
                << call[0];
        EXPECT_FALSE(fs::is_regular_file(services_file()));

        clear_calls(host);
        ASSERT_TRUE(sysproxy::restore_system_proxy(runtime, kPort).ok());
        EXPECT_EQ(host.state()["network"], before);
    }
}

TEST_F(SysproxyHost, SafeModeTouchesNothing) {
    use(host_state({service("Wi-Fi", "en0")}, "en0", {{"en0", iface(true, "10.0.0.2")}}));
    write_service_backup("[]");
    ScopedEnv on("TOVRIN_SAFE_MODE", "1");
    EXPECT_EQ(sysproxy::enable_system_proxy(runtime, kPort).error(), safe_mode::ENV_LOCK_REFUSAL);
    EXPECT_EQ(sysproxy::restore_system_proxy(runtime, kPort).error(), safe_mode::ENV_LOCK_REFUSAL);
    EXPECT_TRUE(host.state()["calls"].empty());
    EXPECT_EQ(read_file(services_file()), "[]");
}
