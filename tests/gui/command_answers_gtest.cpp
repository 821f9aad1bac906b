// Task commands answered through the real bridge in a real window: the app
// built as start-up builds it (the core's hooks over the real shell), the
// panel's page firing fast task calls that end within microseconds. Each
// call must get its own answer, never the bridge's "no answer" fallback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gui/harness.h"
#include "platform/shell/gtk/app_gtk.h"
#include "platform/shell/reply_guard.h"
#include "startup/app_context.h"
#include "startup/startup.h"
#include "support/sandbox.h"

namespace {

using namespace guitest;
using nlohmann::json;

// The same start-up wiring as the check-window suite, but with the core's command handler passed
// in unwrapped.
class CommandAnswersGui : public ::testing::Test {
  protected:
    static inline std::unique_ptr<testsupport::TempDir> home;
    static inline std::unique_ptr<shell::App> app;
    static inline shell::gtk::GtkApp* gtk = nullptr;

    static void SetUpTestSuite() {
        home = std::make_unique<testsupport::TempDir>();
        ::setenv("HOME", home->path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home->path() / "data").c_str(), 1);
        ::setenv("TOVRIN_SAFE_MODE", "1", 1);

        startup::CoreHooks hooks = startup::core_hooks();
        shell::Builder builder;
        hooks.manage_state(builder);
        builder.setup(hooks.setup_tray);
        builder.on_window_event(hooks.window_event);
        builder.on_command(hooks.command);
        auto built = builder.build(app_context::build_app_context(app_context::embedded_assets()));
        ASSERT_TRUE(built.ok()) << built.error();
        app = std::move(*built);
        gtk = shell::gtk::backend(*app);
        auto started = gtk->start();
        ASSERT_TRUE(started.ok()) << started.error();
        ASSERT_TRUE(wait_loaded(gtk->find("main")->view, "tovrin://localhost/"));
    }
    static void TearDownTestSuite() { app.reset(); }
};

// Call i probes a closed port on 127.0.0.1 when i % 3 == 2, else it is refused
// for its port -(i + 1), so every refusal has a text of its own.
std::string expected_refusal(int i) {
    // For example, i = 0 gives port -1 and i = 4 gives -5, so the answer to each call can be told
    // apart from its neighbours.
    return "invalid args `port` for command `probe_server_port`: invalid value: integer `" +
           std::to_string(-(i + 1)) + "`, expected u16";
}

TEST_F(CommandAnswersGui, EveryFastTaskCallGetsItsOwnAnswer) {
    // Two closed ports; the closed-port calls alternate between them by i % 2, so i = 2 uses
    // closed_a, i = 5 uses closed_b and i = 8 uses closed_a again.
    const testsupport::ClosedPort closed_a, closed_b;
    constexpr int kCalls = 300;
    struct Round {
        const char* name;
        bool all_at_once;
    };
    // The first round awaits each call before sending the next; the second sends all 300 and
    // awaits them together with Promise.all.
    for (const Round& round : {Round{"one after another", false}, Round{"all at once", true}}) {
        SCOPED_TRACE(round.name);
        const std::string body =
            "const closed = [" + std::to_string(closed_a.port()) + ", " +
            std::to_string(closed_b.port()) + "];\n" + "const n = " + std::to_string(kCalls) +
            ";\n" + "const allAtOnce = " + (round.all_at_once ? "true" : "false") + ";\n" + R"JS(
            const call = (i) => window.__TOVRIN_BRIDGE__.invoke('probe_server_port',
                i % 3 === 2 ? {host: '127.0.0.1', port: closed[i % 2]}
                            : {host: '127.0.0.1', port: -(i + 1)});
            const out = [];
            if (allAtOnce) {
                const calls = [];
                for (let i = 0; i < n; i++) calls.push(call(i));
                out.push(...await Promise.all(calls));
            } else {
                for (let i = 0; i < n; i++) out.push(await call(i));
            }
            return JSON.stringify(out);)JS";
        // A long timeout, because up to 300 calls run inside one script.
        auto r = run_js(gtk->find("main")->view, body, 120s);
        ASSERT_TRUE(r.ok) << r.error;
        // The script returns a string, so the JSON text is parsed once to get that string and once
        // more to get the array.
        const json answers = json::parse(json::parse(r.json).get<std::string>());
        ASSERT_EQ(answers.size(), static_cast<std::size_t>(kCalls));

        // Each answer checked whole; the first two wrong ones are shown.
        int fallbacks = 0;
        std::vector<std::string> wrong;
        for (int i = 0; i < kCalls; ++i) {
            const json& a = answers[static_cast<std::size_t>(i)];
            // Fallback answers are counted on their own, so they show as a separate count even
            // when mixed in with other wrong answers.
            if (a.value("error", json()) == shell::NO_ANSWER) ++fallbacks;
            bool right;
            if (i % 3 == 2) {
                const json v = a.value("value", json::object());
                const json error = v.value("error", json());
                // A closed-port call must succeed as a call and report the same host and port,
                // reachable false, and an error text starting with the fixed prefix.
                right =
                    a.value("ok", false) && v.value("host", json()) == "127.0.0.1" &&
                    v.value("port", json()) == (i % 2 == 0 ? closed_a.port() : closed_b.port()) &&
                    v.value("reachable", json()) == false && error.is_string() &&
                    error.get<std::string>().rfind("TCP 连接被拒绝或不可达: ", 0) == 0;
            } else {
                right =
                    a.value("ok", true) == false && a.value("error", json()) == expected_refusal(i);
            }
            if (!right) wrong.push_back("call " + std::to_string(i) + ": " + a.dump());
        }
        EXPECT_EQ(fallbacks, 0);
        // gtest evaluates the streamed message only when the check fails, so front() is never
        // called on an empty vector.
        EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong answers, first: " << wrong.front()
                                   << (wrong.size() > 1 ? "\n" + wrong[1] : "");
    }
}

}  // namespace
