#pragma once
// Simulated macOS network states for the host stand-in (schema in
// standin/macos/README.md) and what of them takes effect.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testsupport::net {

using Json = nlohmann::json;

Json proxy(bool enabled, const std::string& server, int port);

// An enabled service on `device` with no proxy and a short bypass list.
Json service(const std::string& name, const std::string& device, bool enabled = true);

// An interface, up ("active") with an IPv4 address or down.
Json iface(bool active, const std::string& inet = "");

// A whole state: services in order, the default route's interface (empty:
// none) and the interfaces; the call log on.
Json host_state(const std::vector<Json>& services, const std::string& default_interface,
                const Json& interfaces);

// What of the network takes effect, service by service: whether the service
// is enabled, each proxy kind's switch and, while on, where it points, and
// the bypass list. A switched-off proxy's host and port do nothing.
Json effective(const Json& state);

// The service of that name in a state, or null.
Json service_of(const Json& state, const std::string& name);

}  // namespace testsupport::net
