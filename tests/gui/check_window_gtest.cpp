// The exit-IP check window in a real window: the app built as start-up
// builds it (the core's hooks over the real shell), the panel calling the two
// window commands through its bridge, and a local HTTP server standing in for
// the outside check page.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "gui/harness.h"
#include "platform/shell/gtk/app_gtk.h"
#include "startup/app_context.h"
#include "startup/startup.h"
#include "support/hostroot.h"
#include "support/http_server.h"
#include "support/sandbox.h"

namespace {

using namespace guitest;
using testsupport::CannedResponse;
using testsupport::HttpServer;

// The label under which the shell tracks the check window; has_window, find and TearDown all look
// the window up by it.
constexpr const char* kLabel = "claude-ip-check";

// Builds a page with the given title and a link with id "away" to /elsewhere, which tests click to
// leave the check page. The header list is replaced whole, so the page goes out as UTF-8 HTML.
CannedResponse page(const std::string& title) {
    CannedResponse r = CannedResponse::text("<!doctype html><title>" + title +
                                            "</title><a id=away href=/elsewhere>away</a>");
    r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    return r;
}

// One app per process: the core's hooks keep one binding for the app.
class CheckWindowGui : public ::testing::Test {
  protected:
    // Static because the app, its server and its environment are built once in SetUpTestSuite and
    // shared by every test.
    static inline std::unique_ptr<HttpServer> server;
    static inline std::unique_ptr<testsupport::TempDir> home;
    static inline std::unique_ptr<testsupport::HostRoot> host;
    static inline std::unique_ptr<shell::App> app;
    static inline shell::gtk::GtkApp* gtk = nullptr;
    // Counts commands that reach the core; the bridge test compares it before and after the
    // outside page's attempts.
    static inline std::atomic<int> commands{0};
    // Receives every URL the app asks to open, appended under its mutex.
    static inline OpenerLog opened;

    static void SetUpTestSuite() {
        // Only the target "/claude/" gets the page titled check; any other target, including the
        // link's /elsewhere, gets the page titled elsewhere.
        server = std::make_unique<HttpServer>([](const testsupport::SeenRequest& r) {
            return page(r.target == "/claude/" ? "check" : "elsewhere");
        });
        home = std::make_unique<testsupport::TempDir>();
        host = std::make_unique<testsupport::HostRoot>();
        ::setenv("HOME", home->path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home->path() / "data").c_str(), 1);
        ::setenv("TOVRIN_SAFE_MODE", "1", 1);
        ::setenv("TOVRIN_ENDPOINT_EXIT_IP_CHECK", (server->base_url() + "/claude/").c_str(), 1);

        // Wired as start-up wires it, except that the URL opener only records and the command
        // handler is wrapped.
        startup::CoreHooks hooks = startup::core_hooks();
        shell::Builder builder;
        builder.url_opener([](const std::string& url) -> shell::Status {
            std::lock_guard lock(opened.mu);
            opened.urls.push_back(url);
            return {};
        });
        hooks.manage_state(builder);
        builder.setup(hooks.setup_tray);
        builder.on_window_event(hooks.window_event);
        // Counts every call that reaches the core, from any page.
        builder.on_command(
            [command = hooks.command](std::string name, std::string args, shell::ReplyFn reply) {
                ++commands;
                command(std::move(name), std::move(args), std::move(reply));
            });
        auto built = builder.build(app_context::build_app_context(app_context::embedded_assets()));
        ASSERT_TRUE(built.ok()) << built.error();
        app = std::move(*built);
        gtk = shell::gtk::backend(*app);
        auto started = gtk->start();
        ASSERT_TRUE(started.ok()) << started.error();
        // Tests call commands through the main panel's bridge, so its page must be loaded first.
        ASSERT_TRUE(wait_loaded(main_view(), "tovrin://localhost/"));
    }
    static void TearDownTestSuite() {
        app.reset();
        server.reset();
    }
    // Destroys a check window a test left open and waits until the shell drops it, so that each
    // test's first open creates a new window rather than reusing an old one.
    void TearDown() override {
        if (gtk->has_window(kLabel)) {
            gtk_widget_destroy(GTK_WIDGET(check_window()));
            pump_until([] { return !gtk->has_window(kLabel); });
        }
    }

    static WebKitWebView* main_view() { return gtk->find("main")->view; }
    static GtkWindow* check_window() { return gtk->find(kLabel)->window; }
    static WebKitWebView* check_view() { return gtk->find(kLabel)->view; }
    static std::string check_url() { return server->base_url() + "/claude/"; }

    // The command through the panel's bridge: "ok" or the error text.
    static std::string invoke(const std::string& command) {
        // The bridge resolves to an object with ok and error, and the function returns either "ok"
        // or the error text.
        auto r = run_js(main_view(), "const e = await window.__TOVRIN_BRIDGE__.invoke('" + command +
                                         "', {}); return e.ok ? 'ok' : e.error;");
        // The prefix means a failed script never compares equal to "ok".
        if (!r.ok) return "threw: " + r.error;
        // run_js hands back the JSON text of the result, so a string arrives quoted: "\"ok\""
        // becomes ok. Escapes inside an error text are left as they are.
        return r.json.size() >= 2 ? r.json.substr(1, r.json.size() - 2) : r.json;
    }

    // Toplevel windows titled as the check window.
    static int check_windows() {
        int n = 0;
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next) {
            const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
            if (title && std::string(title).rfind("tovrin 标准体检 — ", 0) == 0) ++n;
        }
        g_list_free(all);
        return n;
    }

    // Whether the window is on screen as the X server reports it.
    static bool viewable(GtkWindow* w) {
        GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
        if (!gw || !gtk_widget_get_mapped(GTK_WIDGET(w))) return false;
        // On screen means mapped and neither withdrawn nor iconified.
        return (gdk_window_get_state(gw) &
                (GDK_WINDOW_STATE_WITHDRAWN | GDK_WINDOW_STATE_ICONIFIED)) == 0;
    }

    // Whether the X server's input focus is on the window (by its title).
    static bool focused(GtkWindow* w) {
        std::string out;
        // If xdotool fails or prints nothing, the output stays empty and the window counts as not
        // focused.
        if (FILE* p = ::popen("xdotool getwindowfocus -f getwindowname 2>/dev/null", "r")) {
            char buf[256];
            while (std::fgets(buf, sizeof buf, p)) out += buf;
            ::pclose(p);
        }
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return out == gtk_window_get_title(w);
    }

    // Minimizes as a window manager would (there is none under Xvfb): the
    // iconify request, then the window unmapped behind GTK's back.
    static void minimize(GtkWindow* w) {
        gtk_window_iconify(w);
        pump_for(100ms);
        // The search walks every window and fails (BadWindow) when one goes away
        // meanwhile, so a failed try is tried again.
        bool unmapped = false;
        for (int i = 0; i < 5 && !unmapped; ++i)
            unmapped = std::system("xdotool search --name '/claude$' windowunmap --sync") == 0;
        ASSERT_TRUE(unmapped);
        // Waits until GTK's own state shows the window as no longer on screen, so the caller sees
        // the minimized state.
        ASSERT_TRUE(pump_until([w] { return !viewable(w); }));
    }
};

TEST_F(CheckWindowGui, OpenTwiceGivesOneWindowOnTheCheckPage) {
    ASSERT_EQ(invoke("open_claude_ip_check_window"), "ok");
    ASSERT_TRUE(gtk->has_window(kLabel));
    GtkWindow* first = check_window();
    EXPECT_TRUE(wait_loaded(check_view(), check_url()));
    // The title is the fixed prefix followed by the server's authority and the check path without
    // its trailing slash.
    EXPECT_EQ(std::string(gtk_window_get_title(first)),
              "tovrin 标准体检 — " + server->authority() + "/claude");
    int w = 0, h = 0;
    gtk_window_get_default_size(first, &w, &h);
    EXPECT_EQ(w, 1100);
    EXPECT_EQ(h, 780);

    ASSERT_EQ(invoke("open_claude_ip_check_window"), "ok");
    // Gives a wrongly created second window time to appear before the windows are counted.
    pump_for(300ms);
    // The second open reuses the same GtkWindow instead of replacing it.
    EXPECT_EQ(check_window(), first);
    EXPECT_EQ(check_windows(), 1);
}

TEST_F(CheckWindowGui, OpenRestoresAMinimizedWindow) {
    ASSERT_EQ(invoke("open_claude_ip_check_window"), "ok");
    ASSERT_TRUE(wait_loaded(check_view(), check_url()));
    GtkWindow* w = check_window();
    ASSERT_TRUE(pump_until([w] { return viewable(w); }));

    minimize(w);
    ASSERT_EQ(invoke("open_claude_ip_check_window"), "ok");
    // Open has to bring the iconified and unmapped window back on screen, not only exist.
    EXPECT_TRUE(pump_until([w] { return viewable(w); }));
    EXPECT_EQ(check_window(), w);
    EXPECT_EQ(check_windows(), 1);
}

TEST_F(CheckWindowGui, ClosedWindowIsGoneAndReloadMakesItAnew) {
    ASSERT_EQ(invoke("open_claude_ip_check_window"), "ok");
    ASSERT_TRUE(wait_loaded(check_view(), check_url()));

    // A close request, unlike TearDown's destroy, goes through the window's own close path; the
    // shell must then forget the label.
    gtk_window_close(check_window());
    ASSERT_TRUE(pump_until([] { return !gtk->has_window(kLabel); }));
    EXPECT_EQ(check_windows(), 0);

    // Reload with no window open creates one, loads the check page and shows it.
    ASSERT_EQ(invoke("reload_claude_ip_check_window"), "ok");
    ASSERT_TRUE(gtk->has_window(kLabel));
    EXPECT_TRUE(wait_loaded(check_view(), check_url()));
    EXPECT_TRUE(pump_until([] { return viewable(check_window()); }));
    EXPECT_EQ(check_windows(), 1);
}

TEST_F(CheckWindowGui, ReloadReturnsToTheCheckPage) {
    ASSERT_EQ(invoke("open_claude_ip_check_window"), "ok");
    ASSERT_TRUE(wait_loaded(check_view(), check_url()));
    auto clicked = run_js(check_view(), "document.getElementById('away').click(); return 1;");
    ASSERT_TRUE(clicked.ok) << clicked.error;
    // The link takes the view off the check page, so the later wait only passes if reload really
    // navigates back.
    ASSERT_TRUE(wait_loaded(check_view(), server->base_url() + "/elsewhere"));

    ASSERT_EQ(invoke("reload_claude_ip_check_window"), "ok");
    EXPECT_TRUE(wait_loaded(check_view(), check_url()));
}

TEST_F(CheckWindowGui, ReloadOfAMinimizedWindowLoadsThePageAndLeavesItMinimized) {
    ASSERT_EQ(invoke("open_claude_ip_check_window"), "ok");
    ASSERT_TRUE(wait_loaded(check_view(), check_url()));
    GtkWindow* w = check_window();
    ASSERT_TRUE(pump_until([w] { return viewable(w); }));
    // Away from the check page first, so that the reload shows.
    auto clicked = run_js(check_view(), "document.getElementById('away').click(); return 1;");
    ASSERT_TRUE(clicked.ok) << clicked.error;
    ASSERT_TRUE(wait_loaded(check_view(), server->base_url() + "/elsewhere"));

    minimize(w);
    ASSERT_EQ(invoke("reload_claude_ip_check_window"), "ok");
    EXPECT_TRUE(wait_loaded(check_view(), check_url()));
    // Leaves time for a wrongful re-map to happen before the window is checked.
    pump_for(500ms);
    EXPECT_FALSE(viewable(w)) << "reload brought the minimized window back";
    EXPECT_EQ(check_window(), w);
    EXPECT_EQ(check_windows(), 1);

    // Open still brings it back, with the focus.
    ASSERT_EQ(invoke("open_claude_ip_check_window"), "ok");
    // The 10 s timeout allows for the map and the focus change to reach the X server.
    EXPECT_TRUE(pump_until([w] { return viewable(w) && focused(w); }, 10s));
}

TEST_F(CheckWindowGui, ReloadFocusesAWindowOnScreen) {
    ASSERT_EQ(invoke("open_claude_ip_check_window"), "ok");
    ASSERT_TRUE(wait_loaded(check_view(), check_url()));
    GtkWindow* w = check_window();
    ASSERT_TRUE(pump_until([w] { return viewable(w); }));
    GtkWindow* main = gtk->find("main")->window;
    // The main window takes the focus first, so focus on the check window afterwards can only come
    // from the reload.
    gtk_window_present(main);
    ASSERT_TRUE(pump_until([main] { return focused(main); }));

    ASSERT_EQ(invoke("reload_claude_ip_check_window"), "ok");
    EXPECT_TRUE(pump_until([w] { return focused(w); }, 10s));
    EXPECT_TRUE(viewable(w));
}

TEST_F(CheckWindowGui, TheCheckPageCannotReachTheBridge) {
    ASSERT_EQ(invoke("open_claude_ip_check_window"), "ok");
    ASSERT_TRUE(wait_loaded(check_view(), check_url()));
    // Lets commands from the opens settle so that the baseline count includes them.
    pump_for(200ms);
    const int before = commands.load();

    // Every way the panel reaches the app, tried from the outside page.
    auto probe = run_js(check_view(), R"(
        const out = {};
        out.bridge = typeof window.__TOVRIN_BRIDGE__;
        out.handlers = typeof (window.webkit && window.webkit.messageHandlers);
        try {
            await window.webkit.messageHandlers.tovrin.postMessage(
                {command: 'stop_shield', args: {}});
            out.post = 'answered';
        } catch (e) { out.post = 'threw'; }
        try {
            await window.__TOVRIN_BRIDGE__.invoke('open_url', {url: 'https://example.com/'});
            out.invoke = 'answered';
        } catch (e) { out.invoke = 'threw'; }
        return JSON.stringify(out);)");
    ASSERT_TRUE(probe.ok) << probe.error;
    // The script returns JSON.stringify output, so run_js gives a JSON string of a JSON string,
    // hence the escaped quotes. Both calls throw because neither bridge object exists on this
    // page.
    EXPECT_EQ(probe.json, R"("{\"bridge\":\"undefined\",\"handlers\":\"undefined\",)"
                          R"(\"post\":\"threw\",\"invoke\":\"threw\"}")");
    pump_for(500ms);
    EXPECT_EQ(commands.load(), before) << "a call from the outside page reached the core";
    // Empty shows that the open_url attempt did not reach the opener.
    EXPECT_TRUE(opened.snapshot().empty());

    // The panel's own bridge still works.
    EXPECT_EQ(invoke("open_claude_ip_check_window"), "ok");
    // Exactly one more command: the panel's own invoke.
    EXPECT_EQ(commands.load(), before + 1);
}

}  // namespace
