// networksetup: the service listings, the web / secure web / SOCKS proxy
// getters, setters and state verbs, and the bypass domain list. Messages and
// exit codes follow macOS: errors are printed on standard output with exit 4.

#include <string_view>

#include "network.h"
#include "standin.h"

namespace {

using standin::Invocation;
using standin::net::ProxyEntry;

// Every parameter error exits 4; an unrecognized command exits 1 instead.
constexpr int kParamError = 4;

// One row per proxy kind: the dispatcher compares the verb with each of the three names, and kind
// is the key read and written in the service's state.
struct ProxyVerbs {
    std::string_view get, set, state;
    const char* kind;
};
constexpr ProxyVerbs kProxyVerbs[] = {
    {"-getwebproxy", "-setwebproxy", "-setwebproxystate", "web"},
    {"-getsecurewebproxy", "-setsecurewebproxy", "-setsecurewebproxystate", "secure_web"},
    {"-getsocksfirewallproxy", "-setsocksfirewallproxy", "-setsocksfirewallproxystate", "socks"},
};

int parameters_not_valid(Invocation& inv) {
    inv.out += "** Error: The parameters were not valid.\n";
    return kParamError;
}

int not_a_service(Invocation& inv, const std::string& name) {
    inv.out += name + " is not a recognized network service.\n";
    return parameters_not_valid(inv);
}

// Digits only, at most five of them, and no more than 65535; the length limit keeps v within int
// (largest 99999). "0" and leading zeros are accepted: "08080" gives 8080.
bool parse_port(const std::string& text, int& port) {
    if (text.empty() || text.size() > 5) return false;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v > 65535) return false;
    port = v;
    return true;
}

int list_service_order(Invocation& inv) {
    inv.out += "An asterisk (*) denotes that a network service is disabled.\n";
    // n counts disabled services too, so after a disabled second service the third still prints
    // "(3)".
    int n = 0;
    for (const auto& s : standin::net::services(inv.state)) {
        ++n;
        const std::string name = s.value("name", std::string());
        // The hardware port falls back to the service name.
        const std::string hw = s.value("hardware_port", name);
        inv.out += (standin::net::service_enabled(s) ? "(" + std::to_string(n) + ") " : "(*) ") +
                   name + "\n";
        inv.out +=
            "(Hardware Port: " + hw + ", Device: " + standin::net::service_device(s) + ")\n\n";
    }
    return 0;
}

// Every service by name, disabled ones marked with a leading "*".
int list_all_services(Invocation& inv) {
    inv.out += "An asterisk (*) denotes that a network service is disabled.\n";
    for (const auto& s : standin::net::services(inv.state))
        inv.out +=
            (standin::net::service_enabled(s) ? "" : "*") + s.value("name", std::string()) + "\n";
    return 0;
}

int get_proxy(Invocation& inv, const ProxyVerbs& v) {
    if (inv.args.size() != 2) return parameters_not_valid(inv);
    // The mutable state is passed, so this lookup may add an empty service list to the state.
    const nlohmann::json* s = standin::net::find_service(inv.state, inv.args[1]);
    if (!s) return not_a_service(inv, inv.args[1]);
    ProxyEntry e = standin::net::proxy_entry(*s, v.kind);
    inv.out += std::string("Enabled: ") + (e.enabled ? "Yes" : "No") + "\n";
    inv.out += "Server: " + e.server + "\n";
    inv.out += "Port: " + std::to_string(e.port) + "\n";
    // Always printed as 0; the entry keeps no credentials.
    inv.out += "Authenticated Proxy Enabled: 0\n";
    return 0;
}

// -setwebproxy <service> <host> <port> [on|off <user> <password>]: also
// switches the proxy on, as the real tool does.
int set_proxy(Invocation& inv, const ProxyVerbs& v) {
    // With seven arguments, the on/off flag, user and password are neither read nor stored; the
    // proxy is switched on either way.
    if (inv.args.size() != 4 && inv.args.size() != 7) return parameters_not_valid(inv);
    nlohmann::json* s = standin::net::find_service(inv.state, inv.args[1]);
    if (!s) return not_a_service(inv, inv.args[1]);
    ProxyEntry e;
    // The port is checked before anything is written, so a bad port leaves the service unchanged.
    if (!parse_port(inv.args[3], e.port)) return parameters_not_valid(inv);
    e.enabled = true;
    e.server = inv.args[2];
    standin::net::set_proxy_entry(*s, v.kind, e);
    return 0;
}

// Switching off keeps the host and port, as on macOS.
int set_proxy_state(Invocation& inv, const ProxyVerbs& v) {
    if (inv.args.size() != 3) return parameters_not_valid(inv);
    nlohmann::json* s = standin::net::find_service(inv.state, inv.args[1]);
    if (!s) return not_a_service(inv, inv.args[1]);
    const std::string& value = inv.args[2];
    if (value != "on" && value != "off") return parameters_not_valid(inv);
    // The stored entry is read first so server and port survive; switching on a kind never set
    // stores an empty server and port 0.
    ProxyEntry e = standin::net::proxy_entry(*s, v.kind);
    e.enabled = value == "on";
    standin::net::set_proxy_entry(*s, v.kind, e);
    return 0;
}

int get_bypass(Invocation& inv) {
    if (inv.args.size() != 2) return parameters_not_valid(inv);
    const nlohmann::json* s = standin::net::find_service(inv.state, inv.args[1]);
    if (!s) return not_a_service(inv, inv.args[1]);
    auto list = s->find("bypass_domains");
    // A missing, non-array or empty list all give the same message.
    if (list == s->end() || !list->is_array() || list->empty()) {
        inv.out += "There aren't any bypass domains set on " + inv.args[1] + ".\n";
        return 0;
    }
    // A non-string entry throws, which main reports as malformed state with exit 70 and no save.
    for (const auto& d : *list) inv.out += d.get<std::string>() + "\n";
    return 0;
}

// "Empty" as the first domain clears the list.
int set_bypass(Invocation& inv) {
    if (inv.args.size() < 3) return parameters_not_valid(inv);
    nlohmann::json* s = standin::net::find_service(inv.state, inv.args[1]);
    if (!s) return not_a_service(inv, inv.args[1]);
    nlohmann::json list = nlohmann::json::array();
    // Only a first argument of "Empty" clears: "svc Empty a.com" stores [], while "svc a.com
    // Empty" stores both words literally.
    if (inv.args[2] != "Empty")
        for (size_t i = 2; i < inv.args.size(); ++i) list.push_back(inv.args[i]);
    (*s)["bypass_domains"] = list;
    return 0;
}

int networksetup_main(Invocation& inv) {
    // No arguments print the usage line with exit 0, not an error.
    if (inv.args.empty()) {
        inv.out += "Usage: networksetup -<command> [arguments]\n";
        return 0;
    }
    const std::string& verb = inv.args[0];
    if (verb == "-listnetworkserviceorder") {
        if (inv.args.size() != 1) return parameters_not_valid(inv);
        return list_service_order(inv);
    }
    if (verb == "-listallnetworkservices") {
        if (inv.args.size() != 1) return parameters_not_valid(inv);
        return list_all_services(inv);
    }
    if (verb == "-getproxybypassdomains") return get_bypass(inv);
    if (verb == "-setproxybypassdomains") return set_bypass(inv);
    // Each kind's getter, setter and state verb are checked before moving on to the next kind.
    for (const auto& v : kProxyVerbs) {
        if (verb == v.get) return get_proxy(inv, v);
        if (verb == v.set) return set_proxy(inv, v);
        if (verb == v.state) return set_proxy_state(inv, v);
    }
    // Unknown verbs are reported on standard output, like the other errors, but with exit 1.
    inv.out += verb + " is not a recognized command.\n";
    return 1;
}

const standin::Register reg("networksetup", &networksetup_main);

}  // namespace
