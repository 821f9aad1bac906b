// The exit-IP check window commands against a recording shell: which window
// operations run in which order, and the failure texts.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/commands/check_window.h"
#include "core/shell_port.h"
#include "support/core_harness.h"
#include "support/sandbox.h"

namespace {

using Calls = std::vector<std::string>;

// Stands in for the window system. Every call is appended to `calls` as its verb and label, in
// call order, so a test can compare the whole sequence. `exists` is what has_window answers. When
// an optional error is set, the matching operation is recorded first and then fails with that
// text.
class RecordingShell : public core::ShellPort {
  public:
    bool exists = false;
    std::optional<std::string> create_error, navigate_error, step_error;
    Calls calls;
    // Copy of the spec from the last create that succeeded; it stays default-constructed if
    // creation failed or never ran.
    core::WebWindowSpec made;

    bool has_window(std::string_view label) override {
        calls.push_back("has " + std::string(label));
        return exists;
    }
    tovrin::Status unminimize_window(std::string_view label) override {
        return step("unminimize", label);
    }
    tovrin::Status show_window(std::string_view label) override { return step("show", label); }
    tovrin::Status focus_window(std::string_view label) override { return step("focus", label); }
    tovrin::Status hide_window(std::string_view label) override { return step("hide", label); }
    // The call is recorded before the error check, so a failing create still appears in `calls`.
    // Only a success stores the spec and sets `exists`, so a later has_window answers true.
    tovrin::Status create_web_window(const core::WebWindowSpec& spec) override {
        calls.push_back("create " + spec.label);
        if (create_error) return tovrin::fail(*create_error);
        made = spec;
        exists = true;
        return {};
    }
    tovrin::Status navigate_window(std::string_view label, const std::string& url) override {
        calls.push_back("navigate " + std::string(label) + " " + url);
        if (navigate_error) return tovrin::fail(*navigate_error);
        return {};
    }
    tovrin::Status create_tray(const core::TraySpec&) override { return {}; }
    void request_exit(int) override {}
    // Running the job at once means any work the command posts to the main thread has finished,
    // and been recorded, before core.call returns.
    void run_on_main_thread(std::function<void()> job) override { job(); }

  private:
    // Shared by unminimize, show, focus and hide, so setting step_error makes all four fail with
    // the same text.
    tovrin::Status step(const char* what, std::string_view label) {
        calls.push_back(std::string(what) + " " + std::string(label));
        if (step_error) return tovrin::fail(*step_error);
        return {};
    }
};

// Environment variable holding the address of the check page; the tests set or clear it through
// ScopedEnv for one scope.
constexpr const char* kVar = "TOVRIN_ENDPOINT_EXIT_IP_CHECK";
const std::string kHas = "has claude-ip-check";
const std::string kCreate = "create claude-ip-check";

// Each row starts from a fresh shell with a given window state and given errors, then checks the
// command's success, its answer and the exact order of window calls.
TEST(CheckWindow, OpenAndReloadDriveTheShell) {
    testsupport::ScopedEnv page(kVar, "http://127.0.0.1:8123/claude/");
    const std::string nav = "navigate claude-ip-check http://127.0.0.1:8123/claude/";
    struct Case {
        const char* name;
        const char* command;
        bool exists;
        std::optional<std::string> step_error, create_error, navigate_error;
        bool ok;
        std::string answer;
        Calls calls;
    };
    // Open on an existing window runs unminimize, show and focus, and stays successful when they
    // fail. Reload on an existing window navigates, then only focuses. A failing focus is ignored,
    // but a failing navigate ends the command before focus. Either command creates the window when
    // none exists, and a failed create gives the same failure text from both.
    const Case cases[] = {
        {"open creates",
         "open_claude_ip_check_window",
         false,
         {},
         {},
         {},
         true,
         "null",
         {kHas, kCreate}},
        {"open raises an existing window",
         "open_claude_ip_check_window",
         true,
         {},
         {},
         {},
         true,
         "null",
         {kHas, "unminimize claude-ip-check", "show claude-ip-check", "focus claude-ip-check"}},
        {"open ignores failing steps",
         "open_claude_ip_check_window",
         true,
         "gone",
         {},
         {},
         true,
         "null",
         {kHas, "unminimize claude-ip-check", "show claude-ip-check", "focus claude-ip-check"}},
        {"open cannot create",
         "open_claude_ip_check_window",
         false,
         {},
         "no display",
         {},
         false,
         "打开内嵌体检窗口失败: no display",
         {kHas, kCreate}},
        {"reload of a closed window creates it",
         "reload_claude_ip_check_window",
         false,
         {},
         {},
         {},
         true,
         "null",
         {kHas, kCreate}},
        {"reload navigates and focuses only",
         "reload_claude_ip_check_window",
         true,
         {},
         {},
         {},
         true,
         "null",
         {kHas, nav, "focus claude-ip-check"}},
        {"reload ignores a failing focus",
         "reload_claude_ip_check_window",
         true,
         "gone",
         {},
         {},
         true,
         "null",
         {kHas, nav, "focus claude-ip-check"}},
        {"reload cannot navigate",
         "reload_claude_ip_check_window",
         true,
         {},
         {},
         "view gone",
         false,
         "刷新体检窗口失败: view gone",
         {kHas, nav}},
        {"reload cannot create",
         "reload_claude_ip_check_window",
         false,
         {},
         "no display",
         {},
         false,
         "打开内嵌体检窗口失败: no display",
         {kHas, kCreate}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingShell shell;
        shell.exists = c.exists;
        shell.step_error = c.step_error;
        shell.create_error = c.create_error;
        shell.navigate_error = c.navigate_error;
        testsupport::CoreHarness core(nullptr, &shell);
        const auto answer = core.call(c.command);
        EXPECT_EQ(answer.ok, c.ok);
        EXPECT_EQ(answer.payload, c.answer);
        EXPECT_EQ(shell.calls, c.calls);
        if (c.ok && !c.exists) {
            EXPECT_EQ(shell.made.label, "claude-ip-check");
            EXPECT_EQ(shell.made.url, "http://127.0.0.1:8123/claude/");
            EXPECT_EQ(shell.made.title, "tovrin 标准体检 — 127.0.0.1:8123/claude");
            EXPECT_EQ(shell.made.width, 1100);
            EXPECT_EQ(shell.made.height, 780);
        }
    }
}

TEST(CheckWindow, TitleOfTheBuiltInAddress) {
    testsupport::ScopedEnv page(kVar, std::nullopt);
    auto parsed = core::commands::check_page();
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->url.substr(0, 8), "https://");
    EXPECT_EQ(parsed->url.substr(parsed->url.size() - 8), "/claude/");
    EXPECT_EQ(parsed->title, "tovrin 标准体检 — " + parsed->url.substr(8, parsed->url.size() - 9));
}

// Each bad address is tried with both commands, with the window absent and present. This shows
// that reload parses the address even when it has a window to navigate.
TEST(CheckWindow, AddressesThatAreNoWebPageAreRefused) {
    struct Case {
        const char* address;
        const char* reason;  // after "体检网址解析失败: "
    };
    const Case cases[] = {
        {"ip.example/claude/", "Bad scheme"},
        {"http://", "No host part in the URL"},
        {"http://host:99999/claude/", "Port number was not a decimal number between 0 and 65535"},
        {"file:///etc/passwd", "unsupported scheme file"},
        {"javascript:alert(1)", nullptr},
        {"data:text/html,<script>x</script>", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        testsupport::ScopedEnv page(kVar, c.address);
        for (const char* command :
             {"open_claude_ip_check_window", "reload_claude_ip_check_window"}) {
            for (bool exists : {false, true}) {
                RecordingShell shell;
                shell.exists = exists;
                testsupport::CoreHarness core(nullptr, &shell);
                const auto answer = core.call(command);
                if (exists && std::string(command) == "open_claude_ip_check_window") {
                    // Raising a window that exists reads no address.
                    EXPECT_TRUE(answer.ok);
                    continue;
                }
                // Every refusal begins with the same parse-failure prefix. Where a row gives no
                // reason, only that prefix is checked, so any reason is accepted for those
                // addresses.
                EXPECT_FALSE(answer.ok);
                const std::string prefix = "体检网址解析失败: ";
                EXPECT_EQ(answer.payload.substr(0, prefix.size()), prefix) << answer.payload;
                if (c.reason) {
                    EXPECT_EQ(answer.payload, prefix + c.reason);
                }
                // The refusal comes after the existence check but before any create or navigate.
                EXPECT_EQ(shell.calls, Calls{kHas}) << "nothing was created or loaded";
            }
        }
    }
}

// A default harness has no shell, so both commands fail with the same text.
TEST(CheckWindow, WithoutAShellNothingOpens) {
    testsupport::CoreHarness core;
    for (const char* command : {"open_claude_ip_check_window", "reload_claude_ip_check_window"}) {
        const auto answer = core.call(command);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.payload, "打开内嵌体检窗口失败: 窗口系统不可用");
    }
}

}  // namespace
