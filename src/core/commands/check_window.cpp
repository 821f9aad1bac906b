/*
 * Builds the exit-IP check page address from the endpoint table into a parsed http or https URL
 * with a display title, and opens or reloads a window on it through the shell port. check_page
 * parses the address with libcurl's URL API; each command calls it whenever it must create or
 * navigate the window. Both commands fail with a text when the context has no shell, and both
 * create the window when none with the label exists. Otherwise open only unminimizes, shows and
 * focuses it, while reload navigates it to a freshly resolved address and focuses it.
 */
#include "core/commands/check_window.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "core/commands/commands.h"
#include "core/shell_port.h"
#include "platform/endpoints.h"
#include "util/text.h"

namespace core::commands {
namespace {

constexpr const char* NO_SHELL = "窗口系统不可用";

// Lets unique_ptr free the CURLU handle on every return path of check_page.
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Copies the part out and frees curl's buffer; returns nullopt when the call fails or yields no
// pointer.
std::optional<std::string> url_part(CURLU* u, CURLUPart which) {
    char* p = nullptr;
    if (curl_url_get(u, which, &p, 0) != CURLUE_OK || !p) return std::nullopt;
    std::string s = p;
    curl_free(p);
    return s;
}

tovrin::Status create_check_window(ShellPort& shell) {
    auto page = check_page();
    if (!page.ok()) return tovrin::fail(tovrin::fill("体检网址解析失败: {}", {page.error()}));
    WebWindowSpec spec;
    spec.label = CHECK_WINDOW_LABEL;
    spec.url = page->url;
    spec.title = page->title;
    spec.width = CHECK_WINDOW_WIDTH;
    spec.height = CHECK_WINDOW_HEIGHT;
    // The window is only created here; no show or focus call follows.
    if (auto made = shell.create_web_window(spec); !made.ok())
        return tovrin::fail(tovrin::fill("打开内嵌体检窗口失败: {}", {made.error()}));
    return {};
}

}  // namespace

tovrin::Result<CheckPage> check_page() {
    const std::string address = endpoints::url(endpoints::Service::ExitIpCheck);
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    // curl_url returns null only when allocation fails.
    if (!u) return tovrin::fail("out of memory");
    // No default scheme: an address must say what it is.
    if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, address.c_str(), 0); rc != CURLUE_OK)
        return tovrin::fail(curl_url_strerror(rc));
    // The window shows web pages only: a file or script address is refused.
    auto scheme = url_part(u.get(), CURLUPART_SCHEME);
    if (!scheme || (*scheme != "http" && *scheme != "https"))
        return tovrin::fail("unsupported scheme " + scheme.value_or(""));
    auto host = url_part(u.get(), CURLUPART_HOST);
    if (!host || host->empty()) return tovrin::fail("no host");
    auto url = url_part(u.get(), CURLUPART_URL);
    if (!url) return tovrin::fail("cannot write the address back");

    std::string shown = *url;
    shown.erase(0, shown.find("://") + 3);
    while (!shown.empty() && shown.back() == '/') shown.pop_back();
    return CheckPage{*url, "tovrin 标准体检 — " + shown};
}

tovrin::Status open_claude_ip_check_window(CoreContext& ctx) {
    if (!ctx.shell) return tovrin::fail(tovrin::fill("打开内嵌体检窗口失败: {}", {NO_SHELL}));
    ShellPort& shell = *ctx.shell;
    // A missing window is created on the current address instead of being shown.
    if (!shell.has_window(CHECK_WINDOW_LABEL)) return create_check_window(shell);
    // Each step is tried whatever the one before did.
    (void)shell.unminimize_window(CHECK_WINDOW_LABEL);
    (void)shell.show_window(CHECK_WINDOW_LABEL);
    (void)shell.focus_window(CHECK_WINDOW_LABEL);
    return {};
}

tovrin::Status reload_claude_ip_check_window(CoreContext& ctx) {
    if (!ctx.shell) return tovrin::fail(tovrin::fill("打开内嵌体检窗口失败: {}", {NO_SHELL}));
    ShellPort& shell = *ctx.shell;
    // Creating the window already loads the current address, so no navigate follows in that case.
    if (!shell.has_window(CHECK_WINDOW_LABEL)) return create_check_window(shell);
    // The address is resolved again on each reload, so a changed endpoint takes effect.
    auto page = check_page();
    if (!page.ok()) return tovrin::fail(tovrin::fill("体检网址解析失败: {}", {page.error()}));
    if (auto loaded = shell.navigate_window(CHECK_WINDOW_LABEL, page->url); !loaded.ok())
        return tovrin::fail(tovrin::fill("刷新体检窗口失败: {}", {loaded.error()}));
    // Reload brings no minimized window back; only open does.
    (void)shell.focus_window(CHECK_WINDOW_LABEL);
    return {};
}

}  // namespace core::commands
