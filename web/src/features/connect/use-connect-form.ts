import { useEffect, useMemo, useState } from 'react';
import { parseProxyLine } from '../../lib/proxy-line';
import type { DetectedLocalVpn, IspLandingConfig, IspProtocol, IspScope, LocalVpnConfig } from '../../lib/types';

export const LOOPBACK_HOST = '127.0.0.1';
export const DEFAULT_LOCAL_VPN_PORT = 7890;

// What the user typed into the quick-setup form. It lives as long as the tab
// is shown, across the switch between summary and form.
export function useConnectForm(detectedVpn: DetectedLocalVpn | null) {
  const [line, setLine] = useState('');
  const [scope, setScope] = useState<IspScope>('ai_only');
  const [split, setSplit] = useState(false);
  const [ispHost, setIspHost] = useState('');
  const [ispPort, setIspPort] = useState('');
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [passwordShown, setPasswordShown] = useState(false);
  const [manualOpen, setManualOpen] = useState(false);
  const [manualHost, setManualHost] = useState(LOOPBACK_HOST);
  const [manualPort, setManualPort] = useState(String(DEFAULT_LOCAL_VPN_PORT));
  const [manualProtocol, setManualProtocol] = useState<IspProtocol>('socks5');

  // A scan that found a local proxy fills the hand-set first hop, open or not.
  useEffect(() => {
    if (detectedVpn && detectedVpn.detected && detectedVpn.kind === 'local_proxy') {
      setManualHost(detectedVpn.host);
      setManualPort(String(detectedVpn.port));
      setManualProtocol(detectedVpn.protocol);
    }
  }, [detectedVpn]);

  const parsed = useMemo(() => parseProxyLine(line), [line]);

  const ispRecord = useMemo(
    () => buildIspRecord({ split, parsed, scope, ispHost, ispPort, username, password }),
    [split, parsed, scope, ispHost, ispPort, username, password],
  );

  const toggleSplit = () => {
    if (!split && parsed) {
      setIspHost(parsed.server);
      setIspPort(String(parsed.port));
      setUsername(parsed.username ?? '');
      setPassword(parsed.password ?? '');
    }
    setSplit(!split);
  };

  // Sent only while the manual panel is open; otherwise the native side scans.
  const firstHop = (): LocalVpnConfig | null =>
    manualOpen ? manualFirstHop(manualHost, manualPort, manualProtocol) : null;

  return {
    line, setLine, scope, setScope, split, toggleSplit,
    ispHost, setIspHost, ispPort, setIspPort, username, setUsername, password, setPassword,
    passwordShown, setPasswordShown,
    manualOpen, setManualOpen, manualHost, setManualHost, manualPort, setManualPort,
    manualProtocol, setManualProtocol,
    parsed, ispRecord, firstHop,
  };
}

export type ConnectForm = ReturnType<typeof useConnectForm>;

function trimmedOrNull(text: string): string | null {
  const t = text.trim();
  return t === '' ? null : t;
}

export function buildIspRecord(f: {
  split: boolean;
  parsed: ReturnType<typeof parseProxyLine>;
  scope: IspScope;
  ispHost: string;
  ispPort: string;
  username: string;
  password: string;
}): IspLandingConfig | null {
  if (!f.split && f.parsed) {
    const p = f.parsed;
    return {
      enabled: true,
      protocol: p.protocol,
      explicit_protocol: p.explicitProtocol,
      server: p.server,
      port: p.port,
      username: p.username,
      password: p.password,
      scope: f.scope,
    };
  }
  const host = f.ispHost.trim();
  const port = f.ispPort.trim() === '' ? NaN : Number(f.ispPort);
  if (host === '' || !(port >= 1 && port <= 65535)) return null;
  return {
    enabled: true,
    protocol: 'socks5',
    explicit_protocol: false,
    server: host,
    port,
    username: trimmedOrNull(f.username),
    password: trimmedOrNull(f.password),
    scope: f.scope,
  };
}

// An empty host means loopback; a port of 0 or no number means the default.
export function manualFirstHop(host: string, portText: string, protocol: IspProtocol): LocalVpnConfig {
  const h = host.trim() === '' ? LOOPBACK_HOST : host.trim();
  const n = portText.trim() === '' ? NaN : Number(portText);
  const port = Number.isNaN(n) || n === 0 ? DEFAULT_LOCAL_VPN_PORT : n;
  return {
    kind: 'local_proxy',
    protocol,
    host: h,
    port,
    process_name: null,
    label: `本机 VPN (${h}:${port})`,
  };
}
