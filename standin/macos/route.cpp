// route -n get default: the default route's gateway and interface, or the
// routing socket's "not in table" error when there is none.

#include "network.h"
#include "standin.h"

namespace {

using standin::Invocation;

// Prints the report only when the state names a default-route interface; otherwise the routing
// socket's error goes to stderr with exit 1. The gateway row is left out when
// network.default_route holds no gateway, so an interface-only route still prints. The mask, flags
// and metrics rows are fixed text whatever the state holds.
int get_default(Invocation& inv) {
    auto dev = standin::net::default_route_interface(inv.state);
    if (!dev) {
        inv.err += "route: writing to routing socket: not in table\n";
        return 1;
    }
    std::string gateway = inv.state["network"]["default_route"].value("gateway", std::string());
    inv.out += "   route to: default\n";
    inv.out += "destination: default\n";
    inv.out += "       mask: default\n";
    if (!gateway.empty()) inv.out += "    gateway: " + gateway + "\n";
    inv.out += "  interface: " + *dev + "\n";
    inv.out += "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL>\n";
    inv.out += " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n";
    inv.out += "       0         0         0         0         0         0      1500         0 \n";
    return 0;
}

// Only the exact argument list -n get default is answered; another order, an extra flag or a
// missing word gets the usage text and exit 64.
int route_main(Invocation& inv) {
    const std::vector<std::string> want = {"-n", "get", "default"};
    if (inv.args == want) return get_default(inv);
    inv.err += "usage: route [-dnqtv] command [[modifiers] args]\n";
    return 64;
}

const standin::Register reg("route", &route_main);

}  // namespace
