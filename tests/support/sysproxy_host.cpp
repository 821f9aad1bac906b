#include "support/sysproxy_host.h"

#include "support/sandbox.h"

namespace testsupport::sysproxy_host {

namespace fs = std::filesystem;
using namespace testsupport::net;

namespace {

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

}  // namespace

// In these cases the expected list leaves out disabled services, the bridge and the service with
// no device, and puts the default route's service first. For example, Ethernet precedes Wi-Fi in
// the state but follows it in the expected list.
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
    // No default route and every interface down: only the Wi-Fi service is expected, with the
    // state's lower-case spelling.
    cases.push_back(
        {"no default route",
         host_state({service("Thunderbolt Bridge", "bridge0"), service("Ethernet", "en1"),
                     service("wi-fi", "en0")},
                    "", {{"bridge0", iface(false)}, {"en1", iface(false)}, {"en0", iface(false)}}),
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

// The args of each log entry for `tool` become a Call; a state without a calls key gives an empty
// list.
std::vector<Call> calls(const HostRoot& h, const std::string& tool) {
    std::vector<Call> out;
    for (const auto& c : h.state().value("calls", Json::array()))
        if (c["tool"] == tool) out.push_back(c["args"].get<Call>());
    return out;
}

// Keeps calls whose first argument is not a -get or -list query; for example, -getwebproxy is
// dropped and -setwebproxy is kept.
std::vector<Call> change_calls(const HostRoot& h) {
    std::vector<Call> out;
    for (auto& c : calls(h))
        if (!c[0].starts_with("-get") && !c[0].starts_with("-list")) out.push_back(c);
    return out;
}

// Also drops any pending injected failure, so the next test step starts from a clean log.
void clear_calls(HostRoot& h) {
    Json s = h.state();
    s["calls"] = Json::array();
    s.erase("inject");
    h.set_state(s);
}

// Replaces any rule injected earlier rather than adding to it.
void inject(HostRoot& h, const Json& rule) {
    Json s = h.state();
    s["inject"] = Json::array({rule});
    h.set_state(s);
}

// k counts from 1: k 3 gives skip 2, so the third networksetup call fails once with exit 4.
Json fail_kth_networksetup(size_t k) {
    return {{"tool", "networksetup"},
            {"skip", k - 1},
            {"times", 1},
            {"exit", 4},
            {"stderr", "injected failure\n"}};
}

// Only calls starting with `prefix` count. `skip` of them pass before one fails with exit 4.
Json fail_once(const Call& prefix, size_t skip) {
    return {{"tool", "networksetup"},
            {"args_prefix", prefix},
            {"skip", skip},
            {"times", 1},
            {"exit", 4},
            {"stderr", "injected failure\n"}};
}

std::vector<std::string> takeover_bypass() {
    return {sysproxy::TAKEOVER_BYPASS_DOMAINS.begin(), sysproxy::TAKEOVER_BYPASS_DOMAINS.end()};
}

// For example, {"a", "b"} gives "a / b", and an empty list gives "".
std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? " / " : "") + v[i];
    return out;
}

void SysproxyHost::write_service_backup(const std::string& text) {
    // The runtime directory is created first, since write_file does not create missing
    // directories.
    fs::create_directories(runtime);
    write_file(services_file(), text);
}

}  // namespace testsupport::sysproxy_host
