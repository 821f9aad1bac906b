// The panel's one gateway to the native side. Inside the desktop shell every
// method goes through the injected bridge; in an ordinary browser the reading
// methods answer preview records and most writing methods fail.
import { EXIT_IP_CHECK_URL } from './endpoints';
import * as preview from './preview';
import { withNativeDefaults } from './profile-defaults';
import type {
  DetectedLocalVpn,
  DryRunBundle,
  EnvGuardStatus,
  EnvironmentSafety,
  HealthCheckReport,
  IspLandingConfig,
  LocalVpnQuickSetupInput,
  PortProbeResult,
  RoutingMode,
  ServerProfile,
  ShieldStatus,
} from './types';

export type Envelope = { ok: true; value: unknown } | { ok: false; error: string };

export interface Bridge {
  invoke(command: string, args: object): Promise<Envelope>;
}

declare global {
  interface Window {
    __TOVRIN_BRIDGE__?: Bridge;
  }
}

// Presence decides, whatever the value; asked anew at every call.
export function isInShell(): boolean {
  return typeof window !== 'undefined' && '__TOVRIN_BRIDGE__' in window;
}

// Outside the shell the bridge is absent and reading its `invoke` throws,
// which rejects the caller's promise like any failed command.
async function invoke<T>(command: string, args: object = {}): Promise<T> {
  const envelope = await (window.__TOVRIN_BRIDGE__ as Bridge).invoke(command, args);
  if (envelope.ok) return envelope.value as T;
  throw envelope.error;
}

function openInBrowser(url: string): void {
  window.open(url, '_blank', 'noopener');
}

export const Api = {
  async getEnvironmentSafety(): Promise<EnvironmentSafety> {
    if (!isInShell()) return preview.previewEnvironmentSafety();
    return invoke('get_environment_safety');
  },

  async detectLocalVpn(): Promise<DetectedLocalVpn> {
    if (!isInShell()) return preview.previewDetectedLocalVpn();
    return invoke('detect_local_vpn');
  },

  async setupLocalVpnIsp(input: LocalVpnQuickSetupInput): Promise<ServerProfile> {
    return invoke('setup_local_vpn_isp', { input });
  },

  async loadProfile(): Promise<ServerProfile | null> {
    if (!isInShell()) return null;
    return invoke('load_profile');
  },

  // The preview answers the profile it was given, read with the defaults the
  // native save would fill in.
  async saveProfile(profile: ServerProfile): Promise<ServerProfile> {
    if (!isInShell()) return withNativeDefaults(profile);
    return invoke('save_profile', { profile });
  },

  async updateIspLanding(ispLanding: IspLandingConfig): Promise<ServerProfile> {
    return invoke('update_isp_landing', { ispLanding });
  },

  async clearProfile(): Promise<void> {
    if (!isInShell()) return;
    await invoke('clear_profile');
  },

  async probeServerPort(host: string, port: number): Promise<PortProbeResult> {
    if (!isInShell()) return preview.previewPortProbe(host, port);
    return invoke('probe_server_port', { host, port });
  },

  async previewDryRunBundle(profile: ServerProfile, mode: RoutingMode): Promise<DryRunBundle> {
    if (!isInShell()) return preview.previewDryRunBundle();
    return invoke('preview_dry_run_bundle', { profile, mode });
  },

  async getShieldStatus(): Promise<ShieldStatus> {
    if (!isInShell()) return preview.previewShieldStatus();
    return invoke('get_shield_status');
  },

  async setRoutingMode(mode: RoutingMode): Promise<ShieldStatus> {
    if (!isInShell()) return { ...(await Api.getShieldStatus()), routing_mode: mode };
    return invoke('set_routing_mode', { mode });
  },

  async startShield(): Promise<ShieldStatus> {
    return invoke('start_shield');
  },

  async stopShield(): Promise<ShieldStatus> {
    return invoke('stop_shield');
  },

  async emergencyRestoreNetwork(): Promise<ShieldStatus> {
    return invoke('emergency_restore_network');
  },

  async getEnvGuardStatus(): Promise<EnvGuardStatus> {
    if (!isInShell()) return preview.previewEnvGuardStatus();
    return invoke('get_env_guard_status');
  },

  async applyEnvGuardNow(): Promise<EnvGuardStatus> {
    return invoke('apply_env_guard_now');
  },

  async restoreEnvGuard(): Promise<EnvGuardStatus> {
    return invoke('restore_env_guard');
  },

  async runHealthCheck(): Promise<HealthCheckReport> {
    return invoke('run_health_check');
  },

  async openClaudeIpCheckWindow(): Promise<void> {
    if (!isInShell()) return openInBrowser(EXIT_IP_CHECK_URL);
    await invoke('open_claude_ip_check_window');
  },

  async reloadClaudeIpCheckWindow(): Promise<void> {
    if (!isInShell()) return openInBrowser(EXIT_IP_CHECK_URL);
    await invoke('reload_claude_ip_check_window');
  },

  async openExternalUrl(url: string): Promise<void> {
    if (!isInShell()) return openInBrowser(url);
    await invoke('open_url', { url });
  },
};

export type ApiType = typeof Api;
