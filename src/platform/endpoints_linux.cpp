/*
 * Lets each service address be replaced through its environment variable; an unset or empty
 * variable counts as no override.
 */
#include <cstdlib>

#include "platform/endpoints_detail.h"

namespace endpoints::detail {

std::optional<std::string> override_value(std::string_view variable) {
    std::string var(variable);
    if (const char* v = std::getenv(var.c_str()); v && *v) return std::string(v);
    return std::nullopt;
}

}  // namespace endpoints::detail
