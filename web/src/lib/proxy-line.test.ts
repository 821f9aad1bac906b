import { describe, expect, it } from 'vitest';
import { defaultIspLanding, guessProxyProtocol, parseProxyLine, type ParsedProxyLine } from './proxy-line';

const line = (
  protocol: 'socks5' | 'http',
  explicitProtocol: boolean,
  server: string,
  port: number,
  username: string | null = null,
  password: string | null = null,
): ParsedProxyLine => ({ protocol, explicitProtocol, server, port, username, password });

const PARSED: Array<[string, ParsedProxyLine]> = [
  // scheme form
  ['socks5://user:pass@1.2.3.4:1080', line('socks5', true, '1.2.3.4', 1080, 'user', 'pass')],
  ['SOCKS5H://1.2.3.4:8080', line('socks5', true, '1.2.3.4', 8080)],
  ['https://proxy.example:443', line('http', true, 'proxy.example', 443)],
  ['http://proxy.example:80', line('http', true, 'proxy.example', 80)],
  ['http://Proxy.EXAMPLE.com:3128', line('http', true, 'proxy.example.com', 3128)],
  ['socks5://UserName:PassWord@Host.Example:1080', line('socks5', true, 'host.example', 1080, 'UserName', 'PassWord')],
  ['socks5://u%40x:p%3Aa%20ss@h:1080', line('socks5', true, 'h', 1080, 'u@x', 'p:a ss')],
  ['socks5://a@b:c@h:1080', line('socks5', true, 'h', 1080, 'a@b', 'c')],
  ['socks5://:secret@h:1080', line('socks5', true, 'h', 1080, null, 'secret')],
  ['socks5://user:@h:1080', line('socks5', true, 'h', 1080, 'user', null)],
  ['socks5://user@h:1080', line('socks5', true, 'h', 1080, 'user', null)],
  ['socks5://[2001:DB8::1]:1080', line('socks5', true, '[2001:db8::1]', 1080)],
  ['http://h:8080/path?q=1#frag', line('http', true, 'h', 8080)],
  ['socks5://h:01080', line('socks5', true, 'h', 1080)],
  ['socks5://h:65535', line('socks5', true, 'h', 65535)],
  ['socks5://h:0000001080', line('socks5', true, 'h', 1080)],
  ['  socks5://h:1\n', line('socks5', true, 'h', 1)],
  // credential form
  ['user:pass@1.2.3.4:1080', line('socks5', false, '1.2.3.4', 1080, 'user', 'pass')],
  ['user:p@ss@1.2.3.4:3128', line('http', false, '1.2.3.4', 3128, 'user', 'p@ss')],
  ['user:pa:ss@h:9000', line('http', false, 'h', 9000, 'user', 'pa:ss')],
  ['onlyuser@h:1080', line('socks5', false, 'h', 1080, 'onlyuser', null)],
  ['@h:1080', line('socks5', false, 'h', 1080)],
  [' User : Pass @ Host.Example : 1080 ', line('socks5', false, 'Host.Example', 1080, 'User ', ' Pass ')],
  ['ftp://u:p@h:1080', line('socks5', false, 'h', 1080, 'ftp', '//u:p')],
  // colon form
  ['1.2.3.4:1080', line('socks5', false, '1.2.3.4', 1080)],
  ['1.2.3.4:8080', line('http', false, '1.2.3.4', 8080)],
  ['Host.Example:51523', line('http', false, 'Host.Example', 51523)],
  ['1.2.3.4:1080:user:pass', line('socks5', false, '1.2.3.4', 1080, 'user', 'pass')],
  ['1.2.3.4:12323:user:pa:ss:word', line('http', false, '1.2.3.4', 12323, 'user', 'pa:ss:word')],
  [' h : 1080 : u : p ', line('socks5', false, 'h', 1080, 'u', 'p')],
  ['h:1080::', line('socks5', false, 'h', 1080)],
];

const REFUSED: Array<[string, string]> = [
  ['empty', ''],
  ['blanks only', ' \t\n'],
  ['scheme without port', 'socks5://h'],
  ['scheme with empty port', 'socks5://h:'],
  ['scheme with port 0', 'socks5://h:0'],
  ['scheme with port 65536', 'http://h:65536'],
  ['scheme with port not a number', 'socks5://h:10a'],
  ['scheme with signed port', 'socks5://h:+80'],
  ['scheme without host', 'socks5://:1080'],
  ['scheme with credentials and no host', 'socks5://u:p@:1080'],
  ['scheme with bad percent escape', 'socks5://u%zz:p@h:1080'],
  ['scheme with percent escape of no UTF-8', 'socks5://u%ff:p@h:1080'],
  ['scheme with blank in host', 'socks5://h h:1080'],
  ['scheme with unclosed IPv6', 'socks5://[::1:1080'],
  ['scheme with IPv6 and no port', 'socks5://[::1]'],
  ['scheme with a path and no port', 'http://h/x:80'],
  ['credential form without colon', 'user:pass@host'],
  ['credential form with colon first', 'user:pass@:1080'],
  ['credential form with blank host', 'u:p@ :1080'],
  ['credential form with port 0', 'u:p@h:0'],
  ['credential form with port 65536', 'u:p@h:65536'],
  ['credential form with port not a number', 'u:p@h:80x'],
  ['host only', 'host'],
  ['three pieces', 'h:1080:user'],
  ['colon form with empty host', ':1080'],
  ['colon form with port 0', 'h:0'],
  ['colon form with port 65536', 'h:65536'],
  ['colon form with a port of many digits', 'h:99999999999999999999999'],
  ['colon form with port not a number', 'h:http'],
  ['colon form with negative port', 'h:-1'],
  ['colon form with fraction', 'h:1080.5'],
  ['unknown scheme read by the colon form', 'socks4://h:1080'],
  ['scheme form with a line break falls to the colon form', 'socks5://h:1080\nx'],
];

describe('parseProxyLine', () => {
  it.each(PARSED)('%j', (text, expected) => {
    expect(parseProxyLine(text)).toEqual(expected);
  });

  it.each(REFUSED)('%s gives none', (_name, text) => {
    expect(parseProxyLine(text)).toBeNull();
  });
});

describe('guessProxyProtocol', () => {
  it('guesses http only for the usual HTTP proxy ports', () => {
    for (const port of [3128, 8000, 8080, 8888, 9000, 12323, 51523]) expect(guessProxyProtocol(port)).toBe('http');
    for (const port of [1080, 80, 443, 7890, 65535]) expect(guessProxyProtocol(port)).toBe('socks5');
  });
});

describe('defaultIspLanding', () => {
  it('is a fresh record each call', () => {
    const a = defaultIspLanding();
    expect(a).toEqual({
      enabled: true,
      protocol: 'socks5',
      explicit_protocol: false,
      server: '',
      port: 1080,
      username: null,
      password: null,
      scope: 'ai_only',
    });
    a.server = 'changed';
    expect(defaultIspLanding().server).toBe('');
  });
});
