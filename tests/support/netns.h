#pragma once
// Private network namespace for tests that need a fixed port (17890, the
// common local proxy ports): nothing else on the machine can interfere.

#include <string>

namespace testsupport {

// Moves the calling process into a new network namespace with loopback up.
// Returns an empty string on success, else why it could not (not root, no
// user namespaces, other threads already running); callers then
// GTEST_SKIP() with that reason. Every later socket, thread and child is inside.
std::string enter_private_netns();

}  // namespace testsupport
