// The built page through the real test bridge and the fake cloud, on roads
// that cross the program: a profile added and opened (a stand-in browser
// records how it was started), the diagnostics probe answered by our
// extension through the real native host, a local toolbox window that runs
// the init script the program built for it, and the toolbox site's pages
// signed in by the program's session script. Every host the program reaches
// at run time has a peer on its own port: the service (which is the toolbox
// site's host too), the help centre's notices, the plug-in downloads and the
// update feed, so that a road that borrowed another's host fails.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { extensionId } from '../peers/extension/stamp.mjs';
import {
  PATIENCE_MS, launchChromium, newContext, openBridgeContext, openBridgePage, startFakeCloud, startTestBridge, until,
} from './harness.mjs';

const HOST = process.env.SHOPDESK_NATIVE_HOST;
// The shell's own origin, which the program's toolbox init script expects.
const APP_ORIGIN = 'shopdesk://localhost';

const NOTICES = '/front/openApi/getNotices';

let browser;
let cloud;
let helpCentre;
let downloads;
let updates;
let bridge;
let scratch;
before(async () => {
  browser = await launchChromium();
  [cloud, helpCentre, downloads, updates] = await Promise.all([1, 2, 3, 4].map(() => startFakeCloud()));
  await cloud.scriptLinkedAccount([{ platform: 1, mallId: 'shop-1', name: '一号店' }]);
  await helpCentre.script('GET', NOTICES, { json: { code: 0, data: [
    { id: 7, title: '插件安装说明', linkUrl: 'https://help.zarn.invalid/front/docDetail/77', properties: [1], publishTime: '2026-05-04 09:00' },
  ] } });

  // Edge as discovery finds it on PATH: a script that writes its arguments down.
  scratch = mkdtempSync(join(tmpdir(), 'shopdesk-roads-'));
  const bin = join(scratch, 'bin');
  mkdirSync(bin, { recursive: true });
  writeFileSync(join(bin, 'microsoft-edge'), `#!/bin/sh\nprintf '%s\\n' "$@" > "${join(scratch, 'edge-args')}"\n`);
  chmodSync(join(bin, 'microsoft-edge'), 0o755);
  bridge = await startTestBridge({ env: {
    SHOPDESK_TEST_SERVICE_ORIGIN: cloud.origin,
    SHOPDESK_TEST_NOTICES_ORIGIN: helpCentre.origin,
    SHOPDESK_TEST_DOWNLOAD_ORIGIN: downloads.origin,
    SHOPDESK_TEST_UPDATE_FEED_URL: `${updates.origin}/desktop-updates/latest.json`,
    PATH: `${bin}:${process.env.PATH}`,
  } });
});
after(async () => {
  await browser?.close();
  await bridge?.stop();
  await Promise.all([cloud, helpCentre, downloads, updates].map((peer) => peer?.stop()));
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

// A main-window page signed in: the first test signs in through the form, the
// later ones find the login restored.
async function signedIn() {
  const opened = await openBridgePage(browser, bridge);
  const { page } = opened;
  const workspace = page.getByRole('navigation', { name: '已打开的页面' });
  await workspace.or(page.getByRole('button', { name: '立即登录' })).waitFor();
  if (await workspace.isVisible()) return opened;
  await page.getByRole('textbox', { name: '手机号' }).fill('13800000000');
  await page.getByLabel('密码', { exact: true }).fill('abc123');
  await page.getByRole('button', { name: '立即登录' }).click();
  await page.getByRole('navigation', { name: '已打开的页面' }).waitFor();
  return opened;
}

// Our extension's side of native messaging with the real host: 4-byte
// little-endian length, then the JSON text.
function startExtension(origin) {
  const home = bridge.home;
  const child = spawn(HOST, [origin], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, '.local', 'share'), XDG_CONFIG_HOME: join(home, '.config'),
      XDG_CACHE_HOME: join(home, '.cache'), XDG_STATE_HOME: join(home, '.local', 'state'), XDG_RUNTIME_DIR: home },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  let buffer = Buffer.alloc(0);
  const frames = [];
  child.stdout.on('data', (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    while (buffer.length >= 4 && buffer.length >= 4 + buffer.readUInt32LE(0)) {
      const size = buffer.readUInt32LE(0);
      frames.push(JSON.parse(buffer.subarray(4, 4 + size).toString('utf8')));
      buffer = buffer.subarray(4 + size);
    }
  });
  return {
    send(message) {
      const body = Buffer.from(JSON.stringify(message), 'utf8');
      const head = Buffer.alloc(4);
      head.writeUInt32LE(body.length);
      child.stdin.write(Buffer.concat([head, body]));
    },
    next: (predicate) => until(() => frames.find(predicate), () => `no such frame among ${JSON.stringify(frames)}`),
    // The host ends when its input closes; one that does not is ended after a while.
    async stop() {
      child.stdin.end();
      if (child.exitCode !== null || child.signalCode !== null) return;
      const late = setTimeout(() => child.kill('SIGKILL'), PATIENCE_MS);
      await once(child, 'exit');
      clearTimeout(late);
    },
  };
}

describe('roads through the program', () => {
  test('an Edge profile added in the tab is saved and started on its own folder', async () => {
    const { context, page } = await signedIn();
    try {
      await page.getByRole('button', { name: '+ 添加浏览器' }).click();
      const editor = page.getByRole('dialog', { name: '添加浏览器' });
      await editor.locator('select').first().selectOption('edge');
      await editor.getByPlaceholder('请输入手机号或子账号邮箱').fill('13800138000');
      await editor.getByPlaceholder('请输入账号对应的登录密码').fill('pw-1');
      await editor.getByRole('button', { name: '保存' }).click();
      await page.getByText('请在独立浏览器按教程安装并启用插件，完成后回客户端点「登录店铺」。').waitFor();
      await page.getByRole('row').filter({ hasText: '*******8000' }).getByText('Microsoft Edge').waitFor();

      const argsFile = join(scratch, 'edge-args');
      await until(() => existsSync(argsFile), () => 'the browser was not started');
      const args = readFileSync(argsFile, 'utf8').split('\n').filter(Boolean);
      assert.ok(args.some((arg) => /^--user-data-dir=.*browser-profiles\/\d+\/1$/.test(arg)), args.join(' '));
      assert.ok(args.includes('--profile-directory=Default'), args.join(' '));
    } finally {
      await context.close();
    }
  });

  test('the diagnostics probe goes through the real host to our extension and back', { skip: !HOST && 'no host' }, async () => {
    const extension = startExtension(`chrome-extension://${extensionId('dispatch')}/`);
    const { context, page } = await signedIn();
    try {
      extension.send({ version: 2, type: 'session', accountId: '42', accountLabel: '标签', subjectId: 'sub-1', shopId: 'shop-1' });
      await extension.next((frame) => frame.ok === true && 'pairing' in frame);
      extension.send({ version: 4, type: 'dispatch_ready', capabilities: ['READ_SHOP_CONTEXT'] });
      await extension.next((frame) => frame.type === 'dispatch_ack');

      // The program allows the shortcut only to the focused main window under the pointer.
      await bridge.control('POST', '/__test/pointer', { label: 'main', focused: true, inside: true });
      await page.keyboard.press('Control+Alt+Shift+KeyD');
      await page.getByRole('button', { name: '本机联调任务' }).click();
      await page.getByRole('button', { name: '读取店铺信息' }).click();
      const delivery = await extension.next((frame) => frame.task?.action === 'READ_SHOP_CONTEXT');
      assert.equal(delivery.task.shopId, 'shop-1');
      extension.send({ version: 4, type: 'probe_result', taskId: delivery.task.taskId, attemptId: delivery.task.attemptId,
        context: { accountId: '42', accountLabel: '标签', subjectId: 'sub-1', shopId: 'shop-1', profileId: null } });
      await page.getByText(`插件执行成功 · 店铺 shop-1 · 主体 sub-1 · 任务 ${delivery.task.taskId}`).waitFor();
    } finally {
      await context.close();
      await extension.stop();
    }
  });

  test('"帮助" opens a local toolbox window that lists the help centre and opens an article', async () => {
    const { context, page } = await signedIn();
    try {
      await page.getByRole('button', { name: '帮助', exact: true }).click();
      const window = await until(async () => (await bridge.control('GET', '/__test/windows'))
        .find((entry) => entry.label === 'toolbox-portal-local-help'), () => 'no help window');
      assert.equal(window.initScripts.length, 1);

      const token = await bridge.attach(window.label);
      const toolbox = await openBridgeContext(browser, token);
      try {
        // The program's script, unchanged, where `location` reads as the shell's origin.
        await toolbox.addInitScript(({ script, origin }) => {
          new Function('location', script)({ origin });
        }, { script: window.initScripts[0], origin: APP_ORIGIN });
        const help = await toolbox.newPage();
        await help.goto(`${bridge.base}${new URL(window.url).pathname}`);
        await help.getByRole('button', { name: '插件安装说明' }).click();
        await until(async () => (await bridge.control('GET', '/__test/opener')).opened
          .includes('https://help.zarn.invalid/front/docDetail/77'), () => 'the article was not opened');
        assert.equal(await help.getByText('热门').count(), 1);
      } finally {
        await toolbox.close();
      }
    } finally {
      await context.close();
    }
  });

  test('"订购" and "推广中心" open the toolbox site on the service\'s host, signed in by the session script', async () => {
    const sitePage = { status: 200, contentType: 'text/html', body: '<!doctype html><title>toolbox site</title><p>site</p>' };
    await cloud.script('GET', '/buy/memberPrice', sitePage);
    await cloud.script('GET', '/recommend/center', sitePage);
    const { context, page } = await signedIn();
    try {
      const pages = [
        { pill: '订购', label: 'toolbox-portal-order', title: '产品订购', start: '/buy/memberPrice?activeTab=1' },
        { pill: '推广中心', label: 'toolbox-portal-promotion', title: '推广中心', start: '/recommend/center' },
      ];
      for (const { pill, label, title, start } of pages) {
        await page.getByRole('button', { name: pill, exact: true }).click();
        const window = await until(async () => (await bridge.control('GET', '/__test/windows'))
          .find((entry) => entry.label === label), () => `no window ${label}`);
        assert.equal(window.url, `${cloud.origin}${start}`);
        assert.equal(window.title, title);
        assert.equal(window.initScripts.length, 1);

        // The site page as the window loads it, the program's script first.
        const site = await newContext(browser);
        try {
          await site.addInitScript(window.initScripts[0]);
          const sitePage = await site.newPage();
          await sitePage.goto(window.url);
          const store = JSON.parse(await sitePage.evaluate(() => localStorage.getItem('userStore')));
          assert.deepEqual(store, {
            phone: null, recommendTemplatePrivilege: [], showLogin: false, token: 'tok-1f2e', tokenKey: 'Authorization',
            userInfo: { userId: '42' },
          });
          assert.equal(await sitePage.evaluate(() => sessionStorage.getItem('desktop-toolbox-session')), '1');
        } finally {
          await site.close();
        }
      }
    } finally {
      await context.close();
    }
  });

  // Last, over what the roads above asked: each host only its own paths.
  test('no road asked a host other than its own', async () => {
    const feed = '/desktop-updates/latest.json';
    const peers = [
      ['help centre', helpCentre, (path) => path === NOTICES],
      ['update feed', updates, (path) => path === feed],
      ['downloads', downloads, () => false],
      ['service', cloud, (path) => path !== NOTICES && path !== feed],
    ];
    for (const [name, peer, own] of peers) {
      const paths = (await peer.journal()).map((entry) => entry.path);
      assert.deepEqual(paths.filter((path) => !own(path)), [], name);
    }
  });
});
