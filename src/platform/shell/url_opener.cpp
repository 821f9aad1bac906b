#include <cctype>
#include <string>

#include "platform/shell/shell.h"

namespace shell {

Status check_openable_url(std::string_view url) {
    // The scheme as a URL parser reads it: letters first, then letters,
    // digits, "+", "-" or "."; compared without case.
    std::size_t colon = url.find(':');
    std::string scheme;
    bool well_formed = colon != std::string_view::npos && colon > 0 &&
                       std::isalpha(static_cast<unsigned char>(url[0]));
    if (well_formed) {
        for (char c : url.substr(0, colon)) {
            unsigned char u = static_cast<unsigned char>(c);
            if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') {
                well_formed = false;
                break;
            }
            scheme.push_back(static_cast<char>(std::tolower(u)));
        }
    }
    for (char c : url) {
        // Control characters and spaces would let one address hide another.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) well_formed = false;
    }
    if (!well_formed) return tovrin::fail("无法打开链接: 不是有效的网址");
    if (scheme == "mailto" || scheme == "tel") return {};
    if (scheme == "http" || scheme == "https") {
        // A web address needs a host: "http://" and a non-empty authority.
        std::string_view rest = url.substr(colon + 1);
        if (rest.substr(0, 2) != "//" || rest.size() == 2 || rest[2] == '/')
            return tovrin::fail("无法打开链接: 不是有效的网址");
        return {};
    }
    return tovrin::fail("无法打开链接: 不允许的协议 " + scheme + ":");
}

}  // namespace shell
