import { act, fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { initialState, useAppStore } from '../../store/app-store';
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

  it('opens every time on the saved landing, or the default one when there is none', () => {
    useAppStore.setState({ profile: localVpnProfile({ isp_landing: null }) });
    render(<ShieldView />);
    fireEvent.click(screen.getByRole('button', { name: '更换 ISP' }));
    type('静态 ISP 地址 / 主机', 'typed.example.net');
    fireEvent.click(screen.getByRole('button', { name: '取消' }));
    fireEvent.click(screen.getByRole('button', { name: '更换 ISP' }));
    expect((screen.getByLabelText('静态 ISP 地址 / 主机') as HTMLInputElement).value).toBe('');
    expect((screen.getByLabelText('端口') as HTMLInputElement).value).toBe('1080');
    expect(screen.getByRole('button', { name: '仅 Claude/AI（省流量）' }).getAttribute('aria-pressed')).toBe('true');
  });
});
