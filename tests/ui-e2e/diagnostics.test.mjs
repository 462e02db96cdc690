// The diagnostics tab and the WeChat report simulation against the recording
// stub, on the page clock: the probe, the one-day sales read, simulated syncs,
// the plug-in sessions, the authorised shops, and the simulation dialog that
// only the test environment offers.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  callsOf, deferred, fail, inTurn, launchChromium, openPausedStubPage, settle, until, untilCalls, untilTimer,
} from './harness.mjs';

const PRODUCTION = 'https://api.valtmoren.example/api/multistore_api';
// The build's test-environment address (its default test service origin).
const TEST_ENVIRONMENT = 'https://test-api.valtmoren.example/api/multistore_api';
const LOGIN = { accountId: '1001', accountLabel: '*******0000', baseUrl: PRODUCTION };
const CONNECTED = { baseUrl: PRODUCTION, status: 'connected', message: '设备已授权，店铺列表已更新。',
  shops: [{ platform: 1, mallId: 'm1', name: '店A' }, { platform: 2, mallId: 'h1', name: '' }],
  targets: [], sessionProfiles: {}, allowedShopCount: 5, configuredShopCount: 0 };
const DISCONNECTED = { ...CONNECTED, status: 'disconnected', message: '请使用当前工具箱账号授权设备。', shops: [] };
const OWN = { accountId: '1001', accountLabel: '*******0000', subjectId: 's1', shopId: 'm1', desktopDispatch: false, profileId: 'p1' };
const SUBJECT = { id: 's1', name: '主体A', shopId: 'm1', online: true };
// How often the frame reads the local snapshot.
const SNAPSHOT_MS = 2000;

let browser;
before(async () => { browser = await launchChromium(); });
after(async () => { await browser?.close(); });

async function diagnosticsTab({ login = LOGIN, ...answers } = {}) {
  const opened = await openPausedStubPage(browser, {
    answers: {
      desktop_current_login: () => login, snapshot: () => ({}), cloud_status: () => CONNECTED,
      browser_management: () => ({ profiles: [] }), diagnostic_shortcut_available: () => true, ...answers,
    },
  });
  await opened.page.getByRole('navigation', { name: '已打开的页面' }).waitFor();
  await opened.page.keyboard.press('Control+Alt+Shift+KeyD');
  await opened.page.getByRole('navigation', { name: '运行诊断导航' }).waitFor();
  return opened;
}

const showTasks = (page) => page.getByRole('button', { name: '本机联调任务' }).click();

describe('local test tasks', () => {
  test('the shortcut opens the sessions view; "读取店铺信息" probes the shop with its session', async () => {
    const probe = deferred();
    const { stub, context, page } = await diagnosticsTab({
      snapshot: () => ({ connections: [OWN] }), probe_plugin: probe.answer,
    });
    try {
      assert.equal(await page.getByRole('button', { name: '插件会话' }).getAttribute('aria-pressed'), 'true');
      await showTasks(page);
      await page.getByRole('button', { name: '读取店铺信息' }).click();
      const waiting = page.getByRole('button', { name: '等待插件执行…' });
      assert.equal(await waiting.isDisabled(), true);
      await page.getByText('正在等待插件读取 Temu 店铺信息…').waitFor();
      await untilCalls(stub, 'probe_plugin', 1);
      assert.deepEqual(callsOf(stub, 'probe_plugin')[0].args, { session: {
        accountId: '1001', accountLabel: '*******0000', subjectId: 's1', shopId: 'm1', desktopDispatch: false,
      } });
      probe.resolve({ taskId: 't-42', context: { shopId: 'm1', subjectId: 's1' } });
      await page.getByText('插件执行成功 · 店铺 m1 · 主体 s1 · 任务 t-42').waitFor();
      assert.equal(await page.getByRole('button', { name: '读取店铺信息' }).isEnabled(), true);
    } finally {
      await context.close();
    }
  });

  test('a probe whose target goes away meanwhile reports the change although it succeeded', async () => {
    const probe = deferred();
    const { stub, context, page } = await diagnosticsTab({
      snapshot: inTurn({ connections: [OWN] }, { connections: [] }), probe_plugin: probe.answer,
    });
    try {
      await showTasks(page);
      await page.getByRole('button', { name: '读取店铺信息' }).click();
      await untilCalls(stub, 'probe_plugin', 1);
      await untilTimer(page, SNAPSHOT_MS);
      await page.clock.runFor(SNAPSHOT_MS);
      await page.getByText('请在浏览器打开当前工具箱账号已授权的全托店铺。').waitFor();
      probe.resolve({ taskId: 't-1', context: { shopId: 'm1', subjectId: 's1' } });
      await page.getByText('店铺连接已变化，请重新验证。').waitFor();
    } finally {
      await context.close();
    }
  });

  test('the sales read is bounded by yesterday, needs a date, and queues with the card\'s connection', async () => {
    const { stub, context, page } = await diagnosticsTab({
      snapshot: () => ({ connections: [OWN, OWN], salesTasks: [{ id: 1, shopId: 'm1', date: '2026-12-01', status: 'succeeded' }] }),
      enqueue_sales: () => 5,
    });
    try {
      await showTasks(page);
      const yesterday = await page.evaluate(() => new Intl.DateTimeFormat('en-CA', { timeZone: 'Asia/Shanghai' })
        .format(new Date(Date.now() - 86400000)));
      const date = page.locator('input[type="date"]');
      assert.equal(await date.getAttribute('max'), yesterday);
      assert.equal(await date.inputValue(), yesterday);
      const reads = page.getByRole('button', { name: '读取销量' });
      assert.equal(await reads.count(), 1);
      assert.deepEqual(await page.getByRole('table', { name: '销量任务结果' }).locator('tbody td').allInnerTexts(),
        ['m1', '2026-12-01', '成功', '—']);

      await date.fill('');
      assert.equal(await reads.isDisabled(), true);
      await date.fill('2026-11-30');
      await reads.click();
      await page.getByText('销量任务 #5 已排队').waitFor();
      assert.deepEqual(callsOf(stub, 'enqueue_sales')[0].args,
        { accountId: '1001', subjectId: 's1', shopId: 'm1', date: '2026-11-30' });
    } finally {
      await context.close();
    }
  });

  // [case, answer of enqueue_demo, notice]
  const demos = [
    ['queued', () => 12, '任务 #12 已进入 主体A 的队列'],
    ['refused with a text', fail('本地数据库不可用'), '任务创建失败，请稍后重试。'],
  ];
  for (const [name, answer, notice] of demos) {
    test(`a simulated sync, ${name}, shows "${notice}"`, async () => {
      const { stub, context, page } = await diagnosticsTab({
        snapshot: () => ({ subjects: [SUBJECT, { id: 's2', name: '主体B', shopId: 'm2', online: false }] }),
        enqueue_demo: answer,
      });
      try {
        await showTasks(page);
        await page.getByText('1 / 2 个在线').waitFor();
        await page.getByRole('button', { name: '创建模拟同步' }).first().click();
        await page.getByText(notice).waitFor();
        assert.deepEqual(callsOf(stub, 'enqueue_demo')[0].args, { subjectId: 's1' });
      } finally {
        await context.close();
      }
    });
  }

  test('the recent tasks follow the subject filter; no subject shows zero of zero', async () => {
    const tasks = [{ id: 1, subjectId: 's1', shopId: 'm1', status: 'pending', attempt: 0, createdAt: 1765000000 },
      { id: 2, subjectId: 's2', shopId: 'm2', status: 'failed', attempt: 1, createdAt: 1765000000 }];
    const { context, page } = await diagnosticsTab({
      snapshot: inTurn({ subjects: [SUBJECT, { id: 's2', name: '主体B', shopId: 'm2', online: false }], tasks }, {}),
    });
    try {
      await showTasks(page);
      const rows = page.getByRole('table').last().locator('tbody tr');
      await until(async () => (await rows.count()) === 2, () => 'the tasks never showed');
      await page.locator('label.filter select').selectOption('s2');
      assert.deepEqual(await rows.allInnerTexts(), [await rows.first().innerText()]);
      assert.match(await rows.first().innerText(), /经营数据模拟同步 #2\tm2\t失败/);
      await untilTimer(page, SNAPSHOT_MS);
      await page.clock.runFor(SNAPSHOT_MS);
      await page.getByText('0 / 0 个在线').waitFor();
      await page.getByText('暂无主体').waitFor();
      await page.getByText('暂无任务。创建模拟同步后，连接对应主体的测试扩展即可领取。').waitFor();
    } finally {
      await context.close();
    }
  });
});

describe('sessions, shops and tools', () => {
  test('the sessions view lists every connection and marks those matching an authorised shop', async () => {
    const { context, page } = await diagnosticsTab({
      snapshot: () => ({ connections: [OWN, { accountId: '2002', subjectId: 's7', shopId: 'm7' }, { accountId: '2002' }] }),
    });
    try {
      const cards = page.locator('article');
      await until(async () => (await cards.count()) === 3, () => 'not three sessions');
      assert.deepEqual((await cards.allInnerTexts()).map((text) => text.replace(/\s+/g, ' ').trim()), [
        '店铺 m1 Temu 主体 s1 客户端已授权',
        '店铺 m7 Temu 主体 s7 未匹配客户端授权',
        '浏览器已连接 等待连接 Temu 商家后台',
      ]);
    } finally {
      await context.close();
    }
  });

  test('with the device authorised the shops table shows each shop\'s mode and session', async () => {
    const { context, page } = await diagnosticsTab({ snapshot: () => ({ connections: [OWN] }) });
    try {
      const cells = page.locator('.panel').first().locator('tbody tr');
      await until(async () => (await cells.count()) === 2, () => 'no shops table');
      assert.deepEqual(await cells.allInnerTexts(), ['店A\tm1\t全托管\t已连接', '未命名店铺\th1\t半托管\t暂未接入']);
      assert.equal(await page.getByRole('button', { name: '设备已授权' }).count(), 1);
    } finally {
      await context.close();
    }
  });

  test('without authorisation "关联浏览器店铺" stays disabled and "刷新授权店铺" reads the account\'s shops', async () => {
    const { stub, context, page } = await diagnosticsTab({
      cloud_status: () => DISCONNECTED,
      browser_management: () => ({ profiles: [{ id: 1, browser: 'chrome', accountLabel: 'a', profileId: 'p1' }] }),
      cloud_account_shops: inTurn([], fail('工具箱登录已失效，请重新登录。')),
    });
    try {
      await page.getByRole('button', { name: '服务连接' }).waitFor();
      await page.getByText('当前客户端账号暂无授权店铺。').waitFor();
      assert.equal(await page.getByRole('button', { name: '关联浏览器店铺' }).isDisabled(), true);
      const before = callsOf(stub, 'cloud_account_shops').length;
      await page.getByRole('button', { name: '刷新授权店铺' }).click();
      await page.getByText('工具箱登录已失效，请重新登录。').waitFor();
      assert.equal(callsOf(stub, 'cloud_account_shops').length, before + 1);
    } finally {
      await context.close();
    }
  });

  test('"客户端更新" opens the update dialog of the title bar', async () => {
    const { context, page } = await diagnosticsTab({ check_desktop_update: () => ({ status: 'current' }) });
    try {
      await page.getByRole('navigation', { name: '运行诊断导航' }).getByRole('button', { name: '客户端更新' }).click();
      await page.locator('dialog.update-dialog .status-line').waitFor();
    } finally {
      await context.close();
    }
  });

  test('a log folder that cannot be opened shows why', async () => {
    const { context, page } = await diagnosticsTab({ open_task_diagnostics: fail('无法打开文件夹：没有文件管理器') });
    try {
      await page.getByRole('button', { name: '打开本机日志' }).click();
      await page.getByRole('alert').filter({ hasText: '无法打开文件夹：没有文件管理器' }).waitFor();
    } finally {
      await context.close();
    }
  });
});

describe('the WeChat report simulation', () => {
  const status = (state, extra = {}) => ({
    reportId: 'r-1', pushAt: 1765000000, deliveryState: state, deliveryNote: '', messageId: '', ...extra,
  });
  const testLogin = { ...LOGIN, baseUrl: TEST_ENVIRONMENT };

  test('is offered only to an account of the test environment', async () => {
    const { context, page } = await diagnosticsTab();
    try {
      await page.getByRole('navigation', { name: '运行诊断导航' }).getByRole('button', { name: '客户端更新' }).waitFor();
      assert.equal(await page.getByRole('button', { name: '模拟发送' }).count(), 0);
    } finally {
      await context.close();
    }
  });

  test('a task scenario is created once, polled every 3 seconds until final, and remembered', async () => {
    const { stub, context, page } = await diagnosticsTab({ login: testLogin });
    try {
      // Planned a minute ahead of the page's clock, so the auto-query goes on.
      const pushAt = await page.evaluate(() => Math.floor(Date.now() / 1000) + 60);
      stub.answers.wechat_report_simulation = inTurn(status('PENDING', { pushAt }), status('SENDING', { pushAt }),
        status('ACCEPTED', { pushAt, messageId: 'wx-9', deliveryNote: '已送达' }));
      await page.getByRole('button', { name: '模拟发送' }).click();
      const dialog = page.getByRole('dialog', { name: '模拟发送微信通知' });
      await dialog.locator('select').selectOption('FAILURE');
      await dialog.getByRole('button', { name: '确认发送一条' }).click();
      await dialog.getByText('等待定时发送').waitFor();
      const [create] = callsOf(stub, 'wechat_report_simulation').map((call) => call.args);
      assert.equal(create.owner, '1001');
      assert.equal(create.operation.create.outcome, 'FAILURE');
      assert.match(create.operation.create.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);

      await page.clock.runFor(3000);
      await dialog.getByText('正在提交微信').waitFor();
      await page.clock.runFor(3000);
      await dialog.getByText('微信已受理').waitFor();
      assert.deepEqual(callsOf(stub, 'wechat_report_simulation').slice(1).map((call) => call.args.operation),
        [{ status: { id: 'r-1' } }, { status: { id: 'r-1' } }]);
      assert.deepEqual(await dialog.locator('dt').allInnerTexts(), ['测试内容', '计划发送时间', '发送状态', '说明', '微信消息 ID', '测试编号']);
      assert.match(await dialog.locator('dd').nth(1).innerText(), /^\d{2}:\d{2}:\d{2}（北京时间）$/);
      await page.clock.runFor(3000);
      await settle(page);
      assert.equal(callsOf(stub, 'wechat_report_simulation').length, 3);
      assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('wechat-report-simulation:uat:1001'))),
        { requestId: create.operation.create.id, reportId: 'r-1', scenario: 'FAILURE' });

      await dialog.getByRole('button', { name: '准备下一次测试' }).click();
      assert.equal(await dialog.locator('select').isEnabled(), true);
      assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('wechat-report-simulation:uat:1001'))),
        { requestId: '', reportId: '', scenario: 'FAILURE' });
    } finally {
      await context.close();
    }
  });

  test('a failed creation is retried with the same id; a stale pending report stops the auto-query', async () => {
    const { stub, context, page } = await diagnosticsTab({
      login: testLogin,
      wechat_report_simulation: inTurn(fail('模拟服务暂不可用'), status('PENDING', { pushAt: 1000 })),
    });
    try {
      await page.getByRole('button', { name: '模拟发送' }).click();
      const dialog = page.getByRole('dialog', { name: '模拟发送微信通知' });
      await dialog.getByRole('button', { name: '确认发送一条' }).click();
      await dialog.getByText('模拟服务暂不可用').waitFor();
      await dialog.getByRole('button', { name: '重试本次请求' }).click();
      await dialog.getByText('本次自动查询已结束，可手动刷新本轮状态。').waitFor();
      const [first, second] = callsOf(stub, 'wechat_report_simulation').map((call) => call.args.operation);
      assert.deepEqual(second, first);
      assert.equal(first.create.outcome, undefined);
      await page.clock.runFor(6000);
      await settle(page);
      assert.equal(callsOf(stub, 'wechat_report_simulation').length, 2);
      assert.equal(await dialog.getByRole('button', { name: '刷新状态' }).count(), 1);
    } finally {
      await context.close();
    }
  });

  test('reopening with a stored request but no report offers the retry and sends nothing', async () => {
    const { stub, context, page } = await diagnosticsTab({ login: testLogin });
    try {
      await page.evaluate(() => localStorage.setItem('wechat-report-simulation:uat:1001',
        JSON.stringify({ requestId: 'req-1', reportId: '', scenario: 'REPORT' })));
      await page.getByRole('button', { name: '模拟发送' }).click();
      const dialog = page.getByRole('dialog', { name: '模拟发送微信通知' });
      await dialog.getByRole('button', { name: '重试本次请求' }).waitFor();
      assert.equal(await dialog.locator('select').isDisabled(), true);
      await settle(page);
      assert.equal(callsOf(stub, 'wechat_report_simulation').length, 0);
    } finally {
      await context.close();
    }
  });
});

test('the subject filter of the recent tasks has the look of every select box of the page', async () => {
  const { context, page } = await diagnosticsTab();
  try {
    await showTasks(page);
    const filter = page.getByRole('combobox', { name: '主体' });
    const look = await filter.evaluate((element) => {
      const style = getComputedStyle(element);
      return { border: `${style.borderTopWidth} ${style.borderTopStyle} ${style.borderTopColor}`, radius: style.borderRadius,
        background: style.backgroundColor, height: style.height,
        font: style.fontFamily === getComputedStyle(document.documentElement).fontFamily };
    });
    assert.deepEqual(look, { border: '1px solid rgb(220, 223, 230)', radius: '4px', background: 'rgb(255, 255, 255)', height: '30px', font: true });
  } finally {
    await context.close();
  }
});
