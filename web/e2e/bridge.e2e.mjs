// The built panel against the real command dispatcher on the stand-ins,
// through the test adapter. Runs inside a private network namespace (see
// in-netns.sh): the shield's port 17890 and the local VPN's 7890 are fixed.
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createServer as createTcpServer } from 'node:net';
import { after, before, describe, test } from 'node:test';
import { measureValues, twoFrames } from './harness.mjs';
import { startSession } from './session.mjs';
import {
  connectThroughProxy,
  freePort,
  getThroughProxy,
  initialHostState,
  startMicrosocks,
  startTinyproxy,
  startWebServer,
  waitForPort,
} from './standin-host.mjs';

const shown = (page, text, timeout = 10000) => page.getByText(text, { exact: true }).first().waitFor({ timeout });
const bannerOf = (page) => page.locator('.apple-glass');

// The banner of that kind, once it shows (a banner of another kind fails at once).
async function bannerText(page, kind) {
  const b = bannerOf(page);
  await b.waitFor({ timeout: 20000 });
  if (kind) {
    const seen = await b.getAttribute('data-kind');
    assert.equal(seen, kind, await b.innerText());
  }
  return (await b.innerText()).trim();
}

// Closes the banner, if any, so that the next one is the next action's.
async function closeBanner(page) {
  if ((await bannerOf(page).count()) === 0) return;
  await page.getByRole('button', { name: '关闭', exact: true }).click();
  await bannerOf(page).waitFor({ state: 'detached' });
}

// What the guard status adds to several success banners.
const suffix = (g) => (g.webrtc_protected || g.timezone_synced ? ` · ${g.detail}` : '');

let peers;

before(async () => {
  const dir = await mkdtemp(join(tmpdir(), 'tovrin-e2e-peers-'));
  const ispPort = await freePort();
  peers = {
    dir,
    vpn: await startMicrosocks(7890),
    ispPort,
    isp: await startTinyproxy(dir, ispPort),
    web: await startWebServer('reached-through-the-shield'),
  };
});

after(async () => {
  await peers?.vpn.stop();
  await peers?.isp.stop();
  await peers?.web.close();
  if (peers) await rm(peers.dir, { recursive: true, force: true });
});

describe('a user on a machine with a local VPN', () => {
  let s;
  before(async () => {
    s = await startSession();
  });
  after(async () => {
    // Nothing of the shield is left running.
    assert.deepEqual(await s?.close(), []);
    await assert.rejects(waitForPort(17890, 300));
  });

  // The shield is on and the host's proxies point at it.
  async function expectShieldOn(page, host, adapter) {
    const status = (await adapter.invoke('get_shield_status')).value;
    const guard = (await adapter.invoke('get_env_guard_status')).value;
    assert.equal(status.shield_active, true);
    assert.equal(await bannerText(page, 'success'), (status.last_message || '防泄漏护盾已启动') + suffix(guard));
    await shown(page, '保护中');
    await shown(page, `静态 ISP · 127.0.0.1:${peers.ispPort} (HTTP)`);
    await shown(page, '已接管');
    await shown(page, '运行中');

    const net = (await host.state()).network.services[0];
    for (const kind of ['web', 'secure_web', 'socks'])
      assert.deepEqual(net[kind], { enabled: true, server: '127.0.0.1', port: 17890 }, kind);
    assert.match(await getThroughProxy(17890, peers.web.port), /reached-through-the-shield/);
    assert.match(await connectThroughProxy(17890, peers.web.port), /reached-through-the-shield/);
  }

  test('first run: scan prefill, quick setup, auto start', async () => {
    const { page, host, adapter } = s;
    await page.goto(adapter.url);
    await shown(page, '独立运行环境');
    await shown(page, '已自动就绪');
    await page.getByRole('button', { name: /手动指定本机 VPN 端口/ }).click();
    assert.equal(await page.getByRole('spinbutton', { name: '端口' }).inputValue(), '7890');
    await page.getByRole('button', { name: /手动指定本机 VPN 端口/ }).click();

    await page.getByLabel('静态 ISP 连接串').fill(`127.0.0.1:${peers.ispPort}`);
    await shown(page, `已识别：127.0.0.1:${peers.ispPort}`);
    await page.getByRole('button', { name: '保存并开启防泄漏护盾' }).click();
    await shown(page, '护盾已开启', 30000);
    await expectShieldOn(page, host, adapter);
    // The setup aligned the time zone, so the banner carries the guard's words.
    const guard = (await adapter.invoke('get_env_guard_status')).value;
    assert.notEqual(suffix(guard), '', JSON.stringify(guard));
    assert.deepEqual(s.browser.problems, []);
  });

  test('a running shield at every window size: no value is cut, the guard title keeps its room', async () => {
    const { page } = s;
    // the setup backed up the zone, so both guard buttons show
    await page.getByRole('button', { name: '还原原时区与 WebRTC' }).waitFor();
    try {
      for (const [width, height] of [
        [920, 620],
        [1060, 740],
      ]) {
        await page.setViewportSize({ width, height });
        await twoFrames(page);
        const m = await measureValues(page);
        assert.equal(m.count, 11, `${width}x${height}`);
        assert.deepEqual(
        { cut: m.cut, wrapped: m.wrapped, monoWords: m.monoWords, plainCodes: m.plainCodes },
        { cut: [], wrapped: [], monoWords: [], plainCodes: [] },
        `${width}x${height}`,
      );
        assert.ok(m.guardTitleWidth >= 300, `${width}x${height}: guard title ${m.guardTitleWidth} px wide`);
      }
    } finally {
      await page.setViewportSize({ width: 1060, height: 740 });
    }
  });

  test('routing mode: a reselect fires again; the rules are fetched anew, copied whole and scroll', async () => {
    const { page } = s;
    await page.getByRole('button', { name: '规则审查' }).click();
    const ruleText = await page.getByTestId('mihomo-config').innerText();
    await page.getByRole('button', { name: '防泄漏护盾' }).click();
    const global = '已切换为「全局严格模式」：除局域网外，全部外部连接优先走静态 ISP 出口。';
    await closeBanner(page);
    await page.getByRole('button', { name: '全局严格' }).click();
    assert.equal(await bannerText(page, 'info'), global);
    await closeBanner(page);
    await page.getByRole('button', { name: '全局严格' }).click();
    assert.equal(await bannerText(page, 'info'), global);
    await page.getByRole('button', { name: '规则审查' }).click();
    const block = page.getByTestId('mihomo-config');
    const globalText = await block.innerText();
    assert.notEqual(globalText, ruleText);
    // The whole text, copied verbatim; the block scrolls instead of growing.
    await closeBanner(page);
    await page.getByRole('button', { name: '复制配置' }).click();
    await shown(page, '已复制');
    const bundle = await s.adapter.invoke('preview_dry_run_bundle', {
      profile: JSON.parse(await readFile(s.host.profilePath, 'utf8')),
      mode: 'global',
    });
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), bundle.value.mihomo_config);
    const scroll = await block.evaluate((el) => {
      const before = el.scrollTop;
      el.scrollTop = 200;
      return { tall: el.scrollHeight > el.clientHeight, moved: el.scrollTop - before, height: el.clientHeight };
    });
    assert.deepEqual(scroll, { tall: true, moved: 200, height: scroll.height });
    assert.ok(scroll.height <= 560);
    await page.getByRole('button', { name: '防泄漏护盾' }).click();
    await page.getByRole('button', { name: '规则模式' }).click();
    await shown(page, '已切换为「规则模式（默认）」：国内与苹果直连，Claude 严锁静态 ISP，普通海外走本机 VPN 省流量。');
  });

  test('ISP editor: a scheme line is explicit, a port edit clears it, bad input', async () => {
    const { page, host } = s;
    const saved = async () => JSON.parse(await readFile(host.profilePath, 'utf8')).isp_landing;
    const save = () => page.getByRole('button', { name: '保存并自动识别协议' }).click();

    await page.getByRole('button', { name: '更换 ISP' }).click();
    await page.getByLabel('一行快速粘贴识别').fill(`http://127.0.0.1:${peers.ispPort}`);
    await page.getByRole('button', { name: '识别', exact: true }).click();
    await closeBanner(page);
    await save();
    assert.match(await bannerText(page, 'success'), new RegExp(`^已更新静态 ISP \\(127\\.0\\.0\\.1:${peers.ispPort} · 自动识别为 HTTP\\)`));
    assert.equal((await saved()).explicit_protocol, true);

    await page.getByRole('button', { name: '更换 ISP' }).click();
    // A real edit: the field goes through another value back to the port.
    await page.getByLabel('端口').fill('1');
    await page.getByLabel('端口').fill(String(peers.ispPort));
    await closeBanner(page);
    await save();
    await bannerText(page, 'success');
    await shown(page, '护盾已开启');
    await page.waitForFunction(() => !document.body.innerText.includes('静态住宅 ISP 配置'));
    assert.equal((await saved()).explicit_protocol, false);

    await page.getByRole('button', { name: '更换 ISP' }).click();
    await page.getByLabel('静态 ISP 地址 / 主机').fill('  ');
    await closeBanner(page);
    await save();
    await twoFrames(page);
    assert.equal(await bannerOf(page).count(), 0);
    await shown(page, '静态住宅 ISP 配置');

    await page.getByLabel('静态 ISP 地址 / 主机').fill('127.0.0.1');
    await page.getByLabel('端口').fill('70000');
    await closeBanner(page);
    await save();
    assert.match(await bannerText(page, 'error'), /ispLanding/);
    assert.equal((await saved()).port, peers.ispPort);
  });

  test('sync code: copy, then import it back; a broken code is refused', async () => {
    const { page, host } = s;
    const before = JSON.parse(await readFile(host.profilePath, 'utf8'));
    await closeBanner(page);
    await page.getByRole('button', { name: '复制同步码' }).click();
    await shown(page, '已复制同步码');
    const code = await page.evaluate(() => navigator.clipboard.readText());
    assert.match(code, /^tvk:\/\/v1\/[A-Za-z0-9_-]+$/);

    await page.getByRole('button', { name: '快速配置' }).click();
    await page.getByRole('button', { name: '更换静态 ISP' }).click();
    await page.getByRole('button', { name: /点此导入/ }).click();
    await page.getByLabel('同步码').fill(code.slice(0, 30));
    await page.getByRole('button', { name: '立即导入' }).click();
    await shown(page, '无法识别此同步码，请确认以 tvk://v1/ 开头并复制完整。');
    await page.getByLabel('同步码').fill(`  ${code}\n`);
    await closeBanner(page);
    await page.getByRole('button', { name: '立即导入' }).click();
    assert.equal(await bannerText(page, 'success'), `已导入配置档案：${before.label}`);
    await shown(page, '护盾已开启');
    const after = JSON.parse(await readFile(host.profilePath, 'utf8'));
    assert.deepEqual(after, { ...before, xray_version: null, hysteria_version: null });
  });

  test('health check: tiles and probe rows from the native check', async () => {
    const { page } = s;
    await page.getByRole('button', { name: '标准体检' }).first().click();
    await page.getByRole('button', { name: '立即自检' }).click();
    await shown(page, '综合结果', 30000);
    await shown(page, '预期静态 ISP');
    const rows = await page.locator('section').last().locator('div.divide-y > div').count();
    assert.ok(rows > 0, 'probe rows');
    await twoFrames(page);
  });

  test('stop whose proxy restore fails shows an error banner', async () => {
    const { page, host } = s;
    const st = await host.state();
    st.inject = [{ tool: 'networksetup', args_prefix: ['-setwebproxy'], times: 5, exit: 4, stdout: '** Error: boom\n' }];
    await host.setState(st);
    try {
      await page.getByRole('button', { name: '防泄漏护盾' }).click();
      await closeBanner(page);
      await page.getByRole('button', { name: '关闭护盾' }).click();
      assert.ok((await bannerText(page, 'error')).length > 0);
    } finally {
      const clean = await host.state();
      delete clean.inject;
      await host.setState(clean);
    }
    // The emergency restore then puts the host back.
    await closeBanner(page);
    await page.getByRole('button', { name: '紧急恢复网络' }).click();
    await bannerText(page, 'success');
    await shown(page, '护盾已就绪');
    assert.deepEqual((await host.state()).network, initialHostState().network);
  });

  test('shield on and off again leaves the network as it was', async () => {
    const { page, host } = s;
    await page.getByRole('button', { name: '开启护盾' }).click();
    await shown(page, '护盾已开启', 30000);
    await closeBanner(page);
    await page.getByRole('button', { name: '关闭护盾' }).click();
    await shown(page, '护盾已就绪', 30000);
    assert.equal(await bannerText(page, 'success'), (await s.adapter.invoke('get_shield_status')).value.last_message || '护盾已关闭');
    assert.deepEqual((await host.state()).network, initialHostState().network);
    await assert.rejects(waitForPort(17890, 300));
  });

  test('clear: back to quick setup, report kept, a fresh scan', async () => {
    const { page } = s;
    await page.getByRole('button', { name: '快速配置' }).click();
    await closeBanner(page);
    await page.getByRole('button', { name: '清除当前配置' }).click();
    await shown(page, '填入静态 ISP，一键锁定纯净出口');
    await shown(page, '待配置');
    assert.equal(await bannerText(page, 'info'), '已清除当前配置，可重新粘贴静态 ISP 快速开始。');
    await shown(page, '已自动就绪');
    await page.getByRole('button', { name: '标准体检' }).first().click();
    await shown(page, '综合结果');
    await page.getByRole('button', { name: '规则审查' }).click();
    await shown(page, '暂无已生成的配置');
    assert.deepEqual(s.browser.problems, []);
  });
});

describe('a host in safe mode', () => {
  test('quick setup saves without starting; the switch stays locked', async () => {
    const s = await startSession({ env: { TOVRIN_SAFE_MODE: '1' } });
    try {
      const { page, adapter, host } = s;
      await page.goto(adapter.url);
      await shown(page, 'Safe Mode（只读）');
      await page.getByLabel('静态 ISP 连接串').fill(`127.0.0.1:${peers.ispPort}:u:p`);
      await page.getByRole('button', { name: '保存静态 ISP 并预览规则' }).click();
      assert.equal(await bannerText(page, 'success'), '静态 ISP (127.0.0.1) 配置已保存');
      await shown(page, '宿主机 Safe Mode');
      await shown(page, '只读锁定');
      assert.equal(await page.getByRole('button', { name: '开启护盾' }).isDisabled(), true);
      const notice = await page.getByText('宿主机保护已锁定：').locator('..').innerText();
      assert.match(notice, /TOVRIN_SAFE_MODE=1/);
      assert.deepEqual((await host.state()).network, initialHostState().network);
    } finally {
      await s.close();
    }
  });
});

describe('start-up and start failures', () => {
  test('an unreadable profile shows the start-up failure banner', async () => {
    const s = await startSession({
      beforeStart: async (host) => {
        await mkdir(dirname(host.profilePath), { recursive: true });
        await writeFile(host.profilePath, '{"label": ');
      },
    });
    try {
      const { page, adapter } = s;
      await page.goto(adapter.url);
      assert.match(await bannerText(page, 'error'), /^初始化状态失败：解析本地档案失败: /);
      await shown(page, '填入静态 ISP，一键锁定纯净出口');
      await shown(page, '待配置');
      assert.equal(await page.getByText('独立运行环境').count(), 0);
      assert.equal(await page.getByText('未检测到').count(), 1);
    } finally {
      await s.close();
    }
  });

  test('a start that fails after the setup keeps the quick-setup tab', async () => {
    // Another program holds the shield's port, so the engine cannot start.
    const squatter = createTcpServer();
    await new Promise((ok) => squatter.listen(17890, '127.0.0.1', ok));
    const s = await startSession();
    try {
      const { page, adapter, host } = s;
      await page.goto(adapter.url);
      await shown(page, '独立运行环境');
      // The scan's prefill lands first, so the hand-set port stands.
      await shown(page, '已自动就绪');
      await page.getByLabel('静态 ISP 连接串').fill(`127.0.0.1:${peers.ispPort}`);
      await page.getByRole('button', { name: '保存并开启防泄漏护盾' }).click();
      const text = await bannerText(page, 'error');
      assert.ok(text.length > 0);
      await shown(page, '填入静态 ISP，一键锁定纯净出口');
      await shown(page, '待配置');
      assert.deepEqual((await host.state()).network, initialHostState().network);
    } finally {
      await s.close();
      await new Promise((ok) => squatter.close(ok));
    }
  });
});
