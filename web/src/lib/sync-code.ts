// One line of text that carries a whole profile to another machine:
// the prefix, then unpadded base64url of the profile's compact UTF-8 JSON.
import type { ServerProfile } from './types';

export const SYNC_CODE_PREFIX = 'tvk://v1/';

// A profile is a few kilobytes; anything far beyond that is no code of ours.
export const MAX_SYNC_CODE_LENGTH = 64 * 1024;

const LOCAL_RELAY = '127.0.0.1:7892';

function bytesToBase64(bytes: Uint8Array): string {
  let binary = '';
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) {
    binary += String.fromCharCode(...bytes.subarray(i, i + chunk));
  }
  return btoa(binary);
}

function base64ToBytes(text: string): Uint8Array | null {
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(text) || text.length % 4 !== 0) return null;
  let binary: string;
  try {
    binary = atob(text);
  } catch {
    return null;
  }
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export function encodeSyncCode(profile: ServerProfile): string {
  const bytes = new TextEncoder().encode(JSON.stringify(profile));
  const url = bytesToBase64(bytes).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  return SYNC_CODE_PREFIX + url;
}

type Json = Record<string, unknown>;

function isObject(v: unknown): v is Json {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

// "Present and not empty": neither absent, null nor the empty text.
function filled(v: unknown): boolean {
  return v !== undefined && v !== null && v !== '';
}

const orNull = (v: unknown) => (v === undefined ? null : v);
const or = (v: unknown, fallback: unknown) => (v === undefined || v === null ? fallback : v);

function emptyReality() {
  return { port: 0, uuid: '', public_key: '', short_id: '', sni: '', flow: '' };
}

function emptyHysteria2() {
  return { port: 0, password: '', sni: '', sha256_pin: '' };
}

function readJson(text: string): Json | null {
  const trimmed = text.trim();
  if (trimmed.length > MAX_SYNC_CODE_LENGTH || !trimmed.startsWith(SYNC_CODE_PREFIX)) return null;
  let body = trimmed.slice(SYNC_CODE_PREFIX.length).replace(/-/g, '+').replace(/_/g, '/');
  body += '='.repeat((4 - (body.length % 4)) % 4);
  const bytes = base64ToBytes(body);
  if (!bytes) return null;
  try {
    const parsed: unknown = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes));
    return isObject(parsed) ? parsed : null;
  } catch {
    return null;
  }
}

// The profile of a pasted code, with the eleven keys of a saved profile, or
// null when the text is no readable code. Never throws.
export function decodeSyncCode(text: string): ServerProfile | null {
  const code = readJson(text);
  if (!code) return null;
  const provisionedAt = filled(code.provisioned_at) ? code.provisioned_at : new Date().toISOString();
  const routingMode = or(code.routing_mode, 'rule');

  if (or(code.relay_mode, 'dedicated_vps') === 'local_vpn') {
    const isp = code.isp_landing;
    if (!isObject(isp) || !filled(isp.server) || isp.port === undefined || isp.port === null || isp.port === 0) {
      return null;
    }
    return {
      relay_mode: 'local_vpn',
      local_vpn: orNull(code.local_vpn),
      label: filled(code.label) ? code.label : `本机 VPN + 静态 ISP (${String(isp.server)})`,
      server_ip: filled(code.server_ip) ? code.server_ip : LOCAL_RELAY,
      provisioned_at: provisionedAt,
      reality: or(code.reality, emptyReality()),
      hysteria2: or(code.hysteria2, emptyHysteria2()),
      isp_landing: isp,
      routing_mode: routingMode,
      xray_version: null,
      hysteria_version: null,
    } as unknown as ServerProfile;
  }

  const reality = code.reality;
  if (
    !filled(code.server_ip) ||
    !isObject(reality) ||
    !filled(reality.uuid) ||
    !filled(reality.public_key) ||
    code.hysteria2 === undefined ||
    code.hysteria2 === null
  ) {
    return null;
  }
  return {
    relay_mode: 'dedicated_vps',
    local_vpn: null,
    label: filled(code.label) ? code.label : `独立节点 (${String(code.server_ip)})`,
    server_ip: code.server_ip,
    provisioned_at: provisionedAt,
    reality,
    hysteria2: code.hysteria2,
    isp_landing: orNull(code.isp_landing),
    routing_mode: routingMode,
    xray_version: or(code.xray_version, 'imported'),
    hysteria_version: or(code.hysteria_version, 'imported'),
  } as unknown as ServerProfile;
}

export const SyncCodeCodec = { encode: encodeSyncCode, decode: decodeSyncCode };
