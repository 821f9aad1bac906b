// One user's machine for a bridge run: a stand-in host, the loopback peers,
// the test adapter that carries the page's bridge calls to the real
// dispatcher, and a browser on the panel it serves.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { join } from 'node:path';
import { DIST, openBrowser } from './harness.mjs';
import { BIN_DIR, makeHost } from './standin-host.mjs';

export async function startAdapter(env) {
  const proc = spawn(join(BIN_DIR, 'panel_bridge_server'), [DIST], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let log = '';
  proc.stderr.on('data', (d) => (log += d));
  const lines = createInterface({ input: proc.stdout });
  const port = await new Promise((ok, fail) => {
    lines.on('line', (l) => {
      log += l + '\n';
      const m = /^LISTENING (\d+)$/.exec(l);
      if (m) ok(Number(m[1]));
    });
    proc.once('exit', (code) => fail(new Error(`adapter ended (${code}): ${log}`)));
  });
  const url = `http://127.0.0.1:${port}/`;
  return {
    url,
    log: () => log,
    // A call straight to the dispatcher, as the page would make it.
    async invoke(command, args = {}) {
      const r = await fetch(`${url}__bridge`, { method: 'POST', body: JSON.stringify({ command, args }) });
      return r.json();
    },
    // Closing its input makes the adapter stop the shield and end.
    async stop() {
      if (proc.exitCode !== null) return;
      const gone = new Promise((ok) => proc.once('exit', ok));
      proc.stdin.end();
      const timer = setTimeout(() => proc.kill('SIGKILL'), 15000);
      await gone;
      clearTimeout(timer);
    },
  };
}

export async function startSession({ env = {}, beforeStart } = {}) {
  const host = await makeHost();
  if (beforeStart) await beforeStart(host);
  const adapter = await startAdapter({ ...host.env, ...env });
  const browser = await openBrowser({ bridgeUrl: `${adapter.url}__bridge` });
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: adapter.url });
  return {
    host,
    adapter,
    browser,
    page: browser.page,
    // Answers the processes of this host still running once the adapter
    // ended (none is expected), after ending them.
    async close() {
      await browser.close();
      await adapter.stop();
      const left = await host.processes();
      await host.close();
      return left;
    },
  };
}
