import { act, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { EnvGuardStatus, EnvironmentSafety } from '../../lib/types';
import { initialState, useAppStore } from '../../store/app-store';
import { deferred, installBridge, removeBridge } from '../../testing/fake-bridge';
import { guardStatus, safety } from '../../testing/fixtures';
import { EnvGuardCard } from './env-guard-card';

const APPLY = '同步时区与 WebRTC';
const RESTORE = '还原原时区与 WebRTC';
const button = (name: string) => screen.queryByRole('button', { name }) as HTMLButtonElement | null;

beforeEach(() => useAppStore.setState({ ...initialState, safety: safety() }));
afterEach(removeBridge);

describe('EnvGuardCard buttons', () => {
  it.each([
    [APPLY, 'apply_env_guard_now'],
    [RESTORE, 'restore_env_guard'],
  ])('%s sends %s, and both wait while it runs', async (name, command) => {
    const answer = deferred();
    const after = guardStatus({ has_backup: true, detail: `${command} done` });
    const bridge = installBridge({ [command]: () => answer.promise });
    useAppStore.setState({ envGuard: guardStatus({ has_backup: true }) });
    const user = userEvent.setup();
    render(<EnvGuardCard />);

    await user.click(button(name)!);
    expect(bridge.commands()).toEqual([command]);
    expect([button(APPLY)!.disabled, button(RESTORE)!.disabled]).toEqual([true, true]);
    expect(button(APPLY)!.querySelector('.animate-spin')).not.toBeNull();
    await user.click(button(APPLY)!);
    await user.click(button(RESTORE)!);
    expect(bridge.commands()).toEqual([command]);

    await act(async () => answer.resolve(after));
    expect([button(APPLY)!.disabled, button(RESTORE)!.disabled]).toEqual([false, false]);
    expect(button(APPLY)!.querySelector('.animate-spin')).toBeNull();
    expect(useAppStore.getState().banner).toEqual({ kind: 'success', text: `${command} done` });
  });

  // guard status, safety report: whether restore is offered, whether the buttons are usable
  it.each<[string, EnvGuardStatus | null, EnvironmentSafety | null, boolean, boolean]>([
    ['no guard status', null, safety(), false, true],
    ['no backup', guardStatus({ has_backup: false }), safety(), false, true],
    ['a backup', guardStatus({ has_backup: true }), safety(), true, true],
    ['a backup in safe mode', guardStatus({ has_backup: true }), safety({ safe_mode: true }), true, false],
    ['a backup, no safety report yet', guardStatus({ has_backup: true }), null, true, false],
  ])('%s', (_name, envGuard, safetyReport, offered, usable) => {
    useAppStore.setState({ envGuard, safety: safetyReport });
    render(<EnvGuardCard />);
    expect(button(RESTORE) !== null).toBe(offered);
    expect(button(APPLY)!.disabled).toBe(!usable);
    if (offered) expect(button(RESTORE)!.disabled).toBe(!usable);
  });
});

describe('EnvGuardCard texts', () => {
  // guard status: WebRTC state, browsers line, zone, zone line, zone in green
  it.each<[string, EnvGuardStatus | null, string, string, string, string, boolean]>([
    [
      'no guard status',
      null,
      '待同步',
      '覆盖 Chrome / Edge / Brave（macOS 含 Arc）',
      '检测中...',
      '保存静态 ISP 后将自动备份当前时区并同步为 ISP 归属地时区',
      false,
    ],
    [
      'an empty zone',
      guardStatus({ current_timezone: '' }),
      '待同步',
      '覆盖 Chrome / Edge / Brave（macOS 含 Arc）',
      '检测中...',
      '保存静态 ISP 后将自动备份当前时区并同步为 ISP 归属地时区',
      false,
    ],
    [
      'in force, with a backup and a target',
      guardStatus({
        webrtc_protected: true,
        webrtc_browsers: ['Chrome', 'Edge'],
        current_timezone: 'America/New_York',
        original_timezone: 'Asia/Shanghai',
        target_timezone: 'America/New_York',
        timezone_synced: true,
      }),
      '已锁定（disable_non_proxied_udp）',
      '已生效策略：Chrome / Edge（已开浏览器重启一次即可生效）',
      'America/New_York',
      '已备份原时区：Asia/Shanghai → 目标：America/New_York',
      true,
    ],
    [
      'in force for WebRTC only, a backup without a target',
      guardStatus({ webrtc_protected: true, webrtc_browsers: ['Brave'], original_timezone: 'Asia/Shanghai' }),
      '已锁定（disable_non_proxied_udp）',
      '已生效策略：Brave（已开浏览器重启一次即可生效）',
      'Asia/Shanghai',
      '已备份原时区：Asia/Shanghai',
      false,
    ],
  ])('%s', (_name, envGuard, webrtc, browsers, zone, zoneLine, synced) => {
    useAppStore.setState({ envGuard });
    render(<EnvGuardCard />);
    expect(screen.getByText(webrtc)).toBeTruthy();
    expect(screen.getByText(browsers)).toBeTruthy();
    const zoneValue = screen.getByText(zone);
    expect(zoneValue.className.includes('text-[#248A3D]')).toBe(synced);
    expect(screen.getByText(zoneLine)).toBeTruthy();
  });
});
