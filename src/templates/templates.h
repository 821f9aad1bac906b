#pragma once
// Renderers of the engine configuration and the dry-run deployment bundle.
// Pure functions: they read nothing, write nothing and cannot fail.

#include <string>
#include <string_view>

#include "models.h"

namespace templates {

// The engine's complete YAML configuration for a profile and routing mode.
std::string render_mihomo_config(const models::ServerProfile& profile, models::RoutingMode mode,
                                 std::string_view api_secret);

// The engine configuration with a placeholder secret plus the deployment texts.
models::DryRunBundle render_dry_run_bundle(const models::ServerProfile& profile,
                                           models::RoutingMode mode);

}  // namespace templates
