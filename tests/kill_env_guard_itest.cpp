// The environment guard when the app is killed right after any one of its
// tool calls during an apply or a restore: whatever the user then does next
// (restore; apply then restore; restore, apply, restore), the browsers'
// policies and the time zone end as they were before the first apply.

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "env_guard/env_guard.h"
#include "support/guard_host.h"
#include "support/kill_harness.h"
#include "support/timezone_host.h"

namespace fs = std::filesystem;

namespace {

constexpr std::array<const char*, 4> kDomains = {"com.google.Chrome", "com.microsoft.edgemac",
                                                 "com.brave.Browser", "company.thebrowser.Browser"};

enum class Killed { Apply, Restore };

class KillEnvGuard : public testsupport::GuardHost, public ::testing::WithParamInterface<Killed> {
  protected:
    testsupport::TempDir data_;
    fs::path runtime_ = data_.path() / "runtime";

    void SetUp() override { lay_out_users_browsers_and_zone(); }

    // What takes effect: each browser's policy value and the zone link.
    std::map<std::string, std::optional<std::string>> observed() const {
        std::map<std::string, std::optional<std::string>> m;
        for (const char* d : kDomains) m[d] = policy(d);
        m["/etc/localtime"] = testsupport::localtime_link(root());
        return m;
    }

    // No address: the fallback zone, and no lookup.
    static void apply(const fs::path& runtime) {
        (void)env_guard::apply_for_isp(runtime, "", std::nullopt);
    }
    static void restore(const fs::path& runtime) { (void)env_guard::restore_env_guard(runtime); }
};

}  // namespace

TEST_P(KillEnvGuard, NextStepsGiveTheBrowsersAndZoneBack) {
    const Killed flow = GetParam();
    const auto original = observed();
    if (flow == Killed::Restore) apply(runtime_);
    const testsupport::Snapshot prepared({host_.state_path(), runtime_, root() / "etc/localtime"});

    const auto expect_original = [&] {
        EXPECT_EQ(observed(), original);
        EXPECT_FALSE(fs::exists(runtime_ / "prev_env_guard.json"));
    };
    const unsigned kills = testsupport::for_every_kill(
        host_, [&] { prepared.put_back(); },
        [&] {
            if (flow == Killed::Apply)
                apply(runtime_);
            else
                restore(runtime_);
        },
        [&] {
            const testsupport::Snapshot killed(
                {host_.state_path(), runtime_, root() / "etc/localtime"});
            {
                SCOPED_TRACE("restore, then apply and restore");
                restore(runtime_);
                expect_original();
                apply(runtime_);
                restore(runtime_);
                expect_original();
            }
            killed.put_back();
            {
                SCOPED_TRACE("apply, then restore");
                apply(runtime_);
                restore(runtime_);
                expect_original();
            }
        });
    EXPECT_GT(kills, 0u);
}

INSTANTIATE_TEST_SUITE_P(Flows, KillEnvGuard, ::testing::Values(Killed::Apply, Killed::Restore),
                         [](const auto& info) {
                             return info.param == Killed::Apply ? "apply" : "restore";
                         });
