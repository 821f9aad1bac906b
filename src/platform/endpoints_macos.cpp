/*
 * On macOS no override is ever read, so the built-in addresses are always used.
 */
#include "platform/endpoints_detail.h"

namespace endpoints::detail {

std::optional<std::string> override_value(std::string_view) { return std::nullopt; }

}  // namespace endpoints::detail
