// Reads one pasted line describing the static ISP proxy. Three forms, the
// first that applies decides: scheme://[user[:pass]@]host:port,
// user[:pass]@host:port, and host:port[:user:pass].
import type { IspLandingConfig, IspProtocol } from './types';

export interface ParsedProxyLine {
  protocol: IspProtocol;
  explicitProtocol: boolean;
  server: string;
  port: number;
  username: string | null;
  password: string | null;
}

export const HTTP_PORT_GUESSES: readonly number[] = [3128, 8000, 8080, 8888, 9000, 12323, 51523];

export function guessProxyProtocol(port: number): IspProtocol {
  return HTTP_PORT_GUESSES.includes(port) ? 'http' : 'socks5';
}

export function defaultIspLanding(): IspLandingConfig {
  return {
    enabled: true,
    protocol: 'socks5',
    explicit_protocol: false,
    server: '',
    port: 1080,
    username: null,
    password: null,
    scope: 'ai_only',
  };
}

function readPort(text: string): number | null {
  if (!/^\d+$/.test(text)) return null;
  const port = Number(text);
  return port >= 1 && port <= 65535 ? port : null;
}

const orNull = (text: string) => (text === '' ? null : text);

function decodePercent(text: string): string | null {
  try {
    return decodeURIComponent(text);
  } catch {
    return null;
  }
}

// Code points a URL host may not hold (plus the percent sign, which a host
// written in a proxy line never needs).
const FORBIDDEN_HOST = /[\u0000-\u0020#%/:<>?@[\\\]^|\u007f]/;

function parseSchemeForm(scheme: string, rest: string): ParsedProxyLine | null {
  const special = scheme === 'http' || scheme === 'https';
  const end = rest.search(special ? /[/?#\\]/ : /[/?#]/);
  const authority = end === -1 ? rest : rest.slice(0, end);

  const at = authority.lastIndexOf('@');
  let username: string | null = null;
  let password: string | null = null;
  if (at !== -1) {
    const userinfo = authority.slice(0, at);
    const colon = userinfo.indexOf(':');
    const user = decodePercent(colon === -1 ? userinfo : userinfo.slice(0, colon));
    const pass = decodePercent(colon === -1 ? '' : userinfo.slice(colon + 1));
    if (user === null || pass === null) return null;
    username = orNull(user);
    password = orNull(pass);
  }
  const hostPort = authority.slice(at + 1);

  let host: string;
  let portText: string;
  if (hostPort.startsWith('[')) {
    const close = hostPort.indexOf(']');
    if (close === -1) return null;
    const inner = hostPort.slice(1, close);
    if (!/^[0-9a-fA-F:.]+$/.test(inner) || !inner.includes(':')) return null;
    host = `[${inner.toLowerCase()}]`;
    const after = hostPort.slice(close + 1);
    if (!after.startsWith(':')) return null;
    portText = after.slice(1);
  } else {
    const colon = hostPort.lastIndexOf(':');
    if (colon === -1) return null;
    host = hostPort.slice(0, colon).toLowerCase();
    portText = hostPort.slice(colon + 1);
    if (host === '' || FORBIDDEN_HOST.test(host)) return null;
  }
  const port = readPort(portText);
  if (port === null) return null;
  return {
    protocol: special ? 'http' : 'socks5',
    explicitProtocol: true,
    server: host,
    port,
    username,
    password,
  };
}

function parseCredentialForm(text: string): ParsedProxyLine | null {
  const at = text.lastIndexOf('@');
  const credentials = text.slice(0, at);
  const address = text.slice(at + 1);
  const colon = address.lastIndexOf(':');
  if (colon <= 0) return null;
  const server = address.slice(0, colon).trim();
  const port = readPort(address.slice(colon + 1).trim());
  if (server === '' || port === null) return null;
  const split = credentials.indexOf(':');
  const username = split === -1 ? credentials : credentials.slice(0, split);
  const password = split === -1 ? '' : credentials.slice(split + 1);
  return {
    protocol: guessProxyProtocol(port),
    explicitProtocol: false,
    server,
    port,
    username: orNull(username),
    password: orNull(password),
  };
}

function parseColonForm(text: string): ParsedProxyLine | null {
  const pieces = text.split(':');
  if (pieces.length !== 2 && pieces.length < 4) return null;
  const server = pieces[0].trim();
  const port = readPort(pieces[1].trim());
  if (server === '' || port === null) return null;
  const username = pieces.length >= 4 ? pieces[2].trim() : '';
  const password = pieces.length >= 4 ? pieces.slice(3).join(':').trim() : '';
  return {
    protocol: guessProxyProtocol(port),
    explicitProtocol: false,
    server,
    port,
    username: orNull(username),
    password: orNull(password),
  };
}

export function parseProxyLine(text: string): ParsedProxyLine | null {
  const line = text.trim();
  if (line === '') return null;
  const scheme = /^(socks5h?|https?):\/\/([^\r\n]+)$/i.exec(line);
  if (scheme) return parseSchemeForm(scheme[1].toLowerCase(), scheme[2]);
  if (line.includes('@')) return parseCredentialForm(line);
  return parseColonForm(line);
}

export const ProxyLineParser = { parse: parseProxyLine };
