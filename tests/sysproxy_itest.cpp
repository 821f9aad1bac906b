// The system proxy takeover and restore against the macOS host stand-in:
// real tool runs, a simulated host per test, the state read back.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "models.h"
#include "safe_mode.h"
#include "support/hostroot.h"
#include "support/sandbox.h"
#include "sysproxy/sysproxy.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testsupport::HostRoot;
using testsupport::read_file;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

constexpr uint16_t kPort = models::MIXED_PORT;
constexpr const char* kKinds[] = {"web", "secure_web", "socks"};

// ---- Host states ------------------------------------------------------------

Json iface(bool active, const char* inet = nullptr) {
    Json i = {{"status", active ? "active" : "inactive"}, {"inet", Json::array()}};
    if (inet) i["inet"].push_back(inet);
    return i;
}

Json proxy(bool enabled, const char* server, int port) {
    return {{"enabled", enabled}, {"server", server}, {"port", port}};
}

Json service(const char* name, const char* device, bool enabled = true) {
    return {{"name", name},
            {"device", device},
            {"enabled", enabled},
            {"web", proxy(false, "", 0)},
            {"secure_web", proxy(false, "", 0)},
            {"socks", proxy(false, "", 0)},
            {"bypass_domains", Json::array({"*.local", "169.254/16"})}};
}

Json host_state(std::vector<Json> services, const char* default_interface, Json interfaces) {
    Json net = {{"services", services}, {"interfaces", interfaces}};
    net["default_route"] = default_interface
                               ? Json{{"interface", default_interface}, {"gateway", "192.168.1.1"}}
                               : Json(nullptr);
    return {{"network", net}, {"calls", Json::array()}};
}

struct HostCase {
    const char* name;
    Json state;
    std::vector<std::string> targets;
};

std::vector<HostCase> host_cases() {
    std::vector<HostCase> cases;
    cases.push_back(
        {"one Wi-Fi service",
         host_state({service("Wi-Fi", "en0")}, "en0", {{"en0", iface(true, "192.168.1.23")}}),
         {"Wi-Fi"}});
    cases.push_back(
        {"Wi-Fi plus active Ethernet",
         host_state({service("Ethernet", "en7"), service("Wi-Fi", "en0")}, "en0",
                    {{"en0", iface(true, "192.168.1.23")}, {"en7", iface(true, "10.1.0.9")}}),
         {"Wi-Fi", "Ethernet"}});
    cases.push_back({"disabled services",
                     host_state({service("Bluetooth PAN", "en6", false), service("Wi-Fi", "en0"),
                                 service("Ethernet", "en5", false)},
                                "en0",
                                {{"en0", iface(true, "192.168.1.23")},
                                 {"en5", iface(true, "10.1.0.9")},
                                 {"en6", iface(true, "10.2.0.9")}}),
                     {"Wi-Fi"}});
    cases.push_back(
        {"a bridge interface",
         host_state(
             {service("Thunderbolt Bridge", "bridge0"), service("Wi-Fi", "en0")}, "en0",
             {{"bridge0", iface(true, "169.254.3.3")}, {"en0", iface(true, "192.168.1.23")}}),
         {"Wi-Fi"}});
    cases.push_back(
        {"no default route",
         host_state({service("Thunderbolt Bridge", "bridge0"), service("Ethernet", "en1"),
                     service("wi-fi", "en0")},
                    nullptr,
                    {{"bridge0", iface(false)}, {"en1", iface(false)}, {"en0", iface(false)}}),
         {"wi-fi"}});
    {
        Json wifi = service("Wi-Fi", "en0");
        wifi["web"] = proxy(true, "proxy.corp", 3128);
        wifi["secure_web"] = proxy(false, "proxy.corp", 3129);  // set up, switched off
        wifi["socks"] = proxy(true, "10.0.0.5", 1080);
        wifi["bypass_domains"] = {"*.corp", "10.0.0.0/8", "*.local"};
        Json eth = service("Ethernet", "en7");
        eth["socks"] = proxy(true, "localhost", 1086);
        eth["bypass_domains"] = Json::array();
        Json vpn = service("Corp VPN", "");
        vpn["web"] = proxy(true, "vpn.proxy", 8080);
        cases.push_back(
            {"existing proxies and bypass lists",
             host_state({wifi, eth, vpn}, "en0",
                        {{"en0", iface(true, "192.168.1.23")}, {"en7", iface(true, "10.1.0.9")}}),
             {"Wi-Fi", "Ethernet"}});
    }
    return cases;
}

// ---- Reading the host back ----------------------------------------------------

Json normalized_network(const Json& state) {
    Json net = state.at("network");
    for (auto& s : net["services"]) {
        for (const char* k : kKinds) {
            Json e = s.value(k, Json::object());
            s[k] =
                proxy(e.value("enabled", false), e.value("server", "").c_str(), e.value("port", 0));
        }
        if (!s.contains("bypass_domains")) s["bypass_domains"] = Json::array();
        if (!s.contains("enabled")) s["enabled"] = true;
    }
    return net;
}

// The network equals the original, field by field. The one thing macOS
// cannot give back: a proxy kind that never had a host keeps the host and
// port the takeover set, switched off.
void expect_host_restored(const Json& original, const Json& now) {
    Json want = normalized_network(original);
    Json got = normalized_network(now);
    ASSERT_EQ(got["services"].size(), want["services"].size());
    for (size_t i = 0; i < want["services"].size(); ++i) {
        for (const char* k : kKinds) {
            const Json& w = want["services"][i][k];
            Json& g = got["services"][i][k];
            if (!w["enabled"].get<bool>() && w["server"] == "" &&
                g == proxy(false, "127.0.0.1", kPort))
                g = w;
        }
    }
    EXPECT_EQ(got.dump(2), want.dump(2));
}

using Call = std::vector<std::string>;

std::vector<Call> calls(const HostRoot& h, const std::string& tool = "networksetup") {
    std::vector<Call> out;
    for (const auto& c : h.state().value("calls", Json::array()))
        if (c["tool"] == tool) out.push_back(c["args"].get<Call>());
    return out;
}

// The networksetup calls that change something (not the getters and listings).
std::vector<Call> change_calls(const HostRoot& h) {
    std::vector<Call> out;
    for (auto& c : calls(h))
        if (!c[0].starts_with("-get") && !c[0].starts_with("-list")) out.push_back(c);
    return out;
}

void clear_calls(HostRoot& h) {
    Json s = h.state();
    s["calls"] = Json::array();
    s.erase("inject");
    h.set_state(s);
}

void inject(HostRoot& h, Json rule) {
    Json s = h.state();
    s["inject"] = Json::array({rule});
    h.set_state(s);
}

Json fail_kth_networksetup(size_t k) {
    return {{"tool", "networksetup"},
            {"skip", k - 1},
            {"times", 1},
            {"exit", 4},
            {"stderr", "injected failure\n"}};
}

Json service_of(const Json& state, const std::string& name) {
    for (const auto& s : state["network"]["services"])
        if (s["name"] == name) return s;
    return nullptr;
}

std::vector<std::string> takeover_bypass() {
    return {sysproxy::TAKEOVER_BYPASS_DOMAINS.begin(), sysproxy::TAKEOVER_BYPASS_DOMAINS.end()};
}

class SysproxyHost : public ::testing::Test {
  public:
    HostRoot host;
    TempDir data;
    ScopedEnv safe{"TOVRIN_SAFE_MODE", std::nullopt};
    fs::path runtime = data.path() / "runtime";
    fs::path summary() const { return runtime / sysproxy::SUMMARY_BACKUP_FILE; }
    fs::path services_file() const { return runtime / sysproxy::SERVICE_BACKUP_FILE; }
    void use(const Json& state) { host.set_state(state); }
    void write_service_backup(const std::string& text) {
        fs::create_directories(runtime);
        write_file(services_file(), text);
    }
};

std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? " / " : "") + v[i];
    return out;
}

}  // namespace

// ---- Reading the effective proxy ----------------------------------------------

// scutil prints the primary service's dictionary, then one scoped dictionary
// per active interface; later keys win and every exception list adds up.
TEST_F(SysproxyHost, ReadsTheEffectiveProxyAsScutilPrintsIt) {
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
    const std::vector<Case> cases = {
        {"only the primary service is active",
         host_state({eth, wifi}, "en0", {{"en0", iface(true, "10.0.0.2")}, {"en1", iface(false)}}),
         sysproxy::SavedSystemProxy{1, "127.0.0.1:7890", "*.local;169.254/16;*.local;169.254/16"}},
        {"another active service's scoped dictionary comes last",
         host_state({eth, wifi}, "en0",
                    {{"en0", iface(true, "10.0.0.2")}, {"en1", iface(true, "10.0.1.2")}}),
         sysproxy::SavedSystemProxy{1, "other:8080",
                                    "*.local;169.254/16;*.local;169.254/16;*.corp"}},
        {"no network", host_state({eth, wifi}, nullptr, Json::object()),
         sysproxy::SavedSystemProxy{0, "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use(c.state);
        EXPECT_EQ(sysproxy::read_current_system_proxy(), c.want);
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

    inject(host, {{"tool", "scutil"}, {"exit", 1}, {"stdout", "HTTPEnable : 1\n"}});
    EXPECT_FALSE(sysproxy::read_current_system_proxy());
    EXPECT_FALSE(sysproxy::is_system_proxy_pointing_to_us(kPort));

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
        fs::remove_all(runtime);
        if (c.text) {
            fs::create_directories(runtime);
            write_file(summary(), *c.text);
        }
        EXPECT_EQ(sysproxy::load_saved_backup(runtime), c.want);
        if (c.text) {
            EXPECT_EQ(read_file(summary()), *c.text);
        }
    }
}

// ---- networksetup access and targets -----------------------------------------------

TEST_F(SysproxyHost, RunNetworksetupMessages) {
    use(host_state({service("Wi-Fi", "en0")}, "en0", {{"en0", iface(true, "10.0.0.2")}}));
    EXPECT_TRUE(sysproxy::run_networksetup({"-setwebproxystate", "Wi-Fi", "off"}).ok());

    auto unknown = sysproxy::run_networksetup({"-setwebproxystate", "Nope", "off"});
    EXPECT_EQ(unknown.error(),
              "networksetup 执行失败 (-setwebproxystate Nope off): Nope is not a recognized "
              "network service.\n** Error: The parameters were not valid.");

    inject(host, {{"tool", "networksetup"}, {"stdout", "out\n"}, {"stderr", "  err  \n"}});
    EXPECT_EQ(sysproxy::run_networksetup({"-setwebproxy", "Wi-Fi", "h", "1"}).error(),
              "networksetup 执行失败 (-setwebproxy Wi-Fi h 1): err");

    inject(host, {{"tool", "networksetup"}, {"stdout", ""}, {"stderr", ""}});
    EXPECT_EQ(sysproxy::run_networksetup({"-setwebproxy", "Wi-Fi", "h", "1"}).error(),
              "networksetup 执行失败 (-setwebproxy Wi-Fi h 1): ");

    fs::remove(host.path() / "usr/sbin/networksetup");
    EXPECT_EQ(sysproxy::run_networksetup({"-setwebproxy", "Wi-Fi", "h", "1"}).error(),
              "调用 networksetup 失败: No such file or directory (os error 2)");
}

TEST_F(SysproxyHost, TargetsFollowTheHostState) {
    for (const auto& c : host_cases()) {
        SCOPED_TRACE(c.name);
        use(c.state);
        EXPECT_EQ(sysproxy::list_target_network_services(), c.targets);
    }
}

TEST_F(SysproxyHost, TargetListingRunsEachToolAsTheChoiceNeeds) {
    use(host_state({service("Ethernet", "en7"), service("Wi-Fi", "en0"),
                    service("Thunderbolt Bridge", "bridge0")},
                   "en0", {{"en0", iface(true, "10.0.0.2")}, {"en7", iface(true, "10.0.1.2")}}));
    ASSERT_EQ(sysproxy::list_target_network_services(),
              (std::vector<std::string>{"Wi-Fi", "Ethernet"}));
    EXPECT_EQ(calls(host), (std::vector<Call>{{"-listnetworkserviceorder"}}));
    EXPECT_EQ(calls(host, "route"), (std::vector<Call>{{"-n", "get", "default"}}));
    // The default route's device is asked again in the second pass.
    EXPECT_EQ(calls(host, "ifconfig"), (std::vector<Call>{{"en7"}, {"en0"}}));

    // A failed listing ends the choice before any other tool runs.
    clear_calls(host);
    inject(host, {{"tool", "networksetup"},
                  {"exit", 4},
                  {"stdout", "(1) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n"}});
    EXPECT_TRUE(sysproxy::list_target_network_services().empty());
    EXPECT_TRUE(calls(host, "route").empty());
    EXPECT_TRUE(calls(host, "ifconfig").empty());

    // Without route and ifconfig, the fallback still picks a service.
    clear_calls(host);
    fs::remove(host.path() / "sbin/route");
    fs::remove(host.path() / "sbin/ifconfig");
    EXPECT_EQ(sysproxy::list_target_network_services(), (std::vector<std::string>{"Wi-Fi"}));
}

TEST_F(SysproxyHost, ReadersIgnoreTheExitCodeAndDefaultWithoutTool) {
    Json wifi = service("Wi-Fi", "en0");
    wifi["socks"] = proxy(true, "s", 1080);
    use(host_state({wifi}, "en0", {{"en0", iface(true, "10.0.0.2")}}));
    EXPECT_EQ(sysproxy::read_mac_service_proxy_entry("Wi-Fi", "-getsocksfirewallproxy"),
              (sysproxy::MacProxyEntry{true, "s", 1080}));
    EXPECT_EQ(sysproxy::read_mac_service_bypass_domains("Wi-Fi"),
              (std::vector<std::string>{"*.local", "169.254/16"}));

    inject(host, {{"tool", "networksetup"},
                  {"exit", 9},
                  {"stdout", "Enabled: Yes\nServer: x\nPort: 2\nb.example\n"}});
    EXPECT_EQ(sysproxy::read_mac_service_proxy_entry("Wi-Fi", "-getwebproxy"),
              (sysproxy::MacProxyEntry{true, "x", 2}));

    fs::remove(host.path() / "usr/sbin/networksetup");
    EXPECT_EQ(sysproxy::read_mac_service_proxy_entry("Wi-Fi", "-getwebproxy"),
              sysproxy::MacProxyEntry{});
    EXPECT_TRUE(sysproxy::read_mac_service_bypass_domains("Wi-Fi").empty());
}

// ---- Takeover then restore ------------------------------------------------------------

TEST_F(SysproxyHost, TakeoverThenRestoreGivesTheOriginalBack) {
    for (const auto& c : host_cases()) {
        SCOPED_TRACE(c.name);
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

        auto restored = sysproxy::restore_system_proxy(runtime, kPort);
        ASSERT_TRUE(restored.ok()) << restored.error();
        EXPECT_EQ(*restored, "已无痕还原 macOS 原有网络代理（" + joined(c.targets) + "）");
        expect_host_restored(c.state, host.state());
        EXPECT_FALSE(fs::exists(summary()));
        EXPECT_FALSE(fs::exists(services_file()));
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

TEST_F(SysproxyHost, FailingAnyTakeoverCallLeavesARestorableHost) {
    const auto cases = host_cases();
    const HostCase& c = cases.back();  // two targets, proxies and bypass lists set
    use(c.state);
    ASSERT_TRUE(sysproxy::enable_system_proxy(runtime, kPort).ok());
    const size_t n = calls(host).size();
    ASSERT_EQ(n, 1 + 8 * c.targets.size());

    for (size_t k = 1; k <= n; ++k) {
        SCOPED_TRACE("failing networksetup call " + std::to_string(k));
        fs::remove_all(runtime);
        use(c.state);
        inject(host, fail_kth_networksetup(k));
        auto taken = sysproxy::enable_system_proxy(runtime, kPort);
        const std::vector<Call> ran = calls(host);
        ASSERT_GE(ran.size(), k);
        const Call& failed = ran[k - 1];
        Json want = c.state;
        if (failed[0].starts_with("-get")) {
            // The backup's readers do not look at the exit code: the takeover
            // goes on with what the query printed (nothing), so that setting
            // is saved as off or empty and the restore leaves it so.
            ASSERT_TRUE(taken.ok()) << taken.error();
            for (auto& s : want["network"]["services"]) {
                if (s["name"] != failed[1]) continue;
                if (failed[0] == "-getproxybypassdomains")
                    s["bypass_domains"] = Json::array();
                else
                    s[failed[0] == "-getwebproxy"         ? "web"
                      : failed[0] == "-getsecurewebproxy" ? "secure_web"
                                                          : "socks"] =
                        proxy(false, "127.0.0.1", kPort);
            }
        } else {
            ASSERT_FALSE(taken.ok());
            if (k == 1) {
                EXPECT_EQ(taken.error(),
                          "未找到活跃的 macOS 网络服务（请确认 Wi-Fi 或以太网已连接）");
            } else {
                std::string args;
                for (const auto& a : failed) args += (args.empty() ? "" : " ") + a;
                EXPECT_EQ(taken.error(), "networksetup 执行失败 (" + args + "): injected failure");
            }
            // The services already changed are put back before the failure returns.
            expect_host_restored(c.state, host.state());
        }

        clear_calls(host);
        auto restored = sysproxy::restore_system_proxy(runtime, kPort);
        ASSERT_TRUE(restored.ok()) << restored.error();
        expect_host_restored(want, host.state());
    }
}

TEST_F(SysproxyHost, FailingAnyRestoreCallLeavesARestorableHost) {
    const auto cases = host_cases();
    const HostCase& c = cases.back();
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
        if (failed[0] == "-setproxybypassdomains") {
            // Best effort: the restore goes on and consumes the backups; that
            // service keeps the takeover's bypass list.
            ASSERT_TRUE(first.ok()) << first.error();
            EXPECT_EQ(*first, "已无痕还原 macOS 原有网络代理（" + joined(c.targets) + "）");
            EXPECT_FALSE(fs::exists(services_file()));
            EXPECT_FALSE(fs::exists(summary()));
            Json want = c.state;
            for (auto& s : want["network"]["services"])
                if (s["name"] == failed[1]) s["bypass_domains"] = takeover_bypass();
            expect_host_restored(want, host.state());

            auto second = sysproxy::restore_system_proxy(runtime, kPort);
            ASSERT_TRUE(second.ok()) << second.error();
            EXPECT_EQ(*second, "系统代理已就绪");
            expect_host_restored(want, host.state());
            continue;
        }
        EXPECT_FALSE(first.ok());
        EXPECT_TRUE(fs::exists(services_file()));
        EXPECT_TRUE(fs::exists(summary()));

        auto second = sysproxy::restore_system_proxy(runtime, kPort);
        ASSERT_TRUE(second.ok()) << second.error();
        EXPECT_EQ(*second, "已无痕还原 macOS 原有网络代理（" + joined(c.targets) + "）");
        expect_host_restored(c.state, host.state());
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

TEST_F(SysproxyHost, TakeoverWithoutReadableSummaryKeepsTheOlderOne) {
    use(host_state({service("Wi-Fi", "en0")}, "en0", {{"en0", iface(true, "10.0.0.2")}}));
    fs::create_directories(runtime);
    write_file(summary(), "older");
    inject(host, {{"tool", "scutil"}, {"exit", 1}});
    ASSERT_TRUE(sysproxy::enable_system_proxy(runtime, kPort).ok());
    EXPECT_EQ(read_file(summary()), "older");
    EXPECT_TRUE(fs::exists(services_file()));
}

TEST_F(SysproxyHost, BackupQueriesReadWhatTheToolPrintsWhateverItsExitCode) {
    use(host_state({service("Wi-Fi", "en0")}, "en0", {{"en0", iface(true, "10.0.0.2")}}));
    Json s = host.state();
    s["inject"] = Json::array({{{"tool", "networksetup"},
                                {"args_prefix", {"-getwebproxy"}},
                                {"exit", 4},
                                {"stdout", "Enabled: Yes\nServer: proxy.corp\nPort: 3128\n"}},
                               {{"tool", "networksetup"},
                                {"args_prefix", {"-getproxybypassdomains"}},
                                {"exit", 4},
                                {"stdout", "*.corp\n"}}});
    host.set_state(s);
    auto taken = sysproxy::enable_system_proxy(runtime, kPort);
    ASSERT_TRUE(taken.ok()) << taken.error();
    EXPECT_EQ(*taken, "系统代理已自动接管（Wi-Fi → 127.0.0.1:17890）");
    const Json saved = Json::parse(read_file(services_file()));
    EXPECT_EQ(saved[0]["web"], proxy(true, "proxy.corp", 3128));
    EXPECT_EQ(saved[0]["bypass_domains"], Json({"*.corp"}));
}

TEST_F(SysproxyHost, TakeoverFailuresBeforeAnyChange) {
    const Json state =
        host_state({service("Wi-Fi", "en0")}, "en0", {{"en0", iface(true, "10.0.0.2")}});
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

// ---- Restore details -------------------------------------------------------------------

TEST_F(SysproxyHost, EmptyServiceBackupRunsNothingAndIsConsumed) {
    use(host_state({service("Wi-Fi", "en0")}, "en0", {{"en0", iface(true, "10.0.0.2")}}));
    write_service_backup("[]");
    write_file(summary(), "{}");
    auto r = sysproxy::restore_system_proxy(runtime, kPort);
    ASSERT_TRUE(r.ok());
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
        clear_calls(host);
        ASSERT_TRUE(sysproxy::restore_mac_proxy_entry("Wi-Fi", "-setwebproxy", "-setwebproxystate",
                                                      c.entry, kPort)
                        .ok());
        EXPECT_EQ(calls(host), c.want);
    }

    clear_calls(host);
    inject(host, {{"tool", "networksetup"},
                  {"args_prefix", {"-setwebproxy"}},
                  {"exit", 4},
                  {"stderr", "no"}});
    auto failed = sysproxy::restore_mac_proxy_entry("Wi-Fi", "-setwebproxy", "-setwebproxystate",
                                                    {true, "h", 1}, kPort);
    EXPECT_EQ(failed.error(), "networksetup 执行失败 (-setwebproxy Wi-Fi h 1): no");
    EXPECT_EQ(calls(host).size(), 1u);
}

TEST_F(SysproxyHost, EmptyBypassListIsClearedAndItsFailureDoesNotStopTheRestore) {
    use(host_state({service("Wi-Fi", "en0"), service("Ethernet", "en1")}, "en0",
                   {{"en0", iface(true, "10.0.0.2")}, {"en1", iface(true, "10.0.1.2")}}));
    const std::string backup = R"([
  {"service": "Wi-Fi", "web": [false, "", 0], "secure_web": [false, "", 0],
   "socks": [false, "", 0], "bypass_domains": []},
  {"service": "Ethernet", "web": [false, "", 0], "secure_web": [false, "", 0],
   "socks": [false, "", 0], "bypass_domains": ["a", "b"]}
])";
    write_service_backup(backup);
    write_file(summary(), "{}");
    inject(host, {{"tool", "networksetup"},
                  {"args_prefix", {"-setproxybypassdomains", "Wi-Fi"}},
                  {"exit", 4}});
    auto r = sysproxy::restore_system_proxy(runtime, kPort);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "已无痕还原 macOS 原有网络代理（Wi-Fi / Ethernet）");
    const auto ran = calls(host);
    EXPECT_NE(std::find(ran.begin(), ran.end(), Call{"-setproxybypassdomains", "Wi-Fi", "Empty"}),
              ran.end());
    EXPECT_NE(
        std::find(ran.begin(), ran.end(), Call{"-setproxybypassdomains", "Ethernet", "a", "b"}),
        ran.end());
    EXPECT_EQ(service_of(host.state(), "Ethernet")["bypass_domains"], Json({"a", "b"}));
    // The backups are consumed all the same: a later restore must not replay
    // them over whatever the user sets meanwhile.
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
        EXPECT_EQ(*r, "已清理本机代理 (17890)");
        EXPECT_EQ(service_of(host.state(), "Wi-Fi")["web"], proxy(false, "127.0.0.1", kPort));
        EXPECT_EQ(read_file(services_file()), f.text);
        EXPECT_FALSE(fs::exists(summary()));

        // Not pointing at us: nothing runs, nothing is deleted.
        use(idle);
        write_file(summary(), "{}");
        auto idle_result = sysproxy::restore_system_proxy(runtime, kPort);
        ASSERT_TRUE(idle_result.ok());
        EXPECT_EQ(*idle_result, "系统代理已就绪");
        EXPECT_EQ(host.state()["network"], idle["network"]);
        EXPECT_EQ(read_file(services_file()), f.text);
        EXPECT_TRUE(fs::exists(summary()));
        for (const auto& call : change_calls(host)) ADD_FAILURE() << "ran networksetup " << call[0];
    }
}
