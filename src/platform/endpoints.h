#pragma once
// The outside services the app talks to, in one place. Each is a base URL
// ("scheme://host[:port]") to which the caller adds its path.
//
// Off macOS each can be pointed elsewhere through an environment variable
// (tests point them at local servers); a macOS build always uses the defaults.

#include <string>
#include <string_view>

namespace endpoints {

enum class Service {
    GeoPrimary,    // HTTPS geo-IP lookup: "/{ip}" -> {"success": true, "timezone": {"id": ...}}
    GeoSecondary,  // plain-HTTP geo-IP lookup: "/json/{ip}?fields=status,timezone"
    Ipv4Echo,      // HTTPS IPv4 address echo: "/?format=json" -> {"ip": ...}
    Ipv6Echo,      // HTTPS IPv6-only address echo: "/?format=json" -> {"ip": ...}
    AiWeb,         // the AI service's web host: "/cdn-cgi/trace"
    ExitIpCheck,   // the exit-IP check page, a full address ending in "/claude/"
};

// The built-in address of a service.
std::string_view default_url(Service s);

// The environment variable that overrides it off macOS ("TOVRIN_ENDPOINT_GEO_PRIMARY", ...).
std::string_view override_variable(Service s);

// The address in use: the override when set and non-empty, else the default.
std::string url(Service s);

// The host part of the address in use ("api.ipify.org"), for texts that name a service.
std::string host(Service s);

// Ready-made request addresses.
std::string geo_primary_lookup(std::string_view ip);
std::string geo_secondary_lookup(std::string_view ip);
std::string ipv4_echo();
std::string ipv6_echo();
std::string ai_trace();

}  // namespace endpoints
