// Drives the built panel in Debian's Chromium, as a user would see it.
import { createServer } from 'node:http';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = fileURLToPath(new URL('.', import.meta.url));
export const DIST = resolve(process.env.TOVRIN_PANEL_DIST ?? join(here, '..', 'dist'));

// The policy the page must live under: nothing inline, no eval.
export const CSP =
  "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; connect-src 'self'";

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
};

// Serves web/dist on 127.0.0.1 on a free port.
export async function serveDist() {
  const server = createServer(async (req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    // Browsers ask for an icon the page never names.
    if (path === '/favicon.ico') {
      res.writeHead(204).end();
      return;
    }
    const file = normalize(join(DIST, path === '/' ? 'index.html' : path));
    if (!file.startsWith(DIST)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, {
        'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream',
        'Content-Security-Policy': CSP,
      });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((ok) => server.close(ok)) };
}

const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// A fresh browser with an empty profile; `problems` collects page errors,
// console errors and policy violations, which every scenario expects empty.
// `bridgeAnswers` stands in for the shell with fixed answers by command name.
export async function openBrowser({ bridgeUrl, bridgeAnswers } = {}) {
  const userDataDir = await mkdtemp(join(tmpdir(), 'tovrin-e2e-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: process.env.TOVRIN_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: 1060, height: 740 },
    locale: 'zh-CN',
  });
  const problems = [];
  context.on('weberror', (e) => problems.push(`page error: ${e.error().message}`));
  if (bridgeUrl) {
    // Carries every bridge call to the test adapter, as the shell's injected object does.
    await context.addInitScript((url) => {
      window.__TOVRIN_BRIDGE__ = Object.freeze({
        invoke(command, args) {
          return fetch(url, { method: 'POST', body: JSON.stringify({ command, args }) }).then((r) => {
            if (!r.ok) throw new Error(`bridge transport ${r.status}`);
            return r.json();
          });
        },
      });
    }, bridgeUrl);
  }
  if (bridgeAnswers) {
    await context.addInitScript((answers) => {
      window.__TOVRIN_BRIDGE__ = Object.freeze({
        async invoke(command) {
          if (command in answers) return { ok: true, value: answers[command] };
          return { ok: false, error: `no answer for ${command}` };
        },
      });
    }, bridgeAnswers);
  }
  const page = context.pages()[0] ?? (await context.newPage());
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  return {
    context,
    page,
    problems,
    async close() {
      await context.close();
      await rm(userDataDir, { recursive: true, force: true });
    },
  };
}

// "DOM updated" is not "frame shown".
export async function twoFrames(page) {
  await page.evaluate(
    () => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(() => ok()))),
  );
}

// Every value element on the page (by default the shield's card values and
// the footer's system) that is cut (wider inside than shown), and every one
// that takes more than one line; Chinese words set in monospace, and values
// without them (addresses, ports, protocols, zones) that are not, the
// footer's system aside.
export function measureValues(page, selector = '[data-testid="card-value"], [data-testid="footer-os"]') {
  return page.evaluate((selector) => {
    const cut = [];
    const wrapped = [];
    const monoWords = [];
    const plainCodes = [];
    const values = [...document.querySelectorAll(selector)];
    for (const el of values) {
      const text = el.textContent;
      if (el.scrollWidth > el.clientWidth) cut.push(`${text} ${el.scrollWidth}>${el.clientWidth}`);
      const range = document.createRange();
      range.selectNodeContents(el);
      const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
      if (lines.size > 1) wrapped.push(text);
      const mono = /monospace/.test(getComputedStyle(el).fontFamily);
      const chinese = /[\u4e00-\u9fff]/.test(text);
      if (chinese && mono) monoWords.push(text);
      if (!chinese && !mono && el.dataset.testid !== 'footer-os') plainCodes.push(text);
    }
    const title = [...document.querySelectorAll('h3')].find((h) => h.textContent.startsWith('环境防泄漏加固'));
    return { count: values.length, cut, wrapped, monoWords, plainCodes, guardTitleWidth: title?.getBoundingClientRect().width };
  }, selector);
}

// The base64url sync code of a profile, written independently of the panel's codec.
export function syncCode(profile) {
  return 'tvk://v1/' + Buffer.from(JSON.stringify(profile), 'utf8').toString('base64url');
}

export function localVpnProfile(over = {}) {
  return {
    relay_mode: 'local_vpn',
    local_vpn: { kind: 'local_proxy', protocol: 'socks5', host: '127.0.0.1', port: 7890, process_name: null, label: null },
    label: '东京家宽',
    server_ip: '127.0.0.1:7890',
    provisioned_at: '2026-12-01T08:00:00.000Z',
    reality: { port: 0, uuid: '', public_key: '', short_id: '', sni: '', flow: '' },
    hysteria2: { port: 0, password: '', sni: '', sha256_pin: '' },
    isp_landing: {
      enabled: true,
      protocol: 'socks5',
      explicit_protocol: false,
      server: '203.0.113.7',
      port: 1080,
      username: null,
      password: null,
      scope: 'ai_only',
    },
    routing_mode: 'rule',
    xray_version: null,
    hysteria_version: null,
    ...over,
  };
}
