#pragma once
// The simulated network of the stand-in host: state["network"] (schema in
// README.md). Shared by networksetup, scutil, route and ifconfig, and open to
// any other tool that needs the services, the default route or interfaces.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace standin::net {

// Proxy kinds as the state names them: "web", "secure_web", "socks".
struct ProxyEntry {
    bool enabled = false;
    std::string server;
    int port = 0;
};

// state["network"]["services"], created empty when absent.
nlohmann::json& services(nlohmann::json& state);
const nlohmann::json* services(const nlohmann::json& state);

// The service with exactly this name, or null.
nlohmann::json* find_service(nlohmann::json& state, const std::string& name);

bool service_enabled(const nlohmann::json& service);
std::string service_device(const nlohmann::json& service);

ProxyEntry proxy_entry(const nlohmann::json& service, const char* kind);
void set_proxy_entry(nlohmann::json& service, const char* kind, const ProxyEntry& e);

// The interface of the default route, when there is one.
std::optional<std::string> default_route_interface(const nlohmann::json& state);

// state["network"]["interfaces"][name], or null when the interface does not exist.
const nlohmann::json* interface(const nlohmann::json& state, const std::string& name);

// "status" is "active" and the interface has an IPv4 address.
bool interface_up(const nlohmann::json& state, const std::string& name);

// The service whose settings macOS reports as the effective ones: the first
// enabled service on the default route's interface, else the first enabled
// service on an active interface with an IPv4 address; null when none.
const nlohmann::json* primary_service(const nlohmann::json& state);

}  // namespace standin::net
