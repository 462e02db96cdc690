// The automation log dialog on both workspace tabs, against the recording
// stub on a paused page clock: every page read once, the figures and the
// filters of the run log, its date range, and the result texts, failure
// reasons and shop results of the push log.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { callsOf, launchChromium, openPausedStubPage, settle, until } from './harness.mjs';

const LOGIN = { accountId: '1001', accountLabel: '*******0000', baseUrl: 'https://api.valtmoren.example/api/multistore_api' };
const CONNECTED = { baseUrl: LOGIN.baseUrl, status: 'connected', message: '设备已授权，店铺列表已更新。',
  shops: [{ platform: 1, mallId: 'm1', name: '甲店' }], targets: [{ platform: 1, profileId: 'p1', subjectId: 's1', mallId: 'm1' }],
  sessionProfiles: {}, allowedShopCount: 5, configuredShopCount: 1 };
const RULE = { id: 'r1', version: 1, name: '每日合规', enabled: false, action: 'UPLOAD_COMPLIANCE', configJson: '{}' };
const PLAN = { id: 'p1', version: 1, name: '日报', platform: 1, enabled: false, executionAvailable: true, targets: [],
  metrics: ['todaySales'], times: ['09:00'], alarm: true };
// 23 runs: every status of the table, one outside it, and successes to fill up.
const STATUSES = ['QUEUED', 'RUNNING', 'FAILED', 'EXPIRED', 'UNCERTAIN', 'CANCELLED', 'ODD'];
const RUNS = Array.from({ length: 23 }, (_, index) => ({
  id: `run-${index}`, ruleId: 'r1', status: STATUSES[index] ?? 'SUCCEEDED', triggerAt: 1740846600 + index * 86400,
  subjectId: 's1', mallId: 'm1', failureReason: index < 7 ? `原因 ${index}` : undefined,
}));
const pageOf = (records, page) => records.slice((page - 1) * 10, page * 10);

let browser;
before(async () => { browser = await launchChromium(); });
after(async () => { await browser?.close(); });

const logCalls = (stub, kind) => callsOf(stub, 'cloud_rules').map((call) => call.args.operation)
  .filter((operation) => operation.kind === kind);

// The frame signed in on `tab`, its list holding RULE or PLAN; `logs` answers
// the log operation of the tab by its page.
async function logDialogOn(tab, logs) {
  const byKind = {
    registerExecutionPresence: () => ({ currentDevice: true, deviceId: 'A', revision: 1 }),
    list: () => [RULE], listReports: () => [PLAN],
    logs: (args) => logs(args.operation.page, args.operation), reportLogs: (args) => logs(args.operation.page, args.operation),
  };
  const opened = await openPausedStubPage(browser, {
    answers: {
      desktop_current_login: () => LOGIN, snapshot: () => ({}), cloud_status: () => CONNECTED,
      browser_management: () => ({ profiles: [] }), wechat_binding_status: () => ({ bound: true, following: true }),
      cloud_rules: (args) => (byKind[args.operation.kind] ?? (() => null))(args),
    },
  });
  const { page } = opened;
  await page.getByRole('navigation', { name: '已打开的页面' }).getByRole('button', { name: tab }).click();
  const name = tab === '定时任务' ? RULE.name : PLAN.name;
  const opener = tab === '定时任务' ? '执行日志' : '推送日志';
  await page.getByRole('table', { name: tab }).getByRole('row').filter({ hasText: name })
    .getByRole('button', { name: opener }).click();
  const dialog = page.getByRole('dialog', { name: `${opener} · ${name}` });
  await dialog.waitFor();
  return { ...opened, dialog };
}

const figures = (dialog, region) => dialog.getByRole('region', { name: region }).locator('strong').allInnerTexts();
const bodyRows = (dialog, table) => dialog.getByRole('table', { name: table }).locator(':scope > tbody > tr');

describe('the run log', () => {
  test('23 runs take 3 pages; the figures count them all; "有异常" shows exactly the failed runs', async () => {
    const { stub, context, page, dialog, errors } = await logDialogOn('定时任务', (number) => pageOf(RUNS, number));
    try {
      await until(async () => (await figures(dialog, '执行统计'))[0] === '23', () => 'the figures never counted 23');
      await settle(page);
      assert.deepEqual(logCalls(stub, 'logs'), [1, 2, 3].map((number) => ({ kind: 'logs', ruleId: 'r1', page: number })));
      assert.deepEqual(await figures(dialog, '执行统计'), ['23', '16', '2', '5']);
      assert.match(await dialog.getByRole('region', { name: '执行统计' }).innerText(), /累计执行/);
      // "已执行" hides the pending runs: 21 in 3 pages of 10.
      assert.match(await dialog.locator('.log-footer').innerText(), /共 21 条 · 第 1\/3 页/);

      await dialog.getByRole('button', { name: '有异常' }).click();
      const reasons = await bodyRows(dialog, '服务端执行日志').locator('td:nth-child(5)').allInnerTexts();
      assert.deepEqual(reasons, ['原因 2', '原因 3', '原因 4', '原因 5', '原因 6']);
      const statuses = await bodyRows(dialog, '服务端执行日志').locator('.pill').allInnerTexts();
      assert.deepEqual(statuses, ['失败', '已过期', '待核对', '已取消', 'ODD']);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  // [case, log answers by page, pages asked, the error]
  const failures = [
    ['a cloud that ignores the page', () => pageOf(RUNS, 1), 2, '日志分页读取失败，请刷新重试。'],
    ['a run of another rule', () => [{ ...RUNS[8], ruleId: 'r2' }], 1, '当前服务版本不支持按任务查看日志。'],
  ];
  for (const [name, logs, asked, message] of failures) {
    test(`${name} ends the load with "${message}" and offers "重试"`, async () => {
      const { stub, context, dialog } = await logDialogOn('定时任务', logs);
      try {
        await dialog.getByRole('alert').filter({ hasText: message }).waitFor();
        assert.equal(logCalls(stub, 'logs').length, asked);
        await dialog.getByRole('button', { name: '重试' }).waitFor();
      } finally {
        await context.close();
      }
    });
  }

  test('exactly 20 runs take a third, empty page', async () => {
    const twenty = Array.from({ length: 20 }, (_, index) => ({ ...RUNS[22], id: `t${index}` }));
    const { stub, context, page, dialog } = await logDialogOn('定时任务', (number) => pageOf(twenty, number));
    try {
      await until(async () => (await figures(dialog, '执行统计'))[0] === '20', () => 'the runs were not read');
      await settle(page);
      assert.equal(logCalls(stub, 'logs').length, 3);
    } finally {
      await context.close();
    }
  });

  test('dates filter by the Beijing day; a reversed range is refused and "重置" clears it without reading', async () => {
    const { stub, context, page, dialog } = await logDialogOn('定时任务', () => [
      { id: 'a', ruleId: 'r1', status: 'SUCCEEDED', triggerAt: 1740846600, mallId: 'm1', subjectId: 's1', units: 4 },
      { id: 'b', ruleId: 'r1', status: 'SUCCEEDED', triggerAt: 1740760200, mallId: 'm1', subjectId: 's1',
        action: 'UPLOAD_PHOTOS', units: 2 },
    ]);
    try {
      const rows = bodyRows(dialog, '服务端执行日志');
      await until(async () => (await rows.count()) === 2, () => 'the runs were not listed');
      assert.deepEqual(await rows.first().locator('td').allInnerTexts(),
        ['2025-03-02 00:30:00', '甲店', '上传合规信息', '成功', '—', '4']);
      assert.equal(await rows.nth(1).locator('td').nth(5).innerText(), '—');

      await dialog.getByLabel('执行开始日期').fill('2025-03-02');
      await dialog.getByRole('button', { name: '查询' }).click();
      await until(async () => (await rows.count()) === 1, () => 'the start date did not filter');
      await settle(page);
      assert.equal(logCalls(stub, 'logs').length, 2);

      await dialog.getByLabel('执行结束日期').fill('2025-03-01');
      await dialog.getByRole('button', { name: '查询' }).click();
      await dialog.getByRole('alert').filter({ hasText: '开始日期不能晚于结束日期。' }).waitFor();
      await dialog.getByRole('button', { name: '重置' }).click();
      assert.equal(await dialog.getByRole('alert').count(), 0);
      await until(async () => (await rows.count()) === 2, () => 'reset did not clear the range');
      await settle(page);
      assert.equal(logCalls(stub, 'logs').length, 2);
    } finally {
      await context.close();
    }
  });
});

describe('the push log', () => {
  const push = (id, extra) => ({ id, planId: 'p1', pushAt: 1740835800, stores: [], ...extra });

  test('result texts, failure reasons, figures and the filters', async () => {
    // [status, delivery state, the result text]
    const results = [
      ['SUCCEEDED', 'ACCEPTED', '成功'], ['FAILED', 'ACCEPTED', '失败 · 已告警'], ['SUCCEEDED', 'DISABLED', '报告已生成'],
      ['SUCCEEDED', 'PENDING', '待发送'], ['SUCCEEDED', undefined, '报告已生成'], ['RUNNING', undefined, '执行中'],
    ];
    const pushes = results.map(([status, deliveryState], index) => push(`x${index}`, { status, deliveryState }));
    pushes.push(push('y', {
      status: 'SUCCEEDED', deliveryState: 'FAILED', deliveryNote: '微信未关注',
      stores: [{ shopName: '甲店', mallId: 'm1', subjectId: 's1', status: 'FAILED', failureReason: '同步已完成，读取 Java 销量数据失败' }],
    }));
    const { stub, context, dialog } = await logDialogOn('订阅推送', () => pushes);
    try {
      const rows = bodyRows(dialog, '服务端推送日志');
      await until(async () => (await rows.count()) === 7, () => 'the pushes were not listed');
      assert.deepEqual(logCalls(stub, 'reportLogs'), [{ kind: 'reportLogs', planId: 'p1', page: 1 }]);
      assert.deepEqual(await rows.locator('.pill').allInnerTexts(), [...results.map((entry) => entry[2]), '失败']);
      assert.equal(await rows.nth(6).locator('td').nth(4).innerText(), '查询销量失败，请稍后重试。。微信未关注');
      assert.deepEqual(await figures(dialog, '推送统计'), ['7', '1', '2']);
      await dialog.getByRole('group', { name: '推送结果筛选' }).getByRole('button', { name: '失败' }).click();
      assert.equal(await rows.count(), 2);
    } finally {
      await context.close();
    }
  });

  test('the shop results follow the push\'s metrics in catalogue order, with totals first', async () => {
    const { context, dialog } = await logDialogOn('订阅推送', () => [push('z', {
      status: 'SUCCEEDED', deliveryState: 'ACCEPTED', metrics: ['yesterdayProfit', 'todaySales'],
      totals: { todaySales: 0, amounts: {} },
      stores: [{ shopName: '', mallId: 'm1', subjectId: 's1', status: 'SUCCEEDED', todaySales: 3, amounts: { yesterdayProfit: 1.5 } }],
    })]);
    try {
      const rows = bodyRows(dialog, '服务端推送日志');
      await until(async () => (await rows.count()) === 1, () => 'the push was not listed');
      assert.equal(await rows.locator('td').nth(1).innerText(), '日常运营 2 项');
      await rows.getByRole('button', { name: /店铺|m1/ }).click();
      const shops = dialog.getByRole('table', { name: '店铺同步结果' });
      assert.deepEqual(await shops.locator('thead th').allInnerTexts(), ['店铺', '今日销量', '昨日预估利润', '同步结果', '失败原因']);
      const cells = await shops.locator('tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((cell) => cell.innerText)));
      assert.deepEqual(cells[0], ['合计', '0', '—', '']);
      assert.deepEqual(cells[1].slice(1), ['3', '1.5', '成功', '—']);
    } finally {
      await context.close();
    }
  });
});
