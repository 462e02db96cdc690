// The task rules tab through the real test bridge and the fake cloud: the
// list as the cloud holds it, a rule saved again from its WeChat switch, then
// switched off, each change followed by a fresh list read.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import {
  DEVICE_API, launchChromium, openBridgePage, scriptSignedInDevice, startFakeCloud, startTestBridge, until,
} from './harness.mjs';

const PAIRINGS = `${DEVICE_API}/pairings`;
const FAR_EXPIRY = Math.floor(Date.now() / 1000) + 10_000_000;
const TARGET = { profileId: 'p1', subjectId: 's1', mallId: 'm1' };
const NEXT_RUN = 1767225600; // 2026-01-01 08:00:00 in Beijing

const rule = (version, extra = {}) => ({
  id: 'r1', version, name: '每日合规', platform: 1, action: 'UPLOAD_COMPLIANCE',
  scope: {
    filters: { mode: 'shared', shared: { idKind: 'SPU', ids: '', values: {} }, perShop: {} },
    complianceTemplates: { mode: 'shared', sourceMallId: 'm1', reference: 'tpl-1' },
  },
  cadence: 'weekly', days: [1, 3], times: ['09:00'], enabled: true, notifyOnCompletion: false, targets: [TARGET],
  ...extra,
});
const listed = (config) => ({
  id: config.id, version: config.version, name: config.name, enabled: config.enabled, action: config.action,
  configJson: JSON.stringify(config), nextAt: NEXT_RUN, ownerDeviceId: 'other-device',
});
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
  await cloud.script('GET', `${DEVICE_API}/rules`,
    ok([listed(rule(3))]), ok([listed(rule(4, { notifyOnCompletion: true }))]),
    ok([listed(rule(5, { notifyOnCompletion: true, enabled: false }))]));
  await cloud.script('POST', `${DEVICE_API}/rules`, ok());
  await cloud.script('POST', `${DEVICE_API}/rules/toggle`, ok());
  bridge = await startTestBridge({ env: { SHOPDESK_TEST_SERVICE_ORIGIN: cloud.origin } });
});
after(async () => {
  await browser?.close();
  await bridge?.stop();
  await cloud?.stop();
});

const requestsTo = async (method, path) => (await cloud.journal())
  .filter((entry) => entry.method === method && entry.path === path);
const requestsUntil = (method, path, count) => until(async () => {
  const found = await requestsTo(method, path);
  return found.length >= count ? found : null;
}, () => `${method} ${path} was not asked ${count} times`);
const bodyOf = (entry) => JSON.parse(entry.body);

test('list, save from the WeChat switch and switch off a rule, through the program', async () => {
  const { context, page, errors } = await openBridgePage(browser, bridge);
  try {
    await page.getByRole('textbox', { name: '手机号' }).fill('13800000000');
    await page.getByLabel('密码', { exact: true }).fill('abc123');
    await page.getByRole('button', { name: '立即登录' }).click();
    await requestsUntil('POST', `${PAIRINGS}/exchange`, 1);
    await page.getByRole('navigation', { name: '已打开的页面' }).getByRole('button', { name: '定时任务' }).click();

    const table = page.getByRole('table', { name: '定时任务' });
    const row = table.getByRole('row').filter({ hasText: '每日合规' }).first();
    await row.getByText('每周 周一、周三').waitFor();
    assert.match(await row.innerText(), /一号店/);
    assert.match(await row.innerText(), /2026-01-01 08:00:00/);
    await page.getByText('共 1 条').waitFor();

    const wechat = page.getByRole('switch', { name: '执行完推送微信 每日合规' });
    await until(async () => !(await wechat.isDisabled()), () => 'the WeChat switch stayed disabled');
    await wechat.click();
    const [saved] = await requestsUntil('POST', `${DEVICE_API}/rules`, 1);
    assert.deepEqual(bodyOf(saved), rule(3, { notifyOnCompletion: true }));
    await until(async () => (await wechat.getAttribute('aria-checked')) === 'true', () => 'the new list never showed');

    const enabled = page.getByRole('switch', { name: '启用 每日合规' });
    await until(async () => !(await enabled.isDisabled()), () => 'the enable switch stayed disabled');
    await enabled.click();
    const [toggled] = await requestsUntil('POST', `${DEVICE_API}/rules/toggle`, 1);
    assert.deepEqual(bodyOf(toggled), { enabled: false, id: 'r1', version: 4 });
    await until(async () => (await enabled.getAttribute('aria-checked')) === 'false', () => 'the rule never showed off');
    await row.getByText('—').waitFor();
    assert.equal((await requestsTo('GET', `${DEVICE_API}/rules`)).length, 3);
    assert.deepEqual(errors.filter((error) => error instanceof Error), []);
  } finally {
    await context.close();
  }
});
