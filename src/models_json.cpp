/*
 * Describes each model type to the json layer. Enumerations are given as their string tables, and
 * records as a type name plus a static list of member-pointer and key entries built by field<>. In
 * every table the key equals the member name. The tables are static constexpr, so the Record and
 * Enum values returned can keep referring to them after each function returns. Entries without
 * defaulted are the required ones: most fields of saved profiles and panel input carry defaulted,
 * while the status and report records list every field without it.
 */
#include "models_json.h"

namespace models {

namespace {

// The JSON strings are the ones models::to_string gives, in member order.
template <class E>
json::Enum names_of() {
    // E{} is member 0 and only selects the enum_names overload. The span points at a static table,
    // so json::Enum can hold it.
    return {enum_names(E{})};
}

using json::defaulted;
using json::field;

}  // namespace

// One overload per enumeration, chosen by the tag type. All of them share names_of, so the JSON
// strings and to_string read the same tables.
json::Enum json_enum(json::tag<RoutingMode>) { return names_of<RoutingMode>(); }
json::Enum json_enum(json::tag<IspScope>) { return names_of<IspScope>(); }
json::Enum json_enum(json::tag<IspProtocol>) { return names_of<IspProtocol>(); }
json::Enum json_enum(json::tag<RelayMode>) { return names_of<RelayMode>(); }
json::Enum json_enum(json::tag<LocalVpnKind>) { return names_of<LocalVpnKind>(); }

// enabled, server and port carry no defaulted. protocol, explicit_protocol, the credentials and
// scope do, with member defaults Socks5, false, none and AiOnly.
json::Record json_record(json::tag<IspLandingConfig>) {
    using R = IspLandingConfig;
    static constexpr json::Field fields[] = {
        field<&R::enabled>("enabled"),
        field<&R::protocol>("protocol", defaulted),
        field<&R::explicit_protocol>("explicit_protocol", defaulted),
        field<&R::server>("server"),
        field<&R::port>("port"),
        field<&R::username>("username", defaulted),
        field<&R::password>("password", defaulted),
        field<&R::scope>("scope", defaulted),
    };
    return {"IspLandingConfig", fields};
}

json::Record json_record(json::tag<LocalVpnConfig>) {
    using R = LocalVpnConfig;
    static constexpr json::Field fields[] = {
        field<&R::kind>("kind", defaulted),
        field<&R::protocol>("protocol", defaulted),
        field<&R::host>("host", defaulted),
        field<&R::port>("port", defaulted),
        field<&R::process_name>("process_name", defaulted),
        field<&R::label>("label", defaulted),
    };
    return {"LocalVpnConfig", fields};
}

// local_vpn, routing_mode and label are defaulted, with member defaults none, Rule and none.
json::Record json_record(json::tag<LocalVpnQuickSetupInput>) {
    using R = LocalVpnQuickSetupInput;
    static constexpr json::Field fields[] = {
        field<&R::isp_landing>("isp_landing"),
        field<&R::local_vpn>("local_vpn", defaulted),
        field<&R::routing_mode>("routing_mode", defaulted),
        field<&R::label>("label", defaulted),
    };
    return {"LocalVpnQuickSetupInput", fields};
}

// Every entry is defaulted, matching the struct's zero port and empty strings.
json::Record json_record(json::tag<RealityConfig>) {
    using R = RealityConfig;
    static constexpr json::Field fields[] = {
        field<&R::port>("port", defaulted),
        field<&R::uuid>("uuid", defaulted),
        field<&R::public_key>("public_key", defaulted),
        field<&R::short_id>("short_id", defaulted),
        field<&R::sni>("sni", defaulted),
        field<&R::flow>("flow", defaulted),
    };
    return {"RealityConfig", fields};
}

// Every entry is defaulted, like RealityConfig.
json::Record json_record(json::tag<Hysteria2Config>) {
    using R = Hysteria2Config;
    static constexpr json::Field fields[] = {
        field<&R::port>("port", defaulted),
        field<&R::password>("password", defaulted),
        field<&R::sni>("sni", defaulted),
        field<&R::sha256_pin>("sha256_pin", defaulted),
    };
    return {"Hysteria2Config", fields};
}

// The shape of profile.json as written by save_profile_to_disk and read by load_saved_profile.
// label, server_ip, provisioned_at and the two version fields have no defaulted; the other six
// entries do.
json::Record json_record(json::tag<ServerProfile>) {
    using R = ServerProfile;
    static constexpr json::Field fields[] = {
        field<&R::relay_mode>("relay_mode", defaulted),
        field<&R::local_vpn>("local_vpn", defaulted),
        field<&R::label>("label"),
        field<&R::server_ip>("server_ip"),
        field<&R::provisioned_at>("provisioned_at"),
        field<&R::reality>("reality", defaulted),
        field<&R::hysteria2>("hysteria2", defaulted),
        field<&R::isp_landing>("isp_landing", defaulted),
        field<&R::routing_mode>("routing_mode", defaulted),
        // Required optionals: none when missing from an object, but the
        // array shape must hold them (null for none).
        field<&R::xray_version>("xray_version"),
        field<&R::hysteria_version>("hysteria_version"),
    };
    return {"ServerProfile", fields};
}

// From here to the end of the file, no record marks any entry defaulted.
json::Record json_record(json::tag<EnvironmentSafety>) {
    using R = EnvironmentSafety;
    static constexpr json::Field fields[] = {
        field<&R::os>("os"),
        field<&R::safe_mode>("safe_mode"),
        field<&R::reason>("reason"),
        field<&R::host_orvell_detected>("host_orvell_detected"),
        field<&R::mihomo_binary_found>("mihomo_binary_found"),
        field<&R::mihomo_binary_path>("mihomo_binary_path"),
        field<&R::ssh_binary_found>("ssh_binary_found"),
        field<&R::app_data_dir>("app_data_dir"),
    };
    return {"EnvironmentSafety", fields};
}

// Fourteen entries, one for each of the struct's fourteen members, in the same order.
json::Record json_record(json::tag<ShieldStatus>) {
    using R = ShieldStatus;
    static constexpr json::Field fields[] = {
        field<&R::shield_active>("shield_active"),
        field<&R::mihomo_running>("mihomo_running"),
        field<&R::killswitch_active>("killswitch_active"),
        field<&R::sysproxy_active>("sysproxy_active"),
        field<&R::relay_mode>("relay_mode"),
        field<&R::local_vpn_target>("local_vpn_target"),
        field<&R::routing_mode>("routing_mode"),
        field<&R::safe_mode>("safe_mode"),
        field<&R::active_server_ip>("active_server_ip"),
        field<&R::active_isp_ip>("active_isp_ip"),
        field<&R::expected_egress_ip>("expected_egress_ip"),
        field<&R::mixed_port>("mixed_port"),
        field<&R::controller_port>("controller_port"),
        field<&R::last_message>("last_message"),
    };
    return {"ShieldStatus", fields};
}

json::Record json_record(json::tag<EnvGuardStatus>) {
    using R = EnvGuardStatus;
    static constexpr json::Field fields[] = {
        field<&R::webrtc_protected>("webrtc_protected"),
        field<&R::webrtc_browsers>("webrtc_browsers"),
        field<&R::current_timezone>("current_timezone"),
        field<&R::target_timezone>("target_timezone"),
        field<&R::original_timezone>("original_timezone"),
        field<&R::timezone_synced>("timezone_synced"),
        field<&R::has_backup>("has_backup"),
        field<&R::detail>("detail"),
    };
    return {"EnvGuardStatus", fields};
}

json::Record json_record(json::tag<DryRunBundle>) {
    using R = DryRunBundle;
    static constexpr json::Field fields[] = {
        field<&R::mihomo_config>("mihomo_config"),
        field<&R::windows_firewall_script>("windows_firewall_script"),
        field<&R::macos_pf_anchor>("macos_pf_anchor"),
        field<&R::server_install_script>("server_install_script"),
    };
    return {"DryRunBundle", fields};
}

// kind and protocol are enumerations and are encoded through the json_enum tables above.
json::Record json_record(json::tag<DetectedLocalVpn>) {
    using R = DetectedLocalVpn;
    static constexpr json::Field fields[] = {
        field<&R::detected>("detected"),
        field<&R::kind>("kind"),
        field<&R::protocol>("protocol"),
        field<&R::host>("host"),
        field<&R::port>("port"),
        field<&R::process_name>("process_name"),
        field<&R::raw_system_proxy>("raw_system_proxy"),
        field<&R::tun_adapters>("tun_adapters"),
        field<&R::detail>("detail"),
    };
    return {"DetectedLocalVpn", fields};
}

json::Record json_record(json::tag<ProbeItem>) {
    using R = ProbeItem;
    static constexpr json::Field fields[] = {
        field<&R::id>("id"),
        field<&R::name>("name"),
        field<&R::status>("status"),
        field<&R::detail>("detail"),
        field<&R::latency_ms>("latency_ms"),
    };
    return {"ProbeItem", fields};
}

// probes is a vector of ProbeItem, and each element is encoded through the ProbeItem record.
json::Record json_record(json::tag<HealthCheckReport>) {
    using R = HealthCheckReport;
    static constexpr json::Field fields[] = {
        field<&R::checked_at>("checked_at"),
        field<&R::overall>("overall"),
        field<&R::detected_ipv4>("detected_ipv4"),
        field<&R::cloudflare_ip>("cloudflare_ip"),
        field<&R::cloudflare_loc>("cloudflare_loc"),
        field<&R::cloudflare_colo>("cloudflare_colo"),
        field<&R::expected_server_ip>("expected_server_ip"),
        field<&R::relay_vps_ip>("relay_vps_ip"),
        field<&R::isp_chained>("isp_chained"),
        field<&R::probes>("probes"),
    };
    return {"HealthCheckReport", fields};
}

// Five entries, one for each member of PortProbeResult, in declaration order.
json::Record json_record(json::tag<PortProbeResult>) {
    using R = PortProbeResult;
    static constexpr json::Field fields[] = {
        field<&R::host>("host"),           field<&R::port>("port"),
        field<&R::reachable>("reachable"), field<&R::latency_ms>("latency_ms"),
        field<&R::error>("error"),
    };
    return {"PortProbeResult", fields};
}

}  // namespace models
