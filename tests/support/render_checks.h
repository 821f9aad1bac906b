#pragma once
// Sample profiles and read-back checks shared by the renderer tests: the
// rendered configuration is parsed with a YAML reader and every profile value
// must come back from the place it was written to, unchanged.

#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models.h"

namespace testsupport::render {

inline constexpr std::string_view SECRET = "Ab3dE6gH9jK2mN5pQ8sT1vW4";

models::IspLandingConfig landing(models::IspProtocol protocol, std::string server, uint16_t port,
                                 models::IspScope scope, std::optional<std::string> user = {},
                                 std::optional<std::string> pass = {});
models::LocalVpnConfig first_hop(models::LocalVpnKind kind, models::IspProtocol protocol,
                                 std::string host, uint16_t port);
// A local-VPN profile without first hop or landing; its own routing mode is
// "global", which renders must ignore.
models::ServerProfile local_profile();
// A dedicated-VPS profile with both inbounds filled and no landing.
models::ServerProfile dedicated_profile();

std::vector<std::string> split(std::string_view s, char sep);
// The names of a sequence's items (`key` of each item, or the items themselves).
std::vector<std::string> names_of(const YAML::Node& seq, const char* key);
// The list item with that name; an undefined node when there is none.
YAML::Node by_name(const YAML::Node& seq, std::string_view name);

// Every byte is a line feed or printable; no character a YAML reader takes
// as a line break or refuses as a control character.
void expect_clean_text(const std::string& text);
// The profile's values, read back from the parsed configuration.
void expect_values_kept(const YAML::Node& root, const models::ServerProfile& p);

}  // namespace testsupport::render
