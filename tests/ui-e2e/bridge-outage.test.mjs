// The rules tabs through the real test bridge while the service can't be
// reached: a relay in front of the fake cloud resets every connection, so
// the program's status and list commands fail as they do offline. The tabs
// keep their lists, say what the program says, and read them again once the
// service answers.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import {
  DEVICE_API, launchChromium, openBridgePage, scriptSignedInDevice, startCuttableRelay, startFakeCloud, startTestBridge,
  until,
} from './harness.mjs';

const FAR_EXPIRY = Math.floor(Date.now() / 1000) + 10_000_000;
const TARGET = { profileId: 'p1', subjectId: 's1', mallId: 'm1' };
// The program's own text for a service it can't reach.
const UNREACHABLE = '服务连接失败或超时，请检查网络并刷新确认操作结果。';

const ruleConfig = {
  id: 'r1', version: 3, name: '每日合规', platform: 1, action: 'UPLOAD_COMPLIANCE',
  scope: {
    filters: { mode: 'shared', shared: { idKind: 'SPU', ids: '', values: {} }, perShop: {} },
    complianceTemplates: { mode: 'shared', sourceMallId: 'm1', reference: 'tpl-1' },
  },
  cadence: 'daily', days: [], times: ['09:00'], enabled: true, notifyOnCompletion: false, targets: [TARGET],
};
const RULE = { id: 'r1', version: 3, name: '每日合规', enabled: true, action: 'UPLOAD_COMPLIANCE',
  configJson: JSON.stringify(ruleConfig), nextAt: 1767225600, ownerDeviceId: '7f1c2a3e-8d4b-4c7a-9e21-0b5d3f6a7c88' };
const PLAN = { id: 'd', version: 2, name: '日报', platform: 1, enabled: true, executionAvailable: true,
  targets: [TARGET], metrics: ['todaySales'], times: ['09:00'], alarm: true };
const ok = (data = null) => ({ json: { code: 0, data } });
// This computer executes; the rule still belongs to the device before it, so
// its row warns once the execution status is in.
const HERE = '2b9e4d10-6a3f-4e8c-b7d2-95c1f0a4e3b6';
const NOT_MIGRATED = '任务尚未迁移。请确认本机为每家执行店铺关联了唯一的浏览器配置，再重试。';

// [tab, the list's path, its row, what the table shows once the execution
// status is in (the plans don't depend on it), the words an unauthorised tab
// would show]
const TABS = [
  ['定时任务', `${DEVICE_API}/rules`, '每日合规', NOT_MIGRATED, { empty: '暂无定时任务', unlinked: '设备授权后可配置并保存定时任务。', create: '+ 新建定时任务' }],
  ['订阅推送', `${DEVICE_API}/rules/report-plans`, '日报', null, { empty: '暂无推送计划', unlinked: '设备授权后可配置并保存推送计划。', create: '+ 新建推送计划' }],
];

let browser;
let cloud;
let relay;
let bridge;
before(async () => {
  browser = await launchChromium();
  cloud = await startFakeCloud();
  relay = await startCuttableRelay(cloud.origin);
  await scriptSignedInDevice(cloud,
    { expiresAt: FAR_EXPIRY, shops: [{ platform: 1, mallId: 'm1', name: '一号店' }], targets: [{ platform: 1, ...TARGET }] });
  await cloud.script('POST', `${DEVICE_API}/rules/execution-device/presence`,
    ok({ currentDevice: true, deviceId: HERE, revision: 4, loggedInDeviceCount: 1, handoffBlocked: false }));
  await cloud.script('GET', `${DEVICE_API}/rules`, ok([RULE]));
  await cloud.script('GET', `${DEVICE_API}/rules/report-plans`, ok([PLAN]));
  bridge = await startTestBridge({ env: { SHOPDESK_TEST_SERVICE_ORIGIN: relay.origin } });
});
after(async () => {
  await browser?.close();
  await bridge?.stop();
  await relay?.stop();
  await cloud?.stop();
});

const listReads = async (path) => (await cloud.journal()).filter((entry) => entry.method === 'GET' && entry.path === path).length;

test('both rules tabs keep their lists through an outage, say so, and read them again when it ends', async () => {
  const { context, page, errors } = await openBridgePage(browser, bridge);
  try {
    await page.getByRole('textbox', { name: '手机号' }).fill('13800000000');
    await page.getByLabel('密码', { exact: true }).fill('abc123');
    await page.getByRole('button', { name: '立即登录' }).click();
    for (const [tab, path, name, settled, words] of TABS) {
      await page.getByRole('navigation', { name: '已打开的页面' }).getByRole('button', { name: tab }).click();
      const table = page.getByRole('table', { name: tab });
      const row = table.getByRole('row').filter({ hasText: name });
      await row.first().waitFor();
      const fault = page.getByRole('alert').filter({ hasText: UNREACHABLE });
      // The cut falls on a settled tab: the execution status is in, so it
      // starts no further read, and no list read is under way (a read that the
      // cut broke would say so at once, before any status poll met the outage,
      // and only a refresh reads again after it).
      if (settled) await table.getByText(settled).first().waitFor();
      const edit = row.first().getByRole('button', { name: '编辑', exact: true });
      await until(async () => !(await edit.isDisabled()), () => `${tab}: the list read never ended`);

      relay.cut();
      await fault.waitFor();
      assert.equal(await row.count() > 0, true, `${tab}: the list went`);
      for (const text of [words.empty, words.unlinked]) {
        assert.equal(await page.getByText(text, { exact: true }).count(), 0, `${tab} shows "${text}"`);
      }
      assert.equal(await page.getByRole('button', { name: words.create }).isVisible(), true);
      assert.equal(await page.getByRole('button', { name: '授权设备', exact: true }).count(), 0);

      const reads = await listReads(path);
      relay.restore();
      await fault.waitFor({ state: 'detached' });
      await until(async () => (await listReads(path)) > reads, () => `${tab}: the list was not read again`);
      await row.first().waitFor();
    }
    assert.deepEqual(errors.filter((error) => error instanceof Error), []);
  } finally {
    await context.close();
  }
});
