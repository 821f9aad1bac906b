#pragma once
// Field tables of the shared records and enumerations: with this header,
// json::to_compact / to_pretty / from_text / from_value work on every record
// of models.h (see json/json.h).

#include "json/json.h"
#include "models.h"

namespace models {

json::Enum json_enum(json::tag<RoutingMode>);
json::Enum json_enum(json::tag<IspScope>);
json::Enum json_enum(json::tag<IspProtocol>);
json::Enum json_enum(json::tag<RelayMode>);
json::Enum json_enum(json::tag<LocalVpnKind>);

json::Record json_record(json::tag<IspLandingConfig>);
json::Record json_record(json::tag<LocalVpnConfig>);
json::Record json_record(json::tag<LocalVpnQuickSetupInput>);
json::Record json_record(json::tag<RealityConfig>);
json::Record json_record(json::tag<Hysteria2Config>);
json::Record json_record(json::tag<ServerProfile>);

// Written only (command answers).
json::Record json_record(json::tag<EnvironmentSafety>);
json::Record json_record(json::tag<ShieldStatus>);
json::Record json_record(json::tag<EnvGuardStatus>);
json::Record json_record(json::tag<DryRunBundle>);
json::Record json_record(json::tag<DetectedLocalVpn>);
json::Record json_record(json::tag<ProbeItem>);
json::Record json_record(json::tag<HealthCheckReport>);
json::Record json_record(json::tag<PortProbeResult>);

}  // namespace models
