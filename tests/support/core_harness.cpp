#include "support/core_harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/dispatcher.h"

namespace testsupport {

CoreHarness::CoreHarness(core::Services* services, core::ShellPort* shell)
    : ctx{state, services ? *services : real, shell} {}

CommandAnswer CoreHarness::call(const std::string& name, const std::string& args_json,
                                std::chrono::milliseconds limit) {
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        CommandAnswer answer;
    };
    auto shared = std::make_shared<Shared>();
    core::handle_command(ctx, name, args_json, [shared](bool ok, std::string payload) {
        std::lock_guard<std::mutex> lk(shared->mu);
        if (++shared->answer.replies == 1) {
            shared->answer.ok = ok;
            shared->answer.payload = std::move(payload);
            shared->answer.thread = std::this_thread::get_id();
        }
        shared->cv.notify_all();
    });
    std::unique_lock<std::mutex> lk(shared->mu);
    if (!shared->cv.wait_for(lk, limit, [&] { return shared->answer.replies > 0; })) {
        ADD_FAILURE() << "no answer to " << name << " within " << limit.count() << " ms";
        CommandAnswer none;
        none.payload = "<no answer>";
        return none;
    }
    return shared->answer;
}

}  // namespace testsupport
