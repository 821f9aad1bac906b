// ifconfig DEVICE: one interface's flags, addresses and media status.

#include "network.h"
#include "standin.h"

namespace {

using standin::Invocation;

// "192.168.1.23" -> "192.168.1.255"
std::string broadcast_of(const std::string& addr) {
    auto dot = addr.rfind('.');
    return dot == std::string::npos ? addr : addr.substr(0, dot) + ".255";
}

int show(Invocation& inv, const std::string& name) {
    const nlohmann::json* i = standin::net::interface(inv.state, name);
    // A missing "network", "interfaces" or name, and also a non-object entry, all count as no such
    // interface.
    if (!i || !i->is_object()) {
        inv.err += "ifconfig: interface " + name + " does not exist\n";
        return 1;
    }
    const std::string status = i->value("status", std::string());
    // Only the status "active" gives the UP and RUNNING flags (8863); any other status, or none,
    // prints 8822.
    const bool running = status == "active";
    inv.out += name + ": flags=" +
               (running ? "8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST>"
                        : "8822<BROADCAST,SMART,SIMPLEX,MULTICAST>") +
               " mtu 1500\n";
    inv.out += "\toptions=400<CHANNEL_IO>\n";
    if (std::string ether = i->value("ether", std::string()); !ether.empty())
        inv.out += "\tether " + ether + "\n";
    // IPv6 lines come before IPv4 ones, each with a fixed prefix length and scope.
    if (auto v6 = i->find("inet6"); v6 != i->end() && v6->is_array())
        for (const auto& a : *v6)
            inv.out += "\tinet6 " + a.get<std::string>() + " prefixlen 64 secured scopeid 0x6 \n";
    if (auto v4 = i->find("inet"); v4 != i->end() && v4->is_array())
        for (const auto& a : *v4) {
            const std::string addr = a.get<std::string>();
            inv.out +=
                "\tinet " + addr + " netmask 0xffffff00 broadcast " + broadcast_of(addr) + "\n";
        }
    inv.out += "\tnd6 options=201<PERFORMNUD,DAD>\n";
    // Without a status the media and status lines are left out.
    if (!status.empty()) {
        inv.out += "\tmedia: autoselect\n";
        inv.out += "\tstatus: " + status + "\n";
    }
    return 0;
}

int ifconfig_main(Invocation& inv) {
    // Exactly one argument not starting with '-'; option flags such as -L get the usage text and
    // exit 1.
    if (inv.args.size() == 1 && !inv.args[0].empty() && inv.args[0][0] != '-')
        return show(inv, inv.args[0]);
    inv.err += "usage: ifconfig [-L] [-d] [-m] [-r] [-u] [-v] interface\n";
    return 1;
}

const standin::Register reg("ifconfig", &ifconfig_main);

}  // namespace
