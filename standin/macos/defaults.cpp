// `defaults read|write|delete DOMAIN KEY`, string values only.
//
// State keys owned here:
//   "defaults": { DOMAIN: { KEY: "value", ... }, ... }   the user's preferences
//   "defaults_write_errors": { DOMAIN: "text" }           a write to DOMAIN fails
//                                                         (exit 1, text on stderr)
//   "defaults_read_errors": { DOMAIN: "text" }            a read of DOMAIN fails likewise
// A successful write also creates ~/Library/Preferences/DOMAIN.plist when it
// is missing, as the real tool does; delete leaves the file.

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>

#include "standin.h"

namespace {

// The log prefix the real tool puts before its error lines.
std::string log_prefix() {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms.count()));
    return std::string(buf) + frac + " defaults[" + std::to_string(getpid()) + ":" +
           std::to_string(getpid() * 7 % 100000) + "] \n";
}

int usage(standin::Invocation& inv) {
    inv.err +=
        "Command line interface to a user's defaults.\n"
        "Syntax:\n\n'defaults' [-currentHost | -host <hostname>] followed by one of the "
        "following:\n";
    return 255;
}

void touch_plist(const std::string& domain) {
    const char* home = std::getenv("HOME");
    std::filesystem::path dir =
        std::filesystem::path(home && *home ? home : ".") / "Library" / "Preferences";
    std::filesystem::path file = dir / (domain + ".plist");
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) return;
    std::filesystem::create_directories(dir, ec);
    std::ofstream(file) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<plist version=\"1.0\">\n<dict/>\n</plist>\n";
}

// A failure the test asked for: its text goes to stderr.
bool injected_error(standin::Invocation& inv, const char* key, const std::string& domain) {
    const auto& errors = inv.state.value(key, nlohmann::json::object());
    if (!errors.is_object() || !errors.contains(domain)) return false;
    const auto& text = errors[domain];
    inv.err += (text.is_string() ? text.get<std::string>() : text.dump()) + "\n";
    return true;
}

int defaults_main(standin::Invocation& inv) {
    const auto& a = inv.args;
    if (a.empty()) return usage(inv);
    nlohmann::json& prefs = inv.state["defaults"];
    if (!prefs.is_object()) prefs = nlohmann::json::object();

    if (a[0] == "read" && a.size() == 3) {
        const std::string& domain = a[1];
        const std::string& key = a[2];
        if (injected_error(inv, "defaults_read_errors", domain)) return 1;
        // A key read names the pair even when the domain has no values at
        // all ("Domain X does not exist" is only for reading a whole domain).
        const auto d = prefs.value(domain, nlohmann::json::object());
        if (!d.is_object() || !d.contains(key)) {
            inv.err += log_prefix() + "The domain/default pair of (" + domain + ", " + key +
                       ") does not exist\n";
            return 1;
        }
        inv.out += (d[key].is_string() ? d[key].get<std::string>() : d[key].dump()) + "\n";
        return 0;
    }
    if (a[0] == "write" && a.size() == 5 && a[3] == "-string") {
        const std::string& domain = a[1];
        if (injected_error(inv, "defaults_write_errors", domain)) return 1;
        prefs[domain][a[2]] = a[4];
        touch_plist(domain);
        return 0;
    }
    if (a[0] == "delete" && a.size() == 3) {
        const std::string& domain = a[1];
        if (!prefs.contains(domain) || !prefs[domain].contains(a[2])) {
            inv.err += log_prefix() + "Domain (" + domain +
                       ") not found.\nDefaults have not been changed.\n";
            return 1;
        }
        prefs[domain].erase(a[2]);
        return 0;
    }
    return usage(inv);
}

static standin::Register reg("defaults", &defaults_main);

}  // namespace
