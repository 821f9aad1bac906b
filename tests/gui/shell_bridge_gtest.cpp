// The bridge between the page and the shell, navigation, the URL opener,
// windows by label and the exit request.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "gui/harness.h"
#include "support/http_server.h"

namespace {

using namespace guitest;

// Each reply path the bridge must wrap has a command here: an answer at once, an answer from
// another thread, a failure, no answer, a reply that is not JSON, and an unknown name.
struct Commands {
    // Counts every call that reaches the handler, whatever its name. The other-origin test
    // compares it before and after to show that nothing got through.
    std::atomic<int> calls{0};
    // Stays at zero when the shell handles open_url itself; the URL opener test checks this.
    std::atomic<int> open_url_calls{0};
    // The lambda captures this, so each test declares Commands before the shell it starts; the
    // shell is then destroyed first.
    shell::CommandHandler handler() {
        return [this](std::string name, std::string args, shell::ReplyFn reply) {
            ++calls;
            if (name == "open_url") ++open_url_calls;
            // The args text comes back unchanged as the value, so the page sees what it sent after
            // the bridge parsed it. With no args the envelope's value is {}.
            if (name == "echo") return reply({true, args});
            // The reply is copied into a detached thread and called 100 ms later. By then the
            // handler has returned, so the bridge must accept an answer that arrives late and off
            // the loop thread.
            if (name == "later") {
                // Answered from another thread, after the handler returned.
                std::thread([reply] {
                    std::this_thread::sleep_for(100ms);
                    // The value is JSON text, so "\"later\"" reaches the page as the string later.
                    reply({true, "\"later\""});
                }).detach();
                return;
            }
            // The error text contains non-ASCII characters; the envelope must carry it unchanged
            // as error.
            if (name == "fails") return reply({false, "读取本地档案失败: 权限不足"});
            // The reply is never called, so the envelope the bridge produces itself, "command gave
            // no answer", is expected.
            if (name == "drops") return;  // never answers
            // The reply is marked ok but its value is not JSON. The expected envelope is "invalid
            // reply from command", not ok:true.
            if (name == "bad_json") return reply({true, "{not json"});
            // Any other name ends here, including no_such in the cases below.
            reply({false, "Command " + name + " not found"});
        };
    }
};

// The answer as JSON with keys sorted (the reply crosses processes, which
// does not keep key order).
const std::string kCanon =
    "const canon = v => JSON.stringify(v, (k, x) => x && typeof x === 'object' && "
    "!Array.isArray(x) ? "
    "Object.fromEntries(Object.entries(x).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))) : x);";

// Returns the awaited value of expr in the canonical form that kCanon defines. When the script
// throws, it returns "threw: " plus the error, so a failed EXPECT shows the cause.
std::string post(WebKitWebView* view, const std::string& expr) {
    // run_js wraps the body in an async function, which is why await can stand at its top level.
    auto r = run_js(view, kCanon + "return canon(await " + expr + ");");
    return r.ok ? r.json : "threw: " + r.error;
}

// Calls the page's bridge with the given argument text and returns the envelope as plain JSON
// text.
std::string invoke(WebKitWebView* view, const std::string& call) {
    auto json = post(view, "window.__TOVRIN_BRIDGE__.invoke(" + call + ")");
    // run_js hands back the JSON text as a JSON string.
    auto parsed = json.size() >= 2 && json.front() == '"' ? json : "";
    if (parsed.empty()) return json;
    std::string out;
    // Starting at 1 and stopping before the last character drops both outer quotes.
    for (std::size_t i = 1; i + 1 < parsed.size(); ++i) {
        // A backslash is dropped and the character after it is kept. The i + 2 bound keeps this
        // from reaching the closing quote. Example: "{\"ok\":true}" becomes {"ok":true}.
        if (parsed[i] == '\\' && i + 2 < parsed.size()) ++i;
        out += parsed[i];
    }
    return out;
}

// Every answer arrives as {ok, value} or {ok, error}, however the command replied or failed; keys
// are compared in sorted order because of canon.
TEST(Bridge, EnvelopesEveryAnswer) {
    OpenerLog log;
    Commands commands;
    auto s = start_shell(log, commands.handler());
    ASSERT_TRUE(s.app);
    auto* view = s.main_view();
    struct Case {
        const char* call;
        const char* envelope;
    };
    // The large case is a string of 2 × 1024 × 1024 = 2,097,152 characters, and the bridge must
    // refuse it. An empty command name and args that are not an object are both malformed.
    const Case cases[] = {
        {"'echo', {a: 1, s: '中文', n: null, l: [true]}",
         R"({"ok":true,"value":{"a":1,"l":[true],"n":null,"s":"中文"}})"},
        {"'echo'", R"({"ok":true,"value":{}})"},
        {"'later', {}", R"({"ok":true,"value":"later"})"},
        {"'fails', {}", R"({"error":"读取本地档案失败: 权限不足","ok":false})"},
        {"'no_such', {}", R"({"error":"Command no_such not found","ok":false})"},
        {"'drops', {}", R"({"error":"command gave no answer","ok":false})"},
        {"'bad_json', {}", R"({"error":"invalid reply from command","ok":false})"},
        {"'echo', 'not an object'", R"({"error":"malformed bridge message","ok":false})"},
        {"'', {}", R"({"error":"malformed bridge message","ok":false})"},
        {"'echo', {big: 'x'.repeat(2 * 1024 * 1024)}",
         R"({"error":"bridge message too large","ok":false})"},
    };
    // SCOPED_TRACE adds the call text to any failure inside the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(invoke(view, c.call), c.envelope);
    }
    // Raw transport messages that are not {command, args}.
    for (const char* raw :
         {"'just a string'", "42", "{}", "{command: 7}", "{command: 'echo', args: [1]}"}) {
        // Each raw value goes straight to the WebKit message handler, past the bridge's invoke.
        SCOPED_TRACE(raw);
        // Both sides pass through post, so the handler's answer and the expected object are
        // compared in the same canonical form.
        EXPECT_EQ(post(view, std::string("window.webkit.messageHandlers.tovrin.postMessage(") +
                                 raw + ")"),
                  post(view, "Promise.resolve({ok: false, error: 'malformed bridge message'})"));
    }
    // The page cannot replace or change the bridge.
    auto frozen =
        run_js(view,
               "const b = window.__TOVRIN_BRIDGE__; try { b.invoke = null; } catch (e) {}"
               "try { window.__TOVRIN_BRIDGE__ = 1; } catch (e) {}"
               "return Object.isFrozen(b) && window.__TOVRIN_BRIDGE__ === b && typeof b.invoke;");
    // The script swallows the errors of both writes. It yields typeof invoke only if the object is
    // frozen and the global still holds that same object, and false otherwise, so "function"
    // proves all three.
    EXPECT_EQ(frozen.json, "\"function\"");
}

// Shows that the transport itself refuses pages of other origins, and does not rely only on the
// navigation policy keeping them out.
TEST(Bridge, APageOfAnotherOriginReachesNoCommand) {
    OpenerLog log;
    Commands commands;
    auto s = start_shell(log, commands.handler());
    ASSERT_TRUE(s.app);
    auto* view = s.main_view();
    // Put another origin's page into the main view past the navigation
    // policy, as if it had slipped through: the transport is still there.
    g_signal_handlers_disconnect_matched(view, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, s.gtk);
    webkit_web_view_load_html(view, "<p>other</p>", "https://other.example/");
    ASSERT_TRUE(wait_loaded(view, "https://other.example/"));
    // The bridge object is not injected into a page of this origin.
    auto bridge = run_js(view, "return typeof window.__TOVRIN_BRIDGE__;");
    EXPECT_EQ(bridge.json, "\"undefined\"");
    // The call count taken here must be unchanged after both posts.
    const int before = commands.calls;
    // open_url is included as well, so the empty opener log shows that the shell's own command was
    // refused too.
    for (const char* cmd : {"echo", "open_url"}) {
        SCOPED_TRACE(cmd);
        EXPECT_EQ(
            post(view, std::string("window.webkit.messageHandlers.tovrin.postMessage({command: '") +
                           cmd + "', args: {url: 'https://x.example/'}})"),
            post(view, "Promise.resolve({ok: false, error: 'command refused: page not allowed'})"));
    }
    EXPECT_EQ(commands.calls, before);
    EXPECT_TRUE(log.snapshot().empty());
}

// Four ways out of the app origin are tried, and the view must stay where it started.
TEST(Navigation, MainViewNeverLeavesTheAppOrigin) {
    OpenerLog log;
    Commands commands;
    auto s = start_shell(log, commands.handler());
    ASSERT_TRUE(s.app);
    auto* view = s.main_view();
    // The start URI is recorded; every attempt below must leave it unchanged.
    const std::string start = webkit_web_view_get_uri(view);
    // A file dropped on a web view turns into a load of its file:// address;
    // that load and the page's own attempts are refused alike.
    webkit_web_view_load_uri(view, "file:///etc/hostname");
    // Each of these is a navigation made by the page's script: to a local file, to a web address,
    // and a new window.
    run_js(view, "location.href = 'file:///etc/hostname';");
    run_js(view, "location.href = 'https://example.com/';");
    run_js(view, "window.open('https://example.com/', '_blank');");
    // The test checks that nothing happened, so it waits a fixed 700 ms for any load to start.
    pump_for(700ms);
    EXPECT_EQ(webkit_web_view_get_uri(view), start);
    // The page is still served by the app scheme.
    EXPECT_EQ(run_js(view, "return location.protocol;").json, "\"tovrin:\"");
    // The bridge is still there, which shows the page was not replaced by one that lacks it.
    EXPECT_EQ(run_js(view, "return typeof window.__TOVRIN_BRIDGE__;").json, "\"object\"");
    // The opener log must stay empty as well.
    EXPECT_TRUE(log.snapshot().empty()) << "script-made navigations never reach the opener";
}

// Only real pointer clicks that leave the app reach the opener. A plain click on a web link with
// no target loads nothing.
TEST(Navigation, RealClicksOnLinksThatLeaveGoToTheOpener) {
    OpenerLog log;
    Commands commands;
    auto s = start_shell(log, commands.handler());
    ASSERT_TRUE(s.app);
    auto* view = s.main_view();
    // Three links side by side over the page.
    run_js(view, R"(
      const add = (href, target, left) => {
        const a = document.createElement('a');
        a.href = href; if (target) a.target = target; a.textContent = href;
        a.style.cssText = `position:fixed;top:100px;left:${left}px;width:200px;height:100px;display:block;z-index:99999;background:#ccc`;
        document.body.appendChild(a);
      };
      add('https://blank.example/', '_blank', 100);
      add('https://plain.example/', '', 400);
      add('mailto:someone@example.com', '_blank', 700);
      await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));)");
    // The script has waited two animation frames so the links are laid out. The extra pump lets
    // GTK draw them before the pointer moves.
    pump_for(200ms);
    int x, y;
    // The view's origin in root coordinates turns page points into screen points for xdotool.
    view_origin(view, x, y);
    // cx is a horizontal offset in the page, and y + 150 is the vertical middle of the links (top
    // 100, height 100). Example: the second link spans 400 to 600, so cx 500 hits its centre.
    // opened_after is the opener log size the click must produce.
    auto click = [&](int cx, const char* mods, std::size_t opened_after) {
        std::string cmd =
            "xdotool mousemove " + std::to_string(x + cx) + " " + std::to_string(y + 150);
        // mods names a key that is held down around the click; an empty string gives a plain
        // click.
        cmd += mods[0] ? std::string(" keydown ") + mods + " click 1 keyup " + mods : " click 1";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        // The fixed wait gives a click that should open nothing time to show a wrong entry before
        // the count is checked.
        pump_for(400ms);
        EXPECT_TRUE(pump_until([&] { return log.snapshot().size() == opened_after; }, 20s));
    };
    // The log sizes grow 1, 1, 2, 3, so the plain click on the second link adds nothing.
    click(200, "", 1);      // _blank: opener
    click(500, "", 1);      // plain click on a web link: nothing loads
    click(500, "ctrl", 2);  // Ctrl: opener
    click(800, "", 3);      // _blank mailto: opener
    // The Ctrl click, not the plain one, is what logged the second address.
    EXPECT_EQ(log.snapshot(),
              (std::vector<std::string>{"https://blank.example/", "https://plain.example/",
                                        "mailto:someone@example.com"}));
    // rfind with position 0 is a starts-with test: the view is still on the app's page.
    EXPECT_EQ(std::string(webkit_web_view_get_uri(view)).rfind("tovrin://localhost/", 0), 0u);
}

// Web, mail and phone addresses go to the opener; local files, scripts, data and the app scheme do
// not.
TEST(UrlOpener, PageOpensWebMailAndPhoneAddressesOnly) {
    OpenerLog log;
    Commands commands;
    auto s = start_shell(log, commands.handler());
    ASSERT_TRUE(s.app);
    auto* view = s.main_view();
    struct Case {
        const char* url;
        bool opened;
    };
    const Case cases[] = {
        {"https://ipcheck.example/claude/", true},
        {"http://127.0.0.1:9/x", true},
        {"mailto:a@example.com", true},
        {"tel:+861234", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"data:text/html,hi", false},
        {"tovrin://localhost/index.html", false},
    };
    // Built from the allowed cases in order; the opener log must match it exactly.
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::string env = invoke(view, std::string("'open_url', {url: '") + c.url + "'}");
        if (c.opened) {
            EXPECT_EQ(env, R"({"ok":true,"value":null})");
            expected.push_back(c.url);
        } else {
            // Only the start of the text is compared, because the rest of the refusal message
            // depends on the address.
            EXPECT_EQ(env.rfind(R"({"error":"无法打开链接: )", 0), 0u) << env;
        }
    }
    // A missing url is an argument error, reported before any opener check.
    EXPECT_EQ(invoke(view, "'open_url', {}").rfind(R"({"error":"invalid args `url`)", 0), 0u);
    EXPECT_EQ(log.snapshot(), expected);
    // open_url never reached the test's command handler, so the shell handled it.
    EXPECT_EQ(commands.open_url_calls, 0) << "open_url is the shell's, not the core's";
}

// Shows that an outside window is served by a local HTTP server, gets no bridge, is kept on its
// origin, and is managed only through its label.
TEST(Windows, OutsidePageWindowGetsNoBridgeAndIsFoundByLabel) {
    testsupport::CannedResponse page;
    page.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    page.body = "<html><body>check page</body></html>";
    // The server answers with the canned page; the window below loads it from the server's base
    // URL.
    testsupport::HttpServer server(page);
    OpenerLog log;
    Commands commands;
    auto s = start_shell(log, commands.handler());
    ASSERT_TRUE(s.app);
    // In order: label, title, address, size in pixels, and a false flag.
    shell::ExternalWindowOptions opts{"claude-ip-check",
                                      "tovrin 标准体检 — check",
                                      server.base_url() + "/claude/",
                                      {1100, 780},
                                      false};
    ASSERT_TRUE(s.app->create_external_window(opts).ok());
    // Reusing a label fails while the first window exists.
    EXPECT_FALSE(s.app->create_external_window(opts).ok()) << "one window per label";
    // A local file address is refused as the content of an outside window.
    EXPECT_FALSE(
        s.app->create_external_window({"other", "x", "file:///etc/passwd", {300, 300}, false})
            .ok());
    auto* view = s.gtk->find("claude-ip-check")->view;
    // The prefix shows that the server's base URL is on 127.0.0.1.
    ASSERT_TRUE(wait_loaded(view, "http://127.0.0.1"));
    EXPECT_EQ(run_js(view, "return document.body.textContent;").json, "\"check page\"");
    EXPECT_EQ(run_js(view, "return typeof window.__TOVRIN_BRIDGE__;").json, "\"undefined\"");
    // Neither the bridge object nor the named message handler exists in this window.
    EXPECT_EQ(run_js(view,
                     "return typeof (window.webkit && window.webkit.messageHandlers && "
                     "window.webkit.messageHandlers.tovrin);")
                  .json,
              "\"undefined\"");
    // It cannot load our page either, nor a local file.
    run_js(view, "location.href = 'tovrin://localhost/index.html';");
    run_js(view, "location.href = 'file:///etc/hostname';");
    pump_for(500ms);
    // The script's loads of the app page and of a file were refused, so the view is still on the
    // server.
    EXPECT_EQ(std::string(webkit_web_view_get_uri(view)).rfind("http://127.0.0.1", 0), 0u);

    EXPECT_TRUE(s.app->hide_window("claude-ip-check").ok());
    EXPECT_FALSE(s.app->is_window_visible("claude-ip-check"));
    EXPECT_TRUE(s.app->show_window("claude-ip-check").ok());
    EXPECT_TRUE(s.app->is_window_visible("claude-ip-check"));
    EXPECT_TRUE(
        s.app->navigate_window("claude-ip-check", server.base_url() + "/claude/?again").ok());
    // The main window refuses to be moved to a web address.
    EXPECT_FALSE(s.app->navigate_window("main", "https://example.com/").ok());
    EXPECT_TRUE(s.app->destroy_window("claude-ip-check").ok());
    EXPECT_FALSE(s.app->has_window("claude-ip-check"));
    // After destroy, every per-label operation fails. Each entry is a member pointer, called on
    // *s.app.
    for (auto op : {&shell::App::show_window, &shell::App::hide_window, &shell::App::focus_window,
                    &shell::App::unminimize_window, &shell::App::destroy_window}) {
        EXPECT_FALSE(((*s.app).*op)("claude-ip-check").ok());
    }
}

// A close request goes to the window handler first. Setting prevent_close keeps the window, here
// only hidden.
TEST(Windows, CloseRequestGoesToTheHandlerWhichMayKeepTheWindow) {
    OpenerLog log;
    Commands commands;
    std::vector<std::string> events;
    auto s =
        start_shell(log, commands.handler(), [&events](shell::App& app, shell::WindowEvent& ev) {
            events.push_back(ev.label + (ev.kind == shell::WindowEventKind::close_requested
                                             ? ":close"
                                             : ":destroyed"));
            // Only the main window's close request is stopped, and it is hidden instead of closed.
            if (ev.label == "main" && ev.kind == shell::WindowEventKind::close_requested) {
                ev.prevent_close = true;
                (void)app.hide_window("main");
            }
        });
    ASSERT_TRUE(s.app);
    // gtk_window_close asks for a close the way a window manager would.
    gtk_window_close(s.main_window());
    EXPECT_TRUE(pump_until([&] { return !events.empty(); }, 20s));
    // A further 200 ms lets a destroyed event show up, if one were coming.
    pump_for(200ms);
    EXPECT_EQ(events, std::vector<std::string>{"main:close"});
    ASSERT_TRUE(s.app->has_window("main"));
    EXPECT_FALSE(s.app->is_window_visible("main"));
    // The hidden main window was the only window, so none is visible.
    EXPECT_FALSE(s.app->any_window_visible());
    // Brought back as the tray and a second launch do it.
    ASSERT_TRUE(s.app->unminimize_window("main").ok());
    ASSERT_TRUE(s.app->show_window("main").ok());
    ASSERT_TRUE(s.app->focus_window("main").ok());
    EXPECT_TRUE(s.app->is_window_visible("main"));
}

// A SIGTERM raised on the loop ends the run as ready, then exit_requested, then exit, with status
// 0.
TEST(Exit, TermSignalBecomesAnExitRequestOnTheLoop) {
    OpenerLog log;
    Commands commands;
    auto s = start_shell(log, commands.handler());
    ASSERT_TRUE(s.app);
    std::vector<std::string> seen;
    g_timeout_add(
        200,
        [](gpointer) {
            // Raised 200 ms after the loop starts, from inside a GLib timeout, so ready has
            // already been sent.
            std::raise(SIGTERM);
            return G_SOURCE_REMOVE;
        },
        nullptr);
    // reopen is recorded too, so that an unexpected reopen event would show up in the comparison.
    shell::RunEventHandler handler = [&seen](shell::App&, const shell::RunEvent& ev) {
        switch (ev.kind) {
            case shell::RunEventKind::ready:
                seen.push_back("ready");
                break;
            case shell::RunEventKind::exit_requested:
                seen.push_back("exit_requested");
                break;
            case shell::RunEventKind::exit:
                seen.push_back("exit");
                break;
            case shell::RunEventKind::reopen:
                seen.push_back("reopen");
                break;
        }
    };
    // loop blocks until the exit event and returns the status.
    EXPECT_EQ(s.gtk->loop(handler), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"ready", "exit_requested", "exit"}));
}

}  // namespace
