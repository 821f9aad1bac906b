#pragma once
// The read-only checks of the exit: the leak and health check with its four
// probes, and the TCP reachability probe of a host and port.

#include <cstdint>
#include <optional>
#include <string>

#include "models.h"
#include "platform/runtime.h"

namespace health_checker {

// Whether host:port accepts a TCP connection within 5 seconds (a name is
// resolved inside that limit), and how long the connection took. Never fails.
platform::Task<models::PortProbeResult> probe_tcp_port(std::string host, uint16_t port);

}  // namespace health_checker
