#pragma once
// A simulated macOS host for environment-guard tests: a private host root
// (tool links, zone folders, /etc/localtime), a private HOME, safe mode off,
// no proxy variables, and helpers to set and read the browsers' preferences
// and the administrator prompt in the stand-in's state.

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mihomo_manager/mihomo_manager.h"
#include "models.h"
#include "support/core_harness.h"
#include "support/hostroot.h"
#include "support/loopback_proxy.h"
#include "support/network_host.h"
#include "support/sandbox.h"
#include "support/timezone_host.h"

namespace testsupport {

// The browsers' preference domains, the policy value and zone links the
// guard suites look at.
namespace browsers {
inline constexpr const char* kChrome = "com.google.Chrome";
inline constexpr const char* kEdge = "com.microsoft.edgemac";
inline constexpr const char* kBrave = "com.brave.Browser";
inline constexpr const char* kArc = "company.thebrowser.Browser";
inline constexpr const char* kPolicy = "disable_non_proxied_udp";
inline constexpr const char* kBerlinLink = "/var/db/timezone/zoneinfo/Europe/Berlin";
inline constexpr const char* kLosAngelesLink = "/var/db/timezone/zoneinfo/America/Los_Angeles";
}  // namespace browsers

class GuardHost : public ::testing::Test {
  protected:
    NoProxyEnv no_proxy_;
    HostRoot host_;
    TempDir home_;
    ScopedEnv home_env_{"HOME", home_.path().string()};
    ScopedEnv safe_mode_env_{"TOVRIN_SAFE_MODE", std::nullopt};

    static constexpr const char* kPolicyKey = "WebRtcIPHandlingPolicy";

    const std::filesystem::path& root() const { return host_.path(); }

    void edit_state(const std::function<void(nlohmann::json&)>& edit) {
        nlohmann::json s = host_.state();
        edit(s);
        host_.set_state(s);
    }

    // The browser's policy value in the simulated preferences; none when unset.
    std::optional<std::string> policy(const std::string& domain) const {
        nlohmann::json s = host_.state();
        auto d = s.value("defaults", nlohmann::json::object());
        if (!d.contains(domain) || !d[domain].contains(kPolicyKey)) return std::nullopt;
        return d[domain][kPolicyKey].get<std::string>();
    }
    void set_policy(const std::string& domain, const std::optional<std::string>& value) {
        edit_state([&](nlohmann::json& s) {
            if (value)
                s["defaults"][domain][kPolicyKey] = *value;
            else if (s.contains("defaults") && s["defaults"].contains(domain))
                s["defaults"][domain].erase(kPolicyKey);
        });
    }
    void fail_writes_to(const std::string& domain, const std::string& text) {
        edit_state([&](nlohmann::json& s) { s["defaults_write_errors"][domain] = text; });
    }

    void install_app(const std::string& macos_path) {
        std::filesystem::create_directories(root() / macos_path.substr(1) / "Contents");
    }
    void add_preferences_file(const std::string& domain) {
        auto dir = home_.path() / "Library/Preferences";
        std::filesystem::create_directories(dir);
        write_file(dir / (domain + ".plist"), "<plist/>");
    }

    // The user's own settings the guard changes: Chrome without the key,
    // Edge and Brave installed with values of their own, Arc absent; the zone
    // Europe/Berlin, with America/Los_Angeles laid out for the guard to set.
    void lay_out_users_browsers_and_zone() {
        lay_out_zones(root(), {"Europe/Berlin", "America/Los_Angeles"});
        set_zone(root(), "Europe/Berlin");
        install_app("/Applications/Microsoft Edge.app");
        install_app("/Applications/Brave Browser.app");
        set_policy("com.microsoft.edgemac", "default");
        set_policy("com.brave.Browser", "default_public_interface_only");
    }

    // "accept", "cancel" or "fail".
    void set_prompt(const std::string& answer) {
        edit_state([&](nlohmann::json& s) { s["admin_prompt"] = answer; });
    }
    std::vector<nlohmann::json> osascript_calls() const {
        nlohmann::json s = host_.state();
        std::vector<nlohmann::json> calls;
        for (const auto& c : s.value("osascript_calls", nlohmann::json::array()))
            calls.push_back(c);
        return calls;
    }
};

// The guard driven through the core's commands: the user's own browsers and
// zone, one plain Wi-Fi service, and a saved profile whose landing is
// `landing_server`.
class GuardCommandsHost : public GuardHost {
  protected:
    static constexpr std::array<const char*, 4> kDomains = {browsers::kChrome, browsers::kEdge,
                                                            browsers::kBrave, browsers::kArc};

    void lay_out(const std::string& landing_server) {
        lay_out_users_browsers_and_zone();
        edit_state([](nlohmann::json& s) {
            s["network"] = net::host_state({net::service("Wi-Fi", "en0")}, "en0",
                                           {{"en0", net::iface(true, "192.168.1.23")}})["network"];
        });
        ASSERT_TRUE(mihomo_manager::save_profile_to_disk(profile(landing_server)).ok());
    }

    static models::ServerProfile profile(const std::string& landing_server) {
        models::ServerProfile p;
        p.label = "mine";
        p.server_ip = "127.0.0.1:7890";
        p.provisioned_at = "2026-01-01T00:00:00+00:00";
        models::IspLandingConfig isp;
        isp.enabled = true;
        isp.server = landing_server;
        isp.port = 1080;
        p.isp_landing = isp;
        return p;
    }

    // What takes effect: each browser's policy value and the zone link.
    std::map<std::string, std::optional<std::string>> observed() const {
        std::map<std::string, std::optional<std::string>> m;
        for (const char* d : kDomains) m[d] = policy(d);
        m["/etc/localtime"] = localtime_link(root());
        return m;
    }
    static std::filesystem::path record() {
        return mihomo_manager::get_app_data_dir() / "runtime" / "prev_env_guard.json";
    }

    ScopedEnv xdg_{"XDG_DATA_HOME", std::nullopt};
    CoreHarness core;
};

}  // namespace testsupport
