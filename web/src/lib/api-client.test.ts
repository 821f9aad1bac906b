import { afterEach, describe, expect, it, vi } from 'vitest';
import { fail, installBridge, removeBridge } from '../testing/fake-bridge';
import { dedicatedProfile, ispLanding, localVpnProfile } from '../testing/fixtures';
import { Api, isInShell } from './api-client';
import { EXIT_IP_CHECK_URL } from './endpoints';
import { decodeSyncCode, SYNC_CODE_PREFIX } from './sync-code';
import type { LocalVpnQuickSetupInput } from './types';

afterEach(() => {
  removeBridge();
  vi.restoreAllMocks();
});

const profile = localVpnProfile();
const syncCodeOf = (json: object) => SYNC_CODE_PREFIX + btoa(JSON.stringify(json)).replace(/=+$/, '');
const landing = ispLanding({ server: 'isp.example', port: 3128 });
const input: LocalVpnQuickSetupInput = {
  isp_landing: landing,
  local_vpn: null,
  routing_mode: 'global',
  label: null,
};

// Every method, with the command and the exact argument object it must send.
const CALLS: Array<[string, () => Promise<unknown>, string, Record<string, unknown>]> = [
  ['getEnvironmentSafety', () => Api.getEnvironmentSafety(), 'get_environment_safety', {}],
  ['detectLocalVpn', () => Api.detectLocalVpn(), 'detect_local_vpn', {}],
  ['setupLocalVpnIsp', () => Api.setupLocalVpnIsp(input), 'setup_local_vpn_isp', { input }],
  ['loadProfile', () => Api.loadProfile(), 'load_profile', {}],
  ['saveProfile', () => Api.saveProfile(profile), 'save_profile', { profile }],
  ['updateIspLanding', () => Api.updateIspLanding(landing), 'update_isp_landing', { ispLanding: landing }],
  ['clearProfile', () => Api.clearProfile(), 'clear_profile', {}],
  ['probeServerPort', () => Api.probeServerPort('127.0.0.1', 7897), 'probe_server_port', { host: '127.0.0.1', port: 7897 }],
  [
    'previewDryRunBundle',
    () => Api.previewDryRunBundle(profile, 'global'),
    'preview_dry_run_bundle',
    { profile, mode: 'global' },
  ],
  ['getShieldStatus', () => Api.getShieldStatus(), 'get_shield_status', {}],
  ['setRoutingMode', () => Api.setRoutingMode('global'), 'set_routing_mode', { mode: 'global' }],
  ['startShield', () => Api.startShield(), 'start_shield', {}],
  ['stopShield', () => Api.stopShield(), 'stop_shield', {}],
  ['emergencyRestoreNetwork', () => Api.emergencyRestoreNetwork(), 'emergency_restore_network', {}],
  ['getEnvGuardStatus', () => Api.getEnvGuardStatus(), 'get_env_guard_status', {}],
  ['applyEnvGuardNow', () => Api.applyEnvGuardNow(), 'apply_env_guard_now', {}],
  ['restoreEnvGuard', () => Api.restoreEnvGuard(), 'restore_env_guard', {}],
  ['runHealthCheck', () => Api.runHealthCheck(), 'run_health_check', {}],
  ['openClaudeIpCheckWindow', () => Api.openClaudeIpCheckWindow(), 'open_claude_ip_check_window', {}],
  ['reloadClaudeIpCheckWindow', () => Api.reloadClaudeIpCheckWindow(), 'reload_claude_ip_check_window', {}],
  ['openExternalUrl', () => Api.openExternalUrl('https://example.com/x'), 'open_url', { url: 'https://example.com/x' }],
];

describe('Api inside the shell', () => {
  it('covers all twenty-one methods', () => {
    expect(CALLS.map(([name]) => name).sort()).toEqual(Object.keys(Api).sort());
    expect(CALLS).toHaveLength(21);
  });

  it.each(CALLS)('%s sends its command with exactly its keys', async (_name, call, command, args) => {
    const answer = { marker: command };
    const bridge = installBridge({ [command]: () => answer });
    const result = await call();
    expect(bridge.calls).toEqual([{ command, args }]);
    // window methods return nothing; every other method hands the value back untouched
    if (!['open_claude_ip_check_window', 'reload_claude_ip_check_window', 'open_url', 'clear_profile'].includes(command)) {
      expect(result).toEqual(answer);
    }
  });

  it.each(CALLS)('%s rejects with the bare failure text', async (_name, call, command) => {
    installBridge({ [command]: fail('启动 mihomo 内核失败: boom') });
    await expect(call()).rejects.toBe('启动 mihomo 内核失败: boom');
  });

  it('passes a null answer through for load_profile', async () => {
    installBridge({ load_profile: () => null });
    await expect(Api.loadProfile()).resolves.toBeNull();
  });

  it('lets a broken transport reject as it is', async () => {
    const broken = new Error('transport down');
    Object.defineProperty(window, '__TOVRIN_BRIDGE__', {
      configurable: true,
      value: { invoke: () => Promise.reject(broken) },
    });
    await expect(Api.getShieldStatus()).rejects.toBe(broken);
  });

  it('asks for the shell anew at every call', async () => {
    expect(isInShell()).toBe(false);
    expect((await Api.getShieldStatus()).last_message).toBe('浏览器预览模式（只读）');
    const bridge = installBridge({ get_shield_status: () => ({ last_message: 'live' }) });
    expect((await Api.getShieldStatus()).last_message).toBe('live');
    removeBridge();
    expect((await Api.getShieldStatus()).last_message).toBe('浏览器预览模式（只读）');
    expect(bridge.calls).toHaveLength(1);
  });

  it('counts a bridge property with an empty value as inside the shell', async () => {
    Object.defineProperty(window, '__TOVRIN_BRIDGE__', { configurable: true, value: undefined });
    expect(isInShell()).toBe(true);
    // the empty bridge cannot be called, so a reading method fails instead of previewing
    await expect(Api.getEnvironmentSafety()).rejects.toBeInstanceOf(TypeError);
  });
});

describe('Api in the browser preview', () => {
  it('answers the preview records', async () => {
    const safety = await Api.getEnvironmentSafety();
    expect(safety).toMatchObject({
      os: 'browser-preview',
      safe_mode: true,
      host_orvell_detected: false,
      mihomo_binary_found: false,
      mihomo_binary_path: null,
      ssh_binary_found: false,
      app_data_dir: '(browser-preview)',
    });
    expect(safety.reason.endsWith('所有网络操作已锁定为只读。')).toBe(true);

    expect(await Api.detectLocalVpn()).toEqual({
      detected: false,
      kind: 'local_proxy',
      protocol: 'socks5',
      host: '127.0.0.1',
      port: 7892,
      process_name: null,
      raw_system_proxy: null,
      tun_adapters: [],
      detail: '浏览器预览模式无法扫描本机 VPN 端口',
    });
    expect(await Api.getShieldStatus()).toEqual({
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
    });
    expect(await Api.getEnvGuardStatus()).toEqual({
      webrtc_protected: false,
      webrtc_browsers: [],
      current_timezone: 'America/Los_Angeles',
      target_timezone: null,
      original_timezone: null,
      timezone_synced: false,
      has_backup: false,
      detail: '浏览器预览模式（只读）',
    });
    const bundle = await Api.previewDryRunBundle(profile, 'rule');
    for (const text of Object.values(bundle)) expect(text).toMatch(/^# \S[^\n]*$/);
    expect(await Api.loadProfile()).toBeNull();
  });

  it('gives a fresh record at every call', async () => {
    const a = await Api.getShieldStatus();
    a.shield_active = true;
    expect((await Api.getShieldStatus()).shield_active).toBe(false);
  });

  it('echoes the probe target, the saved profile, and the routing mode', async () => {
    expect(await Api.probeServerPort('10.0.0.9', 1081)).toEqual({
      host: '10.0.0.9',
      port: 1081,
      reachable: false,
      latency_ms: null,
      error: '浏览器预览模式无法发起原生 TCP 探针',
    });
    const p = dedicatedProfile();
    expect(await Api.saveProfile(p)).toBe(p);
    // a minimal sync code comes back as the native save would store it
    const minimal = decodeSyncCode(
      syncCodeOf({ relay_mode: 'local_vpn', isp_landing: { enabled: true, server: '1.2.3.4', port: 1080 } }),
    )!;
    expect((await Api.saveProfile(minimal)).isp_landing).toEqual({
      enabled: true,
      protocol: 'socks5',
      explicit_protocol: false,
      server: '1.2.3.4',
      port: 1080,
      username: null,
      password: null,
      scope: 'ai_only',
    });
    await expect(Api.clearProfile()).resolves.toBeUndefined();
    expect((await Api.setRoutingMode('global')).routing_mode).toBe('global');
    expect((await Api.getShieldStatus()).routing_mode).toBe('rule');
  });

  it.each([
    ['setupLocalVpnIsp', () => Api.setupLocalVpnIsp(input)],
    ['updateIspLanding', () => Api.updateIspLanding(landing)],
    ['startShield', () => Api.startShield()],
    ['stopShield', () => Api.stopShield()],
    ['emergencyRestoreNetwork', () => Api.emergencyRestoreNetwork()],
    ['applyEnvGuardNow', () => Api.applyEnvGuardNow()],
    ['restoreEnvGuard', () => Api.restoreEnvGuard()],
    ['runHealthCheck', () => Api.runHealthCheck()],
  ])('%s fails with the page error', async (_name, call) => {
    await expect(call()).rejects.toBeInstanceOf(TypeError);
  });

  it.each([
    ['openClaudeIpCheckWindow', () => Api.openClaudeIpCheckWindow(), EXIT_IP_CHECK_URL],
    ['reloadClaudeIpCheckWindow', () => Api.reloadClaudeIpCheckWindow(), EXIT_IP_CHECK_URL],
    ['openExternalUrl', () => Api.openExternalUrl('https://example.org/'), 'https://example.org/'],
  ])('%s opens a new tab without opener access', async (_name, call, url) => {
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    await expect(call()).resolves.toBeUndefined();
    expect(open).toHaveBeenCalledExactlyOnceWith(url, '_blank', 'noopener');
  });
});
