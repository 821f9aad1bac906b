// scutil --proxy: the effective proxy dictionary, which on macOS is the one
// of the primary network service, printed with its keys in sorted order.

#include "network.h"
#include "standin.h"

namespace {

using standin::Invocation;

void print_kind(Invocation& inv, const nlohmann::json* service, const char* kind,
                const char* prefix) {
    standin::net::ProxyEntry e;
    if (service) e = standin::net::proxy_entry(*service, kind);
    const std::string p = prefix;
    inv.out += "  " + p + "Enable : " + (e.enabled ? "1" : "0") + "\n";
    if (!e.server.empty()) {
        inv.out += "  " + p + "Port : " + std::to_string(e.port) + "\n";
        inv.out += "  " + p + "Proxy : " + e.server + "\n";
    }
}

int proxy_dictionary(Invocation& inv) {
    const nlohmann::json* s = standin::net::primary_service(inv.state);
    inv.out += "<dictionary> {\n";
    if (s) {
        auto list = s->find("bypass_domains");
        if (list != s->end() && list->is_array() && !list->empty()) {
            inv.out += "  ExceptionsList : <array> {\n";
            for (size_t i = 0; i < list->size(); ++i)
                inv.out +=
                    "    " + std::to_string(i) + " : " + (*list)[i].get<std::string>() + "\n";
            inv.out += "  }\n";
        }
    }
    inv.out += "  FTPPassive : 1\n";
    print_kind(inv, s, "web", "HTTP");
    print_kind(inv, s, "secure_web", "HTTPS");
    inv.out += "  ProxyAutoConfigEnable : 0\n";
    print_kind(inv, s, "socks", "SOCKS");
    inv.out += "}\n";
    return 0;
}

int scutil_main(Invocation& inv) {
    if (inv.args.size() == 1 && inv.args[0] == "--proxy") return proxy_dictionary(inv);
    inv.err += "usage: scutil --proxy\n";
    return 1;
}

const standin::Register reg("scutil", &scutil_main);

}  // namespace
