import { afterEach, describe, expect, it, vi } from 'vitest';
import { dedicatedProfile, ispLanding, localVpnProfile } from '../testing/fixtures';
import { decodeSyncCode, encodeSyncCode, MAX_SYNC_CODE_LENGTH, SYNC_CODE_PREFIX } from './sync-code';
import type { ServerProfile } from './types';

const KEYS = [
  'relay_mode',
  'local_vpn',
  'label',
  'server_ip',
  'provisioned_at',
  'reality',
  'hysteria2',
  'isp_landing',
  'routing_mode',
  'xray_version',
  'hysteria_version',
];

// A code for any JSON value, made the way the encoder makes one.
const codeOf = (value: unknown) => encodeSyncCode(value as ServerProfile);
const b64url = (text: string) =>
  btoa(String.fromCharCode(...new TextEncoder().encode(text)))
    .replace(/\+/g, '-')
    .replace(/\//g, '_')
    .replace(/=+$/, '');

afterEach(() => vi.useRealTimers());

describe('encodeSyncCode', () => {
  it('is the prefix and unpadded base64url of the compact UTF-8 JSON', () => {
    // '?>' and 'ÿ' style bytes make "+" and "/" appear in standard base64
    const profile = localVpnProfile({ label: '东京 ISP ?>>> ÿ~~', server_ip: '127.0.0.1:7897' });
    const code = encodeSyncCode(profile);
    expect(code.startsWith(SYNC_CODE_PREFIX)).toBe(true);
    const body = code.slice(SYNC_CODE_PREFIX.length);
    expect(body).toMatch(/^[A-Za-z0-9_-]+$/);
    expect(body).toBe(b64url(JSON.stringify(profile)));
    // non-ASCII is written as itself, not as \u escapes
    const json = new TextDecoder().decode(
      Uint8Array.from(atob(body.replace(/-/g, '+').replace(/_/g, '/') + '='.repeat((4 - (body.length % 4)) % 4)), (c) =>
        c.charCodeAt(0),
      ),
    );
    expect(json).toContain('东京');
    expect(json).not.toMatch(/\s"|":\s/);
  });
});

describe('decodeSyncCode round trip', () => {
  it('gives back a local-VPN profile with the engine versions dropped', () => {
    const profile = localVpnProfile({ xray_version: '1.8.0', hysteria_version: '2.0.0', routing_mode: 'global' });
    const back = decodeSyncCode(encodeSyncCode(profile));
    expect(back).toEqual({ ...profile, xray_version: null, hysteria_version: null });
    expect(Object.keys(back!)).toEqual(KEYS);
  });

  it('gives back a dedicated-relay profile without its first hop, null versions as "imported"', () => {
    const full = dedicatedProfile({ isp_landing: ispLanding({ scope: 'all_overseas' }) });
    expect(decodeSyncCode(encodeSyncCode(full))).toEqual(full);
    const withHop = dedicatedProfile({ local_vpn: localVpnProfile().local_vpn, xray_version: null, hysteria_version: null });
    expect(decodeSyncCode(encodeSyncCode(withHop))).toEqual({
      ...withHop,
      local_vpn: null,
      xray_version: 'imported',
      hysteria_version: 'imported',
    });
  });

  it('reads a code with blanks around it, the standard alphabet or kept padding', () => {
    const profile = localVpnProfile({ label: 'ÿÿ?>>' });
    const code = encodeSyncCode(profile);
    const body = code.slice(SYNC_CODE_PREFIX.length);
    const standard = body.replace(/-/g, '+').replace(/_/g, '/');
    const padded = standard + '='.repeat((4 - (standard.length % 4)) % 4);
    const expected = { ...profile };
    for (const text of [` \t${code}\r\n`, SYNC_CODE_PREFIX + standard, SYNC_CODE_PREFIX + padded]) {
      expect(decodeSyncCode(text), text).toEqual(expected);
    }
  });

  it('fills the local-VPN defaults and drops unknown keys', () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date('2026-12-16T09:30:05.123Z'));
    const back = decodeSyncCode(
      codeOf({
        relay_mode: 'local_vpn',
        label: '',
        server_ip: '',
        isp_landing: { server: '198.51.100.9', port: 8080 },
        xray_version: '1.0',
        extra: 'dropped',
      }),
    );
    expect(back).toEqual({
      relay_mode: 'local_vpn',
      local_vpn: null,
      label: '本机 VPN + 静态 ISP (198.51.100.9)',
      server_ip: '127.0.0.1:7892',
      provisioned_at: '2026-12-16T09:30:05.123Z',
      reality: { port: 0, uuid: '', public_key: '', short_id: '', sni: '', flow: '' },
      hysteria2: { port: 0, password: '', sni: '', sha256_pin: '' },
      isp_landing: { server: '198.51.100.9', port: 8080 },
      routing_mode: 'rule',
      xray_version: null,
      hysteria_version: null,
    });
    expect(Object.keys(back!)).toEqual(KEYS);
  });

  it('reads a code without relay_mode by the dedicated-relay rules', () => {
    const back = decodeSyncCode(
      codeOf({
        server_ip: '198.51.100.4',
        reality: { uuid: 'u', public_key: 'k' },
        hysteria2: {},
        routing_mode: null,
      }),
    );
    expect(back).toMatchObject({
      relay_mode: 'dedicated_vps',
      label: '独立节点 (198.51.100.4)',
      isp_landing: null,
      routing_mode: 'rule',
      xray_version: 'imported',
      hysteria_version: 'imported',
    });
    expect(Object.keys(back!)).toEqual(KEYS);
  });
});

describe('decodeSyncCode refusals', () => {
  const good = encodeSyncCode(localVpnProfile());
  const body = good.slice(SYNC_CODE_PREFIX.length);
  const local = { relay_mode: 'local_vpn', isp_landing: { server: 'h', port: 1 } };
  const dedicated = { server_ip: '198.51.100.4', reality: { uuid: 'u', public_key: 'k' }, hysteria2: {} };

  const CASES: Array<[string, string]> = [
    ['empty text', ''],
    ['prefix in capitals', 'TVK://V1/' + body],
    ['other version', 'tvk://v2/' + body],
    ['no prefix', body],
    ['base64 cut to a broken length', good.slice(0, SYNC_CODE_PREFIX.length + 4 * 20 + 1)],
    ['JSON cut short', codeOf(localVpnProfile()).slice(0, SYNC_CODE_PREFIX.length + 40)],
    ['character outside the alphabet', good.slice(0, 30) + '!' + good.slice(31)],
    ['blank inside the code', good.slice(0, 30) + ' ' + good.slice(30)],
    ['padding in the middle', SYNC_CODE_PREFIX + 'ab==cd'],
    ['not JSON', SYNC_CODE_PREFIX + b64url('relay_mode=local_vpn')],
    ['invalid UTF-8', SYNC_CODE_PREFIX + btoa('\xff\xfe{}').replace(/=+$/, '')],
    ['JSON array', codeOf([local])],
    ['JSON string', codeOf('tvk')],
    ['JSON null', codeOf(null)],
    ['local VPN without isp_landing', codeOf({ relay_mode: 'local_vpn' })],
    ['local VPN with isp_landing null', codeOf({ relay_mode: 'local_vpn', isp_landing: null })],
    ['local VPN with isp_landing a string', codeOf({ relay_mode: 'local_vpn', isp_landing: 'h:1' })],
    ['local VPN with port 0', codeOf({ ...local, isp_landing: { server: 'h', port: 0 } })],
    ['local VPN without port', codeOf({ ...local, isp_landing: { server: 'h' } })],
    ['local VPN with empty server', codeOf({ ...local, isp_landing: { server: '', port: 1 } })],
    ['dedicated without server_ip', codeOf({ ...dedicated, server_ip: '' })],
    ['dedicated without reality', codeOf({ ...dedicated, reality: null })],
    ['dedicated with empty uuid', codeOf({ ...dedicated, reality: { uuid: '', public_key: 'k' } })],
    ['dedicated without public_key', codeOf({ ...dedicated, reality: { uuid: 'u' } })],
    ['dedicated with hysteria2 null', codeOf({ ...dedicated, hysteria2: null })],
    ['dedicated without hysteria2', codeOf({ server_ip: 'x', reality: { uuid: 'u', public_key: 'k' } })],
    ['unknown relay mode read as dedicated', codeOf({ ...local, relay_mode: 'tunnel' })],
    ['huge input', good + 'A'.repeat(MAX_SYNC_CODE_LENGTH)],
  ];

  it.each(CASES)('%s gives none', (_name, text) => {
    expect(decodeSyncCode(text)).toBeNull();
  });

  it('accepts the minimal forms the refusals are cut from', () => {
    expect(decodeSyncCode(codeOf(local))).not.toBeNull();
    expect(decodeSyncCode(codeOf(dedicated))).not.toBeNull();
  });
});
