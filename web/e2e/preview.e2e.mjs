// The built panel opened in an ordinary browser, with no bridge at all; the
// last scenarios give it a shell of fixed answers (a health report, a long
// rule set, a guard that has run).
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { localVpnProfile, measureValues, openBrowser, serveDist, syncCode, twoFrames } from './harness.mjs';

let server;
let browser;

before(async () => {
  server = await serveDist();
  browser = await openBrowser();
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
});

after(async () => {
  await browser?.close();
  await server?.close();
});

const shown = (page, text) => page.getByText(text, { exact: true }).first().waitFor({ timeout: 5000 });
const banner = (page) => page.getByRole('status').or(page.getByRole('alert')).first();

test('opens as a read-only preview on the quick-setup tab', async () => {
  const { page, problems } = browser;
  problems.length = 0;
  await page.goto(server.url);
  await shown(page, '填入静态 ISP，一键锁定纯净出口');
  await shown(page, 'Safe Mode（只读）');
  // The footer writes the system in capitals by a text transform.
  assert.equal(await page.getByText('browser-preview', { exact: true }).innerText(), 'BROWSER-PREVIEW');
  await shown(page, '未检测到');
  await shown(page, '浏览器预览模式无法扫描本机 VPN 端口');
  await shown(page, '待配置');

  const submit = page.getByRole('button', { name: '保存静态 ISP 并预览规则' });
  assert.equal(await submit.isDisabled(), true, 'no ISP record yet');
  await page.getByLabel('静态 ISP 连接串').fill('socks5://User:pw@ISP.Example.net:1080');
  await shown(page, '已识别：isp.example.net:1080 · 含账密');
  await shown(page, '协议：SOCKS5');
  await page.getByLabel('静态 ISP 连接串').fill('just words');
  await shown(page, '格式暂未识别，请按「IP地址:端口:用户名:密码」完整粘贴');
  await page.getByLabel('静态 ISP 连接串').fill('203.0.113.7:8080');
  await shown(page, '启动时自动探测 HTTP / SOCKS5');

  // Quick setup has no preview: the page's own error shows in the banner.
  await submit.click();
  await page.locator('.apple-glass').waitFor();
  const text = await page.locator('.apple-glass').innerText();
  assert.match(text, /invoke/, text);
  await shown(page, '填入静态 ISP，一键锁定纯净出口');
  assert.deepEqual(problems, []);
});

test('imports a sync code, then shows every tab in safe mode', async () => {
  const { page, problems } = browser;
  problems.length = 0;
  await page.goto(server.url);
  await shown(page, 'Safe Mode（只读）');

  await page.getByRole('button', { name: /点此导入/ }).click();
  const area = page.getByLabel('同步码');
  await area.fill('tvk://v2/broken');
  await page.getByRole('button', { name: '立即导入' }).click();
  await shown(page, '无法识别此同步码，请确认以 tvk://v1/ 开头并复制完整。');
  // The longest first hop an IPv4 address and port make.
  const hop = { kind: 'local_proxy', protocol: 'http', host: '192.168.100.200', port: 17897, process_name: null, label: null };
  await area.fill(syncCode(localVpnProfile({ local_vpn: hop, server_ip: '192.168.100.200:17897' })));
  await page.getByRole('button', { name: '立即导入' }).click();

  await shown(page, '已导入配置档案：东京家宽');
  await twoFrames(page);
  const m = await measureValues(page);
  assert.deepEqual({ cut: m.cut, wrapped: m.wrapped }, { cut: [], wrapped: [] });
  await shown(page, '宿主机 Safe Mode');
  await shown(page, '只读锁定');
  await shown(page, '已就绪');
  const notice = await page.getByText('宿主机保护已锁定：').locator('..').innerText();
  assert.match(notice, /所有网络操作已锁定为只读。$/);
  assert.equal(await page.getByRole('button', { name: '开启护盾' }).isDisabled(), true);
  assert.equal(await page.getByRole('button', { name: '同步时区与 WebRTC' }).isDisabled(), true);
  await shown(page, '托盘后台运行');
  await shown(page, '缺失');

  // Routing mode: the preview answers the chosen mode; a click on it fires again.
  await page.getByRole('button', { name: '全局严格' }).click();
  await shown(page, '已切换为「全局严格模式」：除局域网外，全部外部连接优先走静态 ISP 出口。');
  assert.equal(await page.getByRole('button', { name: '全局严格' }).getAttribute('aria-pressed'), 'true');
  await page.getByRole('button', { name: '关闭', exact: true }).click();
  await page.getByRole('button', { name: '全局严格' }).click();
  await shown(page, '已切换为「全局严格模式」：除局域网外，全部外部连接优先走静态 ISP 出口。');

  // Port test answers the preview's refusal for the first hop.
  await page.getByRole('button', { name: '测试本机 VPN 端口' }).click();
  await shown(page, '浏览器预览模式无法发起原生 TCP 探针');

  // Copy buttons confirm a successful clipboard write.
  await page.getByRole('button', { name: '复制 HTTPS_PROXY=127.0.0.1:17890' }).click();
  await shown(page, '已复制命令');
  assert.equal(
    await page.evaluate(() => navigator.clipboard.readText()),
    'export HTTP_PROXY=http://127.0.0.1:17890 HTTPS_PROXY=http://127.0.0.1:17890',
  );

  await page.getByRole('button', { name: '查看生成的 mihomo 分流规则' }).click();
  await shown(page, '规则审查');
  const config = await page.getByTestId('mihomo-config').innerText();
  assert.match(config, /^# /);

  await page.getByRole('button', { name: '标准体检', exact: true }).first().click();
  await shown(page, 'ip.net.coffee/claude 标准检测');
  await shown(page, '比对基准：静态 ISP 203.0.113.7');
  await page.getByRole('button', { name: '立即自检' }).click();
  await page.getByText(/^原生体检执行失败：/).waitFor();

  await page.getByRole('button', { name: '快速配置' }).click();
  await page.getByRole('button', { name: '清除当前配置' }).click();
  await shown(page, '已清除当前配置，可重新粘贴静态 ISP 快速开始。');
  await shown(page, '填入静态 ISP，一键锁定纯净出口');
  await twoFrames(page);
  assert.deepEqual(problems, []);
});

// The shared content region's scroll offset.
const contentTop = (page) => page.getByTestId('content').evaluate((el) => el.scrollTop);

test('at the smallest window: tabs open at their top, a minimal code shows the shield, nothing is cut', async () => {
  const { page, problems } = browser;
  problems.length = 0;
  await page.setViewportSize({ width: 920, height: 620 });
  try {
    await page.goto(server.url);
    await shown(page, 'Safe Mode（只读）');

    // The import form sits below the fold: filling it scrolls there.
    await page.getByRole('button', { name: /点此导入/ }).click();
    const minimal = { relay_mode: 'local_vpn', isp_landing: { enabled: true, server: '1.2.3.4', port: 1080 } };
    await page.getByLabel('同步码').fill(syncCode(minimal));
    assert.ok((await contentTop(page)) > 0, 'scrolled down to the import form');
    await page.getByRole('button', { name: '立即导入' }).click();
    await shown(page, '已导入配置档案：本机 VPN + 静态 ISP (1.2.3.4)');
    await shown(page, '静态 ISP · 1.2.3.4:1080 (SOCKS5)');
    assert.ok((await page.locator('#root').innerHTML()).length > 0);
    assert.equal(await contentTop(page), 0);
    assert.equal(await page.getByRole('heading', { name: '防泄漏护盾' }).isVisible(), true);
    assert.equal(await page.getByRole('button', { name: '开启护盾' }).isVisible(), true);

    for (const [width, height] of [
      [920, 620],
      [1060, 740],
      [1440, 900],
    ]) {
      await page.setViewportSize({ width, height });
      await twoFrames(page);
      const m = await measureValues(page);
      assert.equal(m.count, 11, `${width}x${height}: eight card values, two guard values, the system`);
      assert.deepEqual(
        { cut: m.cut, wrapped: m.wrapped, monoWords: m.monoWords, plainCodes: m.plainCodes },
        { cut: [], wrapped: [], monoWords: [], plainCodes: [] },
        `${width}x${height}`,
      );
      assert.ok(m.guardTitleWidth >= 300, `${width}x${height}: guard title ${m.guardTitleWidth} px wide`);
    }
    assert.deepEqual(problems, []);
  } finally {
    await page.setViewportSize({ width: 1060, height: 740 });
  }
});

// A shell whose native check reports the widest values its tiles hold: a
// full dotted IPv4 exit, and an ISP given by its host name.
const LONG_ISP = 'static-isp-gw03.tokyo.example.net';
const longValuesShell = () => ({
  get_environment_safety: {
    os: 'macos',
    safe_mode: false,
    reason: '',
    host_orvell_detected: false,
    mihomo_binary_found: true,
    mihomo_binary_path: '/Applications/tovrin.app/Contents/MacOS/mihomo',
    ssh_binary_found: true,
    app_data_dir: '/Users/u/Library/Application Support/tovrin',
  },
  load_profile: localVpnProfile({ isp_landing: { ...localVpnProfile().isp_landing, server: LONG_ISP } }),
  get_shield_status: {
    shield_active: false,
    mihomo_running: false,
    killswitch_active: false,
    sysproxy_active: false,
    relay_mode: 'local_vpn',
    local_vpn_target: '127.0.0.1:7890',
    routing_mode: 'rule',
    safe_mode: false,
    active_server_ip: null,
    active_isp_ip: null,
    expected_egress_ip: null,
    mixed_port: 17890,
    controller_port: 19090,
    last_message: '',
  },
  detect_local_vpn: {
    detected: true,
    kind: 'local_proxy',
    protocol: 'socks5',
    host: '127.0.0.1',
    port: 7890,
    process_name: null,
    raw_system_proxy: null,
    tun_adapters: [],
    detail: '',
  },
  get_env_guard_status: {
    webrtc_protected: false,
    webrtc_browsers: [],
    current_timezone: 'Asia/Shanghai',
    target_timezone: null,
    original_timezone: null,
    timezone_synced: false,
    has_backup: false,
    detail: '',
  },
  run_health_check: {
    checked_at: '2026-12-01T08:00:00.000Z',
    overall: 'warn',
    detected_ipv4: '255.255.255.255',
    cloudflare_ip: '255.255.255.255',
    cloudflare_loc: 'JP',
    cloudflare_colo: 'NRT',
    expected_server_ip: LONG_ISP,
    relay_vps_ip: null,
    isp_chained: true,
    probes: [
      { id: 'egress_ipv4', name: '静态 ISP 域名入口出口校验', status: 'warn', detail: '出口 255.255.255.255', latency_ms: 412 },
    ],
  },
});

test('health report tiles: long values wrap whole within one row of four', async () => {
  const shell = await openBrowser({ bridgeAnswers: longValuesShell() });
  const { page, problems } = shell;
  try {
    await page.goto(server.url);
    await page.getByRole('heading', { name: '防泄漏护盾' }).waitFor();
    await page.getByRole('button', { name: '标准体检', exact: true }).first().click();
    await shown(page, `比对基准：静态 ISP ${LONG_ISP}`);
    await page.getByRole('button', { name: '立即自检' }).click();
    await shown(page, '预期静态 ISP');
    for (const [width, height] of [
      [920, 620],
      [1060, 740],
    ]) {
      await page.setViewportSize({ width, height });
      await twoFrames(page);
      const m = await measureValues(page, '[data-testid="tile-value"]');
      const texts = await page.getByTestId('tile-value').allInnerTexts();
      assert.deepEqual(texts, ['255.255.255.255', 'JP / NRT', LONG_ISP]);
      assert.deepEqual(
        { cut: m.cut, monoWords: m.monoWords, plainCodes: m.plainCodes },
        { cut: [], monoWords: [], plainCodes: [] },
        `${width}x${height}`,
      );
      const tops = await page.getByTestId('health-tile').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().top));
      assert.deepEqual(tops, Array(4).fill(tops[0]), `${width}x${height}: one row`);
    }
    assert.deepEqual(problems, []);
  } finally {
    await shell.close();
  }
});

// A rule set of the length the native renderer gives.
const LONG_CONFIG = [
  'mixed-port: 17890',
  'external-controller: 127.0.0.1:19090',
  'rules:',
  ...Array.from({ length: 80 }, (_, i) => `  - DOMAIN-SUFFIX,site${i}.example.com,DIRECT`),
  '  - MATCH,ISP',
].join('\n');

test('sidebar clicks between two views taller than the window open each at its top', async () => {
  const shell = await openBrowser({
    bridgeAnswers: {
      ...longValuesShell(),
      preview_dry_run_bundle: {
        mihomo_config: LONG_CONFIG,
        windows_firewall_script: '',
        macos_pf_anchor: '',
        server_install_script: '',
      },
    },
  });
  const { page, problems } = shell;
  try {
    await page.setViewportSize({ width: 920, height: 620 });
    await page.goto(server.url);
    await page.getByRole('heading', { name: '防泄漏护盾' }).waitFor();
    for (const [tab, next] of [
      ['防泄漏护盾', '规则审查'],
      ['规则审查', '防泄漏护盾'],
    ]) {
      await page.getByTestId('content').evaluate((el) => el.scrollTo(0, el.scrollHeight));
      assert.ok((await contentTop(page)) > 40, `${tab} scrolled down`);
      await page.getByRole('navigation').getByRole('button', { name: next }).click();
      await page.getByRole('heading', { name: next, exact: true }).waitFor();
      await twoFrames(page);
      const region = await page
        .getByTestId('content')
        .evaluate((el) => ({ top: el.scrollTop, room: el.scrollHeight - el.clientHeight }));
      assert.ok(region.room > 40, `${next} is taller than the window by ${region.room} px`);
      assert.equal(region.top, 0, `${next} opens at its top`);
    }
    assert.deepEqual(problems, []);
  } finally {
    await shell.close();
  }
});

// A guard that has run: a backup to restore, and long texts in its tiles.
const guardRanShell = () => ({
  ...longValuesShell(),
  get_env_guard_status: {
    webrtc_protected: true,
    webrtc_browsers: ['Google Chrome', 'Microsoft Edge', 'Brave Browser', 'Arc'],
    current_timezone: 'America/Argentina/ComodRivadavia',
    target_timezone: 'America/Argentina/ComodRivadavia',
    original_timezone: 'Asia/Shanghai',
    timezone_synced: true,
    has_backup: true,
    detail: '已自动加固 WebRTC（Google Chrome / Microsoft Edge / Brave Browser / Arc）· 系统时区已由 Asia/Shanghai 同步为 America/Argentina/ComodRivadavia',
  },
});

// Where the guard card's buttons sit against its text and its content box.
const guardLayout = (page) =>
  page.evaluate(() => {
    const card = [...document.querySelectorAll('section')].find((s) =>
      s.querySelector('h3')?.textContent.startsWith('环境防泄漏加固'),
    );
    const box = card.getBoundingClientRect();
    const contentRight = box.right - parseFloat(getComputedStyle(card).paddingRight);
    const text = card.querySelector('h3').parentElement.getBoundingClientRect();
    const buttons = [...card.querySelectorAll('button')].map((b) => {
      const r = b.getBoundingClientRect();
      return { name: b.textContent, left: r.left, right: r.right, top: r.top };
    });
    return { contentRight, text: { right: text.right, bottom: text.bottom }, buttons };
  });

test('guard card: its buttons stand at the right edge beside the text, down to the smallest window', async () => {
  const shell = await openBrowser({ bridgeAnswers: guardRanShell() });
  const { page, problems } = shell;
  try {
    await page.goto(server.url);
    await shown(page, '还原原时区与 WebRTC');
    // The default window, then the smallest the window allows.
    for (const [width, height] of [
      [1060, 740],
      [920, 620],
    ]) {
      await page.setViewportSize({ width, height });
      await twoFrames(page);
      const at = `${width}x${height}`;
      // Kept for a look at the card, whichever way the checks go.
      if (process.env.TOVRIN_E2E_ARTIFACTS) {
        await mkdir(process.env.TOVRIN_E2E_ARTIFACTS, { recursive: true });
        const card = page.locator('section').filter({ has: page.getByRole('heading', { name: /^环境防泄漏加固/ }) });
        await card.scrollIntoViewIfNeeded();
        await page.screenshot({ path: join(process.env.TOVRIN_E2E_ARTIFACTS, `guard-card-${at}.png`) });
      }
      const { contentRight, text, buttons } = await guardLayout(page);
      assert.deepEqual(
        buttons.map((b) => b.name),
        ['同步时区与 WebRTC', '还原原时区与 WebRTC'],
      );
      // Each row of buttons ends at the card's content edge.
      for (const top of new Set(buttons.map((b) => Math.round(b.top)))) {
        const rowRight = Math.max(...buttons.filter((b) => Math.round(b.top) === top).map((b) => b.right));
        assert.ok(
          Math.abs(rowRight - contentRight) <= 2,
          `${at}: a row of buttons ends at ${rowRight}, the card's content at ${contentRight}`,
        );
      }
      for (const b of buttons) {
        assert.ok(b.left >= text.right, `${at}: ${b.name} at ${b.left}, left of the text's end ${text.right}`);
        assert.ok(b.top < text.bottom, `${at}: ${b.name} at ${b.top}, below the text ending at ${text.bottom}`);
      }
    }
    assert.deepEqual(problems, []);
  } finally {
    await shell.close();
  }
});
