// netstat -rn -f inet: the IPv4 routing table in macOS's layout.
//
// State key "routes": routes besides the default one, in table order.
//   "routes": [ { "destination": "0/1", "gateway": "198.18.0.1",
//                 "flags": "UGSc", "netif": "utun4", "expire": "" } ]
// "gateway" defaults to "link#1", "flags" to "UGSc", "expire" to "".
// The default route of "network.default_route" (interface and gateway, see
// README.md) is printed first, as "default", when it is set.

#include <cstdio>

#include "standin.h"

namespace {

using standin::Invocation;

std::string row(const std::string& dest, const std::string& gateway, const std::string& flags,
                const std::string& netif, const std::string& expire) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%-18s %-18s %-19s %6s %s\n", dest.c_str(), gateway.c_str(),
                  flags.c_str(), netif.c_str(), expire.c_str());
    return buf;
}

int netstat_main(Invocation& inv) {
    const std::vector<std::string> want = {"-rn", "-f", "inet"};
    if (inv.args != want) {
        inv.err += "netstat: the stand-in answers only -rn -f inet\n";
        return 1;
    }
    const nlohmann::json& state = inv.state;
    inv.out += "Routing tables\n\nInternet:\n";
    inv.out += row("Destination", "Gateway", "Flags", "Netif", "Expire");
    if (auto net = state.find("network"); net != state.end() && net->is_object()) {
        if (auto def = net->find("default_route"); def != net->end() && def->is_object()) {
            std::string gateway = def->value("gateway", std::string());
            inv.out += row("default", gateway.empty() ? "link#1" : gateway,
                           gateway.empty() ? "UCSIg" : "UGScg",
                           def->value("interface", std::string()), "");
        }
    }
    if (auto routes = state.find("routes"); routes != state.end() && routes->is_array()) {
        for (const auto& r : *routes)
            inv.out += row(r.value("destination", std::string()), r.value("gateway", "link#1"),
                           r.value("flags", "UGSc"), r.value("netif", std::string()),
                           r.value("expire", std::string()));
    }
    return 0;
}

const standin::Register reg("netstat", &netstat_main);

}  // namespace
