import { act, fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { initialState, useAppStore, type AppStateData } from '../../store/app-store';
import { ispLanding, localVpnProfile, safety, shieldStatus } from '../../testing/fixtures';
import { ShieldView } from './shield-view';

const updateIspLanding = vi.fn<(isp: unknown) => Promise<void>>();

beforeEach(() => {
  updateIspLanding.mockReset().mockResolvedValue(undefined);
  useAppStore.setState({
    ...initialState,
    safety: safety({ safe_mode: false }),
    profile: localVpnProfile({ isp_landing: ispLanding({ enabled: false, server: ' ', port: 0 }) }),
    shield: shieldStatus(),
    updateIspLanding,
  });
});

const type = (label: string, text: string) => fireEvent.change(screen.getByLabelText(label), { target: { value: text } });
const save = () => act(async () => fireEvent.click(screen.getByRole('button', { name: '保存并自动识别协议' })));

describe('ShieldView ISP editor', () => {
  it('ignores a save with a blank server or port 0 and keeps the editor open', async () => {
    render(<ShieldView />);
    expect(screen.getByText('预期 Claude 落地 IP：未配置')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '更换 ISP' }));

    for (const [server, port] of [['   ', '1080'], ['isp.example.net', '0'], ['isp.example.net', '']]) {
      type('静态 ISP 地址 / 主机', server);
      type('端口', port);
      await save();
      expect(updateIspLanding).not.toHaveBeenCalled();
      expect(screen.getByText('静态住宅 ISP 配置')).toBeTruthy();
    }
  });

  it('sends the working copy enabled, waits for the action, then closes', async () => {
    let finish!: () => void;
    updateIspLanding.mockReturnValue(new Promise<void>((ok) => (finish = ok)));
    render(<ShieldView />);
    fireEvent.click(screen.getByRole('button', { name: '更换 ISP' }));
    type('静态 ISP 地址 / 主机', ' isp.example.net');
    type('端口', '70000');
    await save();

    expect(updateIspLanding).toHaveBeenCalledWith({
      enabled: true,
      protocol: 'socks5',
      explicit_protocol: false,
      server: ' isp.example.net',
      port: 70000,
      username: 'user',
      password: 'pass',
      scope: 'ai_only',
    });
    expect(screen.getByText('静态住宅 ISP 配置')).toBeTruthy();
    await act(async () => finish());
    expect(screen.queryByText('静态住宅 ISP 配置')).toBeNull();
  });

  it.each([
    ['the saved landing', ispLanding({ server: '198.51.100.9', port: 8080, scope: 'all_overseas' }), '198.51.100.9', '8080', '全部海外'],
    ['the default landing when there is none', null, '', '1080', '仅 Claude/AI（省流量）'],
  ])('opens every time on %s', (_name, saved, server, port, scope) => {
    useAppStore.setState({ profile: localVpnProfile({ isp_landing: saved }) });
    render(<ShieldView />);
    fireEvent.click(screen.getByRole('button', { name: '更换 ISP' }));
    type('静态 ISP 地址 / 主机', 'typed.example.net');
    type('端口', '9');
    fireEvent.click(screen.getByRole('button', { name: '取消' }));
    fireEvent.click(screen.getByRole('button', { name: '更换 ISP' }));
    expect((screen.getByLabelText('静态 ISP 地址 / 主机') as HTMLInputElement).value).toBe(server);
    expect((screen.getByLabelText('端口') as HTMLInputElement).value).toBe(port);
    expect(screen.getByRole('button', { name: scope }).getAttribute('aria-pressed')).toBe('true');
  });
});

describe('ShieldView against a double start or stop', () => {
  const toggleShield = vi.fn<(enable: boolean) => Promise<void>>();
  const emergencyRestore = vi.fn<() => Promise<void>>();
  beforeEach(() => {
    toggleShield.mockReset().mockResolvedValue(undefined);
    emergencyRestore.mockReset().mockResolvedValue(undefined);
    useAppStore.setState({ profile: localVpnProfile(), toggleShield, emergencyRestore });
  });

  // state, then: switch label, switch usable, spinner, what a click on the switch sends, restore taken
  const cases: Array<[string, Partial<AppStateData>, string, boolean, boolean, boolean | null, boolean]> = [
    ['off', {}, '开启护盾', true, false, true, true],
    ['on', { shield: shieldStatus({ shield_active: true }) }, '关闭护盾', true, false, false, true],
    ['starting', { togglingShield: true }, '开启护盾', false, true, null, false],
    ['stopping', { togglingShield: true, shield: shieldStatus({ shield_active: true }) }, '关闭护盾', false, true, null, false],
    ['safe mode', { safety: safety({ safe_mode: true }) }, '开启护盾', false, false, null, true],
    ['no safety report yet', { safety: null }, '开启护盾', false, false, null, true],
  ];

  it.each(cases)('%s', async (_name, over, label, usable, spinning, sends, restores) => {
    useAppStore.setState(over);
    const user = userEvent.setup();
    render(<ShieldView />);
    const toggle = screen.getByRole('button', { name: label }) as HTMLButtonElement;
    expect(toggle.disabled).toBe(!usable);
    expect(toggle.querySelector('.animate-spin') !== null).toBe(spinning);

    await user.click(toggle);
    await user.click(screen.getByRole('button', { name: '紧急恢复网络' }));
    expect(toggleShield.mock.calls).toEqual(sends === null ? [] : [[sends]]);
    expect(emergencyRestore).toHaveBeenCalledTimes(restores ? 1 : 0);
    expect((screen.getByRole('button', { name: '紧急恢复网络' }) as HTMLButtonElement).disabled).toBe(false);
  });
});
