// A profile as the native side reads it: a key it may leave out, or a null
// where the record takes no null, gets the value the native record starts
// with. The browser preview keeps an imported profile only in the page, so it
// reads it here before the views see it.
import type { Hysteria2Config, IspLandingConfig, LocalVpnConfig, RealityConfig, ServerProfile } from './types';

type Json = Record<string, unknown>;

const ISP_LANDING: IspLandingConfig = {
  enabled: false,
  protocol: 'socks5',
  explicit_protocol: false,
  server: '',
  port: 0,
  username: null,
  password: null,
  scope: 'ai_only',
};

const LOCAL_VPN: LocalVpnConfig = {
  kind: 'local_proxy',
  protocol: 'socks5',
  host: '127.0.0.1',
  port: 0,
  process_name: null,
  label: null,
};

const REALITY: RealityConfig = { port: 0, uuid: '', public_key: '', short_id: '', sni: '', flow: '' };

const HYSTERIA2: Hysteria2Config = { port: 0, password: '', sni: '', sha256_pin: '' };

const PROFILE: ServerProfile = {
  relay_mode: 'dedicated_vps',
  local_vpn: null,
  label: '',
  server_ip: '',
  provisioned_at: '',
  reality: REALITY,
  hysteria2: HYSTERIA2,
  isp_landing: null,
  routing_mode: 'rule',
  xray_version: null,
  hysteria_version: null,
};

// Records held inside a profile, each read by its own table.
const INNER: Record<string, object> = {
  local_vpn: LOCAL_VPN,
  reality: REALITY,
  hysteria2: HYSTERIA2,
  isp_landing: ISP_LANDING,
};

function isObject(v: unknown): v is Json {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

// The same object when nothing was missing; otherwise a new one with the
// table's keys in the table's order, as the native side writes it back.
function read(value: Json, table: object): Json {
  const out: Json = {};
  let changed = false;
  for (const [key, start] of Object.entries(table)) {
    const v = value[key];
    let next: unknown = v;
    if (v === undefined || (v === null && start !== null)) next = structuredClone(start);
    else if (key in INNER && isObject(v)) next = read(v, INNER[key]);
    out[key] = next;
    if (next !== v) changed = true;
  }
  return changed ? out : value;
}

export function withNativeDefaults(profile: ServerProfile): ServerProfile {
  return isObject(profile) ? (read(profile, PROFILE) as unknown as ServerProfile) : profile;
}
