// What the panel shows when opened in an ordinary browser: a host in safe mode
// with no profile, no engine and no local VPN. Each call gives a fresh record.
import type {
  DetectedLocalVpn,
  DryRunBundle,
  EnvGuardStatus,
  EnvironmentSafety,
  PortProbeResult,
  ShieldStatus,
} from './types';

export const PREVIEW_OS = 'browser-preview';

export function previewEnvironmentSafety(): EnvironmentSafety {
  return {
    os: PREVIEW_OS,
    safe_mode: true,
    reason:
      '当前为纯浏览器前端预览，未运行在 tovrin 桌面客户端内，无法访问本机系统。所有网络操作已锁定为只读。',
    host_orvell_detected: false,
    mihomo_binary_found: false,
    mihomo_binary_path: null,
    ssh_binary_found: false,
    app_data_dir: '(browser-preview)',
  };
}

export function previewDetectedLocalVpn(): DetectedLocalVpn {
  return {
    detected: false,
    kind: 'local_proxy',
    protocol: 'socks5',
    host: '127.0.0.1',
    port: 7892,
    process_name: null,
    raw_system_proxy: null,
    tun_adapters: [],
    detail: '浏览器预览模式无法扫描本机 VPN 端口',
  };
}

export function previewPortProbe(host: string, port: number): PortProbeResult {
  return {
    host,
    port,
    reachable: false,
    latency_ms: null,
    error: '浏览器预览模式无法发起原生 TCP 探针',
  };
}

export function previewDryRunBundle(): DryRunBundle {
  return {
    mihomo_config: '# 浏览器预览模式：请在 tovrin 桌面客户端中查看实时渲染的 mihomo 配置',
    windows_firewall_script: '# 浏览器预览模式：请在 tovrin 桌面客户端中查看',
    macos_pf_anchor: '# 浏览器预览模式：请在 tovrin 桌面客户端中查看',
    server_install_script: '# 浏览器预览模式：请在 tovrin 桌面客户端中查看',
  };
}

export function previewShieldStatus(): ShieldStatus {
  return {
    shield_active: false,
    mihomo_running: false,
    killswitch_active: false,
    sysproxy_active: false,
    relay_mode: 'local_vpn',
    local_vpn_target: null,
    routing_mode: 'rule',
    safe_mode: true,
    active_server_ip: null,
    active_isp_ip: null,
    expected_egress_ip: null,
    mixed_port: 17890,
    controller_port: 19090,
    last_message: '浏览器预览模式（只读）',
  };
}

export function previewEnvGuardStatus(): EnvGuardStatus {
  return {
    webrtc_protected: false,
    webrtc_browsers: [],
    current_timezone: 'America/Los_Angeles',
    target_timezone: null,
    original_timezone: null,
    timezone_synced: false,
    has_backup: false,
    detail: '浏览器预览模式（只读）',
  };
}
