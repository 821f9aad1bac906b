import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { deferred, fail, installBridge, removeBridge } from '../testing/fake-bridge';
import {
  bundle,
  detected,
  guardStatus,
  healthReport,
  localVpnProfile,
  safety,
  shieldStatus,
} from '../testing/fixtures';
import { play, reset, settle, state, type Scenario } from '../testing/store-scenario';
import type { EnvGuardStatus } from '../lib/types';
import type { AppState } from './app-store';

const saved = localVpnProfile();
const restarted = localVpnProfile({ server_ip: '127.0.0.1:7898', label: 'after start' });
const guardOn = guardStatus({ webrtc_protected: true, detail: '已自动加固 WebRTC（Chrome）' });
const guardOff = guardStatus({ detail: 'not shown' });
const idle = shieldStatus();
const running = shieldStatus({ shield_active: true, mihomo_running: true, sysproxy_active: true, last_message: '系统代理已自动接管' });

afterEach(removeBridge);
beforeEach(() => reset());

describe('toggleShield', () => {
  const stopped = shieldStatus({ last_message: '已无痕还原 macOS 原有网络代理（Wi-Fi）' });
  // the stop could not hand the proxy back: browsers still point at 127.0.0.1:17890
  const stuck = shieldStatus({
    sysproxy_active: true,
    last_message: '护盾已关闭。系统代理恢复提示：networksetup 执行失败 (1): denied',
  });
  it.each<Scenario>([
    {
      name: 'a start takes the status and the reloaded profile',
      before: { profile: saved, banner: { kind: 'error', text: 'old' } },
      handlers: { start_shield: () => running, load_profile: () => restarted },
      run: (s) => s.toggleShield(true),
      commands: ['start_shield', 'load_profile'],
      after: { profile: restarted, shield: running, togglingShield: false, banner: { kind: 'success', text: '系统代理已自动接管' } },
    },
    {
      name: 'a start with an empty message',
      handlers: { start_shield: () => ({ ...running, last_message: '' }), load_profile: () => saved },
      run: (s) => s.toggleShield(true),
      commands: ['start_shield', 'load_profile'],
      after: { banner: { kind: 'success', text: '防泄漏护盾已启动' } },
    },
    {
      name: 'a stop with a reload that answers no profile keeps the profile',
      before: { profile: saved },
      handlers: { stop_shield: () => stopped, load_profile: () => null },
      run: (s) => s.toggleShield(false),
      commands: ['stop_shield', 'load_profile'],
      after: { profile: saved, shield: stopped, banner: { kind: 'success', text: stopped.last_message } },
    },
    {
      name: 'a stop with an empty message and a failed reload',
      before: { profile: saved },
      handlers: { stop_shield: () => idle, load_profile: fail('x') },
      run: (s) => s.toggleShield(false),
      commands: ['stop_shield', 'load_profile'],
      after: { profile: saved, banner: { kind: 'success', text: '护盾已关闭' } },
    },
    {
      name: 'a stop that left the system proxy on us is an error',
      handlers: { stop_shield: () => stuck, load_profile: () => saved },
      run: (s) => s.toggleShield(false),
      commands: ['stop_shield', 'load_profile'],
      after: { shield: stuck, togglingShield: false, banner: { kind: 'error', text: stuck.last_message } },
    },
    {
      name: 'a failed start asks the status again',
      before: { shield: running },
      handlers: { start_shield: fail('未检测到 mihomo 内核二进制文件。'), get_shield_status: () => idle },
      run: (s) => s.toggleShield(true),
      commands: ['start_shield', 'get_shield_status'],
      after: { shield: idle, togglingShield: false, banner: { kind: 'error', text: '未检测到 mihomo 内核二进制文件。' } },
    },
    {
      name: 'a failed stop and status keep the state shield',
      before: { shield: running },
      handlers: { stop_shield: fail('a'), get_shield_status: fail('b') },
      run: (s) => s.toggleShield(false),
      commands: ['stop_shield', 'get_shield_status'],
      after: { shield: running, togglingShield: false, banner: { kind: 'error', text: 'a' } },
    },
  ])('$name', play);

  it('fails in the browser preview with the page error', async () => {
    await state().toggleShield(true);
    expect(state().togglingShield).toBe(false);
    expect(state().banner?.kind).toBe('error');
    expect(state().banner?.text).not.toBe('');
  });
});

describe('emergencyRestore', () => {
  const restored = shieldStatus({ last_message: '已无痕还原 macOS 原有网络代理（Wi-Fi）' });
  const stuck = shieldStatus({ sysproxy_active: true, last_message: '系统代理恢复提示：networksetup 执行失败 (1): denied' });
  const all = ['emergency_restore_network', 'get_env_guard_status'];
  it.each<Scenario>([
    {
      name: 'takes the status and the guard',
      before: { profile: saved },
      handlers: { emergency_restore_network: () => restored, get_env_guard_status: () => guardOff },
      run: (s) => s.emergencyRestore(),
      commands: all,
      after: { shield: restored, envGuard: guardOff, profile: saved, togglingShield: false, banner: { kind: 'success', text: restored.last_message } },
    },
    {
      name: 'an empty message and a failed guard read',
      before: { envGuard: guardOn },
      handlers: { emergency_restore_network: () => idle, get_env_guard_status: fail('x') },
      run: (s) => s.emergencyRestore(),
      commands: all,
      after: { envGuard: guardOn, banner: { kind: 'success', text: '已执行网络恢复并还原原有系统代理、时区与 WebRTC。' } },
    },
    {
      name: 'a restore that left the system proxy on us is an error',
      handlers: { emergency_restore_network: () => stuck, get_env_guard_status: () => guardOff },
      run: (s) => s.emergencyRestore(),
      commands: all,
      after: { shield: stuck, togglingShield: false, banner: { kind: 'error', text: stuck.last_message } },
    },
    {
      name: 'a failed restore keeps status and guard',
      before: { shield: running, envGuard: guardOn },
      handlers: { emergency_restore_network: fail('状态锁异常') },
      run: (s) => s.emergencyRestore(),
      commands: ['emergency_restore_network'],
      after: { shield: running, envGuard: guardOn, togglingShield: false, banner: { kind: 'error', text: '状态锁异常' } },
    },
  ])('$name', play);

  it('shares the busy flag with the shield switch: the first to finish clears it', async () => {
    const stop = deferred();
    const restore = deferred();
    installBridge({
      stop_shield: () => stop.promise,
      load_profile: () => null,
      emergency_restore_network: () => restore.promise,
      get_env_guard_status: () => guardOff,
    });
    const a = state().toggleShield(false);
    const b = state().emergencyRestore();
    await settle();
    expect(state().togglingShield).toBe(true);
    restore.resolve(idle);
    await b;
    expect(state().togglingShield).toBe(false);
    stop.resolve(shieldStatus({ last_message: 'stopped' }));
    await a;
    expect(state().banner).toEqual({ kind: 'success', text: 'stopped' });
  });
});

describe.each([
  ['applyEnvGuardNow', 'apply_env_guard_now'],
  ['restoreEnvGuard', 'restore_env_guard'],
] as const)('%s', (action, command) => {
  const after: EnvGuardStatus = guardStatus({ has_backup: true, detail: '已还原浏览器 WebRTC 策略 · 无需还原系统时区' });
  it.each<Scenario>([
    {
      name: 'shows the guard detail',
      before: { banner: { kind: 'error', text: 'old' } },
      handlers: { [command]: () => after },
      run: (s) => s[action](),
      commands: [command],
      after: { envGuard: after, updatingEnvGuard: false, banner: { kind: 'success', text: after.detail } },
    },
    {
      name: 'a refusal keeps the guard',
      before: { envGuard: guardOn },
      handlers: { [command]: fail('当前处于 TOVRIN_SAFE_MODE=1 安全模式，已拦截系统网络写操作。') },
      run: (s) => s[action](),
      commands: [command],
      after: {
        envGuard: guardOn,
        updatingEnvGuard: false,
        banner: { kind: 'error', text: '当前处于 TOVRIN_SAFE_MODE=1 安全模式，已拦截系统网络写操作。' },
      },
    },
  ])('$name', play);

  it('is busy while it runs and clears the banner first', async () => {
    const answer = deferred();
    reset({ banner: { kind: 'info', text: 'x' } });
    installBridge({ [command]: () => answer.promise });
    const done = state()[action]();
    expect(state()).toMatchObject({ updatingEnvGuard: true, banner: null });
    answer.resolve(after);
    await done;
    expect(state().updatingEnvGuard).toBe(false);
  });
});

describe('runHealthCheck', () => {
  it.each<Scenario>([
    {
      name: 'stores the report without a banner',
      before: { banner: { kind: 'info', text: 'x' } },
      handlers: { run_health_check: () => healthReport({ overall: 'warn' }) },
      run: (s) => s.runHealthCheck(),
      commands: ['run_health_check'],
      after: { healthReport: healthReport({ overall: 'warn' }), checkingHealth: false, banner: null },
    },
    {
      name: 'a failure keeps the earlier report',
      before: { healthReport: healthReport() },
      handlers: { run_health_check: fail('初始化 HTTP 探针失败: x') },
      run: (s) => s.runHealthCheck(),
      commands: ['run_health_check'],
      after: { healthReport: healthReport(), checkingHealth: false, banner: { kind: 'error', text: '原生体检执行失败：初始化 HTTP 探针失败: x' } },
    },
  ])('$name', play);

  it('in the browser preview the banner carries the page error text', async () => {
    await state().runHealthCheck();
    expect(state().banner?.text).toMatch(/^原生体检执行失败：\S/);
  });
});

describe('probeCurrentServerPort', () => {
  const probe = { host: '127.0.0.1', port: 7897, reachable: false, latency_ms: null, error: 'TCP 连接被拒绝或不可达: refused' };
  it.each<Scenario>([
    {
      name: 'probes the first hop',
      before: { profile: saved },
      handlers: { probe_server_port: () => probe },
      run: (s) => s.probeCurrentServerPort(),
      commands: ['probe_server_port'],
      after: { portProbe: probe, banner: null },
    },
    {
      name: 'no profile: nothing',
      handlers: {},
      run: (s) => s.probeCurrentServerPort(),
      commands: [],
      after: { portProbe: null },
    },
    {
      name: 'no first hop: nothing',
      before: { profile: localVpnProfile({ local_vpn: null }) },
      handlers: {},
      run: (s) => s.probeCurrentServerPort(),
      commands: [],
      after: { portProbe: null },
    },
    {
      name: 'a failed call keeps the earlier result and shows nothing',
      before: { profile: saved, portProbe: { ...probe, reachable: true, latency_ms: 2, error: null } },
      handlers: { probe_server_port: fail('invalid args') },
      run: (s) => s.probeCurrentServerPort(),
      commands: ['probe_server_port'],
      after: { portProbe: { ...probe, reachable: true, latency_ms: 2, error: null }, banner: null },
    },
  ])('$name', play);

  it('sends host and port of the first hop', async () => {
    const bridge = installBridge({ probe_server_port: () => probe });
    reset({ profile: saved });
    await state().probeCurrentServerPort();
    expect(bridge.calls[0].args).toEqual({ host: '127.0.0.1', port: 7897 });
  });
});

describe('late answers', () => {
  it("bootstrap's preview arriving after a routing change replaces its bundle", async () => {
    const preview = deferred();
    let previews = 0;
    installBridge({
      get_environment_safety: () => safety(),
      load_profile: () => saved,
      get_shield_status: () => idle,
      get_env_guard_status: () => guardOff,
      detect_local_vpn: () => detected(),
      set_routing_mode: () => shieldStatus({ routing_mode: 'global' }),
      preview_dry_run_bundle: () => (previews++ === 0 ? preview.promise : bundle('global')),
    });
    await state().bootstrap();
    await state().setRoutingMode('global');
    expect(state().dryRunBundle).toEqual(bundle('global'));
    preview.resolve(bundle('boot'));
    await settle();
    expect(state().dryRunBundle).toEqual(bundle('boot'));
  });

});

describe('action identity', () => {
  // Views run actions from effects on mount, so no update may swap or drop one.
  const nativeSide = {
    get_environment_safety: () => safety(),
    load_profile: () => saved,
    get_shield_status: () => running,
    get_env_guard_status: () => guardOn,
    detect_local_vpn: () => detected(),
    setup_local_vpn_isp: () => saved,
    save_profile: () => saved,
    update_isp_landing: () => saved,
    clear_profile: () => null,
    probe_server_port: () => ({ host: '127.0.0.1', port: 7897, reachable: true, latency_ms: 1, error: null }),
    preview_dry_run_bundle: () => bundle(),
    set_routing_mode: () => idle,
    start_shield: () => running,
    stop_shield: () => idle,
    emergency_restore_network: () => idle,
    apply_env_guard_now: () => guardOn,
    restore_env_guard: () => guardOff,
    run_health_check: () => healthReport(),
  };
  const failing = Object.fromEntries(Object.keys(nativeSide).map((c) => [c, fail('x')]));
  const runs: Array<[string, (s: AppState) => unknown]> = [
    ['setActiveTab', (s) => s.setActiveTab('check')],
    ['clearBanner', (s) => s.clearBanner()],
    ['bootstrap', (s) => s.bootstrap()],
    ['detectLocalVpn', (s) => s.detectLocalVpn()],
    ['setupLocalVpnIsp', (s) => s.setupLocalVpnIsp({ isp_landing: saved.isp_landing!, local_vpn: null, routing_mode: 'rule', label: null }, true)],
    ['importManualProfile', (s) => s.importManualProfile(saved)],
    ['updateIspLanding', (s) => s.updateIspLanding(saved.isp_landing!)],
    ['unbindServer', (s) => s.unbindServer()],
    ['setRoutingMode', (s) => s.setRoutingMode('global')],
    ['toggleShield', (s) => s.toggleShield(true)],
    ['emergencyRestore', (s) => s.emergencyRestore()],
    ['applyEnvGuardNow', (s) => s.applyEnvGuardNow()],
    ['restoreEnvGuard', (s) => s.restoreEnvGuard()],
    ['runHealthCheck', (s) => s.runHealthCheck()],
    ['probeCurrentServerPort', (s) => s.probeCurrentServerPort()],
  ];
  const actions = () => Object.entries(state()).filter(([, v]) => typeof v === 'function');

  it('lists every action', () => {
    expect(runs.map(([name]) => name).sort()).toEqual(actions().map(([name]) => name).sort());
  });

  it.each(runs)('%s keeps every action as it was, answered or failed', async (_name, run) => {
    const before = actions();
    for (const handlers of [nativeSide, failing]) {
      reset({ profile: saved, safety: safety() });
      installBridge(handlers);
      await run(state());
      await settle();
      expect(actions()).toEqual(before);
      for (const [name, fn] of before) expect(state()[name as keyof AppState], name).toBe(fn);
    }
  });
});
