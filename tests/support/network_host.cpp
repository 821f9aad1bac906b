#include "support/network_host.h"

namespace testsupport::net {

Json proxy(bool enabled, const std::string& server, int port) {
    return {{"enabled", enabled}, {"server", server}, {"port", port}};
}

Json service(const std::string& name, const std::string& device, bool enabled) {
    // New services start with all three proxies off and a fixed bypass list.
    return {{"name", name},
            {"device", device},
            {"enabled", enabled},
            {"web", proxy(false, "", 0)},
            {"secure_web", proxy(false, "", 0)},
            {"socks", proxy(false, "", 0)},
            {"bypass_domains", Json::array({"*.local", "169.254/16"})}};
}

Json iface(bool active, const std::string& inet) {
    Json i = {{"status", active ? "active" : "inactive"}, {"inet", Json::array()}};
    if (!inet.empty()) i["inet"].push_back(inet);
    return i;
}

Json host_state(const std::vector<Json>& services, const std::string& default_interface,
                const Json& interfaces) {
    Json net = {{"services", services}, {"interfaces", interfaces}};
    // An empty interface name gives a null default route; otherwise the gateway is always
    // 10.0.0.1.
    net["default_route"] = default_interface.empty()
                               ? Json(nullptr)
                               : Json{{"interface", default_interface}, {"gateway", "10.0.0.1"}};
    // Starts with no recorded tool calls.
    return {{"network", net}, {"calls", Json::array()}};
}

Json effective(const Json& state) {
    Json out = Json::array();
    for (const auto& s : state.at("network").at("services")) {
        // A service missing "enabled" counts as enabled.
        Json e = {{"name", s.at("name")}, {"enabled", s.value("enabled", true)}};
        for (const char* k : {"web", "secure_web", "socks"}) {
            const Json p = s.value(k, Json::object());
            // A disabled proxy shrinks to {"on": false}, so its stale server and port do not
            // affect comparisons.
            e[k] = p.value("enabled", false) ? Json{{"on", true},
                                                    {"server", p.value("server", "")},
                                                    {"port", p.value("port", 0)}}
                                             : Json{{"on", false}};
        }
        e["bypass_domains"] = s.value("bypass_domains", Json::array());
        out.push_back(e);
    }
    return out;
}

Json service_of(const Json& state, const std::string& name) {
    // Returns the first service with that name, or null when none matches.
    for (const auto& s : state["network"]["services"])
        if (s["name"] == name) return s;
    return nullptr;
}

}  // namespace testsupport::net
