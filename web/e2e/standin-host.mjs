// A private simulated macOS host (the stand-in's host root), a private app
// data directory, and the loopback peers a user's machine would have: a
// SOCKS5 local VPN (microsocks), an HTTP static ISP (tinyproxy) and a web
// server to reach through the shield.
import { spawn } from 'node:child_process';
import { mkdir, mkdtemp, readdir, readFile, rm, symlink, writeFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { createConnection, createServer as createTcpServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';

const TOOLS = [
  'usr/sbin/networksetup',
  'usr/sbin/scutil',
  'sbin/route',
  'sbin/ifconfig',
  'usr/bin/defaults',
  'usr/bin/osascript',
  'usr/sbin/systemsetup',
  'usr/sbin/lsof',
  'usr/sbin/netstat',
];

export const BIN_DIR = process.env.TOVRIN_BIN_DIR;

export function initialHostState() {
  return {
    network: {
      services: [
        {
          name: 'Wi-Fi',
          hardware_port: 'Wi-Fi',
          device: 'en0',
          enabled: true,
          // As a local VPN app leaves them: all three on its own port. (An
          // entry that was off is only switched off again on restore, keeping
          // the shield's address, so it could not compare equal.)
          web: { enabled: true, server: '127.0.0.1', port: 7890 },
          secure_web: { enabled: true, server: '127.0.0.1', port: 7890 },
          socks: { enabled: true, server: '127.0.0.1', port: 7890 },
          bypass_domains: ['*.local', '169.254/16'],
        },
      ],
      default_route: { interface: 'en0', gateway: '192.168.1.1' },
      interfaces: {
        en0: { status: 'active', inet: ['192.168.1.23'], inet6: ['fe80::1%en0'], ether: 'a4:83:e7:00:00:01' },
      },
    },
    admin_prompt: 'accept',
  };
}

export async function makeHost() {
  if (!BIN_DIR) throw new Error('TOVRIN_BIN_DIR names the folder with the stand-ins');
  const base = await mkdtemp(join(tmpdir(), 'tovrin-e2e-'));
  const root = join(base, 'hostroot');
  for (const tool of TOOLS) {
    await mkdir(dirname(join(root, tool)), { recursive: true });
    await symlink(join(BIN_DIR, 'macos-host-standin'), join(root, tool));
  }
  await mkdir(join(root, 'var/db/timezone'), { recursive: true });
  await symlink('/usr/share/zoneinfo', join(root, 'var/db/timezone/zoneinfo'));
  await mkdir(join(root, 'etc'), { recursive: true });
  await symlink('/var/db/timezone/zoneinfo/Asia/Shanghai', join(root, 'etc/localtime'));
  const statePath = join(root, 'var/tovrin-standin/state.json');
  await mkdir(dirname(statePath), { recursive: true });
  await writeFile(statePath, JSON.stringify(initialHostState(), null, 2));
  const home = join(base, 'home');
  const dataHome = join(base, 'data');
  await mkdir(home, { recursive: true });
  await mkdir(dataHome, { recursive: true });

  const env = {
    ...process.env,
    TOVRIN_HOST_ROOT: root,
    HOME: home,
    XDG_DATA_HOME: dataHome,
    TOVRIN_SAFE_MODE: '',
    // Outside services are never reached from a test: point them at a closed port.
    TOVRIN_ENDPOINT_GEO_PRIMARY: 'http://127.0.0.1:9',
    TOVRIN_ENDPOINT_GEO_SECONDARY: 'http://127.0.0.1:9',
    TOVRIN_ENDPOINT_IPV4_ECHO: 'http://127.0.0.1:9',
    TOVRIN_ENDPOINT_IPV6_ECHO: 'http://127.0.0.1:9',
    TOVRIN_ENDPOINT_AI_WEB: 'http://127.0.0.1:9',
    TOVRIN_ENDPOINT_EXIT_IP_CHECK: 'http://127.0.0.1:9/claude/',
  };
  for (const k of ['http_proxy', 'https_proxy', 'all_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'ALL_PROXY']) delete env[k];

  return {
    base,
    root,
    home,
    dataHome,
    env,
    profilePath: join(dataHome, 'tovrin', 'profile.json'),
    async state() {
      return JSON.parse(await readFile(statePath, 'utf8'));
    },
    async setState(s) {
      await writeFile(statePath, JSON.stringify(s, null, 2));
    },
    // Processes started for this host (they inherit its root in their
    // environment): the app or adapter, its engine, its web processes.
    async processes() {
      const found = [];
      for (const pid of await readdir('/proc')) {
        if (!/^\d+$/.test(pid)) continue;
        try {
          const env = await readFile(`/proc/${pid}/environ`, 'utf8');
          if (env.includes(`TOVRIN_HOST_ROOT=${root}\0`)) found.push(Number(pid));
        } catch {
          // gone, or not ours to read
        }
      }
      return found;
    },
    // Ends whatever of this host's processes is left, then removes its files.
    async close() {
      for (const pid of await this.processes()) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          // already gone
        }
      }
      await rm(base, { recursive: true, force: true });
    },
  };
}

// Resolves once something accepts connections on 127.0.0.1:port.
export async function waitForPort(port, limitMs = 5000) {
  const until = Date.now() + limitMs;
  for (;;) {
    const ok = await new Promise((done) => {
      const s = createConnection({ host: '127.0.0.1', port }, () => {
        s.destroy();
        done(true);
      });
      s.on('error', () => done(false));
    });
    if (ok) return;
    if (Date.now() > until) throw new Error(`nothing listens on ${port}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export async function freePort() {
  const srv = createTcpServer();
  await new Promise((ok) => srv.listen(0, '127.0.0.1', ok));
  const { port } = srv.address();
  await new Promise((ok) => srv.close(ok));
  return port;
}

function child(cmd, args, opts = {}) {
  const proc = spawn(cmd, args, { stdio: ['ignore', 'ignore', 'pipe'], ...opts });
  let err = '';
  proc.stderr?.on('data', (d) => (err += d));
  return {
    proc,
    stderr: () => err,
    async stop() {
      if (proc.exitCode !== null || proc.signalCode !== null) return;
      const gone = new Promise((ok) => proc.once('exit', ok));
      proc.kill('SIGTERM');
      await gone;
    },
  };
}

export async function startMicrosocks(port) {
  const c = child('/usr/bin/microsocks', ['-i', '127.0.0.1', '-p', String(port)]);
  await waitForPort(port);
  return c;
}

export async function startTinyproxy(dir, port) {
  const conf = join(dir, `tinyproxy-${port}.conf`);
  await writeFile(
    conf,
    `Port ${port}\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nLogLevel Critical\nPidFile "${join(dir, `tinyproxy-${port}.pid`)}"\n`,
  );
  const c = child('/usr/bin/tinyproxy', ['-d', '-c', conf]);
  await waitForPort(port);
  return c;
}

// A web server that answers every request with a fixed word.
export async function startWebServer(word) {
  const server = createServer((req, res) => res.end(word));
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return { port: server.address().port, close: () => new Promise((ok) => server.close(ok)) };
}

// GET http://127.0.0.1:port/ through an HTTP proxy, by absolute URI.
export function getThroughProxy(proxyPort, port) {
  return new Promise((ok, fail) => {
    const s = createConnection({ host: '127.0.0.1', port: proxyPort }, () => {
      s.write(`GET http://127.0.0.1:${port}/ HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n\r\n`);
    });
    let data = '';
    s.on('data', (d) => (data += d));
    s.on('end', () => ok(data));
    s.on('error', fail);
    s.setTimeout(5000, () => {
      s.destroy();
      fail(new Error('proxy timed out'));
    });
  });
}

// CONNECT through an HTTP proxy, then GET: what a browser does for HTTPS.
export function connectThroughProxy(proxyPort, port) {
  return new Promise((ok, fail) => {
    const s = createConnection({ host: '127.0.0.1', port: proxyPort }, () => {
      s.write(`CONNECT 127.0.0.1:${port} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`);
    });
    let data = '';
    let tunnelled = false;
    s.on('data', (d) => {
      data += d;
      if (!tunnelled && data.includes('\r\n\r\n')) {
        if (!/^HTTP\/1\.[01] 200/.test(data)) {
          s.destroy();
          fail(new Error(`CONNECT refused: ${data.split('\r\n')[0]}`));
          return;
        }
        tunnelled = true;
        data = '';
        s.write(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n\r\n`);
      }
    });
    s.on('end', () => ok(data));
    s.on('error', fail);
    s.setTimeout(5000, () => {
      s.destroy();
      fail(new Error('proxy timed out'));
    });
  });
}
