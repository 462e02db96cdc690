// A photo rule through the real test bridge and the fake cloud: a picture
// chosen in the rule's scope goes to the program as raw bytes with the
// account header, comes back as a preview from the program's own store, and
// the saved rule carries its reference. No browser
// with the extension runs here, so the two reads that would reach it (the
// profiles and the plug-in's shop list) are answered at the page's edge.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { after, before, test } from 'node:test';

import {
  DEVICE_API, launchChromium, openBridgePage, scriptSignedInDevice, startFakeCloud, startTestBridge, until,
} from './harness.mjs';

const PAIRINGS = `${DEVICE_API}/pairings`;
const FAR_EXPIRY = Math.floor(Date.now() / 1000) + 10_000_000;
const TARGET = { profileId: 'p1', subjectId: 's1', mallId: 'm1' };
// A 1 × 1 PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=', 'base64');
const REFERENCE = createHash('sha256').update(PNG).digest('hex');

const rule = {
  id: 'r1', version: 2, name: '实拍图上传', platform: 1, action: 'UPLOAD_PHOTOS',
  scope: { filters: { mode: 'shared', shared: { idKind: 'SPU', ids: '123', values: {} }, perShop: {} }, mode: 'append', images: {} },
  cadence: 'daily', days: [], times: ['09:00'], enabled: true, notifyOnCompletion: false, targets: [TARGET],
};
const ok = (data = null) => ({ json: { code: 0, data } });

let browser;
let cloud;
let bridge;
before(async () => {
  browser = await launchChromium();
  cloud = await startFakeCloud();
  await scriptSignedInDevice(cloud,
    { expiresAt: FAR_EXPIRY, shops: [{ platform: 1, mallId: 'm1', name: '一号店' }], targets: [{ platform: 1, ...TARGET }] });
  await cloud.script('POST', `${DEVICE_API}/rules/execution-device/presence`,
    ok({ currentDevice: false, deviceId: 'other-device', revision: 4, loggedInDeviceCount: 2, handoffBlocked: false }));
  await cloud.script('GET', `${DEVICE_API}/rules`, ok([{
    id: 'r1', version: 2, name: rule.name, enabled: true, action: rule.action, configJson: JSON.stringify(rule),
    nextAt: 1767225600, ownerDeviceId: 'other-device',
  }]));
  await cloud.script('POST', `${DEVICE_API}/rules`, ok());
  await cloud.script('GET', `${DEVICE_API}/account/shops`, ok([{ platform: 1, mallId: 'm1', name: '一号店' }]));
  bridge = await startTestBridge({ env: { SHOPDESK_TEST_SERVICE_ORIGIN: cloud.origin } });
});
after(async () => {
  await browser?.close();
  await bridge?.stop();
  await cloud?.stop();
});

const EXTENSION_READS = {
  browser_management: { profiles: [{ profileId: 'p1', browser: 'chrome', accountLabel: '店员甲', officialPort: 9222, officialPlugin: 'enabled' }] },
  query_temu_plugin: { platform: 1, mallList: [{ mallId: 'm1', subjectId: 's1' }] },
};
async function answerExtensionReads(context) {
  for (const [name, answer] of Object.entries(EXTENSION_READS)) {
    await context.route(`${bridge.base}/__ipc/cmd/${name}`,
      (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer) }));
  }
}

const requestsUntil = (method, path, count) => until(async () => {
  const found = (await cloud.journal()).filter((entry) => entry.method === method && entry.path === path);
  return found.length >= count ? found : null;
}, () => `${method} ${path} was not asked ${count} times`);

test('a picture is stored by the program, previewed from its store and saved with the rule', async () => {
  const { context, page, errors } = await openBridgePage(browser, bridge);
  try {
    await answerExtensionReads(context);
    const stores = [];
    page.on('request', (request) => {
      if (request.url().endsWith('/cloud_save_task_photo')) stores.push({ headers: request.headers(), body: request.postDataBuffer() });
    });
    await page.getByRole('textbox', { name: '手机号' }).fill('13800000000');
    await page.getByLabel('密码', { exact: true }).fill('abc123');
    await page.getByRole('button', { name: '立即登录' }).click();
    await requestsUntil('POST', `${PAIRINGS}/exchange`, 1);
    await page.getByRole('navigation', { name: '已打开的页面' }).getByRole('button', { name: '定时任务' }).click();
    await page.getByRole('row').filter({ hasText: rule.name }).getByRole('button', { name: '编辑' }).click();
    const editor = page.getByRole('dialog', { name: '编辑定时任务' });
    await editor.getByRole('button', { name: '设置执行范围' }).click();

    const dialog = page.getByRole('dialog', { name: '执行范围设置' });
    const front = dialog.getByRole('button', { name: '正视图' }).first();
    await front.click();
    await dialog.locator('input[type=file]').setInputFiles([{ name: 'front.png', mimeType: 'image/png', buffer: PNG }]);
    await dialog.getByRole('img', { name: '本机图片 1' }).waitFor();
    assert.equal(stores.length, 1);
    assert.equal(stores[0].headers['x-expected-account'], '42');
    assert.equal(Buffer.compare(stores[0].body, PNG), 0);
    const preview = await dialog.getByRole('img', { name: '本机图片 1' }).getAttribute('src');
    assert.equal(preview, `data:image/png;base64,${PNG.toString('base64')}`);

    await dialog.getByRole('button', { name: '应用' }).click();
    assert.equal(await front.locator('.photo-count').textContent(), '1/1');
    await dialog.getByRole('button', { name: '确定', exact: true }).click();
    await editor.getByText('范围已设置').waitFor();
    await editor.getByRole('button', { name: '保存' }).click();
    const [saved] = await requestsUntil('POST', `${DEVICE_API}/rules`, 1);
    const body = JSON.parse(saved.body);
    assert.deepEqual(body.scope.images, { productFront: [REFERENCE] });
    assert.equal(body.scope.mode, 'append');
    assert.deepEqual(errors.filter((error) => error instanceof Error), []);
  } finally {
    await context.close();
  }
});
