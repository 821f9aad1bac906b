/*
 * Maps each Service to its built-in base URL and override variable, and builds request addresses
 * from the base in use. url asks the platform's override_value first, so where overrides are off
 * every address is the built-in one.
 */
#include "platform/endpoints.h"

#include <cstdlib>

#include "platform/endpoints_detail.h"

namespace endpoints {
namespace {

struct Entry {
    std::string_view url;
    std::string_view variable;
};

// A value outside the listed cases gets empty views for both url and variable.
constexpr Entry entry(Service s) {
    switch (s) {
        case Service::GeoPrimary:
            return {"https://ipwho.is", "TOVRIN_ENDPOINT_GEO_PRIMARY"};
        case Service::GeoSecondary:
            return {"http://ip-api.com", "TOVRIN_ENDPOINT_GEO_SECONDARY"};
        case Service::Ipv4Echo:
            return {"https://api.ipify.org", "TOVRIN_ENDPOINT_IPV4_ECHO"};
        case Service::Ipv6Echo:
            return {"https://api6.ipify.org", "TOVRIN_ENDPOINT_IPV6_ECHO"};
        case Service::AiWeb:
            return {"https://claude.ai", "TOVRIN_ENDPOINT_AI_WEB"};
        case Service::ExitIpCheck:
            return {"https://ip.net.coffee/claude/", "TOVRIN_ENDPOINT_EXIT_IP_CHECK"};
    }
    return {};
}

}  // namespace

std::string_view default_url(Service s) { return entry(s).url; }

std::string_view override_variable(Service s) { return entry(s).variable; }

std::string url(Service s) {
    if (auto v = detail::override_value(entry(s).variable)) return *v;
    return std::string(entry(s).url);
}

std::string host(Service s) {
    std::string u = url(s);
    std::string_view rest = u;
    if (auto p = rest.find("://"); p != std::string_view::npos) rest.remove_prefix(p + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (!rest.empty() && rest.front() == '[')
        return std::string(rest.substr(0, rest.find(']') + 1));
    return std::string(rest.substr(0, rest.find(':')));
}

namespace {
// The base without a trailing "/", so that paths join with exactly one.
std::string base(Service s) {
    std::string u = url(s);
    while (!u.empty() && u.back() == '/') u.pop_back();
    return u;
}
}  // namespace

// The ip is appended as given, without escaping.
std::string geo_primary_lookup(std::string_view ip) {
    return base(Service::GeoPrimary) + "/" + std::string(ip);
}

std::string geo_secondary_lookup(std::string_view ip) {
    return base(Service::GeoSecondary) + "/json/" + std::string(ip) + "?fields=status,timezone";
}

std::string ipv4_echo() { return base(Service::Ipv4Echo) + "/?format=json"; }

std::string ipv6_echo() { return base(Service::Ipv6Echo) + "/?format=json"; }

std::string ai_trace() { return base(Service::AiWeb) + "/cdn-cgi/trace"; }

}  // namespace endpoints
