/*
 * Reads and edits the simulated network inside the state document: the service list, each
 * service's proxy entries, the default route and the interface table. The mutable overload of
 * services creates missing or wrongly typed "network" and "services" containers, while the const
 * accessors return null or nullopt and add nothing. Because main saves the state file only when it
 * differs from what was read, a lookup through the mutable path can by itself cause a save.
 * primary_service combines the default-route interface, each service's "enabled" and "device"
 * fields and interface_up to pick the effective service.
 */
#include "network.h"

namespace standin::net {

nlohmann::json& services(nlohmann::json& state) {
    // operator[] inserts a missing "network" key as null, which the next line turns into an empty
    // object, so later indexing cannot fail on the type.
    nlohmann::json& network = state["network"];
    if (!network.is_object()) network = nlohmann::json::object();
    nlohmann::json& list = network["services"];
    if (!list.is_array()) list = nlohmann::json::array();
    return list;
}

const nlohmann::json* services(const nlohmann::json& state) {
    auto net = state.find("network");
    if (net == state.end() || !net->is_object()) return nullptr;
    auto list = net->find("services");
    if (list == net->end() || !list->is_array()) return nullptr;
    return &*list;
}

// Goes through the mutable services, so even a plain lookup adds an empty "network.services" to a
// state that lacks it. Names match exactly and the first match wins among duplicates; a service
// without "name" counts as "" and matches an empty name.
nlohmann::json* find_service(nlohmann::json& state, const std::string& name) {
    for (auto& s : services(state))
        if (s.value("name", std::string()) == name) return &s;
    return nullptr;
}

// A service without an "enabled" key counts as enabled.
bool service_enabled(const nlohmann::json& service) { return service.value("enabled", true); }

std::string service_device(const nlohmann::json& service) {
    return service.value("device", std::string());
}

// A missing or non-object entry of this kind reads as disabled, with an empty server and port 0.
ProxyEntry proxy_entry(const nlohmann::json& service, const char* kind) {
    ProxyEntry e;
    auto it = service.find(kind);
    if (it == service.end() || !it->is_object()) return e;
    e.enabled = it->value("enabled", false);
    e.server = it->value("server", std::string());
    e.port = it->value("port", 0);
    return e;
}

void set_proxy_entry(nlohmann::json& service, const char* kind, const ProxyEntry& e) {
    // Replaces the whole kind object, so any other keys stored under it are dropped.
    service[kind] = {{"enabled", e.enabled}, {"server", e.server}, {"port", e.port}};
}

std::optional<std::string> default_route_interface(const nlohmann::json& state) {
    auto net = state.find("network");
    if (net == state.end() || !net->is_object()) return std::nullopt;
    auto route = net->find("default_route");
    if (route == net->end() || !route->is_object()) return std::nullopt;
    std::string name = route->value("interface", std::string());
    // An empty interface name counts as no default route.
    if (name.empty()) return std::nullopt;
    return name;
}

const nlohmann::json* interface(const nlohmann::json& state, const std::string& name) {
    auto net = state.find("network");
    if (net == state.end() || !net->is_object()) return nullptr;
    auto ifs = net->find("interfaces");
    if (ifs == net->end() || !ifs->is_object()) return nullptr;
    auto it = ifs->find(name);
    // The entry's type is not checked here; callers test is_object themselves.
    return it == ifs->end() ? nullptr : &*it;
}

// Both conditions are needed: {"status":"active","inet":[]} is down, and so is an address on an
// interface whose status is anything other than "active".
bool interface_up(const nlohmann::json& state, const std::string& name) {
    const nlohmann::json* i = interface(state, name);
    if (!i || !i->is_object()) return false;
    auto inet = i->find("inet");
    return i->value("status", std::string()) == "active" && inet != i->end() && inet->is_array() &&
           !inet->empty();
}

const nlohmann::json* primary_service(const nlohmann::json& state) {
    const nlohmann::json* list = services(state);
    if (!list) return nullptr;
    // First pass: the default route's interface wins even when interface_up would call it down.
    if (auto dev = default_route_interface(state)) {
        for (const auto& s : *list)
            if (service_enabled(s) && service_device(s) == *dev) return &s;
    }
    // Fallback in list order: the first enabled service that names a device and whose interface is
    // up.
    for (const auto& s : *list)
        if (service_enabled(s) && !service_device(s).empty() &&
            interface_up(state, service_device(s)))
            return &s;
    return nullptr;
}

}  // namespace standin::net
