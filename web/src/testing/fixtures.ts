// Records as the native side answers them, for tests.
import type {
  DetectedLocalVpn,
  DryRunBundle,
  EnvGuardStatus,
  EnvironmentSafety,
  HealthCheckReport,
  IspLandingConfig,
  ServerProfile,
  ShieldStatus,
} from '../lib/types';

export function ispLanding(over: Partial<IspLandingConfig> = {}): IspLandingConfig {
  return {
    enabled: true,
    protocol: 'socks5',
    explicit_protocol: false,
    server: '203.0.113.7',
    port: 1080,
    username: 'user',
    password: 'pass',
    scope: 'ai_only',
    ...over,
  };
}

export function localVpnProfile(over: Partial<ServerProfile> = {}): ServerProfile {
  return {
    relay_mode: 'local_vpn',
    local_vpn: {
      kind: 'local_proxy',
      protocol: 'socks5',
      host: '127.0.0.1',
      port: 7897,
      process_name: 'clash',
      label: null,
    },
    label: '本机 VPN + 静态 ISP (203.0.113.7)',
    server_ip: '127.0.0.1:7897',
    provisioned_at: '2026-12-01T08:00:00.000Z',
    reality: { port: 0, uuid: '', public_key: '', short_id: '', sni: '', flow: '' },
    hysteria2: { port: 0, password: '', sni: '', sha256_pin: '' },
    isp_landing: ispLanding(),
    routing_mode: 'rule',
    xray_version: null,
    hysteria_version: null,
    ...over,
  };
}

export function dedicatedProfile(over: Partial<ServerProfile> = {}): ServerProfile {
  return {
    relay_mode: 'dedicated_vps',
    local_vpn: null,
    label: '独立节点 (198.51.100.4)',
    server_ip: '198.51.100.4',
    provisioned_at: '2026-11-02T10:11:12.000Z',
    reality: {
      port: 443,
      uuid: '0b6c8a2e-3f1d-4e8a-9c57-1d2e3f4a5b6c',
      public_key: 'pk-Zx9_Q',
      short_id: 'ab12',
      sni: 'www.example.com',
      flow: 'xtls-rprx-vision',
    },
    hysteria2: { port: 8443, password: 'hy-pass', sni: 'www.example.com', sha256_pin: '' },
    isp_landing: null,
    routing_mode: 'global',
    xray_version: '1.8.24',
    hysteria_version: '2.5.0',
    ...over,
  };
}

export function safety(over: Partial<EnvironmentSafety> = {}): EnvironmentSafety {
  return {
    os: 'macos',
    safe_mode: false,
    reason: '当前为独立运行环境，允许启动隔离 mihomo 内核并自动接管系统代理。',
    host_orvell_detected: false,
    mihomo_binary_found: true,
    mihomo_binary_path: '/Applications/tovrin.app/Contents/MacOS/mihomo',
    ssh_binary_found: true,
    app_data_dir: '/Users/a/Library/Application Support/tovrin',
    ...over,
  };
}

export function shieldStatus(over: Partial<ShieldStatus> = {}): ShieldStatus {
  return {
    shield_active: false,
    mihomo_running: false,
    killswitch_active: false,
    sysproxy_active: false,
    relay_mode: 'local_vpn',
    local_vpn_target: null,
    routing_mode: 'rule',
    safe_mode: false,
    active_server_ip: null,
    active_isp_ip: null,
    expected_egress_ip: null,
    mixed_port: 17890,
    controller_port: 19090,
    last_message: '',
    ...over,
  };
}

export function guardStatus(over: Partial<EnvGuardStatus> = {}): EnvGuardStatus {
  return {
    webrtc_protected: false,
    webrtc_browsers: [],
    current_timezone: 'Asia/Shanghai',
    target_timezone: null,
    original_timezone: null,
    timezone_synced: false,
    has_backup: false,
    detail: '',
    ...over,
  };
}

export function bundle(tag = 'a'): DryRunBundle {
  return {
    mihomo_config: `mixed-port: 17890 # ${tag}`,
    windows_firewall_script: '',
    macos_pf_anchor: '',
    server_install_script: '',
  };
}

export function detected(over: Partial<DetectedLocalVpn> = {}): DetectedLocalVpn {
  return {
    detected: true,
    kind: 'local_proxy',
    protocol: 'socks5',
    host: '127.0.0.1',
    port: 7897,
    process_name: 'clash',
    raw_system_proxy: null,
    tun_adapters: [],
    detail: '已识别',
    ...over,
  };
}

export function healthReport(over: Partial<HealthCheckReport> = {}): HealthCheckReport {
  return {
    checked_at: '2026-12-16T08:00:00Z',
    overall: 'pass',
    detected_ipv4: '203.0.113.7',
    cloudflare_ip: '203.0.113.7',
    cloudflare_loc: 'US',
    cloudflare_colo: 'LAX',
    expected_server_ip: '203.0.113.7',
    relay_vps_ip: null,
    isp_chained: true,
    probes: [],
    ...over,
  };
}
