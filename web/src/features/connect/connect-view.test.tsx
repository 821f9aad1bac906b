import { act, fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { LocalVpnQuickSetupInput } from '../../lib/types';
import { initialState, useAppStore } from '../../store/app-store';
import { detected } from '../../testing/fixtures';
import { ConnectView } from './connect-view';
import { manualFirstHop } from './use-connect-form';

const setupLocalVpnIsp = vi.fn<(input: LocalVpnQuickSetupInput, autoStart?: boolean) => Promise<boolean>>();

beforeEach(() => {
  setupLocalVpnIsp.mockReset().mockResolvedValue(true);
  useAppStore.setState({ ...initialState, setupLocalVpnIsp });
});

const field = (name: string) => screen.getByRole('textbox', { name }) as HTMLInputElement;
const submit = () => act(async () => fireEvent.click(screen.getByRole('button', { name: /保存并开启防泄漏护盾/ })));
const sent = () => setupLocalVpnIsp.mock.calls.at(-1)!;

describe('manual first hop', () => {
  it('reads host and port with their defaults', () => {
    const cases: [string, string, string, number][] = [
      ['127.0.0.1', '7891', '127.0.0.1', 7891],
      ['  10.0.0.2 ', '', '10.0.0.2', 7890],
      ['', '0', '127.0.0.1', 7890],
      ['localhost', 'abc', 'localhost', 7890],
      ['127.0.0.1', '70000', '127.0.0.1', 70000],
    ];
    for (const [host, port, wantHost, wantPort] of cases) {
      expect({ host, port, hop: manualFirstHop(host, port, 'http') }).toEqual({
        host,
        port,
        hop: {
          kind: 'local_proxy',
          protocol: 'http',
          host: wantHost,
          port: wantPort,
          process_name: null,
          label: `本机 VPN (${wantHost}:${wantPort})`,
        },
      });
    }
  });

  it('is sent only while its panel is open; a scan of a local proxy fills it', async () => {
    render(<ConnectView />);
    act(() => useAppStore.setState({ detectedVpn: detected({ detected: true, kind: 'local_proxy', host: '10.0.0.3', port: 7897, protocol: 'http' }) }));
    fireEvent.change(field('静态 ISP 连接串'), { target: { value: '203.0.113.7:1080:u:p:w' } });

    await submit();
    expect(sent()[0]).toEqual({
      isp_landing: {
        enabled: true,
        protocol: 'socks5',
        explicit_protocol: false,
        server: '203.0.113.7',
        port: 1080,
        username: 'u',
        password: 'p:w',
        scope: 'ai_only',
      },
      local_vpn: null,
      routing_mode: 'rule',
      label: null,
    });
    expect(sent()[1]).toBe(true);

    fireEvent.click(screen.getByRole('button', { name: /手动指定本机 VPN 端口/ }));
    expect(field('地址').value).toBe('10.0.0.3');
    expect((screen.getByRole('spinbutton', { name: '端口' }) as HTMLInputElement).value).toBe('7897');
    await submit();
    expect(sent()[0].local_vpn).toMatchObject({ protocol: 'http', host: '10.0.0.3', port: 7897 });

    // A scan of a TUN adapter fills nothing; hand edits stand until the next proxy scan.
    fireEvent.change(field('地址'), { target: { value: '10.0.0.5' } });
    act(() => useAppStore.setState({ detectedVpn: detected({ detected: true, kind: 'tun_passthrough', host: '9.9.9.9', port: 1 }) }));
    expect(field('地址').value).toBe('10.0.0.5');
    fireEvent.click(screen.getByRole('button', { name: /手动指定本机 VPN 端口/ }));
    await submit();
    expect(sent()[0].local_vpn).toBeNull();
  });

  it('sends split fields as SOCKS5 to be probed, and only a full record enables the submit', async () => {
    render(<ConnectView />);
    fireEvent.change(field('静态 ISP 连接串'), { target: { value: 'https://isp.example.net:8443' } });
    fireEvent.click(screen.getByRole('button', { name: '展开分项填写' }));
    expect(field('ISP IP / 主机').value).toBe('isp.example.net');
    fireEvent.change(screen.getByRole('spinbutton', { name: '端口' }), { target: { value: '' } });
    expect((screen.getByRole('button', { name: /保存并开启防泄漏护盾/ }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(screen.getByRole('spinbutton', { name: '端口' }), { target: { value: '8443' } });
    await submit();
    expect(sent()[0].isp_landing).toMatchObject({ protocol: 'socks5', explicit_protocol: false, server: 'isp.example.net', port: 8443 });
  });
});
