#pragma once
// Per-platform part of the endpoint table: whether an address may be moved.

#include <optional>
#include <string>
#include <string_view>

namespace endpoints::detail {

// The value of the override variable when the platform allows overrides
// (test and stand-in builds) and it is set; none on a shipped macOS build.
std::optional<std::string> override_value(std::string_view variable);

}  // namespace endpoints::detail
