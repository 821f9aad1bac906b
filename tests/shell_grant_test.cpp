// The grant (deny by default) and the URL opener's scheme check.
#include <gtest/gtest.h>

#include "platform/shell/shell.h"
#include "startup/app_context.h"

namespace {

TEST(Glob, StarMatchesAnyRun) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    // A star matches any run, including an empty one. Without a star, the match is exact in
    // length, and an empty pattern matches only the empty text.
    constexpr Case cases[] = {
        {"main", "main", true},
        {"main", "main2", false},
        {"main", "mai", false},
        {"main", "", false},
        {"*", "", true},
        {"*", "anything", true},
        {"http://*", "http://x/y", true},
        {"http://*", "https://x", false},
        {"a*c", "abbbc", true},
        {"a*c", "abbb", false},
        {"*-check", "claude-ip-check", true},
        {"", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
        EXPECT_EQ(shell::glob_match(c.pattern, c.text), c.match);
    }
}

TEST(Grant, AdmitsOnlyTheOpenerForTheMainWindowAtTheLocalOrigin) {
    auto ctx = app_context::build_app_context(app_context::embedded_assets());
    const auto& grant = ctx.grant;
    struct Case {
        const char* module;
        const char* command;
        const char* label;
        const char* origin;
        bool allowed;
    };
    // Exactly one combination is admitted. Changing any single field denies it, including a
    // near-miss label, a foreign or http origin, another command, or module and command swapped.
    constexpr Case cases[] = {
        {"opener", "open_url", "main", "tovrin://localhost", true},
        {"opener", "open_url", "claude-ip-check", "tovrin://localhost", false},
        {"opener", "open_url", "main2", "tovrin://localhost", false},
        {"opener", "open_url", "", "tovrin://localhost", false},
        {"opener", "open_url", "main", "https://ipcheck.example", false},
        {"opener", "open_url", "main", "tovrin://evil", false},
        {"opener", "open_url", "main", "http://localhost", false},
        {"opener", "open_url", "main", "", false},
        {"opener", "reveal_item_in_dir", "main", "tovrin://localhost", false},
        {"window", "set_size", "main", "tovrin://localhost", false},
        {"window", "hide", "main", "tovrin://localhost", false},
        {"app", "version", "main", "tovrin://localhost", false},
        {"open_url", "opener", "main", "tovrin://localhost", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.module) + ":" + c.command + " from " + c.label + " at " +
                     c.origin);
        // find returns the matching grant entry or nullptr, so non-null means allowed.
        EXPECT_EQ(grant.find(c.module, c.command, c.label, c.origin) != nullptr, c.allowed);
    }
    const auto* entry = grant.find("opener", "open_url", "main", "tovrin://localhost");
    ASSERT_NE(entry, nullptr);
    // The entry's scope lists its allowed URL patterns in this order.
    EXPECT_EQ(entry->scope_allow,
              (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
}

TEST(UrlOpener, OpensWebMailAndPhoneAddressesOnly) {
    struct Case {
        const char* url;
        bool ok;
    };
    // The scheme is matched without regard to case, and only http, https, mailto and tel are
    // admitted. Web addresses also need a nonempty host. Spaces, a trailing newline, or anything
    // before the scheme are rejected.
    constexpr Case cases[] = {
        {"https://example.com/claude/", true},
        {"http://127.0.0.1:8080/x?y=1#z", true},
        {"HTTPS://EXAMPLE.COM", true},
        {"mailto:someone@example.com", true},
        {"tel:+8613800000000", true},
        {"file:///etc/passwd", false},
        {"FILE:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"data:text/html,<b>x</b>", false},
        {"tovrin://localhost/index.html", false},
        {"ftp://example.com/", false},
        {"about:blank", false},
        {"/etc/passwd", false},
        {"example.com", false},
        {"", false},
        {"http:", false},
        {"http://", false},
        {"https:///path", false},
        {"https://exa mple.com", false},
        {"https://example.com\n", false},
        {" https://example.com", false},
        {"1http://example.com", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto s = shell::check_openable_url(c.url);
        EXPECT_EQ(s.ok(), c.ok) << (s.ok() ? "" : s.error());
        if (!c.ok) {
            // Every rejection must carry a message.
            EXPECT_FALSE(s.error().empty());
        }
    }
    // The message ends with the rejected scheme and its colon.
    EXPECT_EQ(shell::check_openable_url("file:///etc/passwd").error(),
              "无法打开链接: 不允许的协议 file:");
}

}  // namespace
