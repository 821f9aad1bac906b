// JSON forms of the backup records.

#include "json/json.h"
#include "sysproxy/sysproxy.h"
#include "sysproxy/sysproxy_detail.h"

namespace sysproxy {

// The key strings are the names in the backup files; every key is required, so renaming one makes
// existing backups fail to decode.
json::Record json_record(json::tag<SavedSystemProxy>) {
    static constexpr json::Field fields[] = {
        json::field<&SavedSystemProxy::proxy_enable>("proxy_enable"),
        json::field<&SavedSystemProxy::proxy_server>("proxy_server"),
        json::field<&SavedSystemProxy::proxy_override>("proxy_override"),
    };
    // fields is static, so the table lives for the program's whole run.
    return {"SavedSystemProxy", fields};
}

json::Record json_record(json::tag<MacProxyEntry>) {
    static constexpr json::Field fields[] = {
        json::field<&MacProxyEntry::enabled>("enabled"),
        json::field<&MacProxyEntry::server>("server"),
        json::field<&MacProxyEntry::port>("port"),
    };
    return {"MacProxyEntry", fields};
}

json::Record json_record(json::tag<MacServiceProxyBackup>) {
    static constexpr json::Field fields[] = {
        json::field<&MacServiceProxyBackup::service>("service"),
        json::field<&MacServiceProxyBackup::web>("web"),
        json::field<&MacServiceProxyBackup::secure_web>("secure_web"),
        json::field<&MacServiceProxyBackup::socks>("socks"),
        json::field<&MacServiceProxyBackup::bypass_domains>("bypass_domains"),
    };
    return {"MacServiceProxyBackup", fields};
}

namespace detail {

// The pretty text written here is what decode_summary reads back.
std::string encode_summary(const SavedSystemProxy& saved) { return json::to_pretty(saved); }

// The reason from from_text is dropped: callers only learn that the text could not be used.
std::optional<SavedSystemProxy> decode_summary(std::string_view text) {
    auto r = json::from_text<SavedSystemProxy>(text);
    if (!r) return std::nullopt;
    return std::move(r).value();
}

// The whole list is written as one JSON array, in the vector's order.
std::string encode_services(const std::vector<MacServiceProxyBackup>& services) {
    return json::to_pretty(services);
}

// The list is decoded as a whole; a failed decode yields none, never part of the list.
std::optional<std::vector<MacServiceProxyBackup>> decode_services(std::string_view text) {
    auto r = json::from_text<std::vector<MacServiceProxyBackup>>(text);
    if (!r) return std::nullopt;
    return std::move(r).value();
}

}  // namespace detail
}  // namespace sysproxy
