// The baseline: a bare GTK + WebKitGTK window loading the same page from the
// same scheme, with just enough of a bridge for the page to report that it
// painted. No single instance, no context thread, no grant, no policy.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include "startup/app_context.h"

namespace {

// Filled once in main before the web context is created and read by serve for every request, so
// every page load sees the same embedded assets.
shell::AssetTable g_assets;

// Maps "/" to "/index.html" and looks the path up in the asset table; an unknown path gets an
// empty body of length 0 rather than an error, with the content type still picked from the path.
void serve(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path == "/") path = "/index.html";
    auto body = g_assets.get(path);
    if (!body) body = std::string();
    GBytes* bytes = g_bytes_new(body->data(), body->size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
    webkit_uri_scheme_response_set_content_type(response,
                                                std::string(shell::content_type_for(path)).c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    // Each of the three objects was created in this function, so each gets one unref after the
    // response has been handed to the request.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Prints "painted" on the first message of any command, once per process, and answers every
// message with the same failure object so the page's invoke promise always settles; returning TRUE
// marks the message as handled.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer) {
    static bool reported = false;
    if (!reported) {
        reported = true;
        std::printf("painted\n");
        std::fflush(stdout);
    }
    // The reply value is built in the message's own JavaScript context.
    JSCValue* answer =
        jsc_value_new_from_json(jsc_value_get_context(value), R"({"ok":false,"error":"none"})");
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    // Loaded before the scheme is registered and the page is loaded, so serve never sees an empty
    // table.
    g_assets = app_context::embedded_assets();
    WebKitWebContext* ctx = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(ctx, "tovrin", serve, nullptr, nullptr);
    auto* security = webkit_web_context_get_security_manager(ctx);
    // Treats the custom scheme as a secure origin that may take part in CORS requests.
    webkit_security_manager_register_uri_scheme_as_secure(security, "tovrin");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tovrin");
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // The name "tovrin" has to match the "::tovrin" signal detail below and the
    // messageHandlers.tovrin used by the injected script.
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "tovrin", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::tovrin", G_CALLBACK(on_message),
                     nullptr);
    // Injected at document start in the top frame, so window.__TOVRIN_BRIDGE__ exists before any
    // page script runs; invoke returns the postMessage promise that on_message's reply resolves.
    WebKitUserScript* script = webkit_user_script_new(
        "window.__TOVRIN_BRIDGE__ = { invoke: (command, args) => "
        "window.webkit.messageHandlers.tovrin.postMessage({ command, args: args || {} }) };",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
        nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    // Built through properties so that the view uses both the context holding the scheme and the
    // content manager holding the bridge.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx,
                                              "user-content-manager", ucm, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1060, 740);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // Closing the window ends gtk_main, and main then returns 0.
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(view, "tovrin://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
