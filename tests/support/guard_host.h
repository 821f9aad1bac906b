#pragma once
// A simulated macOS host for environment-guard tests: a private host root
// (tool links, zone folders, /etc/localtime), a private HOME, safe mode off,
// no proxy variables, and helpers to set and read the browsers' preferences
// and the administrator prompt in the stand-in's state.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/hostroot.h"
#include "support/loopback_proxy.h"
#include "support/sandbox.h"
#include "support/timezone_host.h"

namespace testsupport {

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

}  // namespace testsupport
