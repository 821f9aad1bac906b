// Pointing the network services in use at the engine, and putting their
// saved settings back.

#include <algorithm>
#include <system_error>

#include "models.h"
#include "safe_mode.h"
#include "sysproxy/sysproxy.h"
#include "sysproxy/sysproxy_detail.h"
#include "util/atomic_file.h"
#include "util/text.h"

namespace sysproxy {

namespace fs = std::filesystem;

namespace {

struct ProxyVerbs {
    std::string_view get, set, state;
    std::string_view label;  // as the user's network settings name it
    MacProxyEntry MacServiceProxyBackup::*entry;
};
constexpr ProxyVerbs kKinds[] = {
    {"-getwebproxy", "-setwebproxy", "-setwebproxystate", "网页代理（HTTP）",
     &MacServiceProxyBackup::web},
    {"-getsecurewebproxy", "-setsecurewebproxy", "-setsecurewebproxystate", "安全网页代理（HTTPS）",
     &MacServiceProxyBackup::secure_web},
    {"-getsocksfirewallproxy", "-setsocksfirewallproxy", "-setsocksfirewallproxystate",
     "SOCKS 代理", &MacServiceProxyBackup::socks},
};
constexpr std::string_view kBypassLabel = "代理绕过列表";

// The service's settings as the takeover is to save them. A setting that
// cannot be read would be saved as "off" or "none", and the restore would
// then replace the user's own by that: it fails instead, naming it.
tovrin::Result<MacServiceProxyBackup> read_service_backup(const std::string& service) {
    const auto unread = [&](std::string_view label, const std::string& why) {
        return tovrin::fail(tovrin::fill("读取 {} 的{}失败: {}", {service, label, why}));
    };
    MacServiceProxyBackup b;
    b.service = service;
    for (const auto& k : kKinds) {
        auto entry = read_known_proxy_entry(service, k.get);
        if (!entry) return unread(k.label, entry.error());
        b.*k.entry = std::move(entry).value();
    }
    auto domains = read_known_bypass_domains(service);
    if (!domains) return unread(kBypassLabel, domains.error());
    b.bypass_domains = std::move(domains).value();
    return b;
}

// Sets the saved bypass list, "Empty" for none.
tovrin::Status restore_bypass_domains(const MacServiceProxyBackup& b) {
    std::vector<std::string> args = {"-setproxybypassdomains", b.service};
    if (b.bypass_domains.empty())
        args.push_back("Empty");
    else
        args.insert(args.end(), b.bypass_domains.begin(), b.bypass_domains.end());
    return run_networksetup(args);
}

// Undoes a takeover that failed part-way: the caller stops the engine, and a
// service left pointing at it would lose its network. Every kind is tried;
// tells whether every one was put back.
bool roll_back(const std::vector<MacServiceProxyBackup>& saved, size_t changed, uint16_t port) {
    bool all = true;
    for (size_t i = 0; i < changed && i < saved.size(); ++i) {
        const MacServiceProxyBackup& b = saved[i];
        for (const auto& k : kKinds) {
            const tovrin::Status st =
                restore_mac_proxy_entry(b.service, k.set, k.state, b.*k.entry, port);
            all = all && st.ok();
        }
        const tovrin::Status bypass = restore_bypass_domains(b);
        all = all && bypass.ok();
    }
    return all;
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// A restore killed between putting back a switched-off entry's host and port
// and switching it off leaves it on there; it is still the saved entry, off.
bool is_cut_short_replay(const MacProxyEntry& now, const MacProxyEntry& saved) {
    return now.enabled && !saved.enabled && !saved.server.empty() && saved.port != 0 &&
           now.server == saved.server && now.port == saved.port;
}

bool is_takeover_bypass(const std::vector<std::string>& domains) {
    return std::equal(domains.begin(), domains.end(), TAKEOVER_BYPASS_DOMAINS.begin(),
                      TAKEOVER_BYPASS_DOMAINS.end());
}

std::optional<std::vector<MacServiceProxyBackup>> load_service_backup(const fs::path& dir) {
    if (auto text = detail::read_text_file(dir / SERVICE_BACKUP_FILE))
        return detail::decode_services(*text);
    return std::nullopt;
}

// Switches off every entry of `services` that is on and points at us; tells
// whether it switched any. Best effort, as there is nothing to give back.
bool switch_off_ours(const std::vector<std::string>& services, uint16_t port) {
    bool any = false;
    for (const auto& service : services) {
        for (const auto& k : kKinds) {
            const MacProxyEntry now = read_mac_service_proxy_entry(service, k.get);
            if (!now.enabled || !entry_points_at(now, port)) continue;
            (void)run_networksetup({std::string(k.state), service, "off"});
            any = true;
        }
    }
    return any;
}

// What a restore does with one saved proxy kind: it gives back only what is
// still ours, so that a backup outliving its takeover (a failed roll-back
// or restore) never replaces a setting the user made since. A setting that
// cannot be read is given back, as the network comes first.
tovrin::Status give_back_entry(const std::string& service, const ProxyVerbs& k,
                               const MacProxyEntry& saved, uint16_t port) {
    if (auto now = read_known_proxy_entry(service, k.get)) {
        if (is_cut_short_replay(*now, saved))
            return run_networksetup({std::string(k.state), service, "off"});
        if (!now->enabled || !entry_points_at(*now, port)) return {};
    }
    return restore_mac_proxy_entry(service, k.set, k.state, saved, port);
}

// The bypass list likewise: only while it is still the takeover's.
tovrin::Status give_back_bypass(const MacServiceProxyBackup& b) {
    if (auto now = read_known_bypass_domains(b.service); now && !is_takeover_bypass(*now))
        return {};
    if (auto st = restore_bypass_domains(b); !st)
        return tovrin::fail(
            tovrin::fill("还原 {} 的{}失败: {}", {b.service, kBypassLabel, st.error()}));
    return {};
}

}  // namespace

tovrin::Status restore_mac_proxy_entry(const std::string& service, std::string_view set_verb,
                                       std::string_view state_verb, const MacProxyEntry& entry,
                                       uint16_t port) {
    const bool ours = entry_points_at(entry, port);
    const bool named = !entry.server.empty() && entry.port != 0;
    if (!entry.enabled || !named || ours) {
        // The takeover overwrote host and port; a switched-off proxy the user
        // had set up gets them back, or they would be lost. Setting them
        // switches it on until the state call: a takeover that finds it so
        // keeps the backup's record (see merge_service_backups).
        if (!entry.enabled && named && !ours) {
            if (auto st = run_networksetup(
                    {std::string(set_verb), service, entry.server, std::to_string(entry.port)});
                !st)
                return st;
        }
        return run_networksetup({std::string(state_verb), service, "off"});
    }
    if (auto st = run_networksetup(
            {std::string(set_verb), service, entry.server, std::to_string(entry.port)});
        !st)
        return st;
    return run_networksetup({std::string(state_verb), service, "on"});
}

tovrin::Result<std::string> enable_system_proxy(const fs::path& runtime_dir, uint16_t port) {
    if (auto gate = safe_mode::assert_mutations_allowed(); !gate) return gate.message();

    std::error_code ec;
    fs::create_directories(runtime_dir, ec);
    if (ec)
        return tovrin::fail(
            tovrin::fill("创建运行时目录失败: {}", {tovrin::os_error_text(ec.value())}));

    const std::vector<std::string> targets = list_target_network_services();
    if (targets.empty())
        return tovrin::fail("未找到活跃的 macOS 网络服务（请确认 Wi-Fi 或以太网已连接）");

    // Decided per service from its own settings: the effective summary lets
    // a later scoped dictionary hide a service that is still ours.
    const std::optional<std::vector<MacServiceProxyBackup>> earlier =
        load_service_backup(runtime_dir);
    std::vector<MacServiceProxyBackup> now;
    for (const auto& service : targets) {
        auto read = read_service_backup(service);
        if (!read) return read.message();
        now.push_back(std::move(read).value());
    }
    // A service taken over earlier that is no longer a target is not changed
    // now. When it cannot be read, whether it is still ours is not known:
    // its earlier record stays (the restore skips it once it is gone).
    std::vector<MacServiceProxyBackup> unread;
    if (earlier)
        for (const auto& b : *earlier)
            if (std::find(targets.begin(), targets.end(), b.service) == targets.end()) {
                auto read = read_service_backup(b.service);
                if (read)
                    now.push_back(std::move(read).value());
                else
                    unread.push_back(b);
            }
    bool kept = false;
    std::vector<MacServiceProxyBackup> saved = merge_service_backups(
        now, targets.size(), earlier.value_or(std::vector<MacServiceProxyBackup>{}), port, kept);
    saved.insert(saved.end(), unread.begin(), unread.end());
    kept = kept || !unread.empty();

    // The summary tells local VPN detection the user's proxy from before the
    // takeover: while an earlier takeover is outstanding, it already does.
    bool wrote_summary = false;
    if (!kept) {
        const std::optional<SavedSystemProxy> current = read_current_system_proxy();
        if (current && !points_to_port(*current, port)) {
            auto st = tovrin::write_file_atomic(runtime_dir / SUMMARY_BACKUP_FILE,
                                                detail::encode_summary(*current));
            if (!st) return tovrin::fail(tovrin::fill("保存系统代理备份失败: {}", {st.error()}));
            wrote_summary = true;
        }
    }
    // Written before the first change; left as it is when nothing in it changes.
    const std::string text = detail::encode_services(saved);
    if (detail::read_text_file(runtime_dir / SERVICE_BACKUP_FILE) != text) {
        auto st = tovrin::write_file_atomic(runtime_dir / SERVICE_BACKUP_FILE, text);
        if (!st) return tovrin::fail(tovrin::fill("保存 macOS 代理备份失败: {}", {st.error()}));
    }

    const std::string host(models::LOOPBACK_HOST);
    const std::string port_text = std::to_string(port);
    for (size_t i = 0; i < targets.size(); ++i) {
        const std::string& service = targets[i];
        std::vector<std::vector<std::string>> commands = {
            {"-setwebproxy", service, host, port_text},
            {"-setsecurewebproxy", service, host, port_text},
            {"-setsocksfirewallproxy", service, host, port_text},
            {"-setproxybypassdomains", service},
        };
        commands.back().insert(commands.back().end(), TAKEOVER_BYPASS_DOMAINS.begin(),
                               TAKEOVER_BYPASS_DOMAINS.end());
        for (const auto& args : commands) {
            if (auto st = run_networksetup(args); !st) {
                // All put back, nothing points at the engine, so no restore
                // would consume this takeover's own backup: a later one would
                // replay it over what the user sets meanwhile. An earlier
                // backup holds the originals of what is still ours, and one
                // not all put back is still owed.
                if (roll_back(saved, i + 1, port) && !kept) {
                    remove_quietly(runtime_dir / SERVICE_BACKUP_FILE);
                    if (wrote_summary) remove_quietly(runtime_dir / SUMMARY_BACKUP_FILE);
                }
                return st.message();
            }
        }
    }
    return tovrin::fill("系统代理已自动接管（{} → 127.0.0.1:{}）",
                        {tovrin::join(targets, " / "), port_text});
}

tovrin::Result<std::string> restore_system_proxy(const fs::path& runtime_dir, uint16_t port) {
    if (auto gate = safe_mode::assert_mutations_allowed(); !gate) return gate.message();

    const std::optional<std::vector<MacServiceProxyBackup>> saved =
        load_service_backup(runtime_dir);
    if (!saved) {
        // No usable backup: only what still points at the engine is switched off.
        if (!switch_off_ours(list_all_network_services().value_or(std::vector<std::string>{}),
                             port))
            return std::string("系统代理已就绪");
        remove_quietly(runtime_dir / SUMMARY_BACKUP_FILE);
        return tovrin::fill("已清理本机代理 ({})", {std::to_string(port)});
    }

    std::vector<std::string> restored, skipped;
    // A failed bypass write lets the others go on; its backup stays, so the
    // next restore gives the list back.
    std::vector<std::string> failures;
    std::optional<std::vector<std::string>> existing;  // listed at the first failure
    for (const auto& b : *saved) {
        tovrin::Status st;
        for (const auto& k : kKinds) {
            st = give_back_entry(b.service, k, b.*k.entry, port);
            if (!st) break;
        }
        if (!st) {
            // A service renamed or removed since can never be given back: it
            // must not hold the others on our port for good.
            if (!existing) existing = list_all_network_services();
            if (existing &&
                std::find(existing->begin(), existing->end(), b.service) == existing->end()) {
                skipped.push_back(b.service);
                continue;
            }
            // Both files stay, so the next restore tries again.
            failures.push_back(st.error());
            return tovrin::fail(tovrin::join(failures, "；"));
        }
        if (auto bypass = give_back_bypass(b); !bypass) failures.push_back(bypass.error());
        restored.push_back(b.service);
    }
    // What took a skipped service's place may still point at the engine.
    if (!skipped.empty()) switch_off_ours(existing.value_or(std::vector<std::string>{}), port);
    if (!failures.empty()) return tovrin::fail(tovrin::join(failures, "；"));
    remove_quietly(runtime_dir / SERVICE_BACKUP_FILE);
    remove_quietly(runtime_dir / SUMMARY_BACKUP_FILE);
    // With every saved service gone, there is nothing restored to name.
    std::string text;
    if (!restored.empty() || skipped.empty())
        text = tovrin::fill("已无痕还原 macOS 原有网络代理（{}）", {tovrin::join(restored, " / ")});
    if (!skipped.empty()) {
        if (!text.empty()) text += "；";
        text += tovrin::fill("已跳过不存在的网络服务（{}）", {tovrin::join(skipped, " / ")});
    }
    return text;
}

bool is_any_service_pointing_to_us(uint16_t port) {
    for (const auto& service : list_all_network_services().value_or(std::vector<std::string>{}))
        for (const auto& k : kKinds) {
            const MacProxyEntry now = read_mac_service_proxy_entry(service, k.get);
            if (now.enabled && entry_points_at(now, port)) return true;
        }
    return false;
}

bool takeover_left_over(const fs::path& runtime_dir, uint16_t port) {
    std::error_code ec;
    if (!fs::exists(runtime_dir / SERVICE_BACKUP_FILE, ec)) return false;
    return is_any_service_pointing_to_us(port);
}

bool entry_points_at(const MacProxyEntry& entry, uint16_t port) {
    return entry.port == port && (entry.server == models::LOOPBACK_HOST ||
                                  tovrin::iequals_ascii(entry.server, "localhost"));
}

std::vector<MacServiceProxyBackup> merge_service_backups(
    const std::vector<MacServiceProxyBackup>& now, size_t target_count,
    const std::vector<MacServiceProxyBackup>& earlier, uint16_t port, bool& kept) {
    kept = false;
    std::vector<MacServiceProxyBackup> out;
    for (size_t i = 0; i < now.size(); ++i) {
        MacServiceProxyBackup b = now[i];
        const MacServiceProxyBackup* before = nullptr;
        for (const auto& e : earlier)
            if (e.service == b.service) {
                before = &e;
                break;
            }
        bool ours = false;
        if (before) {
            for (const auto& k : kKinds) {
                if (!entry_points_at(b.*k.entry, port) &&
                    !is_cut_short_replay(b.*k.entry, before->*k.entry))
                    continue;
                b.*k.entry = before->*k.entry;
                ours = true;
            }
            if (is_takeover_bypass(b.bypass_domains)) {
                b.bypass_domains = before->bypass_domains;
                ours = true;
            }
        }
        kept = kept || ours;
        if (i < target_count || ours) out.push_back(std::move(b));
    }
    return out;
}

}  // namespace sysproxy
