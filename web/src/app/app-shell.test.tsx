import { act, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { StrictMode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fail, installBridge, removeBridge, type Handler } from '../testing/fake-bridge';
import { detected, guardStatus, ispLanding, localVpnProfile, safety, shieldStatus } from '../testing/fixtures';
import { initialState, useAppStore, type AppStateData, type Banner } from '../store/app-store';
import { AppShell } from './app-shell';

// Each view is a stand-in with local state, so the tests see which one is
// mounted and whether switching tabs drops what was typed.
vi.mock('../features/connect/connect-view', () => ({ ConnectView: () => <input aria-label="view connect" /> }));
// The shield stand-in fails to render while `broken.shield` is set.
const broken = vi.hoisted(() => ({ shield: false }));
vi.mock('../features/shield/shield-view', () => ({
  ShieldView: () => {
    if (broken.shield) throw new TypeError("Cannot read properties of undefined (reading 'toUpperCase')");
    return <input aria-label="view shield" />;
  },
}));
vi.mock('../features/check/health-check-view', () => ({ HealthCheckView: () => <input aria-label="view check" /> }));
vi.mock('../features/rules/rules-view', () => ({ RulesView: () => <input aria-label="view templates" /> }));

const VIEWS = ['connect', 'shield', 'check', 'templates'];
const mounted = () => VIEWS.filter((v) => screen.queryByLabelText(`view ${v}`));

function nativeSide(over: Record<string, Handler> = {}) {
  return installBridge({
    get_environment_safety: () => safety(),
    load_profile: () => null,
    get_shield_status: () => shieldStatus(),
    get_env_guard_status: () => guardStatus(),
    preview_dry_run_bundle: () => ({ mihomo_config: '', windows_firewall_script: '', macos_pf_anchor: '', server_install_script: '' }),
    detect_local_vpn: () => detected(),
    ...over,
  });
}

function renderShell() {
  return render(
    <StrictMode>
      <AppShell />
    </StrictMode>,
  );
}

const statusBox = () => screen.getByText('运行状态').parentElement!.parentElement!;

beforeEach(() => useAppStore.setState({ ...initialState }));
afterEach(removeBridge);

describe('AppShell start-up', () => {
  it('first draws the initial state, then runs bootstrap once under strict mode', async () => {
    const bridge = nativeSide();
    renderShell();
    expect(mounted()).toEqual(['connect']);
    expect(within(statusBox()).getByText('待配置')).toBeTruthy();
    expect(screen.queryByText('独立运行环境')).toBeNull();
    await screen.findByText('独立运行环境');
    expect(screen.getByText('macos').className).toContain('uppercase');
    expect(bridge.commands().filter((c) => c === 'get_environment_safety')).toHaveLength(1);
    expect(bridge.commands().filter((c) => c === 'detect_local_vpn')).toHaveLength(1);
  });

  it('opens the shield tab when a profile is saved', async () => {
    nativeSide({ load_profile: () => localVpnProfile() });
    renderShell();
    await waitFor(() => expect(mounted()).toEqual(['shield']));
    expect(within(statusBox()).getByText('已就绪')).toBeTruthy();
    expect(screen.getByRole('button', { name: '防泄漏护盾' }).getAttribute('aria-current')).toBe('page');
  });

  it('a failed start-up shows the banner and keeps the footer hidden', async () => {
    nativeSide({ load_profile: fail('解析本地档案失败: expected value at line 1 column 1') });
    renderShell();
    const banner = await screen.findByRole('alert');
    expect(banner.textContent).toBe('初始化状态失败：解析本地档案失败: expected value at line 1 column 1');
    expect(screen.queryByText('独立运行环境')).toBeNull();
    expect(screen.queryByText('Safe Mode（只读）')).toBeNull();
    expect(within(statusBox()).getByText('待配置')).toBeTruthy();
    expect(mounted()).toEqual(['connect']);
  });

  it('outside the shell shows the preview host in safe mode', async () => {
    renderShell();
    await screen.findByText('Safe Mode（只读）');
    expect(screen.getByText('browser-preview').className).toContain('uppercase');
    expect(mounted()).toEqual(['connect']);
  });
});

describe('AppShell navigation', () => {
  it('mounts only the chosen view and drops local state on leaving it', async () => {
    nativeSide();
    const user = userEvent.setup();
    renderShell();
    await screen.findByText('独立运行环境');
    await user.type(screen.getByLabelText('view connect'), 'typed');

    await user.click(screen.getByRole('button', { name: '快速配置' }));
    expect((screen.getByLabelText('view connect') as HTMLInputElement).value).toBe('typed');

    for (const [label, id] of [
      ['防泄漏护盾', 'shield'],
      ['标准体检', 'check'],
      ['规则审查', 'templates'],
      ['快速配置', 'connect'],
    ]) {
      await user.click(screen.getByRole('button', { name: label }));
      expect(mounted()).toEqual([id]);
      expect(useAppStore.getState().activeTab).toBe(id);
      expect(screen.getByRole('button', { name: label }).getAttribute('aria-current')).toBe('page');
    }
    expect((screen.getByLabelText('view connect') as HTMLInputElement).value).toBe('');
  });

  it('a view that fails to render shows its error in the banner and the sidebar still leads elsewhere', async () => {
    nativeSide();
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => {});
    const user = userEvent.setup();
    renderShell();
    await screen.findByText('独立运行环境');
    broken.shield = true;
    try {
      await user.click(screen.getByRole('button', { name: '防泄漏护盾' }));
      expect((await screen.findByRole('alert')).textContent).toBe("Cannot read properties of undefined (reading 'toUpperCase')");
      expect(mounted()).toEqual([]);
      await user.click(screen.getByRole('button', { name: '标准体检' }));
      expect(mounted()).toEqual(['check']);
      broken.shield = false;
      await user.click(screen.getByRole('button', { name: '防泄漏护盾' }));
      expect(mounted()).toEqual(['shield']);
    } finally {
      broken.shield = false;
      quiet.mockRestore();
    }
  });

  it('shows an empty column for a tab outside the table', async () => {
    nativeSide();
    renderShell();
    await screen.findByText('独立运行环境');
    act(() => useAppStore.setState({ activeTab: 'nowhere' as never }));
    expect(mounted()).toEqual([]);
  });
});

describe('AppShell status box', () => {
  const cases: Array<[string, Partial<AppStateData>, string, string[]]> = [
    ['no profile', {}, '待配置', []],
    ['a profile without status', { profile: localVpnProfile() }, '已就绪', ['VPN · 127.0.0.1:7897', 'ISP · 203.0.113.7']],
    [
      'an active shield without profile',
      { shield: shieldStatus({ shield_active: true }) },
      '保护中',
      [],
    ],
    [
      'an active shield and a profile whose ISP is disabled',
      { shield: shieldStatus({ shield_active: true }), profile: localVpnProfile({ isp_landing: ispLanding({ enabled: false }) }) },
      '保护中',
      ['VPN · 127.0.0.1:7897'],
    ],
    ['a blank ISP server', { profile: localVpnProfile({ isp_landing: ispLanding({ server: '  \u3000' }) }) }, '已就绪', ['VPN · 127.0.0.1:7897']],
    ['no ISP landing', { profile: localVpnProfile({ isp_landing: null }) }, '已就绪', ['VPN · 127.0.0.1:7897']],
  ];

  it.each(cases)('%s', async (_name, over, word, lines) => {
    // keep bootstrap from overwriting the state under test
    installBridge({ get_environment_safety: () => new Promise(() => {}) });
    renderShell();
    act(() => useAppStore.setState(over));
    const box = statusBox();
    expect(within(box).getByText(word)).toBeTruthy();
    const shown = [...box.querySelectorAll('.truncate')].map((e) => e.textContent);
    expect(shown).toEqual(lines);
  });

  it('colours the dot by the state word', () => {
    installBridge({ get_environment_safety: () => new Promise(() => {}) });
    renderShell();
    const dot = () => screen.getByTestId('status-dot').className;
    expect(dot()).toContain('bg-[#C7C7CC]');
    act(() => useAppStore.setState({ profile: localVpnProfile() }));
    expect(dot()).toContain('bg-[#007AFF]');
    act(() => useAppStore.setState({ shield: shieldStatus({ shield_active: true }) }));
    expect(dot()).toContain('bg-[#34C759]');
  });
});

describe('AppShell banner', () => {
  it('shows the banner by kind and clears it with the close button', async () => {
    installBridge({ get_environment_safety: () => new Promise(() => {}) });
    const user = userEvent.setup();
    renderShell();
    expect(screen.queryByRole('status')).toBeNull();

    const kinds: Array<[Banner['kind'] | 'other', string, string]> = [
      ['error', 'alert', 'text-[#D70015]'],
      ['success', 'status', 'text-[#1D6F34]'],
      ['info', 'status', 'text-[#1D1D1F]'],
      ['other', 'status', 'text-[#1D1D1F]'],
    ];
    for (const [kind, role, colour] of kinds) {
      act(() => useAppStore.setState({ banner: { kind: kind as Banner['kind'], text: `text ${kind}` } }));
      const box = screen.getByRole(role);
      expect(box.textContent).toBe(`text ${kind}`);
      expect(box.className).toContain(colour);
    }

    // survives tab switches
    await user.click(screen.getByRole('button', { name: '规则审查' }));
    expect(screen.getByRole('status').textContent).toBe('text other');

    await user.click(screen.getByRole('button', { name: '关闭' }));
    expect(useAppStore.getState().banner).toBeNull();
    expect(screen.queryByRole('status')).toBeNull();
  });
});
