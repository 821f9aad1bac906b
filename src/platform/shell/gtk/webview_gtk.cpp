// The web views: the app scheme, the command bridge and navigation policy.
#include <libsoup/soup.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "platform/shell/gtk/app_gtk.h"
#include "platform/shell/reply_guard.h"

namespace shell::gtk {
namespace {

// Limit on the JSON text of one bridge message: 1024 * 1024 = 1,048,576 bytes, checked before
// parsing.
constexpr std::size_t kMaxBridgeMessage = 1024 * 1024;
// Must match window.webkit.messageHandlers.tovrin in kBridgeScript and the "::tovrin" signal
// detail in new_app_view.
constexpr const char* kHandlerName = "tovrin";
// Only the view with this label gets the bridge script and can reach commands.
constexpr std::string_view kMainLabel = "main";

// ---- Scheme -----------------------------------------------------------------

void respond(WebKitURISchemeRequest* request, int status, std::string_view content_type,
             std::string body) {
    // g_bytes_new copies `body`, so the string can go when respond returns. The response holds the
    // stream, so the local references are dropped after finishing. Every reply, 404 included,
    // carries the CSP header.
    auto* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                std::string(kContentSecurityPolicy).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* app = static_cast<GtkApp*>(data);
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
    std::string key;
    bool ours = false;
    if (uri) {
        const char* host = g_uri_get_host(uri);
        ours = host && std::string_view(host) == "localhost" && g_uri_get_port(uri) == -1;
        key = g_uri_get_path(uri);
        g_uri_unref(uri);
    }
    if (key == "/" || key.empty()) key = "/index.html";
    std::optional<std::string> body;
    if (ours) body = app->context().assets.get(key);
    if (!body) {
        respond(request, 404, "text/plain", "not found");
        return;
    }
    // The content type is chosen from the asset key, so "/index.html" is served by its extension.
    respond(request, 200, content_type_for(key), std::move(*body));
}

// ---- Bridge -----------------------------------------------------------------

// One reply of the page, answered exactly once on the main thread.
class PendingReply {
  public:
    // Takes its own references on the reply and the JS context so it can outlive the signal
    // emission; guarded_reply's posting makes the last release happen on the main thread.
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* ctx)
        : reply_(webkit_script_message_reply_ref(reply)), ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}
    ~PendingReply() {
        webkit_script_message_reply_unref(reply_);
        g_object_unref(ctx_);
    }

    // Main thread.
    void answer(const CommandReply& r) {
        // The first answer wins and later ones return here, so no reply is ever sent twice.
        if (answered_.exchange(true)) return;
        std::string text;
        if (r.ok) {
            // The ok payload is inserted as raw JSON, e.g. payload "42" gives
            // {"ok":true,"value":42}; text that does not parse falls to the fixed error below.
            text = "{\"ok\":true,\"value\":" + r.payload + "}";
        } else {
            // Built by hand: the envelope's key order is part of what the page sees.
            text = "{\"ok\":false,\"error\":" +
                   nlohmann::json(r.payload).dump(-1, ' ', false,
                                                  nlohmann::json::error_handler_t::replace) +
                   "}";
        }
        JSCValue* value = jsc_value_new_from_json(ctx_, text.c_str());
        // A failed parse shows as a null value or a pending exception; the exception is cleared so
        // the context is not left holding it.
        if (!value || jsc_context_get_exception(ctx_)) {
            jsc_context_clear_exception(ctx_);
            if (value) g_object_unref(value);
            value = jsc_value_new_from_json(ctx_,
                                            R"({"ok":false,"error":"invalid reply from command"})");
        }
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
    }

  private:
    WebKitScriptMessageReply* reply_;
    JSCContext* ctx_;
    std::atomic<bool> answered_{false};
};

// Deleted by the signal's destroy notify; `view` is read at each message so the check uses the
// page's current URI.
struct BridgeData {
    GtkApp* app;
    std::string label;
    WebKitWebView* view;
};

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
    auto* bd = static_cast<BridgeData*>(data);
    // Shared so the same reply can be refused here or travel into the handler's reply function.
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    auto refuse = [&pending](std::string text) { pending->answer({false, std::move(text)}); };

    // Only the main window's own page reaches a command.
    std::string origin =
        origin_of(webkit_web_view_get_uri(bd->view) ? webkit_web_view_get_uri(bd->view) : "");
    // Both must hold: a message from another window, or from the main window after it navigated
    // away from kAppOrigin, is refused.
    if (bd->label != kMainLabel || origin != kAppOrigin) {
        refuse("command refused: page not allowed");
        return TRUE;
    }
    std::string name;
    std::string args = "{}";
    {
        // A message that is not an object yields empty text, which fails to parse and is refused
        // as malformed.
        char* json = jsc_value_is_object(message) ? jsc_value_to_json(message, 0) : nullptr;
        std::string text = json ? json : "";
        g_free(json);
        if (text.size() > kMaxBridgeMessage) {
            refuse("bridge message too large");
            return TRUE;
        }
        // The non-throwing parse returns a discarded value on bad input, which fails is_object.
        auto parsed = nlohmann::json::parse(text, nullptr, false);
        if (!parsed.is_object() || !parsed.contains("command") || !parsed["command"].is_string() ||
            parsed["command"].get_ref<const std::string&>().empty()) {
            refuse("malformed bridge message");
            return TRUE;
        }
        name = parsed["command"].get<std::string>();
        // Missing or null args stay "{}"; an array, string or number is refused.
        if (parsed.contains("args") && !parsed["args"].is_null()) {
            if (!parsed["args"].is_object()) {
                refuse("malformed bridge message");
                return TRUE;
            }
            args = parsed["args"].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
        // open_url is answered here and never reaches the command handler.
        if (name == "open_url") {
            // The one shell command the grant admits: the opener, with its scope.
            const GrantEntry* entry =
                bd->app->context().grant.find("opener", "open_url", bd->label, origin);
            std::string url;
            // A missing or non-string url leaves url empty.
            if (parsed.contains("args") && parsed["args"].is_object() &&
                parsed["args"].contains("url") && parsed["args"]["url"].is_string())
                url = parsed["args"]["url"].get<std::string>();
            // The grant is checked before the url, so a page without the grant gets "not allowed"
            // even for bad args.
            if (!entry) {
                refuse("open_url not allowed");
                return TRUE;
            }
            if (url.empty()) {
                refuse(
                    "invalid args `url` for command `open_url`: command open_url missing required "
                    "key url");
                return TRUE;
            }
            bool in_scope = false;
            // Any one matching pattern is enough; an empty scope_allow means nothing is in scope.
            for (const auto& pattern : entry->scope_allow)
                in_scope = in_scope || glob_match(pattern, url);
            // Checks run in order: openable scheme, then scope, then the opener; the first
            // failure's text is the reply, so an ftp URL fails on scheme even when in scope.
            Status s = check_openable_url(url);
            if (s && !in_scope) s = tovrin::fail("无法打开链接: 网址不在允许范围内");
            if (s) s = bd->app->open_url(url);
            pending->answer(s ? CommandReply{true, "null"} : CommandReply{false, s.error()});
            return TRUE;
        }
    }
    // Commands other than open_url go to the handler; with none registered, the page gets "Command
    // <name> not found".
    const auto& handler = bd->app->handlers().command;
    if (!handler) {
        refuse("Command " + name + " not found");
        return TRUE;
    }
    GtkApp* app = bd->app;
    // guarded_reply hands the answer to the main thread through run_on_main; if the handler never
    // calls its reply, the page gets NO_ANSWER when the last copy goes.
    handler(std::move(name), std::move(args),
            guarded_reply([app](std::function<void()> job) { app->run_on_main(std::move(job)); },
                          [pending](const CommandReply& r) { pending->answer(r); }));
    // Every path returns TRUE: the message is handled here, and its reply is answered now or
    // later.
    return TRUE;
}

// The page's one view of the shell, frozen, at document start of our origin.
constexpr const char* kBridgeScript = R"JS((function () {
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tovrin;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  function invoke(command, args) {
    try {
      return Promise.resolve(post({ command: String(command), args: args === undefined ? {} : args }));
    } catch (e) {
      return Promise.reject(e);
    }
  }
  Object.defineProperty(window, '__TOVRIN_BRIDGE__', {
    value: Object.freeze({ invoke: invoke }), writable: false, enumerable: false, configurable: false
  });
})();)JS";

// ---- Navigation policy ------------------------------------------------------

bool is_app_uri(const char* uri) { return g_str_has_prefix(uri, "tovrin://localhost/"); }
bool is_web_uri(const char* uri) {
    return g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "http://");
}

// Responses load only when WebKit can show their MIME type. App URIs load only as in-view
// navigations; a new-window request, even for an app URI, falls through to the link rules and is
// ignored.
gboolean on_app_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer data) {
    auto* app = static_cast<GtkApp*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (webkit_response_policy_decision_is_mime_type_supported(rd))
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);  // no downloads
        return TRUE;
    }
    auto* nd = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nd);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // A primary click on a link that leaves the app (target _blank, or Ctrl or
    // Shift held; not Meta or Alt) goes to the opener. Nothing else loads.
    guint mods = webkit_navigation_action_get_modifiers(action);
    // A link means link-clicked with button 1 and no Alt, Meta or Super.
    bool link = webkit_navigation_action_get_navigation_type(action) ==
                    WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                webkit_navigation_action_get_mouse_button(action) == 1 &&
                !(mods & (GDK_MOD1_MASK | GDK_META_MASK | GDK_SUPER_MASK));
    // Leaving means a new-window action or Ctrl/Shift held: a Ctrl-click on an https link goes to
    // the opener, while a plain click on it is simply ignored.
    bool leaves = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                  (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK));
    if (link && leaves && check_openable_url(uri)) {
        Status s = app->open_url(uri);
        (void)s;  // a link click has nobody to tell
    }
    // The decision is always ignored here, even after handing the URL to the opener, so nothing
    // outside the app loads in this view.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Has no opener and no app scheme: only http/https navigations in the same view pass.
gboolean on_outside_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                           WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (webkit_response_policy_decision_is_mime_type_supported(rd))
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    auto* nd = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(
        webkit_navigation_policy_decision_get_navigation_action(nd)));
    // Web pages only, in this window: no new windows, no local files.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_web_uri(uri))
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Returning null refuses every request for a new view.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

}  // namespace

// Registering the scheme as secure lets its pages count as a secure context; it is also
// CORS-enabled.
void register_app_scheme(WebKitWebContext* ctx, GtkApp* app) {
    webkit_web_context_register_uri_scheme(ctx, std::string(kAppScheme).c_str(), on_app_scheme, app,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(security,
                                                          std::string(kAppScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                std::string(kAppScheme).c_str());
}

// Every app view gets the app navigation policy; only kMainLabel gets the injected script and the
// message handler.
WebKitWebView* new_app_view(WebKitWebContext* ctx, GtkApp* app, const std::string& label) {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    WebKitSettings* settings = webkit_settings_new();
    // The panel copies plain text to the clipboard.
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
#ifndef NDEBUG
    // Developer extras are enabled only in builds without NDEBUG.
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
    auto* view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx,
                                     "user-content-manager", ucm, "settings", settings, nullptr));
    // The view holds its own reference to the settings.
    g_object_unref(settings);
    if (label == kMainLabel) {
        const char* allow[] = {"tovrin://localhost/*", nullptr};
        WebKitUserScript* script =
            webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(ucm, script);
        webkit_user_script_unref(script);
        webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName,
                                                                               nullptr);
        // BridgeData lives until the connection on `ucm` is destroyed, which then deletes it.
        auto* bd = new BridgeData{app, label, view};
        g_signal_connect_data(
            ucm, "script-message-with-reply-received::tovrin", G_CALLBACK(on_bridge_message), bd,
            [](gpointer p, GClosure*) { delete static_cast<BridgeData*>(p); }, GConnectFlags(0));
    }
    g_object_unref(ucm);  // the view holds it
    // `app` is the data for on_app_policy, which needs it to reach the opener.
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_app_policy), app);
    g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
    return view;
}

// No settings are given, so the view uses WebKit's defaults.
WebKitWebView* new_outside_view(WebKitWebContext* ctx) {
    // Fresh content manager: no script, no message handler.
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx,
                                              "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_outside_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
    return view;
}

}  // namespace shell::gtk
