import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { deferred, fail, installBridge, removeBridge } from '../testing/fake-bridge';
import {
  bundle,
  detected,
  guardStatus,
  healthReport,
  ispLanding,
  localVpnProfile,
  safety,
  shieldStatus,
} from '../testing/fixtures';
import { play, playWith, reset, settle, state, type Scenario } from '../testing/store-scenario';
import type { LocalVpnQuickSetupInput } from '../lib/types';
import { useAppStore } from './app-store';

const saved = localVpnProfile();
const restarted = localVpnProfile({ server_ip: '127.0.0.1:7898', label: 'after start' });
const guardOn = guardStatus({ webrtc_protected: true, detail: '已自动加固 WebRTC（Chrome）' });
const guardTz = guardStatus({ timezone_synced: true, detail: '时区已同步' });
const guardOff = guardStatus({ detail: 'not shown' });
const idle = shieldStatus();
const running = shieldStatus({ shield_active: true, mihomo_running: true, sysproxy_active: true, last_message: '系统代理已自动接管' });
const input: LocalVpnQuickSetupInput = { isp_landing: ispLanding(), local_vpn: null, routing_mode: 'rule', label: null };

afterEach(removeBridge);
beforeEach(() => reset());

describe('bootstrap', () => {
  const four = {
    get_environment_safety: () => safety(),
    load_profile: () => saved,
    get_shield_status: () => idle,
    get_env_guard_status: () => guardOff,
    preview_dry_run_bundle: () => bundle('boot'),
    detect_local_vpn: () => detected(),
  };
  const reads = ['get_environment_safety', 'load_profile', 'get_shield_status', 'get_env_guard_status'];

  it.each<Scenario>([
    {
      name: 'a saved profile opens the shield tab, then preview and scan',
      handlers: four,
      run: (s) => s.bootstrap(),
      commands: [...reads, 'preview_dry_run_bundle', 'detect_local_vpn'],
      after: {
        safety: safety(),
        profile: saved,
        shield: idle,
        envGuard: guardOff,
        activeTab: 'shield',
        dryRunBundle: bundle('boot'),
        detectedVpn: detected(),
        banner: null,
      },
    },
    {
      name: 'no profile stays on connect, no preview, still a scan',
      handlers: { ...four, load_profile: () => null },
      run: (s) => s.bootstrap(),
      commands: [...reads, 'detect_local_vpn'],
      after: { profile: null, activeTab: 'connect', dryRunBundle: null, detectedVpn: detected() },
    },
    {
      name: 'an unreadable profile: banner, assumed safe mode, nothing started',
      handlers: { ...four, load_profile: fail('读取本地档案失败: Permission denied') },
      run: (s) => s.bootstrap(),
      commands: reads,
      after: {
        banner: { kind: 'error', text: '初始化状态失败：读取本地档案失败: Permission denied' },
        safety: null,
        profile: null,
        shield: null,
        activeTab: 'connect',
      },
    },
    {
      name: 'a failed preview is dropped silently',
      handlers: { ...four, preview_dry_run_bundle: fail('boom') },
      run: (s) => s.bootstrap(),
      commands: [...reads, 'preview_dry_run_bundle', 'detect_local_vpn'],
      after: { dryRunBundle: null, banner: null, activeTab: 'shield' },
    },
  ])('$name', play);

  it('previews with the profile routing mode', async () => {
    const global = localVpnProfile({ routing_mode: 'global' });
    const bridge = installBridge({ ...four, load_profile: () => global });
    await state().bootstrap();
    await settle();
    expect(bridge.calls.find((c) => c.command === 'preview_dry_run_bundle')?.args).toEqual({ profile: global, mode: 'global' });
  });

  it('waits for all four and reports the first failure to arrive', async () => {
    const slow = deferred();
    installBridge({
      ...four,
      get_shield_status: async () => {
        await slow.promise;
        throw new (await import('../testing/fake-bridge')).CommandFailure('second');
      },
      get_env_guard_status: fail('first'),
    });
    const done = state().bootstrap();
    await settle();
    expect(state().banner).toBeNull();
    slow.resolve(undefined);
    await done;
    expect(state().banner).toEqual({ kind: 'error', text: '初始化状态失败：first' });
  });

  it('does not wait for the preview and the scan', async () => {
    const preview = deferred();
    const scan = deferred();
    installBridge({ ...four, preview_dry_run_bundle: () => preview.promise, detect_local_vpn: () => scan.promise });
    await state().bootstrap();
    expect(state()).toMatchObject({ activeTab: 'shield', detectingVpn: true, dryRunBundle: null });
    preview.resolve(bundle('late'));
    scan.resolve(detected());
    await settle();
    expect(state()).toMatchObject({ detectingVpn: false, dryRunBundle: bundle('late') });
  });
});

describe('detectLocalVpn', () => {
  it.each<Scenario>([
    {
      name: 'a scan result is kept and returned',
      handlers: { detect_local_vpn: () => detected({ port: 7890 }) },
      run: (s) => s.detectLocalVpn(),
      commands: ['detect_local_vpn'],
      after: { detectedVpn: detected({ port: 7890 }), detectingVpn: false, banner: null },
      result: detected({ port: 7890 }),
    },
    {
      name: 'a failed scan keeps the earlier result',
      before: { detectedVpn: detected() },
      handlers: { detect_local_vpn: fail('lsof 不可用') },
      run: (s) => s.detectLocalVpn(),
      commands: ['detect_local_vpn'],
      after: { detectedVpn: detected(), detectingVpn: false, banner: { kind: 'error', text: '扫描本机 VPN 失败：lsof 不可用' } },
      result: null,
    },
  ])('$name', play);

  it('two overlapping scans: the first to finish clears the flag', async () => {
    const first = deferred();
    const second = deferred();
    const queue = [first, second];
    installBridge({ detect_local_vpn: () => queue.shift()!.promise });
    const a = state().detectLocalVpn();
    const b = state().detectLocalVpn();
    await settle();
    expect(state().detectingVpn).toBe(true);
    first.resolve(detected({ port: 1 }));
    await a;
    expect(state().detectingVpn).toBe(false);
    second.resolve(detected({ port: 2 }));
    await b;
    expect(state().detectedVpn?.port).toBe(2);
  });
});

describe('setupLocalVpnIsp', () => {
  const base = {
    setup_local_vpn_isp: () => saved,
    get_shield_status: () => idle,
    get_env_guard_status: () => guardOn,
    start_shield: () => running,
    load_profile: () => restarted,
    preview_dry_run_bundle: () => bundle('setup'),
  };
  const setupCalls = ['setup_local_vpn_isp', 'get_shield_status', 'get_env_guard_status'];
  const ready = { safety: safety() };

  it.each<Scenario>([
    {
      name: 'saves, starts, reloads and previews',
      before: ready,
      handlers: base,
      run: (s) => s.setupLocalVpnIsp(input, true),
      commands: [...setupCalls, 'start_shield', 'load_profile', 'preview_dry_run_bundle'],
      after: {
        profile: restarted,
        shield: running,
        envGuard: guardOn,
        dryRunBundle: bundle('setup'),
        togglingShield: false,
        activeTab: 'shield',
        banner: { kind: 'success', text: '系统代理已自动接管 · 已自动加固 WebRTC（Chrome）' },
      },
      result: true,
    },
    {
      name: 'an empty start message names the ISP server',
      before: ready,
      handlers: { ...base, start_shield: () => ({ ...running, last_message: '' }), get_env_guard_status: () => guardOff },
      run: (s) => s.setupLocalVpnIsp(input, true),
      commands: [...setupCalls, 'start_shield', 'load_profile', 'preview_dry_run_bundle'],
      after: { banner: { kind: 'success', text: '防泄漏护盾已开启（静态 ISP 203.0.113.7）' } },
      result: true,
    },
    {
      name: 'a failed reload after the start keeps the saved profile',
      before: ready,
      handlers: { ...base, load_profile: fail('解析本地档案失败: x') },
      run: (s) => s.setupLocalVpnIsp(input, true),
      commands: [...setupCalls, 'start_shield', 'load_profile', 'preview_dry_run_bundle'],
      after: { profile: saved, shield: running },
      result: true,
    },
    {
      name: 'no start before the safety report arrives',
      handlers: { ...base, get_env_guard_status: () => guardTz },
      run: (s) => s.setupLocalVpnIsp(input, true),
      commands: [...setupCalls, 'preview_dry_run_bundle'],
      after: { profile: saved, shield: idle, banner: { kind: 'success', text: '静态 ISP (203.0.113.7) 配置已保存 · 时区已同步' } },
      result: true,
    },
    {
      name: 'no start in safe mode',
      before: { safety: safety({ safe_mode: true }) },
      handlers: { ...base, get_env_guard_status: () => guardOff },
      run: (s) => s.setupLocalVpnIsp(input, true),
      commands: [...setupCalls, 'preview_dry_run_bundle'],
      after: { banner: { kind: 'success', text: '静态 ISP (203.0.113.7) 配置已保存' }, activeTab: 'shield' },
      result: true,
    },
    {
      name: 'no start without autoStart',
      before: ready,
      handlers: base,
      run: (s) => s.setupLocalVpnIsp(input),
      commands: [...setupCalls, 'preview_dry_run_bundle'],
      after: { shield: idle, profile: saved },
      result: true,
    },
    {
      name: 'a failed guard read reuses the earlier guard for state and suffix',
      before: { ...ready, envGuard: guardTz },
      handlers: { ...base, get_env_guard_status: fail('x') },
      run: (s) => s.setupLocalVpnIsp(input),
      commands: [...setupCalls, 'preview_dry_run_bundle'],
      after: { envGuard: guardTz, banner: { kind: 'success', text: '静态 ISP (203.0.113.7) 配置已保存 · 时区已同步' } },
      result: true,
    },
    {
      name: 'a failed start keeps the earlier profile and shows the message',
      before: { ...ready, banner: { kind: 'info', text: 'old' } },
      handlers: { ...base, start_shield: fail('mihomo 内核在 3.5 秒内未能监听 127.0.0.1:17890。日志：') },
      run: (s) => s.setupLocalVpnIsp(input, true),
      commands: [...setupCalls, 'start_shield', 'get_shield_status'],
      after: {
        profile: null,
        shield: idle,
        envGuard: null,
        dryRunBundle: null,
        activeTab: 'connect',
        togglingShield: false,
        banner: { kind: 'error', text: 'mihomo 内核在 3.5 秒内未能监听 127.0.0.1:17890。日志：' },
      },
      result: false,
    },
    {
      name: 'a failed save asks the status again',
      before: { shield: running },
      handlers: { ...base, setup_local_vpn_isp: fail('写入本地档案失败: disk full') },
      run: (s) => s.setupLocalVpnIsp(input, true),
      commands: ['setup_local_vpn_isp', 'get_shield_status'],
      after: { shield: idle, togglingShield: false, banner: { kind: 'error', text: '写入本地档案失败: disk full' } },
      result: false,
    },
    {
      name: 'a failed save and status keep the state shield',
      before: { shield: running },
      handlers: { ...base, setup_local_vpn_isp: fail('a'), get_shield_status: fail('b') },
      run: (s) => s.setupLocalVpnIsp(input, true),
      commands: ['setup_local_vpn_isp', 'get_shield_status'],
      after: { shield: running, banner: { kind: 'error', text: 'a' } },
      result: false,
    },
    {
      name: 'a failed preview fails the setup',
      before: ready,
      handlers: { ...base, preview_dry_run_bundle: fail('render') },
      run: (s) => s.setupLocalVpnIsp(input),
      commands: [...setupCalls, 'preview_dry_run_bundle', 'get_shield_status'],
      after: { profile: null, activeTab: 'connect', banner: { kind: 'error', text: 'render' } },
      result: false,
    },
  ])('$name', play);

  it('sends the input and previews the profile with its own mode', async () => {
    const bridge = await playWith({
      name: '',
      before: ready,
      handlers: { ...base, load_profile: () => localVpnProfile({ routing_mode: 'global' }) },
      run: (s) => s.setupLocalVpnIsp(input, true),
      commands: [...setupCalls, 'start_shield', 'load_profile', 'preview_dry_run_bundle'],
      after: {},
    });
    expect(bridge.calls[0].args).toEqual({ input });
    expect(bridge.calls[5].args).toEqual({ profile: localVpnProfile({ routing_mode: 'global' }), mode: 'global' });
  });

  it('reads safe mode after its waits, not when it began', async () => {
    const save = deferred();
    const bridge = installBridge({ ...base, setup_local_vpn_isp: () => save.promise });
    const done = state().setupLocalVpnIsp(input, true);
    expect(state()).toMatchObject({ togglingShield: true, banner: null });
    useAppStore.setState({ safety: safety() });
    save.resolve(saved);
    await done;
    expect(bridge.commands()).toContain('start_shield');
  });
});

describe('importManualProfile', () => {
  const base = {
    save_profile: (a: Record<string, unknown>) => a.profile,
    get_shield_status: () => idle,
    get_env_guard_status: () => guardOn,
    preview_dry_run_bundle: () => bundle('import'),
  };
  const all = ['save_profile', 'get_shield_status', 'get_env_guard_status', 'preview_dry_run_bundle'];
  it.each<Scenario>([
    {
      name: 'saves, reads and previews, then opens the shield tab',
      handlers: base,
      run: (s) => s.importManualProfile(saved),
      commands: all,
      after: {
        profile: saved,
        shield: idle,
        envGuard: guardOn,
        dryRunBundle: bundle('import'),
        activeTab: 'shield',
        banner: { kind: 'success', text: `已导入配置档案：${saved.label}` },
      },
    },
    {
      name: 'a refused save changes nothing but the banner',
      before: { envGuard: guardTz },
      handlers: { ...base, save_profile: fail('invalid args `profile` for command `save_profile`: missing field `label`') },
      run: (s) => s.importManualProfile(saved),
      commands: ['save_profile'],
      after: {
        profile: null,
        envGuard: guardTz,
        activeTab: 'connect',
        banner: { kind: 'error', text: 'invalid args `profile` for command `save_profile`: missing field `label`' },
      },
    },
    {
      name: 'a failed status read fails the import',
      handlers: { ...base, get_shield_status: fail('状态锁异常') },
      run: (s) => s.importManualProfile(saved),
      commands: ['save_profile', 'get_shield_status'],
      after: { profile: null, banner: { kind: 'error', text: '状态锁异常' } },
    },
    {
      name: 'a failed preview fails the import',
      handlers: { ...base, preview_dry_run_bundle: fail('render') },
      run: (s) => s.importManualProfile(saved),
      commands: all,
      after: { profile: null, dryRunBundle: null, banner: { kind: 'error', text: 'render' } },
    },
    {
      name: 'a failed guard read keeps the earlier guard',
      before: { envGuard: guardTz },
      handlers: { ...base, get_env_guard_status: fail('x') },
      run: (s) => s.importManualProfile(saved),
      commands: all,
      after: { envGuard: guardTz, profile: saved },
    },
  ])('$name', play);

  it('succeeds in the browser preview, where saving echoes the profile', async () => {
    await state().importManualProfile(saved);
    expect(state()).toMatchObject({ profile: saved, activeTab: 'shield', banner: { kind: 'success' } });
  });
});

describe('updateIspLanding', () => {
  const httpLanding = ispLanding({ server: 'isp.example', port: 3128, protocol: 'http' });
  const updated = localVpnProfile({ isp_landing: httpLanding, routing_mode: 'rule' });
  const base = {
    update_isp_landing: () => updated,
    get_shield_status: () => shieldStatus({ routing_mode: 'global' }),
    get_env_guard_status: () => guardOn,
    preview_dry_run_bundle: () => bundle('isp'),
  };
  const all = ['update_isp_landing', 'get_shield_status', 'get_env_guard_status', 'preview_dry_run_bundle'];
  it.each<Scenario>([
    {
      name: 'stores the answers and names the stored protocol',
      handlers: base,
      run: (s) => s.updateIspLanding(httpLanding),
      commands: all,
      after: {
        profile: updated,
        shield: shieldStatus({ routing_mode: 'global' }),
        envGuard: guardOn,
        dryRunBundle: bundle('isp'),
        banner: { kind: 'success', text: '已更新静态 ISP (isp.example:3128 · 自动识别为 HTTP) · 已自动加固 WebRTC（Chrome）' },
      },
    },
    {
      name: 'no suffix when the guard is neither in force nor in line',
      handlers: { ...base, get_env_guard_status: () => guardOff },
      run: (s) => s.updateIspLanding(httpLanding),
      commands: all,
      after: { banner: { kind: 'success', text: '已更新静态 ISP (isp.example:3128 · 自动识别为 HTTP)' } },
    },
    {
      name: 'a refused update changes nothing but the banner',
      before: { profile: saved },
      handlers: { ...base, update_isp_landing: fail('当前没有可更新的本地档案') },
      run: (s) => s.updateIspLanding(httpLanding),
      commands: ['update_isp_landing'],
      after: { profile: saved, banner: { kind: 'error', text: '当前没有可更新的本地档案' } },
    },
    {
      name: 'a failed preview changes nothing but the banner',
      before: { profile: saved },
      handlers: { ...base, preview_dry_run_bundle: fail('render') },
      run: (s) => s.updateIspLanding(httpLanding),
      commands: all,
      after: { profile: saved, shield: null, banner: { kind: 'error', text: 'render' } },
    },
  ])('$name', play);

  it('previews with the status routing mode first', async () => {
    const bridge = await playWith({
      name: '',
      handlers: base,
      run: (s) => s.updateIspLanding(httpLanding),
      commands: all,
      after: {},
    });
    expect(bridge.calls[0].args).toEqual({ ispLanding: httpLanding });
    expect(bridge.calls[3].args).toEqual({ profile: updated, mode: 'global' });
  });
});

describe('unbindServer', () => {
  const kept = {
    profile: saved,
    shield: running,
    dryRunBundle: bundle(),
    portProbe: { host: '127.0.0.1', port: 7897, reachable: true, latency_ms: 3, error: null },
    activeTab: 'shield' as const,
    envGuard: guardOn,
    healthReport: healthReport(),
    detectedVpn: detected({ port: 1 }),
  };
  it.each<Scenario>([
    {
      name: 'a failed clear changes nothing but the banner',
      before: kept,
      handlers: { clear_profile: fail('删除本地档案失败: busy') },
      run: (s) => s.unbindServer(),
      commands: ['clear_profile'],
      after: { ...kept, banner: { kind: 'error', text: '删除本地档案失败: busy' } },
    },
  ])('$name', play);

  it('clears the profile, keeps guard, report and scan, and scans again', async () => {
    const scan = deferred();
    reset(kept);
    const bridge = installBridge({ clear_profile: () => null, get_shield_status: () => idle, detect_local_vpn: () => scan.promise });
    await state().unbindServer();
    expect(bridge.commands()).toEqual(['clear_profile', 'get_shield_status', 'detect_local_vpn']);
    expect(state()).toMatchObject({
      profile: null,
      shield: idle,
      dryRunBundle: null,
      portProbe: null,
      activeTab: 'connect',
      envGuard: guardOn,
      healthReport: healthReport(),
      detectedVpn: detected({ port: 1 }),
      detectingVpn: true,
      banner: { kind: 'info', text: '已清除当前配置，可重新粘贴静态 ISP 快速开始。' },
    });
    scan.resolve(detected({ port: 2 }));
    await settle();
    expect(state().detectedVpn?.port).toBe(2);
  });
});

describe('setRoutingMode', () => {
  const ruleText = '已切换为「规则模式（默认）」：国内与苹果直连，Claude 严锁静态 ISP，普通海外走本机 VPN 省流量。';
  const globalText = '已切换为「全局严格模式」：除局域网外，全部外部连接优先走静态 ISP 出口。';
  const globalStatus = shieldStatus({ routing_mode: 'global' });
  it.each<Scenario>([
    {
      name: 'global with a profile changes the local copy and previews',
      before: { profile: saved },
      handlers: { set_routing_mode: () => globalStatus, preview_dry_run_bundle: () => bundle('global') },
      run: (s) => s.setRoutingMode('global'),
      commands: ['set_routing_mode', 'preview_dry_run_bundle'],
      after: {
        shield: globalStatus,
        profile: { ...saved, routing_mode: 'global' },
        dryRunBundle: bundle('global'),
        banner: { kind: 'info', text: globalText },
      },
    },
    {
      name: 'without a profile: no preview, still the banner',
      handlers: { set_routing_mode: () => idle },
      run: (s) => s.setRoutingMode('rule'),
      commands: ['set_routing_mode'],
      after: { shield: idle, profile: null, dryRunBundle: null, banner: { kind: 'info', text: ruleText } },
    },
    {
      name: 'a refused change shows its text',
      before: { profile: saved },
      handlers: { set_routing_mode: fail('状态锁异常') },
      run: (s) => s.setRoutingMode('global'),
      commands: ['set_routing_mode'],
      after: { profile: saved, shield: null, banner: { kind: 'error', text: '状态锁异常' } },
    },
    {
      name: 'a failed preview keeps the new status and mode',
      before: { profile: saved, dryRunBundle: bundle('old') },
      handlers: { set_routing_mode: () => globalStatus, preview_dry_run_bundle: fail('render') },
      run: (s) => s.setRoutingMode('global'),
      commands: ['set_routing_mode', 'preview_dry_run_bundle'],
      after: {
        shield: globalStatus,
        profile: { ...saved, routing_mode: 'global' },
        dryRunBundle: bundle('old'),
        banner: { kind: 'error', text: 'render' },
      },
    },
  ])('$name', play);

  it('previews the changed profile with the new mode', async () => {
    const bridge = await playWith({
      name: '',
      before: { profile: saved },
      handlers: { set_routing_mode: () => globalStatus, preview_dry_run_bundle: () => bundle() },
      run: (s) => s.setRoutingMode('global'),
      commands: ['set_routing_mode', 'preview_dry_run_bundle'],
      after: {},
    });
    expect(bridge.calls.map((c) => c.args)).toEqual([{ mode: 'global' }, { profile: { ...saved, routing_mode: 'global' }, mode: 'global' }]);
  });
});

