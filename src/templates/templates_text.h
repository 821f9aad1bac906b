#pragma once
// The constant texts behind the renderers and the one table of outside hosts
// and resolvers that the engine configuration names. Internal to templates.
//
// Slots are a name between double braces. Two kinds share that form:
//  - table slots ("{{AI_DEPENDENCY_RULES}}", ...) are filled once, from
//    HOSTS, when a template is first used;
//  - profile slots ("{{ROUTING_MODE}}", ...) are filled at every render.

#include <array>
#include <string_view>

namespace templates::text {

// Every outside host name and resolver address of the engine configuration.
// The array sizes are the rule counts the engine configuration is built on.
struct HostTable {
    // UDP 443 to these is refused so that browsers fall back to TCP (TLS).
    std::array<std::string_view, 3> quic_block;
    // The AI service and what its pages load: all through the ISP landing.
    std::array<std::string_view, 19> ai_dependencies;
    // Exit-IP check page, the health check's address echo services and other
    // leak-test sites: they must see the same exit as the AI service.
    std::array<std::string_view, 6> leak_check;
    // Developer and other overseas services.
    std::array<std::string_view, 9> overseas;
    // The local-VPN template adds this one to the overseas list.
    std::string_view overseas_local_vpn_extra;
    // ".cn" and domestic services: direct.
    std::array<std::string_view, 19> domestic;
    std::array<std::string_view, 5> fake_ip_filter;
    // Domestic resolvers by address (plain DNS), for bootstrapping.
    std::array<std::string_view, 2> default_nameservers;
    // DNS-over-HTTPS of the first domestic resolver, for the proxies' names.
    std::string_view proxy_server_nameserver;
    // DNS-over-HTTPS for domestic and private names.
    std::array<std::string_view, 2> domestic_doh;
    // DNS-over-HTTPS of overseas resolvers, queried through AI-SHIELD.
    std::array<std::string_view, 2> overseas_doh;
    // Connectivity check of the relay fallback group (answers 204).
    std::string_view connectivity_check_url;
};

extern const HostTable HOSTS;

// Engine configuration templates.
extern const std::string_view DEDICATED_VPS_TEMPLATE;
extern const std::string_view LOCAL_VPN_TEMPLATE;
// Fragments: the ISP landing entry in its two forms and the local relay entry.
extern const std::string_view ISP_ENTRY_DEDICATED_VPS;
extern const std::string_view ISP_ENTRY_LOCAL_VPN;
extern const std::string_view LOCAL_RELAY_ENTRY;

// Dry-run bundle.
extern const std::string_view PREVIEW_SECRET;
extern const std::string_view WINDOWS_KILLSWITCH_TEMPLATE;
extern const std::string_view WINDOWS_ALLOW_RULES;
extern const std::string_view WINDOWS_ALLOW_RULES_INVALID;
extern const std::string_view PF_ANCHOR_TEMPLATE;
extern const std::string_view PF_RELAY_MACRO;
extern const std::string_view PF_RELAY_MACRO_INVALID;
extern const std::string_view PF_RELAY_RULES;
extern const std::string_view PF_RELAY_RULES_INVALID;
// Stands in the scripts' headers where an address that is not one stood.
extern const std::string_view INVALID_ADDRESS_NOTE;
// Stand in the engine configuration for the relay's route exclusion and
// DIRECT rule when its address is not an address literal.
extern const std::string_view ROUTE_EXCLUDE_INVALID;
extern const std::string_view DIRECT_RULE_INVALID;
extern const std::string_view SERVER_INSTALL_SCRIPT;
extern const std::string_view LOCAL_MODE_WINDOWS_NOTICE;
extern const std::string_view LOCAL_MODE_PF_NOTICE;
extern const std::string_view LOCAL_MODE_INSTALL_NOTICE;

}  // namespace templates::text
