import { render, screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { initialState, useAppStore } from '../../store/app-store';
import { healthReport, ispLanding, localVpnProfile } from '../../testing/fixtures';
import { HealthCheckView } from './health-check-view';

beforeEach(() => useAppStore.setState({ ...initialState }));

const tile = (caption: string) => screen.getByText(caption).parentElement!;

describe('HealthCheckView tiles', () => {
  it('falls back for every missing value', () => {
    useAppStore.setState({
      healthReport: healthReport({
        overall: 'fail',
        detected_ipv4: null,
        cloudflare_loc: null,
        cloudflare_colo: null,
        isp_chained: false,
        expected_server_ip: null,
        probes: [],
      }),
    });
    render(<HealthCheckView />);
    expect(within(tile('综合结果')).getByText('告警')).toBeTruthy();
    expect(within(tile('实测出口 IP')).getByText('不可达')).toBeTruthy();
    expect(within(tile('Claude 地区 / 节点')).getByText('- / -')).toBeTruthy();
    expect(within(tile('预期服务器')).getByText('未绑定')).toBeTruthy();
    expect(screen.queryByText('预期静态 ISP')).toBeNull();
  });

  it('shows values, chips by status and latency only where there is one', () => {
    useAppStore.setState({
      healthReport: healthReport({
        overall: 'warn',
        detected_ipv4: '203.0.113.7',
        cloudflare_loc: 'JP',
        cloudflare_colo: 'NRT',
        isp_chained: true,
        expected_server_ip: '203.0.113.7',
        probes: [
          { id: 'a', name: '出口锁定', status: 'pass', detail: 'ok', latency_ms: 0 },
          { id: 'b', name: 'IPv6 阻断', status: 'weird' as 'fail', detail: 'no', latency_ms: null },
        ],
      }),
    });
    render(<HealthCheckView />);
    expect(within(tile('综合结果')).getByText('注意')).toBeTruthy();
    expect(within(tile('Claude 地区 / 节点')).getByText('JP / NRT')).toBeTruthy();
    expect(within(tile('预期静态 ISP')).getByText('203.0.113.7')).toBeTruthy();
    const rowA = screen.getByText('出口锁定').closest('div.flex.items-center.justify-between')!;
    const rowB = screen.getByText('IPv6 阻断').closest('div.flex.items-center.justify-between')!;
    expect(within(rowA as HTMLElement).getByText('正常')).toBeTruthy();
    expect(within(rowA as HTMLElement).getByText('0 ms')).toBeTruthy();
    expect(within(rowB as HTMLElement).getByText('告警')).toBeTruthy();
    expect(within(rowB as HTMLElement).queryByText(/ms$/)).toBeNull();
  });

  it('names the ISP to compare against only when the landing is shown', () => {
    const cases = [
      [localVpnProfile({ isp_landing: ispLanding({ server: '198.51.100.9' }) }), true],
      [localVpnProfile({ isp_landing: ispLanding({ enabled: false }) }), false],
      [localVpnProfile({ isp_landing: ispLanding({ server: '  ' }) }), false],
      [null, false],
    ] as const;
    for (const [profile, shown] of cases) {
      useAppStore.setState({ profile });
      const { unmount } = render(<HealthCheckView />);
      expect(screen.getByText('点击右上角「立即自检」，2 秒内完成全套只读防泄漏校验。')).toBeTruthy();
      expect(screen.queryByText(/^比对基准：静态 ISP/) !== null).toBe(shown);
      unmount();
    }
  });
});
