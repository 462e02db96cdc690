// The built page through the real test bridge, whose cloud requests go to
// the fake cloud: the seller's first road, from the sign-in form to the
// workspace, with the user's actions in the program's own log; and binding
// a WeChat account by QR code on the WeChat fixture page.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  DEVICE_API, PAIRINGS, buildFixture, launchChromium, openBridgePage, startFakeCloud, startTestBridge, until,
} from './harness.mjs';

const WECHAT = '/api/tool_api/user/wechat-binding';
const QR = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';

let browser;
let cloud;
let bridge;
let wechatFixture;
before(async () => {
  wechatFixture = await buildFixture('wechat');
  browser = await launchChromium();
  cloud = await startFakeCloud();
  await cloud.scriptLinkedAccount([{ platform: 1, mallId: 'm1', name: '一号店' }, { platform: 3, mallId: 'm2', name: '' }]);
  bridge = await startTestBridge({ env: { SHOPDESK_TEST_SERVICE_ORIGIN: cloud.origin } });
});
after(async () => {
  await browser?.close();
  await bridge?.stop();
  await cloud?.stop();
  wechatFixture?.remove();
});

// Waits until the fake cloud has had `count` requests to `path`.
const cloudUntil = (path, count) => until(
  async () => (await cloud.journal()).filter((entry) => entry.path === path).length >= count,
  () => `${path} was not asked ${count} times`);

describe('first road', () => {
  test('sign-in opens the workspace, the device is authorised by itself, its shops show, the actions are logged', async () => {
    const { context, page, errors } = await openBridgePage(browser, bridge);
    try {
      await page.getByRole('textbox', { name: '手机号' }).fill('13800000000');
      await page.getByLabel('密码', { exact: true }).fill('abc123');
      await page.getByRole('button', { name: '立即登录' }).click();
      await page.getByRole('navigation', { name: '已打开的页面' }).waitFor();
      await page.getByText('*******0000').waitFor();

      const logins = (await cloud.journal()).filter((entry) => entry.path === '/api/tool_api/user/login');
      assert.equal(logins.length, 1);

      await cloudUntil(`${PAIRINGS}/exchange`, 1);
      await page.evaluate(() => document.querySelector('.service-dialog').showModal());
      const panel = page.getByRole('dialog', { name: '多店管理服务连接' });
      const shops = panel.getByRole('table', { name: '服务端授权店铺' });
      await shops.getByText('一号店').waitFor();
      assert.deepEqual(await shops.locator('tbody tr').allInnerTexts(), ['一号店\t全托管', 'm2\t半托管']);
      await panel.getByText('设备已授权，店铺列表已更新。').waitFor();
      // The next status polls find the device linked and pair nothing again.
      await cloudUntil(`${DEVICE_API}/shops`, 2);
      assert.equal((await cloud.journal()).filter((entry) => entry.path === PAIRINGS).length, 1);
      await bridge.logUntil('user-actions', (lines) => lines.some((line) => line.endsWith('action=account.submit')));
      // Failed commands leave console lines; the page itself threw nothing.
      assert.deepEqual(errors.filter((error) => error instanceof Error), []);
    } finally {
      await context.close();
    }
  });
});

describe('WeChat binding', () => {
  test('an unbound account gets the service\'s QR code, polls until bound and shows the bound view', async () => {
    // Unbound until the test has looked at the QR code: the page polls on
    // its own clock, which a busy machine can outrun.
    await cloud.script('GET', WECHAT, { json: { code: 0, data: { bound: false } } });
    await cloud.script('POST', `${WECHAT}/scan-h5`,
      { json: { code: 0, data: { bound: false, imageData: QR, expiresInSeconds: 300 } } });
    const { context, page, errors } = await openBridgePage(browser, bridge, 'main', { dist: wechatFixture.dist });
    try {
      const signedIn = await page.evaluate(async () => (await fetch('/__ipc/cmd/desktop_login', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ environment: 'production', phone: '13800000000', password: 'abc123', smsCode: '' }),
      })).ok);
      assert.equal(signedIn, true);
      await page.getByRole('button', { name: /微信绑定/ }).click();
      const dialog = page.getByRole('dialog', { name: '绑定微信' });
      await dialog.getByText('请用手机微信扫码，并在手机上确认绑定。').waitFor();
      assert.equal(await dialog.getByRole('img', { name: '当前工具箱账号的微信绑定二维码' }).getAttribute('src'), QR);
      assert.match(await dialog.getByText(/^剩余/).innerText(), /^剩余 [45]:\d\d$/);
      const created = (await cloud.journal()).filter((entry) => entry.path === `${WECHAT}/scan-h5`);
      assert.deepEqual(created.map((entry) => [entry.method, entry.query]), [['POST', 'replace=false&profile=false']]);

      await cloud.script('GET', WECHAT,
        { json: { code: 0, data: { bound: true, following: true, profile: { nickname: '小王', avatarUrl: '' } } } });
      await dialog.getByText('当前工具箱账号已绑定微信。').waitFor();
      await dialog.getByText('小王').waitFor();
      // The bound view shows from a poll's answer; the read that asks about
      // following goes out after it, so wait for it to arrive. The dialog's
      // own query came before the QR code was made, the polls after it. The
      // mount's summary read is not counted: it races the sign-in, and the
      // desktop answers it without asking the service when it comes first.
      const statusReads = async () => {
        const journal = await cloud.journal();
        const made = journal.findIndex((entry) => entry.path === `${WECHAT}/scan-h5`);
        const reads = (entries) => entries.filter((entry) => entry.path === WECHAT).map((entry) => entry.query);
        return { before: reads(journal.slice(0, made)), after: reads(journal.slice(made + 1)) };
      };
      const { before, after } = await until(async () => {
        const seen = await statusReads();
        return seen.after.includes('checkFollowing=true') && seen;
      }, () => 'the status read with checkFollowing never came');
      assert.ok(before.length >= 1 && before.every((query) => query === ''), before.join(', '));
      assert.ok(after.length >= 2, after.join(', '));
      assert.deepEqual(after, [...after.slice(0, -1).map(() => ''), 'checkFollowing=true']);
      assert.deepEqual(errors.filter((error) => error instanceof Error), []);
    } finally {
      await context.close();
    }
  });
});
