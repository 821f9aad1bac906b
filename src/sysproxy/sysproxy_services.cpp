// networksetup access and the choice of network services to take over.

#include "platform/host.h"
#include "platform/process.h"
#include "sysproxy/sysproxy.h"
#include "sysproxy/sysproxy_detail.h"
#include "util/text.h"

namespace sysproxy {

namespace {

// True for the empty string too; parse_service_order rules that out by requiring close > 1.
bool all_ascii_digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Why a getter gave no answer: how it ended when a signal ended it, else the
// tool's own words (networksetup prints its errors on standard output), else
// its exit code.
std::string read_failure(const platform::ToolOutput& out) {
    // Output text is used only when no signal ended the tool; stderr comes before stdout, and the
    // first one that is not blank after trimming wins.
    if (out.signal == 0)
        for (const std::string* text : {&out.stderr_text, &out.stdout_text})
            if (std::string words = tovrin::trim(*text); !words.empty()) return words;
    return platform::ended_text(out);
}

// `whole`: the text has the "Enabled", "Server" and "Port" lines that every
// answer of a proxy getter holds, and the port reads as one.
MacProxyEntry parse_entry(std::string_view text, bool& whole) {
    MacProxyEntry entry;
    bool enabled = false, server = false;
    std::optional<uint16_t> port;
    for (std::string_view line : tovrin::split_lines(text)) {
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view key = tovrin::trim_view(line.substr(0, colon));
        std::string_view value = tovrin::trim_view(line.substr(colon + 1));
        if (key == "Enabled") {
            entry.enabled = tovrin::iequals_ascii(value, "yes");
            enabled = true;
        } else if (key == "Server") {
            entry.server = value;
            server = true;
        } else if (key == "Port") {
            port = read_port(value);
            entry.port = port.value_or(0);
        }
    }
    whole = enabled && server && port.has_value();
    return entry;
}

tovrin::Result<platform::ToolOutput> run_getter(std::string_view verb, const std::string& service) {
    return platform::run_tool(platform::tools::NETWORKSETUP, {std::string(verb), service});
}

}  // namespace

// A numbered header such as "(1) Wi-Fi" sets the pending service. The next parenthesized line, if
// it contains "Device:", pairs it with the text after that, with trailing ")" removed: "(Hardware
// Port: Wi-Fi, Device: en0)" gives en0. Lines not starting with "(" are skipped and leave pending
// as it is.
std::vector<ServicePair> parse_service_order(std::string_view text) {
    std::vector<ServicePair> pairs;
    std::optional<std::string> pending;
    for (std::string_view raw : tovrin::split_lines(text)) {
        std::string_view line = tovrin::trim_view(raw);
        if (line.empty() || line.front() != '(') continue;
        const size_t close = line.find(')');
        if (close != std::string_view::npos && close > 1 &&
            all_ascii_digits(line.substr(1, close - 1))) {
            std::string name = tovrin::trim(line.substr(close + 1));
            // An empty name leaves any earlier pending service in place.
            if (!name.empty()) pending = std::move(name);
            continue;
        }
        // A device line, a disabled service's "(*)" header, or anything else
        // in parentheses: it ends the pending service either way.
        if (!pending) continue;
        if (size_t at = line.find("Device:"); at != std::string_view::npos) {
            std::string_view device = line.substr(at + 7);
            while (!device.empty() && device.back() == ')') device.remove_suffix(1);
            std::string dev = tovrin::trim(device);
            if (!dev.empty()) pairs.push_back({*pending, std::move(dev)});
        }
        // Cleared after any parenthesized line that is not a header, so each header is paired with
        // at most one device.
        pending.reset();
    }
    return pairs;
}

// The first trimmed line starting with "interface:" that has a value wins; "interface: en0" gives
// en0.
std::optional<std::string> parse_default_interface(std::string_view text) {
    constexpr std::string_view kKey = "interface:";
    for (std::string_view raw : tovrin::split_lines(text)) {
        std::string_view line = tovrin::trim_view(raw);
        if (!line.starts_with(kKey)) continue;
        std::string rest = tovrin::trim(line.substr(kKey.size()));
        if (!rest.empty()) return rest;
    }
    return std::nullopt;
}

bool is_active_interface_output(std::string_view text) {
    // "inet " with its blank, so an IPv6-only interface does not count.
    return text.find("status: active") != std::string_view::npos &&
           text.find("inet ") != std::string_view::npos;
}

// add keeps first-seen order and drops duplicates, so a service on the default device stays first
// even when its en device is active too. is_active is still asked for that pair.
std::vector<std::string> choose_target_services(
    const std::vector<ServicePair>& pairs, const std::optional<std::string>& default_interface,
    const std::function<bool(const std::string& device)>& is_active) {
    std::vector<std::string> result;
    auto add = [&](const std::string& service) {
        for (const auto& s : result)
            if (s == service) return;
        result.push_back(service);
    };
    if (default_interface)
        for (const auto& p : pairs)
            if (p.device == *default_interface) add(p.service);
    for (const auto& p : pairs)
        if (p.device.starts_with("en") && is_active(p.device)) add(p.service);
    // With no pairs, the result is empty; the fallbacks run only when pairs exist but none
    // matched.
    if (!result.empty() || pairs.empty()) return result;

    // Each fallback yields exactly one service: Wi-Fi by case-insensitive name, else the first
    // whose device does not begin with "bridge", else the first pair.
    for (const auto& p : pairs)
        if (tovrin::iequals_ascii(p.service, "Wi-Fi")) return {p.service};
    for (const auto& p : pairs)
        if (!p.device.starts_with("bridge")) return {p.service};
    return {pairs.front().service};
}

MacProxyEntry parse_proxy_entry(std::string_view text) {
    bool whole = false;
    return parse_entry(text, whole);
}

tovrin::Result<MacProxyEntry> proxy_entry_of(const platform::ToolOutput& run) {
    bool whole = false;
    MacProxyEntry entry = parse_entry(run.stdout_text, whole);
    // A signal or a missing line rejects the answer even though entry was parsed; the exit code is
    // not checked, so a whole answer with a non-zero exit is accepted.
    if (run.signal != 0 || !whole) return tovrin::fail(read_failure(run));
    return entry;
}

tovrin::Result<std::vector<std::string>> bypass_domains_of(const platform::ToolOutput& run) {
    // Only a list can tell none from an error line: a failed run's output is
    // neither, and networksetup prints its errors on standard output, at
    // times with exit code 0.
    if (!run.success()) return tovrin::fail(read_failure(run));
    // Lines are trimmed first, so an indented "** Error" line fails too.
    for (std::string_view line : tovrin::split_lines(run.stdout_text))
        if (tovrin::trim_view(line).starts_with("** Error")) return tovrin::fail(read_failure(run));
    return parse_bypass_domains(run.stdout_text);
}

std::vector<std::string> parse_bypass_domains(std::string_view text) {
    std::vector<std::string> domains;
    for (std::string_view raw : tovrin::split_lines(text)) {
        std::string line = tovrin::trim(raw);
        // The "There aren't any" line stands for an empty list, so the result is an empty vector
        // rather than one entry.
        if (line.empty() || line.starts_with("There aren't any")) continue;
        domains.push_back(std::move(line));
    }
    return domains;
}

std::vector<std::string> parse_all_services(std::string_view text) {
    std::vector<std::string> names;
    for (std::string_view raw : tovrin::split_lines(text)) {
        std::string_view line = tovrin::trim_view(raw);
        // The explanatory header is dropped, and a leading "*" (a disabled service) is removed, so
        // disabled services are listed by name.
        if (line.starts_with("An asterisk (*)")) continue;
        if (line.starts_with("*")) line.remove_prefix(1);
        if (!line.empty()) names.emplace_back(line);
    }
    return names;
}

std::optional<std::vector<std::string>> list_all_network_services() {
    auto run = platform::run_tool(platform::tools::NETWORKSETUP, {"-listallnetworkservices"});
    // A run that cannot start or that fails gives none, which keeps "cannot list" apart from an
    // empty listing.
    if (!run || !run->success()) return std::nullopt;
    return parse_all_services(run->stdout_text);
}

tovrin::Status run_networksetup(const std::vector<std::string>& args) {
    auto run = platform::run_tool(platform::tools::NETWORKSETUP, args);
    // A run that could not start; a run that started but failed is handled below.
    if (!run) return tovrin::fail(tovrin::fill("调用 networksetup 失败: {}", {run.error()}));
    if (run->success()) return {};
    // stderr comes first and stdout second; why stays empty when both are blank.
    std::string why = tovrin::trim(run->stderr_text);
    if (why.empty()) why = tovrin::trim(run->stdout_text);
    return tovrin::fail(
        tovrin::fill("networksetup 执行失败 ({}): {}", {tovrin::join(args, " "), why}));
}

std::vector<std::string> list_target_network_services() {
    auto listing = platform::run_tool(platform::tools::NETWORKSETUP, {"-listnetworkserviceorder"});
    // Without the service order there is nothing to choose from, so route and ifconfig are not
    // run.
    if (!listing || !listing->success()) return {};
    const std::vector<ServicePair> pairs = parse_service_order(listing->stdout_text);

    // A failed route query leaves this empty, so only the active-en pass and the fallbacks apply.
    std::optional<std::string> default_interface;
    if (auto route = platform::run_tool(platform::tools::ROUTE, {"-n", "get", "default"});
        route && route->success())
        default_interface = parse_default_interface(route->stdout_text);

    // ifconfig runs once for each pair whose device begins with "en"; a run that cannot start or
    // fails counts as inactive.
    return choose_target_services(pairs, default_interface, [](const std::string& device) {
        auto run = platform::run_tool(platform::tools::IFCONFIG, {device});
        return run && run->success() && is_active_interface_output(run->stdout_text);
    });
}

MacProxyEntry read_mac_service_proxy_entry(const std::string& service, std::string_view get_verb) {
    // The exit code is not examined: whatever the tool printed is read.
    auto run = run_getter(get_verb, service);
    // A tool that cannot start gives the default entry: off, empty server, port 0.
    if (!run) return {};
    return parse_proxy_entry(run->stdout_text);
}

tovrin::Result<MacProxyEntry> read_known_proxy_entry(const std::string& service,
                                                     std::string_view get_verb) {
    auto run = run_getter(get_verb, service);
    // A run that cannot start passes its message on as the failure.
    if (!run) return run.message();
    return proxy_entry_of(*run);
}

tovrin::Result<std::vector<std::string>> read_known_bypass_domains(const std::string& service) {
    auto run = run_getter("-getproxybypassdomains", service);
    if (!run) return run.message();
    return bypass_domains_of(*run);
}

}  // namespace sysproxy
