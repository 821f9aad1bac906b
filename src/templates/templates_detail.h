#pragma once
// Pieces of the renderers that tests reach directly.

#include <string>
#include <string_view>

namespace templates::detail {

// `prefix + value + suffix` as one YAML scalar: plain when a YAML reader
// gives that text back unchanged, else double-quoted and escaped.
std::string yaml_scalar(std::string_view prefix, std::string_view value, std::string_view suffix);

}  // namespace templates::detail
