// How an ended child is described in the engine's early-exit message.

#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

TEST(ExitStatus, DescribesCodesAndSignalsTheUsualWay) {
    struct Case {
        platform::ExitStatus status;
        std::string_view text;
    };
    // In these cases the first field is the exit code, or -1 when the second field holds the
    // ending signal, and the third adds the core-dump note; signal 40 has no name in the text, so
    // only its number is printed.
    constexpr std::array cases = {
        Case{{0, 0, false}, "exit status: 0"},
        Case{{1, 0, false}, "exit status: 1"},
        Case{{255, 0, false}, "exit status: 255"},
        Case{{-1, 9, false}, "signal: 9 (SIGKILL)"},
        Case{{-1, 15, false}, "signal: 15 (SIGTERM)"},
        Case{{-1, 6, true}, "signal: 6 (SIGABRT) (core dumped)"},
        Case{{-1, 40, false}, "signal: 40"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.status.describe(), c.text);
    }
}
