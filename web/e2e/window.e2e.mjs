// The real app in a real window: the `tovrin` binary under Xvfb, driven with
// the pointer and keyboard as a user would (xdotool), on a stand-in host.
// Run through window-e2e.sh (private network namespace, Xvfb, session bus).
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { isDeepStrictEqual, promisify } from 'node:util';
import {
  BIN_DIR,
  connectThroughProxy,
  freePort,
  getThroughProxy,
  initialHostState,
  makeHost,
  startMicrosocks,
  startTinyproxy,
  startWebServer,
  waitForPort,
} from './standin-host.mjs';
import { pixelOf, screenshot } from './xwd-png.mjs';

const run = promisify(execFile);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const ARTIFACTS = resolve(process.env.TOVRIN_E2E_ARTIFACTS ?? 'e2e-artifacts');

// Points in the 1060 x 740 window, in CSS pixels of the panel's layout.
const NAV = { connect: [115, 100], shield: [115, 139], check: [115, 179], templates: [115, 218] };
const ISP_LINE = [645, 405];
const SHIELD_SWITCH = [957, 164];
// Left of the switch's label: its fill, blue only while the shield is off.
const SWITCH_FILL = [913, 164];
const RUN_CHECK = [951, 340];

async function until(what, predicate, limitMs = 20000) {
  const end = Date.now() + limitMs;
  for (;;) {
    if (await predicate()) return;
    if (Date.now() > end) {
      // What the window showed then, for whoever reads the failure.
      if (win) await shot(`failed-${what.replaceAll(' ', '-')}`).catch(() => {});
      throw new Error(`timed out waiting for ${what}; the app said:\n${app?.log}`);
    }
    await sleep(100);
  }
}

const xdo = (...args) => run('xdotool', args.map(String));

let host;
let peers;
let app;
let win;

async function click([x, y]) {
  await xdo('mousemove', '--window', win.id, x, y);
  await xdo('click', '1');
  await sleep(150);
}

// The colour at a point of the window, from the screen.
async function pixel([x, y]) {
  const { stdout } = await run('xwd', ['-root', '-silent'], { encoding: 'buffer', maxBuffer: 64 << 20 });
  return pixelOf(stdout, win.x + x, win.y + y);
}

// The accent blue #007AFF of the active tab's row.
const isAccent = ([r, g, b]) => r < 40 && g > 100 && g < 140 && b > 230;

// Clicks a tab's row until it is the active one (a click during a re-render
// can go astray, and a user would simply click again).
async function openTab(name) {
  await until(`the ${name} tab`, async () => {
    if (isAccent(await pixel([200, NAV[name][1]]))) return true;
    await click(NAV[name]);
    return false;
  }, 10000);
}

async function shot(name) {
  // Two frames at 60 Hz and the compositor's turn; the page has no timers of its own.
  await sleep(400);
  await screenshot(join(ARTIFACTS, `${name}.png`), { x: win.x, y: win.y, w: win.w, h: win.h });
}

async function network() {
  return (await host.state()).network;
}

before(async () => {
  await mkdir(ARTIFACTS, { recursive: true });
  host = await makeHost();
  const dir = await mkdtemp(join(tmpdir(), 'tovrin-window-peers-'));
  const ispPort = await freePort();
  peers = {
    dir,
    ispPort,
    vpn: await startMicrosocks(7890),
    isp: await startTinyproxy(dir, ispPort),
    web: await startWebServer('reached-through-the-shield'),
  };
  const runtime = join(host.base, 'runtime');
  await mkdir(runtime, { mode: 0o700 });
  app = spawn(join(BIN_DIR, 'tovrin'), [], {
    env: { ...host.env, XDG_RUNTIME_DIR: runtime },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  app.log = '';
  app.stdout.on('data', (d) => (app.log += d));
  app.stderr.on('data', (d) => (app.log += d));
  // A search walks every window; one that GTK drops meanwhile fails it (BadWindow), so search again.
  let id = '';
  await until('the main window', async () => {
    const found = await xdo('search', '--onlyvisible', '--name', '^tovrin$').catch(() => ({ stdout: '' }));
    id = found.stdout.trim().split('\n')[0];
    return id !== '';
  }, 60000);
  const geo = (await xdo('getwindowgeometry', '--shell', id)).stdout;
  const v = Object.fromEntries(geo.trim().split('\n').map((l) => l.split('=')));
  win = { id, x: Number(v.X), y: Number(v.Y), w: Number(v.WIDTH), h: Number(v.HEIGHT) };
  await xdo('windowfocus', id);
});

after(async () => {
  // After a failure part-way, end the app; host.close() ends what outlived it.
  if (app && app.exitCode === null) {
    const gone = new Promise((ok) => app.once('exit', ok));
    app.kill('SIGTERM');
    const timer = setTimeout(() => app.kill('SIGKILL'), 10000);
    await gone;
    clearTimeout(timer);
  }
  await peers?.vpn.stop();
  await peers?.isp.stop();
  await peers?.web.close();
  if (peers) await rm(peers.dir, { recursive: true, force: true });
  await host?.close();
});

test('the full cycle in the real window', async () => {
  assert.deepEqual([win.w, win.h], [1060, 740], 'the main window opens at its defined size');
  // The panel is painted (the active tab's row is blue), then its start-up reads land.
  await until('the panel to be painted', async () => isAccent(await pixel([200, NAV.connect[1]])), 60000);
  await sleep(2000);
  await shot('01-first-run');

  // Quick setup: paste the ISP line and press Enter; the shield starts.
  await click(ISP_LINE);
  await xdo('type', '--delay', '20', `127.0.0.1:${peers.ispPort}`);
  await xdo('key', 'Return');
  await until('the system proxy to point at the shield', async () => {
    const s = (await network()).services[0];
    return ['web', 'secure_web', 'socks'].every((k) => s[k].enabled && s[k].server === '127.0.0.1' && s[k].port === 17890);
  }, 30000);
  await waitForPort(17890);
  assert.match(await getThroughProxy(17890, peers.web.port), /reached-through-the-shield/);
  assert.match(await connectThroughProxy(17890, peers.web.port), /reached-through-the-shield/);
  // The setup's answer moves the panel to the shield tab (its row turns blue).
  await until('the shield tab', async () => isAccent(await pixel([200, NAV.shield[1]])), 30000);
  const profile = JSON.parse(await readFile(host.profilePath, 'utf8'));
  assert.equal(profile.isp_landing.server, '127.0.0.1');
  assert.equal(profile.isp_landing.protocol, 'http', 'the start probed the ISP landing');
  await shot('02-shield-on');

  // Health check.
  await openTab('check');
  await click(RUN_CHECK);
  await sleep(3000);
  await shot('03-health-check');

  // Shield off: the host is as it was.
  await openTab('shield');
  await shot('04-shield-before-off');
  await click(SHIELD_SWITCH);
  await until('the shield to be off', async () => (await network()).services[0].web.port !== 17890, 20000);
  // The panel shows it: the switch is the blue "start" button again.
  await xdo('mousemove', '--window', win.id, 600, 700);
  await until('the panel to show the shield off', async () => isAccent(await pixel(SWITCH_FILL)), 20000);
  await shot('05-shield-off');
  assert.deepEqual(await network(), initialHostState().network);
  await assert.rejects(waitForPort(17890, 300));

  // A look at each tab.
  for (const name of Object.keys(NAV)) {
    await openTab(name);
    await shot(`tab-${name}`);
  }
  // The foot of the shield page, where the guard card holds the setup's
  // backup, at the default size and then the smallest the window allows.
  await openTab('shield');
  await xdo('mousemove', '--window', win.id, 600, 400);
  await xdo('click', '--repeat', '25', '5');
  await shot('tab-shield-foot-1060x740');
  await xdo('windowsize', win.id, 920, 620);
  win = { ...win, w: 920, h: 620 };
  await xdo('mousemove', '--window', win.id, 600, 400);
  await xdo('click', '--repeat', '25', '5');
  await shot('tab-shield-foot-920x620');

  // Quit (the tray's quit and the session's end take the same path).
  const exited = new Promise((ok) => app.once('exit', (code, signal) => ok({ code, signal })));
  app.kill('SIGTERM');
  assert.deepEqual(await exited, { code: 0, signal: null }, app.log);
  assert.deepEqual(await network(), initialHostState().network);
  await assert.rejects(waitForPort(17890, 300));
  await until('every process of the app to end', async () => (await host.processes()).length === 0, 10000);
});
