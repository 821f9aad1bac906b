/*
 * CoreHarness drives the core the way the shell does: ctx binds the harness's own runtime state to
 * either a test's services or the harness's RealServices, plus an optional shell. call() passes a
 * command to core::handle_command and blocks until its reply callback fires or the time limit runs
 * out, keeping the first reply and counting any later ones.
 */
#include "support/core_harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/dispatcher.h"

namespace testsupport {

// ctx refers to state and real, so those members must stay declared before ctx to be built first.
CoreHarness::CoreHarness(core::Services* services, core::ShellPort* shell)
    : ctx{state, services ? *services : real, shell} {}

CommandAnswer CoreHarness::call(const std::string& name, const std::string& args_json,
                                std::chrono::milliseconds limit) {
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        CommandAnswer answer;
    };
    // Shared on the heap and owned by the callback, so a reply that comes after call() has timed
    // out and returned still writes to live memory.
    auto shared = std::make_shared<Shared>();
    core::handle_command(ctx, name, args_json, [shared](bool ok, std::string payload) {
        std::lock_guard<std::mutex> lk(shared->mu);
        // Only the first reply fills the answer; later ones just raise replies, letting tests
        // catch a command answered twice.
        if (++shared->answer.replies == 1) {
            shared->answer.ok = ok;
            shared->answer.payload = std::move(payload);
            shared->answer.thread = std::this_thread::get_id();
        }
        shared->cv.notify_all();
    });
    std::unique_lock<std::mutex> lk(shared->mu);
    // On timeout the answer has ok false and replies 0.
    if (!shared->cv.wait_for(lk, limit, [&] { return shared->answer.replies > 0; })) {
        ADD_FAILURE() << "no answer to " << name << " within " << limit.count() << " ms";
        CommandAnswer none;
        none.payload = "<no answer>";
        return none;
    }
    return shared->answer;
}

models::ServerProfile loopback_profile(uint16_t first_hop_port, uint16_t landing_port) {
    models::ServerProfile p;
    p.label = "mine";
    p.server_ip = "old";
    p.provisioned_at = "2026-01-01T00:00:00+00:00";
    models::LocalVpnConfig hop;
    hop.port = first_hop_port;
    p.local_vpn = hop;
    models::IspLandingConfig isp;
    isp.enabled = true;
    isp.server = "127.0.0.1";
    isp.port = landing_port;
    p.isp_landing = isp;
    return p;
}

}  // namespace testsupport
