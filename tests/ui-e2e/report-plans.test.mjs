// The report plans tab in the whole frame, against the recording stub on a
// paused page clock: the plan table, the plan editor with its checks and
// save, the switch, deletion and the report content picker.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { callsOf, launchChromium, openPausedStubPage, settle, until } from './harness.mjs';

const LOGIN = { accountId: '1001', accountLabel: '*******0000', baseUrl: 'https://api.valtmoren.example/api/multistore_api' };
const CLOUD_TARGET = { platform: 1, profileId: 'p1', subjectId: 's1', mallId: 'm1' };
const CONNECTED = { baseUrl: LOGIN.baseUrl, status: 'connected', message: '设备已授权，店铺列表已更新。',
  shops: [{ platform: 1, mallId: 'm1', name: '甲店' }, { platform: 1, mallId: 'm2', name: '乙店' }],
  targets: [CLOUD_TARGET], sessionProfiles: {}, allowedShopCount: 5, configuredShopCount: 1 };
const PROFILE = { profileId: 'p1', browser: 'chrome', accountLabel: '店员甲', officialPort: 9222, officialPlugin: 'enabled' };

const plan = (id, name, extra = {}) => ({
  id, version: 2, name, platform: 1, enabled: true, executionAvailable: true,
  targets: [{ profileId: 'p1', subjectId: 's1', mallId: 'm1' }],
  metrics: ['todaySales'], times: ['09:00'], alarm: true, ...extra,
});

let browser;
before(async () => { browser = await launchChromium(); });
after(async () => { await browser?.close(); });

const operations = (stub, kind) => callsOf(stub, 'cloud_rules').map((call) => call.args)
  .filter((args) => !kind || args.operation.kind === kind);
const untilOperations = (stub, kind, count) => until(() => operations(stub, kind).length >= count,
  () => `${kind} sent ${operations(stub, kind).length} times, not ${count}`);

// The frame signed in on the report plans tab; `reports` answers cloud_rules
// by the operation's kind, unnamed kinds with null.
async function plansTab({ reports = {} } = {}) {
  const byKind = { registerExecutionPresence: () => ({ currentDevice: true, deviceId: 'A', revision: 1 }),
    listReports: () => [], ...reports };
  const opened = await openPausedStubPage(browser, {
    answers: {
      desktop_current_login: () => LOGIN, snapshot: () => ({}), cloud_status: () => CONNECTED,
      browser_management: () => ({ profiles: [PROFILE] }),
      cloud_account_shops: () => CONNECTED.shops,
      query_temu_plugin: () => ({ platform: 1, mallList: [{ mallId: 'm1', subjectId: 's1' }, { mallId: 'm2', subjectId: 's2' }] }),
      wechat_binding_status: () => ({ bound: true, following: true }),
      cloud_rules: (args, call) => (byKind[args.operation.kind] ?? (() => null))(args, call),
    },
  });
  const { page } = opened;
  await page.getByRole('navigation', { name: '已打开的页面' }).getByRole('button', { name: '订阅推送' }).click();
  await page.getByRole('table', { name: '订阅推送' }).waitFor();
  await untilOperations(opened.stub, 'listReports', 1);
  await settle(page);
  return opened;
}

const table = (page) => page.getByRole('table', { name: '订阅推送' });
const cellsOf = (page, name) => table(page).getByRole('row').filter({ hasText: name }).locator('td').allInnerTexts();

async function newPlanEditor(page) {
  await page.getByRole('button', { name: '+ 新建推送计划' }).click();
  const dialog = page.getByRole('dialog', { name: '新建推送计划' });
  await dialog.waitFor();
  await until(async () => !(await dialog.getByRole('button', { name: '保存' }).isDisabled()), () => 'save stayed disabled');
  return dialog;
}

const contentSummary = (dialog) => dialog.locator('.content-picker summary');

describe('the plan table', () => {
  test('rows show the shops, contents, times, next push and switch; all plans at once with only a count', async () => {
    const plans = [
      plan('a', '晚报', { times: ['21:30', '08:00:00'], metrics: ['todaySales', 'yesterdaySales', 'last7DaysProfit'],
        nextScheduledAt: 1740835800, executionAvailable: false, enabled: false,
        targets: [{ profileId: 'p1', subjectId: 's2', mallId: 'm2' }] }),
      plan('b', '早报', { nextAt: 1740787200 }),
      ...Array.from({ length: 28 }, (_, index) => plan(`c${index}`, `计划 ${index}`)),
    ];
    const { stub, context, page, errors } = await plansTab({ reports: { listReports: () => plans } });
    try {
      await table(page).getByText('晚报').waitFor();
      assert.deepEqual(operations(stub, 'listReports')[0], { expectedAccount: '1001', operation: { kind: 'listReports', platform: 1 } });
      const [name, shops, contents, times, next, enable] = await cellsOf(page, '晚报');
      assert.deepEqual([name, contents, times, next, enable], ['晚报', '日常运营 3 项', '每天 21:30:00、08:00:00',
        '预览 2025/3/1 21:30:00', '待接入执行']);
      // Not among the cloud targets: marked even while the plan is off.
      assert.match(shops, /待重新关联/);
      assert.equal(await table(page).getByRole('switch', { name: '启用 晚报' }).count(), 0);
      assert.equal((await cellsOf(page, '早报'))[4], '2025/3/1 08:00:00');
      assert.doesNotMatch((await cellsOf(page, '早报'))[1], /待重新关联/);
      assert.equal((await cellsOf(page, '计划 0'))[4], '—');

      assert.equal(await table(page).locator('tbody tr').count(), 30);
      assert.equal(await page.locator('.pager').innerText(), '共 30 条');
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('the switch sends toggleReport and reloads; deletion reads 删除「日报」？ and sends deleteReport', async () => {
    const { stub, context, page } = await plansTab({ reports: { listReports: () => [plan('d', '日报')] } });
    try {
      await table(page).getByRole('switch', { name: '启用 日报' }).click();
      await untilOperations(stub, 'listReports', 2);
      assert.deepEqual(operations(stub, 'toggleReport').map((args) => args.operation),
        [{ kind: 'toggleReport', id: 'd', version: 2, enabled: false }]);

      await table(page).getByRole('button', { name: '删除' }).click();
      const dialog = page.getByRole('dialog', { name: '删除推送计划' });
      assert.equal(await dialog.locator('p').first().innerText(), '删除「日报」？');
      await dialog.getByRole('button', { name: '确认删除' }).click();
      await untilOperations(stub, 'listReports', 3);
      assert.deepEqual(operations(stub, 'deleteReport').map((args) => args.operation),
        [{ kind: 'deleteReport', id: 'd', version: 2 }]);
    } finally {
      await context.close();
    }
  });
});

describe('the plan editor', () => {
  test('a new plan starts with 今日/销量, 09:00 and the alarm; the chosen contents, shop and name are sent', async () => {
    const { stub, context, page, errors } = await plansTab();
    try {
      const dialog = await newPlanEditor(page);
      assert.equal(await contentSummary(dialog).innerText(), '日常运营 1 项');
      assert.equal(await dialog.getByRole('textbox', { name: '时间 1' }).inputValue(), '09:00');
      assert.equal(await dialog.getByRole('checkbox', { name: '同步失败 / 登录失效时额外推送告警' }).isChecked(), true);

      await contentSummary(dialog).click();
      await dialog.getByRole('checkbox', { name: '近 7 日销量' }).check();
      await dialog.getByRole('checkbox', { name: '今日推广费' }).check();
      await dialog.locator('.shop-picker summary').click();
      await dialog.getByRole('checkbox', { name: '甲店' }).check();
      await dialog.getByRole('textbox', { name: '计划名称' }).fill(' 日报 ');
      await dialog.getByRole('button', { name: '保存' }).click();
      await page.getByRole('status').filter({ hasText: '推送计划已创建。' }).waitFor();

      const [save] = operations(stub, 'saveReport');
      const sent = save.operation.plan;
      assert.equal(save.operation.bindSelectedShops, false);
      assert.match(sent.id, /^[0-9a-f-]{36}$/);
      assert.deepEqual({ ...sent, id: null }, {
        id: null, version: 0, name: '日报', platform: 1,
        targets: [{ profileId: 'p1', mallId: 'm1', subjectId: 's1' }],
        metrics: ['todaySales', 'todayAdsCost', 'last7DaysSales'], times: ['09:00'], alarm: true,
      });
      await untilOperations(stub, 'listReports', 2);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('editing keeps the plan\'s fields and version, drops unknown metrics and says "推送计划已更新。"', async () => {
    const listed = plan('e', '周报', { metrics: ['todaySales', 'oldMetric'], times: ['08:00', '20:00'], alarm: false });
    const { stub, context, page } = await plansTab({ reports: { listReports: () => [listed] } });
    try {
      await table(page).getByRole('button', { name: '编辑' }).click();
      const dialog = page.getByRole('dialog', { name: '编辑推送计划' });
      await until(async () => !(await dialog.getByRole('button', { name: '保存' }).isDisabled()), () => 'save stayed disabled');
      await dialog.getByRole('button', { name: '保存' }).click();
      await page.getByRole('status').filter({ hasText: '推送计划已更新。' }).waitFor();
      const [save] = operations(stub, 'saveReport');
      assert.deepEqual(save.operation.plan, {
        id: 'e', version: 2, name: '周报', platform: 1, targets: [{ profileId: 'p1', mallId: 'm1', subjectId: 's1' }],
        metrics: ['todaySales'], times: ['08:00', '20:00'], alarm: false,
      });
    } finally {
      await context.close();
    }
  });

  // [case, what the test changes in the editor, the message]
  const refusals = [
    ['no content', async (dialog) => {
      await contentSummary(dialog).click();
      await dialog.getByRole('checkbox', { name: '今日销量' }).uncheck();
    }, '请选择至少一项推送内容。'],
    ['no shop', async () => {}, '请选择当前工具箱账号已授权且插件可访问的推送店铺。'],
    ['two equal times', async (dialog) => {
      await dialog.getByRole('button', { name: '＋ 添加时间' }).click();
      await dialog.getByRole('textbox', { name: '时间 2' }).fill('09:00');
    }, '请填写一至两个完整且不重复的北京时间。'],
    ['an added empty time', async (dialog) => {
      await dialog.getByRole('button', { name: '＋ 添加时间' }).click();
    }, '请填写一至两个完整且不重复的北京时间。'],
  ];
  for (const [name, change, message] of refusals) {
    test(`${name} is refused with "${message}"`, async () => {
      const { stub, context, page } = await plansTab();
      try {
        const dialog = await newPlanEditor(page);
        await dialog.getByRole('textbox', { name: '计划名称' }).fill('日报');
        if (name !== 'no shop') {
          await dialog.locator('.shop-picker summary').click();
          await dialog.getByRole('checkbox', { name: '甲店' }).check();
        }
        await change(dialog);
        await dialog.getByRole('button', { name: '保存' }).click();
        await dialog.getByRole('alert').filter({ hasText: message }).waitFor();
        if (name === 'no content') {
          assert.equal(await dialog.locator('.content-picker').evaluate((details) => details.open), true);
        }
        assert.deepEqual(operations(stub, 'saveReport'), []);
      } finally {
        await context.close();
      }
    });
  }
});

describe('the report content picker', () => {
  test('counts, the period check-all, "全选可用" and Escape that closes only the panel', async () => {
    const { context, page } = await plansTab();
    try {
      const dialog = await newPlanEditor(page);
      await contentSummary(dialog).click();
      await dialog.getByRole('checkbox', { name: '今日销量' }).uncheck();
      assert.equal(await contentSummary(dialog).innerText(), '请选择推送内容');
      const head = dialog.locator('.content-head');
      assert.match(await head.innerText(), /0 \/ 20/);
      assert.deepEqual(await dialog.locator('.period-line .muted').allInnerTexts(), ['0 / 5', '0 / 5', '0 / 5', '0 / 5']);

      await dialog.getByRole('checkbox', { name: '近 7 日销量' }).check();
      await dialog.getByRole('checkbox', { name: '昨日销量' }).check();
      const week = dialog.locator('.period-line').filter({ hasText: '近 7 日' }).getByRole('checkbox');
      assert.equal(await week.evaluate((box) => box.indeterminate), true);
      await week.check();
      assert.equal(await contentSummary(dialog).innerText(), '日常运营 6 项');
      const all = head.getByRole('checkbox', { name: '全选可用' });
      assert.equal(await all.evaluate((box) => box.indeterminate), true);
      await all.check();
      assert.match(await head.innerText(), /20 \/ 20/);
      await all.uncheck();
      assert.equal(await contentSummary(dialog).innerText(), '请选择推送内容');

      await page.keyboard.press('Escape');
      assert.equal(await dialog.locator('.content-picker').evaluate((details) => details.open), false);
      assert.equal(await dialog.evaluate((element) => element.open), true);

    } finally {
      await context.close();
    }
  });
});
