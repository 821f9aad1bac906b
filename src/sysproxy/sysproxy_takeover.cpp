// Pointing the network services in use at the engine, and putting their
// saved settings back.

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
    MacProxyEntry MacServiceProxyBackup::*entry;
};
constexpr ProxyVerbs kKinds[] = {
    {"-getwebproxy", "-setwebproxy", "-setwebproxystate", &MacServiceProxyBackup::web},
    {"-getsecurewebproxy", "-setsecurewebproxy", "-setsecurewebproxystate",
     &MacServiceProxyBackup::secure_web},
    {"-getsocksfirewallproxy", "-setsocksfirewallproxy", "-setsocksfirewallproxystate",
     &MacServiceProxyBackup::socks},
};

MacServiceProxyBackup read_service_backup(const std::string& service) {
    MacServiceProxyBackup b;
    b.service = service;
    for (const auto& k : kKinds) b.*k.entry = read_mac_service_proxy_entry(service, k.get);
    b.bypass_domains = read_mac_service_bypass_domains(service);
    return b;
}

// Best effort: a bypass list left as the takeover set it only keeps local
// ranges off the proxy.
void restore_bypass_domains(const MacServiceProxyBackup& b) {
    std::vector<std::string> args = {"-setproxybypassdomains", b.service};
    if (b.bypass_domains.empty())
        args.push_back("Empty");
    else
        args.insert(args.end(), b.bypass_domains.begin(), b.bypass_domains.end());
    (void)run_networksetup(args);
}

// Undoes a takeover that failed part-way: the caller stops the engine, and a
// service left pointing at it would lose its network. Every kind is tried.
void roll_back(const std::vector<MacServiceProxyBackup>& saved, size_t changed, uint16_t port) {
    for (size_t i = 0; i < changed && i < saved.size(); ++i) {
        for (const auto& k : kKinds)
            (void)restore_mac_proxy_entry(saved[i].service, k.set, k.state, saved[i].*k.entry,
                                          port);
        restore_bypass_domains(saved[i]);
    }
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

}  // namespace

tovrin::Status restore_mac_proxy_entry(const std::string& service, std::string_view set_verb,
                                       std::string_view state_verb, const MacProxyEntry& entry,
                                       uint16_t port) {
    const bool ours = entry.port == port && (entry.server == models::LOOPBACK_HOST ||
                                             tovrin::iequals_ascii(entry.server, "localhost"));
    const bool named = !entry.server.empty() && entry.port != 0;
    if (!entry.enabled || !named || ours) {
        // The takeover overwrote host and port; a switched-off proxy the user
        // had set up gets them back, or they would be lost.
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

    // One reading serves both the pointing test and the summary backup.
    const std::optional<SavedSystemProxy> current = read_current_system_proxy();
    std::optional<std::vector<MacServiceProxyBackup>> saved;
    if (!(current && points_to_port(*current, port))) {
        if (current) {
            auto st = tovrin::write_file_atomic(runtime_dir / SUMMARY_BACKUP_FILE,
                                                detail::encode_summary(*current));
            if (!st) return tovrin::fail(tovrin::fill("保存系统代理备份失败: {}", {st.error()}));
        }
        std::vector<MacServiceProxyBackup> backups;
        backups.reserve(targets.size());
        for (const auto& service : targets) backups.push_back(read_service_backup(service));
        auto st = tovrin::write_file_atomic(runtime_dir / SERVICE_BACKUP_FILE,
                                            detail::encode_services(backups));
        if (!st) return tovrin::fail(tovrin::fill("保存 macOS 代理备份失败: {}", {st.error()}));
        saved = std::move(backups);
    }
    // Otherwise the proxy is already ours: the backups of the first takeover
    // stay, so that a restore brings back the settings from before it.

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
                if (saved) roll_back(*saved, i + 1, port);
                return st.message();
            }
        }
    }
    return tovrin::fill("系统代理已自动接管（{} → 127.0.0.1:{}）",
                        {tovrin::join(targets, " / "), port_text});
}

tovrin::Result<std::string> restore_system_proxy(const fs::path& runtime_dir, uint16_t port) {
    if (auto gate = safe_mode::assert_mutations_allowed(); !gate) return gate.message();

    std::optional<std::vector<MacServiceProxyBackup>> saved;
    if (auto text = detail::read_text_file(runtime_dir / SERVICE_BACKUP_FILE))
        saved = detail::decode_services(*text);

    if (saved) {
        std::vector<std::string> restored;
        for (const auto& b : *saved) {
            // Both files stay on failure, so the next restore tries again.
            for (const auto& k : kKinds)
                if (auto st = restore_mac_proxy_entry(b.service, k.set, k.state, b.*k.entry, port);
                    !st)
                    return st.message();
            restore_bypass_domains(b);
            restored.push_back(b.service);
        }
        remove_quietly(runtime_dir / SERVICE_BACKUP_FILE);
        remove_quietly(runtime_dir / SUMMARY_BACKUP_FILE);
        return tovrin::fill("已无痕还原 macOS 原有网络代理（{}）", {tovrin::join(restored, " / ")});
    }

    // No usable backup: only a proxy still pointing at the engine is switched off.
    if (!is_system_proxy_pointing_to_us(port)) return std::string("系统代理已就绪");
    for (const auto& service : list_target_network_services())
        for (const auto& k : kKinds) (void)run_networksetup({std::string(k.state), service, "off"});
    remove_quietly(runtime_dir / SUMMARY_BACKUP_FILE);
    return tovrin::fill("已清理本机代理 ({})", {std::to_string(port)});
}

}  // namespace sysproxy
