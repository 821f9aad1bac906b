import { fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it } from 'vitest';
import type { IspLandingConfig } from '../../lib/types';
import { ispLanding } from '../../testing/fixtures';
import { IspLandingEditor } from './isp-landing-editor';

// Holds the working copy as the shield view does and shows the last one.
function Harness({ start }: { start: IspLandingConfig }) {
  const [value, setValue] = useState(start);
  return (
    <>
      <IspLandingEditor value={value} onChange={setValue} />
      <output data-testid="draft">{JSON.stringify(value)}</output>
    </>
  );
}

const draft = (): IspLandingConfig => JSON.parse(screen.getByTestId('draft').textContent!);
const type = (label: string, text: string) => fireEvent.change(screen.getByLabelText(label), { target: { value: text } });

describe('IspLandingEditor', () => {
  it('recognises a pasted scheme line, and an address or port edit drops its explicit protocol', () => {
    render(<Harness start={ispLanding({ enabled: false, scope: 'all_overseas' })} />);
    type('一行快速粘贴识别', 'http://alice:s3cret@isp.example.net:3128');
    fireEvent.click(screen.getByRole('button', { name: '识别' }));

    expect(draft()).toEqual({
      enabled: true,
      protocol: 'http',
      explicit_protocol: true,
      server: 'isp.example.net',
      port: 3128,
      username: 'alice',
      password: 's3cret',
      scope: 'all_overseas',
    });
    expect(screen.getByText('已提取：isp.example.net:3128（保存时将自动识别代理协议）')).toBeTruthy();
    expect((screen.getByLabelText('一行快速粘贴识别') as HTMLInputElement).value).toBe('');

    // User name, password and scope leave the named protocol alone.
    type('用户名（免密可留空）', 'bob');
    fireEvent.click(screen.getByRole('button', { name: '仅 Claude/AI（省流量）' }));
    expect(draft().explicit_protocol).toBe(true);

    // The address goes out as typed; the command trims it.
    for (const [label, text, want] of [
      ['静态 ISP 地址 / 主机', 'isp2.example.net ', { server: 'isp2.example.net ' }],
      ['端口', '3129', { port: 3129 }],
    ] as const) {
      type('一行快速粘贴识别', 'socks5://isp.example.net:1080');
      fireEvent.click(screen.getByRole('button', { name: '识别' }));
      expect(draft().explicit_protocol).toBe(true);
      type(label, text);
      expect(draft()).toMatchObject({ ...want, explicit_protocol: false, protocol: 'socks5' });
    }
  });

  it('keeps the working copy when the pasted line is not recognised, until the next keystroke', () => {
    render(<Harness start={ispLanding()} />);
    const before = draft();
    type('一行快速粘贴识别', 'not a proxy');
    fireEvent.click(screen.getByRole('button', { name: '识别' }));
    expect(screen.getByText('未识别到格式，请粘贴 ISP 的 IP地址:端口:用户名:密码')).toBeTruthy();
    expect(draft()).toEqual(before);
    expect((screen.getByLabelText('一行快速粘贴识别') as HTMLInputElement).value).toBe('not a proxy');
    type('一行快速粘贴识别', 'not a proxy!');
    expect(screen.queryByText(/未识别到格式/)).toBeNull();
  });

  it('reads the port and trims the credentials at every keystroke', () => {
    render(<Harness start={ispLanding({ enabled: false })} />);
    const cases: [string, string, Partial<IspLandingConfig>][] = [
      ['端口', '', { port: 0 }],
      ['端口', '70000', { port: 70000 }],
      ['端口', '-5', { port: -5 }],
      ['用户名（免密可留空）', ' bob ', { username: 'bob' }],
      ['用户名（免密可留空）', '   ', { username: null }],
      ['密码', 'pw ', { password: 'pw' }],
      ['密码', '', { password: null }],
    ];
    for (const [label, text, want] of cases) {
      type(label, text);
      expect({ case: `${label}=${JSON.stringify(text)}`, ...draft() }).toMatchObject({ ...want, enabled: true });
    }
    expect((screen.getByLabelText('用户名（免密可留空）') as HTMLInputElement).value).toBe('');
    type('端口', '');
    expect((screen.getByLabelText('端口') as HTMLInputElement).value).toBe('0');
  });
});
