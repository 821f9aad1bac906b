// The browsers' WebRTC policy, read and written through /usr/bin/defaults.

#include <utility>

#include "env_guard/env_guard.h"
#include "platform/host.h"
#include "platform/process.h"
#include "util/text.h"

namespace env_guard {
namespace {

constexpr std::string_view kChromeDomain = "com.google.Chrome";

std::filesystem::path preferences_dir() {
    return platform::home_dir().value_or(".") / "Library" / "Preferences";
}

bool handled(const WebRtcBrowser& b, const std::filesystem::path& prefs) {
    if (b.domain == kChromeDomain) return true;
    std::error_code ec;
    if (std::filesystem::exists(platform::host_path(b.app_path), ec)) return true;
    return std::filesystem::exists(prefs / (std::string(b.domain) + ".plist"), ec);
}

tovrin::Result<platform::ToolOutput> defaults(std::vector<std::string> args) {
    return platform::run_tool(platform::tools::DEFAULTS, args);
}

tovrin::Result<platform::ToolOutput> write_value(std::string_view domain, std::string_view value) {
    return defaults({"write", std::string(domain), std::string(WEBRTC_POLICY_KEY), "-string",
                     std::string(value)});
}

// What a read that did not answer says: the tool's own words, else how it ended.
std::string read_failure(const platform::ToolOutput& out) {
    std::string text = tovrin::trim(out.stderr_text);
    if (!text.empty()) return text;
    return platform::ended_text(out);
}

// One read of a browser's policy, and whether the tool could be spawned.
struct ValueRead {
    tovrin::Result<std::optional<std::string>> value;
    bool spawned = true;
};

// The policy value as the tool reports it (trimmed; none when the key is
// not set), or why it is not known: the read could not be started, was
// refused or killed, or failed with anything but the tool's answer for a
// missing key.
ValueRead read_policy(std::string_view domain) {
    auto attempt = platform::attempt_tool(
        platform::tools::DEFAULTS, {"read", std::string(domain), std::string(WEBRTC_POLICY_KEY)});
    auto& run = attempt.output;
    if (!run.ok()) return {run.message(), attempt.failure != platform::ToolFailure::NotStarted};
    if (run->success()) {
        std::string value = tovrin::trim(run->stdout_text);
        if (value.empty()) return {std::optional<std::string>()};
        return {std::optional<std::string>(std::move(value))};
    }
    if (run->exit_code == 1 && run->stderr_text.find("does not exist") != std::string::npos)
        return {std::optional<std::string>()};
    return {tovrin::fail(read_failure(*run))};
}

tovrin::Result<std::optional<std::string>> read_value(std::string_view domain) {
    return read_policy(domain).value;
}

// Puts a value read just now back as it was: written again, or the key
// removed. True only when a read shows it back.
bool put_back(std::string_view domain, const std::optional<std::string>& value) {
    if (value) {
        (void)write_value(domain, *value);
    } else {
        (void)defaults({"delete", std::string(domain), std::string(WEBRTC_POLICY_KEY)});
    }
    const auto now = read_value(domain);
    return now.ok() && now.value() == value;
}

}  // namespace

std::optional<std::string> read_mac_default_string(std::string_view domain) {
    auto value = read_value(domain);
    return value.ok() ? std::move(value).value() : std::nullopt;
}

tovrin::Result<std::vector<PlannedWebRtcWrite>> plan_webrtc_policies(
    const std::optional<std::vector<WebRtcEntryBackup>>& previous) {
    const std::filesystem::path prefs = preferences_dir();
    std::vector<PlannedWebRtcWrite> plan;
    for (const auto& browser : WEBRTC_BROWSERS) {
        if (!handled(browser, prefs)) continue;
        ValueRead current = read_policy(browser.domain);
        // A tool that cannot be spawned cannot write either: that is the
        // failure to name.
        if (!current.spawned)
            return tovrin::fail(tovrin::fill("写入 {} WebRTC 策略失败: {}",
                                             {browser.label, current.value.error()}));
        if (!current.value.ok())
            return tovrin::fail(tovrin::fill("读取 {} WebRTC 策略失败: {}",
                                             {browser.label, current.value.error()}));
        PlannedWebRtcWrite p{browser.label, {}, std::move(current.value).value()};
        std::optional<WebRtcEntryBackup> entry;
        if (previous) {
            for (const auto& e : *previous) {
                if (e.target == browser.domain) {
                    entry = e;
                    break;
                }
            }
        }
        p.entry = entry ? *entry
                        : WebRtcEntryBackup{std::string(browser.label), std::string(browser.domain),
                                            p.current.has_value(), p.current};
        plan.push_back(std::move(p));
    }
    return plan;
}

WebRtcWrites write_webrtc_policies(const std::vector<PlannedWebRtcWrite>& plan,
                                   const CallOff& called_off) {
    for (size_t i = 0; i < plan.size(); ++i) {
        // What was written stays: the record already holds its original,
        // for the request that took over.
        if (called_off && called_off()) return {tovrin::fail(std::string(APPLY_CALLED_OFF)), true};
        auto run = write_value(plan[i].entry.target, WEBRTC_POLICY_VALUE);
        std::optional<std::string> failure;
        if (!run.ok()) {
            failure = run.error();
        } else if (!run->success()) {
            failure = tovrin::trim(run->stderr_text);
        }
        if (failure) {
            // Nothing of this run is recorded, so nothing of it may stay:
            // not even the failed write, which a tool ended part-way (the
            // exit) may have made before it failed.
            const auto failed_now = read_value(plan[i].entry.target);
            bool all_back = (failed_now.ok() && failed_now.value() == plan[i].current) ||
                            put_back(plan[i].entry.target, plan[i].current);
            for (size_t j = i; j-- > 0;)
                all_back = put_back(plan[j].entry.target, plan[j].current) && all_back;
            return {tovrin::fail(
                        tovrin::fill("写入 {} WebRTC 策略失败: {}", {plan[i].label, *failure})),
                    false, all_back};
        }
    }
    return {};
}

tovrin::Result<std::vector<WebRtcEntryBackup>> apply_webrtc_policies(
    const std::optional<std::vector<WebRtcEntryBackup>>& previous) {
    auto planned = plan_webrtc_policies(previous);
    if (!planned.ok()) return planned.message();
    const std::vector<PlannedWebRtcWrite> plan = std::move(planned).value();
    if (auto written = write_webrtc_policies(plan); !written.status)
        return written.status.message();
    std::vector<WebRtcEntryBackup> result;
    for (const auto& p : plan) result.push_back(p.entry);
    return result;
}

std::vector<std::string> read_protected_browsers() {
    std::vector<std::string> labels;
    for (const auto& browser : WEBRTC_BROWSERS) {
        auto value = read_mac_default_string(browser.domain);
        if (value && value->size() == WEBRTC_POLICY_VALUE.size() &&
            tovrin::iequals_ascii(*value, WEBRTC_POLICY_VALUE))
            labels.emplace_back(browser.label);
    }
    return labels;
}

bool undo_webrtc_entry(const WebRtcEntryBackup& entry) {
    if (!entry.existed) {
        (void)defaults({"delete", entry.target, std::string(WEBRTC_POLICY_KEY)});
    } else if (entry.previous_value) {
        (void)write_value(entry.target, *entry.previous_value);
    } else {
        return true;  // a value that could not be read: nothing to put back
    }
    // Judged by what the browser holds now: deleting a key that is already
    // gone fails, yet leaves the browser as recorded. A read that fails
    // proves nothing, so the entry stays owed.
    const auto now = read_value(entry.target);
    if (!now.ok()) return false;
    return entry.existed ? now.value() == entry.previous_value : !now.value().has_value();
}

}  // namespace env_guard
