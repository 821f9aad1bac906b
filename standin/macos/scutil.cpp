// scutil --proxy: the effective proxy dictionary, which on macOS is the one
// of the primary network service, printed with its keys in sorted order and
// followed by __SCOPED__, one dictionary per active interface.

#include <map>

#include "network.h"
#include "standin.h"

namespace {

using standin::Invocation;

void print_kind(std::string& out, const std::string& pad, const nlohmann::json* service,
                const char* kind, const std::string& prefix) {
    standin::net::ProxyEntry e;
    if (service) e = standin::net::proxy_entry(*service, kind);
    out += pad + prefix + "Enable : " + (e.enabled ? "1" : "0") + "\n";
    if (!e.server.empty()) {
        out += pad + prefix + "Port : " + std::to_string(e.port) + "\n";
        out += pad + prefix + "Proxy : " + e.server + "\n";
    }
}

// The keys of one service's proxy dictionary, each line indented by `pad`.
void print_body(std::string& out, const std::string& pad, const nlohmann::json* s) {
    if (s) {
        auto list = s->find("bypass_domains");
        if (list != s->end() && list->is_array() && !list->empty()) {
            out += pad + "ExceptionsList : <array> {\n";
            for (size_t i = 0; i < list->size(); ++i)
                out +=
                    pad + "  " + std::to_string(i) + " : " + (*list)[i].get<std::string>() + "\n";
            out += pad + "}\n";
        }
    }
    out += pad + "FTPPassive : 1\n";
    print_kind(out, pad, s, "web", "HTTP");
    print_kind(out, pad, s, "secure_web", "HTTPS");
    out += pad + "ProxyAutoConfigEnable : 0\n";
    print_kind(out, pad, s, "socks", "SOCKS");
}

int proxy_dictionary(Invocation& inv) {
    // Every enabled service on an active interface with IPv4 gets a scoped
    // dictionary under its device name; the first service of a device wins.
    std::map<std::string, const nlohmann::json*> scoped;
    if (const nlohmann::json* list = standin::net::services(std::as_const(inv.state)))
        for (const auto& s : *list) {
            const std::string dev = standin::net::service_device(s);
            if (standin::net::service_enabled(s) && !dev.empty() &&
                standin::net::interface_up(inv.state, dev))
                scoped.emplace(dev, &s);
        }

    inv.out += "<dictionary> {\n";
    print_body(inv.out, "  ", standin::net::primary_service(inv.state));
    if (!scoped.empty()) {
        inv.out += "  __SCOPED__ : <dictionary> {\n";
        for (const auto& [dev, s] : scoped) {
            inv.out += "    " + dev + " : <dictionary> {\n";
            print_body(inv.out, "      ", s);
            inv.out += "    }\n";
        }
        inv.out += "  }\n";
    }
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
