import { describe, expect, it } from 'vitest';
import { dedicatedProfile, localVpnProfile } from '../testing/fixtures';
import { withNativeDefaults } from './profile-defaults';
import type { ServerProfile } from './types';

// What the native reader fills in, field by field, for a key left out.
const LANDING_DEFAULTS = {
  enabled: false,
  protocol: 'socks5',
  explicit_protocol: false,
  server: '',
  port: 0,
  username: null,
  password: null,
  scope: 'ai_only',
};

const read = (p: unknown) => withNativeDefaults(p as ServerProfile) as unknown as Record<string, unknown>;

describe('withNativeDefaults', () => {
  const cases: Array<[string, Record<string, unknown>, Record<string, unknown>]> = [
    [
      'a landing with only server and port',
      { ...localVpnProfile(), isp_landing: { enabled: true, server: '1.2.3.4', port: 1080 } },
      { isp_landing: { ...LANDING_DEFAULTS, enabled: true, server: '1.2.3.4', port: 1080 } },
    ],
    [
      'a landing without enabled, and nulls where no null is taken',
      { ...localVpnProfile(), isp_landing: { server: 'isp.example', port: 8080, protocol: null, scope: null, username: null } },
      { isp_landing: { ...LANDING_DEFAULTS, server: 'isp.example', port: 8080 } },
    ],
    [
      'a first hop with only protocol and port',
      { ...localVpnProfile(), local_vpn: { protocol: 'http', port: 7891 } },
      { local_vpn: { kind: 'local_proxy', protocol: 'http', host: '127.0.0.1', port: 7891, process_name: null, label: null } },
    ],
    [
      'relay records cut short',
      { ...dedicatedProfile(), reality: { uuid: 'u', public_key: 'k' }, hysteria2: {} },
      {
        reality: { port: 0, uuid: 'u', public_key: 'k', short_id: '', sni: '', flow: '' },
        hysteria2: { port: 0, password: '', sni: '', sha256_pin: '' },
      },
    ],
    [
      'top-level keys left out',
      { label: 'x', server_ip: '198.51.100.4', provisioned_at: 't' },
      {
        relay_mode: 'dedicated_vps',
        local_vpn: null,
        reality: { port: 0, uuid: '', public_key: '', short_id: '', sni: '', flow: '' },
        isp_landing: null,
        routing_mode: 'rule',
        xray_version: null,
        hysteria_version: null,
      },
    ],
  ];

  it.each(cases)('%s', (_name, given, want) => {
    const got = read(given);
    expect(got).toMatchObject(want);
    // keys in the record's order, as the native side writes them back
    for (const [key, value] of Object.entries(want)) {
      if (value && typeof value === 'object') expect(Object.keys(got[key] as object)).toEqual(Object.keys(value));
    }
    expect(Object.keys(got)).toEqual(Object.keys(localVpnProfile()));
  });

  it('hands back a complete profile as it is', () => {
    for (const p of [localVpnProfile(), dedicatedProfile(), localVpnProfile({ local_vpn: null, isp_landing: null })]) {
      expect(withNativeDefaults(p)).toBe(p);
    }
  });

  it('leaves the given profile untouched', () => {
    const given = { ...localVpnProfile(), isp_landing: { enabled: true, server: '1.2.3.4', port: 1080 } };
    const copy = structuredClone(given);
    read(given);
    expect(given).toEqual(copy);
  });
});
