#pragma once
// Driving the core as the shell does: a runtime state, a services object
// (the real one or a test's own), and calls through the dispatcher whose one
// answer is awaited.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "core/context.h"
#include "core/runtime_state.h"
#include "core/services.h"
#include "models.h"

namespace testsupport {

struct CommandAnswer {
    bool ok = false;
    std::string payload;
    std::thread::id thread;  // the thread that answered
    int replies = 0;         // how often the call was answered
    bool operator==(const CommandAnswer& o) const { return ok == o.ok && payload == o.payload; }
};

// A saved local-proxy profile whose first hop and ISP landing are loopback
// peers on the given ports: the landing on loopback takes the fallback zone,
// with no lookup.
models::ServerProfile loopback_profile(uint16_t first_hop_port, uint16_t landing_port);

class CoreHarness {
  public:
    // Uses `services` when given (it must outlive the harness), else the real one.
    explicit CoreHarness(core::Services* services = nullptr, core::ShellPort* shell = nullptr);

    // Calls through core::handle_command and waits for the answer; a call that
    // is not answered within `limit` fails the test and answers not ok with
    // "<no answer>".
    CommandAnswer call(const std::string& name, const std::string& args_json = "{}",
                       std::chrono::milliseconds limit = std::chrono::seconds(30));

    core::AppRuntimeState state;
    core::RealServices real;
    core::CoreContext ctx;
};

}  // namespace testsupport
