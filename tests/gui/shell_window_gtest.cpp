// The main window as the user meets it: size, position, minimum, theme, and
// the page's files as the app scheme serves them.
#include <gtest/gtest.h>

#include <map>

#include "gui/harness.h"

namespace {

using namespace guitest;

shell::CommandHandler echo_only() {
    return [](std::string name, std::string args, shell::ReplyFn reply) {
        if (name == "echo")
            reply({true, args});
        else
            reply({false, "Command " + name + " not found"});
    };
}

TEST(MainWindow, OpensCentredAt1060x740AndCannotShrinkBelow920x620) {
    OpenerLog log;
    auto s = start_shell(log, echo_only());
    ASSERT_TRUE(s.app);
    GtkWindow* win = s.main_window();
    EXPECT_STREQ(gtk_window_get_title(win), "tovrin");
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(win)); }));
    pump_for(300ms);
    int w = 0, h = 0, x = 0, y = 0;
    gtk_window_get_size(win, &w, &h);
    EXPECT_EQ(w, 1060);
    EXPECT_EQ(h, 740);
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(win)), &x, &y);
    GdkRectangle screen;
    gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &screen);
    EXPECT_NEAR(x, (screen.width - 1060) / 2, 2)
        << "screen " << screen.width << "x" << screen.height;
    EXPECT_NEAR(y, (screen.height - 740) / 2, 2);
    // The page fills the window.
    auto inner = run_js(s.main_view(), "return [window.innerWidth, window.innerHeight];");
    EXPECT_EQ(inner.json, "[1060,740]");

    // Shrinking stops at the minimum; growing is free.
    gtk_window_resize(win, 500, 300);
    EXPECT_TRUE(pump_until(
        [&] {
            gtk_window_get_size(win, &w, &h);
            return w == 920 && h == 620;
        },
        20s))
        << w << "x" << h;
    gtk_window_resize(win, 1400, 900);
    ASSERT_TRUE(pump_until(
        [&] {
            gtk_window_get_size(win, &w, &h);
            return w == 1400 && h == 900;
        },
        3s))
        << w << "x" << h;
    EXPECT_TRUE(gtk_window_get_resizable(win));
}

TEST(MainWindow, StaysLightUnderADarkGtkTheme) {
    // The suite runs with GTK_THEME=Adwaita:dark (see CMakeLists.txt).
    OpenerLog log;
    auto s = start_shell(log, echo_only());
    ASSERT_TRUE(s.app);
    gboolean prefer_dark = TRUE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark,
                 nullptr);
    EXPECT_FALSE(prefer_dark);
    GdkRGBA bg{};
    GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(s.main_window()));
    ASSERT_TRUE(gtk_style_context_lookup_color(style, "theme_bg_color", &bg));
    EXPECT_GT(0.2126 * bg.red + 0.7152 * bg.green + 0.0722 * bg.blue, 0.6) << "GTK chrome is dark";
    auto dark = run_js(s.main_view(), "return matchMedia('(prefers-color-scheme: dark)').matches;");
    EXPECT_EQ(dark.json, "false");
    // What the screen shows in the middle of the window is the page's light
    // background: wait two frames so the frame is really shown.
    run_js(s.main_view(),
           "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));");
    pump_for(300ms);
    const std::string shot = std::string(TOVRIN_GUI_OUT_DIR) + "/main-window.png";
    ASSERT_TRUE(save_screen(shot));
    int x, y;
    view_origin(s.main_view(), x, y);
    GdkPixbuf* px =
        gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x + 1000, y + 700, 1, 1);
    ASSERT_NE(px, nullptr);
    const guchar* p = gdk_pixbuf_get_pixels(px);
    EXPECT_GT(p[0], 220);
    EXPECT_GT(p[1], 220);
    EXPECT_GT(p[2], 220);
    g_object_unref(px);
}

struct Seen {
    std::string mime;
    guint status = 0;
};

void on_finished(WebKitWebResource* resource, gpointer data) {
    auto* seen = static_cast<std::map<std::string, Seen>*>(data);
    WebKitURIResponse* r = webkit_web_resource_get_response(resource);
    if (!r) return;
    Seen s;
    s.mime = webkit_uri_response_get_mime_type(r) ? webkit_uri_response_get_mime_type(r) : "";
    s.status = webkit_uri_response_get_status_code(r);
    (*seen)[webkit_web_resource_get_uri(resource)] = s;
}

void on_resource(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer data) {
    g_signal_connect(resource, "finished", G_CALLBACK(on_finished), data);
}

TEST(AppScheme, ServesThePageFilesWithTheirTypesAndThePolicy) {
    OpenerLog log;
    auto s = start_shell(log, echo_only());
    ASSERT_TRUE(s.app);
    std::map<std::string, Seen> seen;
    g_signal_connect(s.main_view(), "resource-load-started", G_CALLBACK(on_resource), &seen);
    // Every policy violation of the panel from its first line on.
    WebKitUserScript* watch = webkit_user_script_new(
        "window.__violations = []; document.addEventListener('securitypolicyviolation', "
        "e => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
        nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(s.main_view()),
                                           watch);
    webkit_user_script_unref(watch);
    webkit_web_view_reload(s.main_view());
    ASSERT_TRUE(pump_until([&] { return seen.size() >= 3; }));
    std::map<std::string, int> types;
    for (const auto& [uri, r] : seen) {
        SCOPED_TRACE(uri);
        EXPECT_EQ(uri.rfind("tovrin://localhost/", 0), 0u);
        EXPECT_EQ(r.status, 200u);
        types[r.mime]++;
    }
    EXPECT_EQ(types, (std::map<std::string, int>{
                         {"text/css", 1}, {"text/html", 1}, {"text/javascript", 1}}));
    // The module script ran: the panel mounted into #root.
    EXPECT_TRUE(pump_until(
        [&] {
            return run_js(s.main_view(),
                          "return document.getElementById('root').childElementCount > 0;")
                       .json == "true";
        },
        10s));
    // The panel needs nothing the policy forbids.
    pump_for(500ms);
    EXPECT_EQ(run_js(s.main_view(), "return window.__violations;").json, "[]");
    // WebKit shows no headers of a non-HTTP response to the embedder, so the
    // policy is checked by its effect: the page may not load an outside image, nor run
    // an inline script.
    auto blocked = run_js(s.main_view(), R"(
      const seen = [];
      document.addEventListener('securitypolicyviolation', e => seen.push(e.violatedDirective));
      const img = document.createElement('img');
      img.src = 'https://example.com/pixel.png';
      document.body.appendChild(img);
      const el = document.createElement('script');
      el.textContent = 'window.__ran = 1';
      document.body.appendChild(el);
      await new Promise(r => setTimeout(r, 300));
      return [seen.sort(), window.__ran === undefined];)");
    EXPECT_EQ(blocked.json, R"([["img-src","script-src-elem"],true])");

    // Any other key is a 404 with the same policy.
    seen.clear();
    webkit_web_view_load_uri(s.main_view(), "tovrin://localhost/assets/missing.js");
    ASSERT_TRUE(
        pump_until([&] { return seen.count("tovrin://localhost/assets/missing.js") == 1; }));
    EXPECT_EQ(seen["tovrin://localhost/assets/missing.js"].status, 404u);
    EXPECT_EQ(seen["tovrin://localhost/assets/missing.js"].mime, "text/plain");
}

}  // namespace
