// The task rules tab and the execution device panel in the whole frame,
// against the recording stub on a paused page clock: the list without and
// with an authorised device, search and paging, the switches, the editor's
// checks and save, the shop picker and the execution device choice.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  buttonLook, callsOf, deferred, fail, launchChromium, openPausedStubPage, PRIMARY_LOOK, settle, until,
} from './harness.mjs';

const LOGIN = { accountId: '1001', accountLabel: '*******0000', baseUrl: 'https://api.valtmoren.example/api/multistore_api' };
const CLOUD_TARGET = { platform: 1, profileId: 'p1', subjectId: 's1', mallId: 'm1' };
const CONNECTED = { baseUrl: LOGIN.baseUrl, status: 'connected', message: '设备已授权，店铺列表已更新。',
  shops: [{ platform: 1, mallId: 'm1', name: '甲店' }, { platform: 1, mallId: 'm2', name: '乙店' }],
  targets: [CLOUD_TARGET], sessionProfiles: {}, allowedShopCount: 5, configuredShopCount: 1 };
const NOT_AUTHORIZED = { ...CONNECTED, status: 'reauthorization_required', message: '设备授权已失效，请重新授权。' };
const EXECUTING_HERE = { currentDevice: true, deviceId: 'A', revision: 1, loggedInDeviceCount: 1, handoffBlocked: false };
const PROFILE = { profileId: 'p1', browser: 'chrome', accountLabel: '店员甲', officialPort: 9222, officialPlugin: 'enabled' };
const EMPTY_SELECTION = { idKind: 'SPU', ids: '', values: {} };
// The program's own text for a service it can't reach.
const UNREACHABLE = '服务连接失败或超时，请检查网络并刷新确认操作结果。';
// The program's own text for a call of a command that is still running.
const BUSY = '操作繁忙，请稍后重试。';

const config = (id, name, extra = {}) => ({
  id, version: 3, name, platform: 1, action: 'UPLOAD_COMPLIANCE',
  scope: {
    filters: { mode: 'shared', shared: EMPTY_SELECTION, perShop: {} },
    complianceTemplates: { mode: 'shared', sourceMallId: 'm1', reference: 'tpl-1' },
  },
  cadence: 'daily', days: [], times: ['09:00'], enabled: true, notifyOnCompletion: false,
  targets: [{ profileId: 'p1', subjectId: 's1', mallId: 'm1' }], ...extra,
});
const listed = (id, name, extra = {}) => ({
  id, version: 3, name, enabled: true, action: 'UPLOAD_COMPLIANCE', configJson: JSON.stringify(config(id, name)),
  nextAt: 1767225600, ownerDeviceId: 'A', ...extra,
});

let browser;
before(async () => { browser = await launchChromium(); });
after(async () => { await browser?.close(); });

const operations = (stub, kind) => callsOf(stub, 'cloud_rules').map((call) => call.args)
  .filter((args) => !kind || args.operation.kind === kind);
const untilOperations = (stub, kind, count) => until(() => operations(stub, kind).length >= count,
  () => `${kind} sent ${operations(stub, kind).length} times, not ${count}`);

// The frame signed in on the task rules tab (or the rules tab `tab`). `rules`
// answers cloud_rules by the operation's kind; unnamed kinds answer null.
async function rulesTab({ status = CONNECTED, rules = {}, answers = {}, tab = '定时任务' } = {}) {
  const byKind = { registerExecutionPresence: () => EXECUTING_HERE, list: () => [], ...rules };
  const opened = await openPausedStubPage(browser, {
    answers: {
      desktop_current_login: () => LOGIN, snapshot: () => ({}), cloud_status: () => status,
      browser_management: () => ({ profiles: [PROFILE] }),
      cloud_account_shops: () => CONNECTED.shops,
      query_temu_plugin: () => ({ platform: 1, mallList: [{ mallId: 'm1', subjectId: 's1' }, { mallId: 'm2', subjectId: 's2' }] }),
      cloud_rules: (args, call) => (byKind[args.operation.kind] ?? (() => null))(args, call),
      ...answers,
    },
  });
  const { page } = opened;
  await page.getByRole('navigation', { name: '已打开的页面' }).getByRole('button', { name: tab }).click();
  await page.getByRole('table', { name: tab }).waitFor();
  await settle(page);
  return opened;
}

const rowNames = (page) => page.getByRole('table', { name: '定时任务' }).locator('tbody tr td:first-child').allInnerTexts();
const focused = (page) => page.evaluate(() => {
  const element = document.activeElement;
  return element?.getAttribute('aria-label') || element?.name || element?.closest('label')?.textContent.trim()
    || (element?.tagName === 'BUTTON' ? element.textContent.trim() : '');
});

describe('the list', () => {
  test('without an authorised device nothing is read and the new button asks for authorisation', async () => {
    const { stub, context, page, errors } = await rulesTab({ status: NOT_AUTHORIZED });
    try {
      await page.getByText('设备授权后可配置并保存定时任务。').waitFor();
      await page.getByRole('cell', { name: '暂无定时任务' }).waitFor();
      await page.getByRole('button', { name: '授权设备' }).click();
      await page.getByRole('heading', { name: '多店管理服务连接' }).waitFor();
      await settle(page);
      assert.deepEqual(operations(stub), []);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('25 rules: count and pages, a search on the page alone, and 50 a page', async () => {
    const many = Array.from({ length: 24 }, (_, index) => listed(`r${index + 2}`, `规则 ${index + 2}`));
    const { stub, context, page } = await rulesTab({ rules: { list: () => [listed('r1', 'xabcx'), ...many] } });
    try {
      await page.getByText('共 25 条').waitFor();
      assert.deepEqual(operations(stub, 'list')[0], { expectedAccount: '1001', operation: { kind: 'list', platform: 1 } });
      const pager = page.locator('.pager');
      assert.deepEqual(await pager.getByRole('button', { name: /^\d+$/ }).allInnerTexts(), ['1', '2', '3']);
      await pager.getByRole('button', { name: '3' }).click();
      assert.equal((await rowNames(page)).length, 5);
      assert.equal(await pager.getByRole('button', { name: '下一页' }).isDisabled(), true);

      const sent = stub.calls.length;
      await page.getByRole('searchbox', { name: '任务名称' }).fill('ABC');
      await page.getByRole('button', { name: '查询' }).click();
      assert.deepEqual(await rowNames(page), ['xabcx']);
      await page.getByText('共 1 条').waitFor();
      await page.getByRole('searchbox', { name: '任务名称' }).fill('   ');
      await page.getByRole('button', { name: '查询' }).click();
      await page.getByText('共 25 条').waitFor();
      await pager.getByRole('combobox').selectOption('50');
      assert.equal((await rowNames(page)).length, 25);
      await settle(page);
      assert.equal(stub.calls.slice(sent).filter((call) => call.name === 'cloud_rules').length, 0);
    } finally {
      await context.close();
    }
  });

  test('a refused toggle shows the text above the table and the switch keeps its state', async () => {
    const { stub, context, page } = await rulesTab({
      rules: { list: () => [listed('r1', '每日合规')], toggle: fail('规则已被修改，请刷新后重试。') },
    });
    try {
      const enabled = page.getByRole('switch', { name: '启用 每日合规' });
      await enabled.waitFor();
      await until(async () => !(await enabled.isDisabled()), () => 'the switch stayed disabled');
      const lists = operations(stub, 'list').length;
      await enabled.click();
      await page.getByRole('alert').filter({ hasText: '规则已被修改，请刷新后重试。' }).waitFor();
      assert.deepEqual(operations(stub, 'toggle').map((args) => args.operation),
        [{ kind: 'toggle', id: 'r1', version: 3, enabled: false }]);
      assert.equal(await enabled.getAttribute('aria-checked'), 'true');
      await settle(page);
      assert.equal(operations(stub, 'list').length, lists);
    } finally {
      await context.close();
    }
  });

  test('a rule whose configuration can\'t be read stays listed and can\'t be edited', async () => {
    const { context, page } = await rulesTab({ rules: { list: () => [listed('r1', '坏规则', { configJson: '{}' })] } });
    try {
      await page.getByRole('cell', { name: '配置无法读取' }).waitFor();
      assert.equal(await page.getByRole('switch', { name: '执行完推送微信 坏规则' }).getAttribute('aria-checked'), 'false');
      await page.getByRole('button', { name: '编辑' }).click();
      await page.getByRole('alert').filter({ hasText: '规则配置无法读取。' }).waitFor();
      assert.equal(await page.locator('dialog[open]').count(), 0);
    } finally {
      await context.close();
    }
  });

  test('an enabled rule without a next run shows "—" and a WeChat switch that can\'t be changed', async () => {
    const { context, page } = await rulesTab({ rules: { list: () => [listed('r1', '每日合规', { nextAt: undefined })] } });
    try {
      const wechat = page.getByRole('switch', { name: '执行完推送微信 每日合规' });
      await wechat.waitFor();
      assert.equal(await wechat.isDisabled(), true);
      assert.equal(await wechat.getAttribute('title'), '本规则已无下次执行时间');
      await page.getByRole('cell', { name: '—', exact: true }).waitFor();
    } finally {
      await context.close();
    }
  });

  test('deleting the only rule of page 3 of 21 lands on page 2', async () => {
    const all = Array.from({ length: 21 }, (_, index) => listed(`r${index + 1}`, `规则 ${index + 1}`));
    let deleted = false;
    const { context, page } = await rulesTab({
      rules: { list: () => (deleted ? all.slice(0, 20) : all), delete: () => { deleted = true; } },
    });
    try {
      const pager = page.locator('.pager');
      await pager.getByRole('button', { name: '3' }).click();
      await page.getByRole('row').filter({ hasText: '规则 21' }).getByRole('button', { name: '删除' }).click();
      await page.getByRole('dialog', { name: '删除定时任务' }).getByRole('button', { name: '确认删除' }).click();
      await page.getByText('共 20 条').waitFor();
      assert.equal(await pager.locator('[aria-current="page"]').innerText(), '2');
      assert.equal((await rowNames(page)).length, 10);
    } finally {
      await context.close();
    }
  });

  // [case, presence, owner of the rule, warned]
  const migrations = [
    ['another owner while this computer executes', EXECUTING_HERE, 'B', true],
    ['this computer as owner', EXECUTING_HERE, 'A', false],
    ['another owner while another device executes', { ...EXECUTING_HERE, currentDevice: false, deviceId: 'B' }, 'C', false],
  ];
  for (const [name, presence, owner, warned] of migrations) {
    test(`not-migrated warning: ${name}`, async () => {
      const { stub, context, page } = await rulesTab({
        rules: { registerExecutionPresence: () => presence, list: () => [listed('r1', '每日合规', { ownerDeviceId: owner })] },
      });
      try {
        await page.getByRole('cell', { name: '每日合规', exact: true }).waitFor();
        await untilOperations(stub, 'registerExecutionPresence', 1);
        await settle(page);
        const warning = page.getByText('任务尚未迁移。请确认本机为每家执行店铺关联了唯一的浏览器配置，再重试。');
        assert.equal(await warning.count(), warned ? 1 : 0);
        if (!warned) return;
        await page.getByRole('button', { name: '重试迁移' }).click();
        await untilOperations(stub, 'selectExecutionDevice', 1);
        assert.deepEqual(operations(stub, 'selectExecutionDevice')[0].operation, { kind: 'selectExecutionDevice', revision: 1 });
      } finally {
        await context.close();
      }
    });
  }
});

async function openEditorOn(page, name, title = '编辑定时任务') {
  await page.getByRole('row').filter({ hasText: name }).getByRole('button', { name: '编辑' }).click();
  const dialog = page.getByRole('dialog', { name: title });
  await dialog.waitFor();
  await until(async () => !(await dialog.getByRole('button', { name: '保存' }).isDisabled()), () => 'save stayed disabled');
  return dialog;
}

describe('the editor', () => {
  // [case, cloud targets, bindSelectedShops, device link read again]
  const saves = [
    ['every target already a cloud target', [CLOUD_TARGET], false, false],
    ['a target not yet linked', [], true, true],
  ];
  for (const [name, targets, bind, relinked] of saves) {
    test(`a name clash in other case, then a save: ${name}`, async () => {
      const { stub, context, page, errors } = await rulesTab({
        status: { ...CONNECTED, targets },
        rules: { list: () => [listed('r1', '每日合规'), listed('r2', 'Daily')] },
      });
      try {
        const dialog = await openEditorOn(page, '每日合规');
        const nameField = dialog.getByRole('textbox', { name: '任务名称' });
        await nameField.fill('  dAILY ');
        await dialog.getByRole('button', { name: '保存' }).click();
        await dialog.getByRole('alert').filter({ hasText: '名称已存在，请更换。' }).waitFor();
        assert.equal(await focused(page), 'draft-name');
        assert.deepEqual(operations(stub, 'save'), []);

        await nameField.fill(' 每日合规（新） ');
        const statusReads = callsOf(stub, 'cloud_status').length;
        await dialog.getByRole('button', { name: '保存' }).click();
        await page.getByRole('status').filter({ hasText: '定时任务已更新。' }).waitFor();
        const [save] = operations(stub, 'save');
        const rule = { ...config('r1', '每日合规（新）'), version: 3 };
        assert.equal(JSON.stringify(save.operation), JSON.stringify({ kind: 'save', rule, bindSelectedShops: bind }));
        await untilOperations(stub, 'list', 2);
        await settle(page);
        assert.equal(callsOf(stub, 'cloud_status').length > statusReads, relinked);
        assert.equal(await page.locator('dialog[open]').count(), 0);

        await page.clock.runFor(2399);
        assert.equal(await page.getByText('定时任务已更新。').count(), 1);
        await page.clock.runFor(1);
        await page.getByText('定时任务已更新。').waitFor({ state: 'detached' });
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  }

  test('weekly without a day, then an empty added time, are refused with their focus', async () => {
    const { stub, context, page } = await rulesTab({ rules: { list: () => [listed('r1', '每日合规')] } });
    try {
      const dialog = await openEditorOn(page, '每日合规');
      await dialog.getByRole('combobox', { name: '重复' }).selectOption('weekly');
      await dialog.getByRole('button', { name: '保存' }).click();
      await dialog.getByRole('alert').filter({ hasText: '请选择执行星期。' }).waitFor();
      await until(async () => (await focused(page)) === '周一', () => '周一 never got the focus');

      await dialog.getByRole('checkbox', { name: '周三' }).check();
      await dialog.getByRole('button', { name: '＋ 添加时间' }).click();
      await dialog.getByRole('button', { name: '保存' }).click();
      await dialog.getByRole('alert').filter({ hasText: '请填写完整的触发时间。' }).waitFor();
      assert.equal(await focused(page), '时间 1');
      await settle(page);
      assert.deepEqual(operations(stub, 'save'), []);
    } finally {
      await context.close();
    }
  });

  test('cadence changes: once and back gives one 09:00, weekly to monthly keeps the times', async () => {
    const { context, page } = await rulesTab({ rules: { list: () => [listed('r1', '每日合规')] } });
    try {
      const dialog = await openEditorOn(page, '每日合规');
      await dialog.getByRole('button', { name: '＋ 添加时间' }).click();
      await dialog.getByLabel('时间 2', { exact: true }).fill('10:30');
      await dialog.getByRole('combobox', { name: '重复' }).selectOption('weekly');
      await dialog.getByRole('checkbox', { name: '周二' }).check();
      await dialog.getByRole('combobox', { name: '重复' }).selectOption('monthly');
      await dialog.getByText('请选择执行日期').waitFor();
      assert.deepEqual([await dialog.getByLabel('时间 1', { exact: true }).inputValue(), await dialog.getByLabel('时间 2', { exact: true }).inputValue()],
        ['09:00', '10:30']);
      await dialog.getByRole('combobox', { name: '触发方式' }).selectOption('once');
      assert.equal(await dialog.getByLabel('时间 1', { exact: true }).getAttribute('type'), 'datetime-local');
      assert.equal(await dialog.getByRole('button', { name: '移除时间 1' }).count(), 0);
      await dialog.getByRole('combobox', { name: '触发方式' }).selectOption('periodic');
      assert.equal(await dialog.getByLabel('时间 1', { exact: true }).inputValue(), '09:00');
      assert.equal(await dialog.getByLabel('时间 2', { exact: true }).count(), 0);
      assert.equal(await dialog.getByRole('combobox', { name: '重复' }).inputValue(), 'daily');
      for (let added = 1; added < 5; added += 1) await dialog.getByRole('button', { name: '＋ 添加时间' }).click();
      assert.equal(await dialog.getByRole('button', { name: '＋ 添加时间' }).isDisabled(), true);
    } finally {
      await context.close();
    }
  });
});

describe('the shop picker', () => {
  test('a shop its profile no longer offers waits for reselection and blocks the save', async () => {
    const gone = config('r1', '每日合规', { targets: [{ profileId: 'p1', subjectId: 's9', mallId: 'm9' }] });
    const { stub, context, page } = await rulesTab({
      rules: { list: () => [listed('r1', '每日合规', { configJson: JSON.stringify(gone) })] },
    });
    try {
      const dialog = await openEditorOn(page, '每日合规');
      await dialog.getByRole('button', { name: '保存' }).click();
      await dialog.getByRole('alert').filter({ hasText: '请重新选择失效或重复的店铺。' }).waitFor();
      const unavailable = dialog.getByRole('group', { name: '待重新选择的店铺' });
      await unavailable.getByText('待重选').waitFor();
      assert.equal(await unavailable.getByRole('checkbox').isDisabled(), true);
      await dialog.getByRole('button', { name: '移除 主体 s9 · 店铺 m9' }).click();
      assert.equal(await unavailable.count(), 0);
      await dialog.getByText('请选择执行店铺').waitFor();

      // two shops of the one profile: 全选 takes both, unticking empties the form again
      await dialog.getByRole('checkbox', { name: '全选' }).check();
      await dialog.getByRole('button', { name: '移除 甲店' }).waitFor();
      await dialog.getByRole('button', { name: '移除 乙店' }).waitFor();
      await dialog.getByRole('checkbox', { name: '全选' }).uncheck();
      await dialog.getByText('请选择执行店铺').waitFor();
      await settle(page);
      assert.deepEqual(operations(stub, 'save'), []);
    } finally {
      await context.close();
    }
  });
});

describe('the execution device', () => {
  const ELSEWHERE = { currentDevice: false, deviceId: 'device-0000012345678', revision: 7, loggedInDeviceCount: 2, handoffBlocked: false };

  test('another device executes: confirming sends the remembered revision', async () => {
    const { stub, context, page } = await rulesTab({
      rules: { registerExecutionPresence: () => ELSEWHERE, selectExecutionDevice: () => ({ ...EXECUTING_HERE, loggedInDeviceCount: undefined }) },
    });
    try {
      const panel = page.getByRole('region', { name: '执行设备' });
      await panel.getByText('此账号保留 2 台设备的登录记录。设备 12345678 负责执行。 是否将本机设为唯一执行设备？').waitFor();
      await panel.getByRole('button', { name: '将本机设为执行设备' }).click();
      // named for what it asks, headed for what it does
      const confirm = page.getByRole('dialog', { name: '确认执行设备' });
      await confirm.getByRole('heading', { name: '将本机设为执行设备' }).waitFor();
      await confirm.getByRole('button', { name: '确认设置执行设备' }).click();
      await untilOperations(stub, 'selectExecutionDevice', 1);
      assert.deepEqual(operations(stub, 'selectExecutionDevice')[0],
        { expectedAccount: '1001', operation: { kind: 'selectExecutionDevice', revision: 7 } });
      // this computer now executes: the panel leaves the rules tab, which reads its rules again
      await panel.waitFor({ state: 'detached' });
      await untilOperations(stub, 'list', 2);
      await confirm.waitFor({ state: 'hidden' });
    } finally {
      await context.close();
    }
  });

  test('after one failed status poll the not-migrated warning comes back with one presence read', async () => {
    let lapsed = false;
    const { stub, context, page } = await rulesTab({
      rules: { list: () => [listed('r1', '每日合规', { ownerDeviceId: 'B' })] },
      answers: { cloud_status: () => (lapsed ? fail('网络连接失败，请稍后重试。')() : CONNECTED) },
    });
    try {
      const warning = page.getByText('任务尚未迁移。请确认本机为每家执行店铺关联了唯一的浏览器配置，再重试。');
      await warning.waitFor();
      lapsed = true;
      await page.clock.runFor(5000);
      await warning.waitFor({ state: 'detached' });
      lapsed = false;
      await page.clock.runFor(5000);
      await warning.waitFor();
      assert.equal(operations(stub, 'registerExecutionPresence').length, 2);
      // the panel keeps no timer of its own: further polls read no presence
      const polls = callsOf(stub, 'cloud_status').length;
      const recheck = page.locator('[data-log-action="device.recheck"]');
      for (let poll = 1; poll <= 2; poll += 1) {
        await page.clock.runFor(5000);
        await until(() => callsOf(stub, 'cloud_status').length >= polls + poll, () => 'the status polls stopped');
        // the panel's status read has ended: its "重新检测" is enabled again
        await until(async () => !(await recheck.isDisabled()), () => 'the status read never ended');
      }
      await settle(page);
      assert.equal(operations(stub, 'registerExecutionPresence').length, 2);
    } finally {
      await context.close();
    }
  });

  // The presence is answered on its own schedule, here after the list has
  // shown its row; the read it starts then fails as it does when the service
  // has just become unreachable and no status poll has noticed yet.
  test('a presence answered after the list reads it again with its rows kept, also when that read fails', async () => {
    const presence = deferred();
    const reread = deferred();
    let lists = 0;
    const { stub, context, page } = await rulesTab({
      rules: {
        registerExecutionPresence: presence.answer,
        list: () => { lists += 1; return lists === 1 ? [listed('r1', '每日合规')] : reread.answer(); },
      },
    });
    try {
      const row = page.getByRole('table', { name: '定时任务' }).getByRole('row').filter({ hasText: '每日合规' });
      await row.waitFor();
      presence.resolve(EXECUTING_HERE);
      await untilOperations(stub, 'list', 2);
      await settle(page);
      assert.equal(await row.count(), 1, 'the row went while the list was read again');

      reread.reject(UNREACHABLE);
      await page.getByRole('alert').filter({ hasText: UNREACHABLE }).waitFor();
      assert.equal(await row.count(), 1, 'the row went with the failed read');
    } finally {
      await context.close();
    }
  });

  // The program refuses a call of the command still running, as its gate
  // does: a presence answered while the first list read is under way waits
  // for that read, so no refusal stands in place of the rows.
  test('a presence answered while the list is read waits for that read, and its rows show', async () => {
    const presence = deferred();
    const first = deferred();
    let running = 0;
    let lists = 0;
    const { stub, context, page } = await rulesTab({
      rules: {
        registerExecutionPresence: presence.answer,
        list: async () => {
          lists += 1;
          if (running > 0) {
            const refused = deferred();
            refused.reject(BUSY);
            return refused.answer();
          }
          running += 1;
          try {
            return lists === 1 ? await first.answer() : [listed('r1', '每日合规')];
          } finally {
            running -= 1;
          }
        },
      },
    });
    try {
      await untilOperations(stub, 'list', 1);
      presence.resolve(EXECUTING_HERE);
      await untilOperations(stub, 'registerExecutionPresence', 1);
      await settle(page);
      first.resolve([listed('r1', '每日合规')]);
      const row = page.getByRole('table', { name: '定时任务' }).getByRole('row').filter({ hasText: '每日合规' });
      await row.waitFor();
      await untilOperations(stub, 'list', 2);
      await settle(page);
      assert.equal(await row.count(), 1);
      assert.equal(await page.getByText(BUSY).count(), 0, 'a refused read stood in place of the list');
    } finally {
      await context.close();
    }
  });

  test('a blocked hand-over offers no switch', async () => {
    const { context, page } = await rulesTab({
      rules: { registerExecutionPresence: () => ({ ...ELSEWHERE, handoffBlocked: true, loggedInDeviceCount: undefined, deviceId: undefined }) },
    });
    try {
      const panel = page.getByRole('region', { name: '执行设备' });
      await panel.getByText('尚未指定执行设备。 已有任务尚未结束或结果待核对，处理后可切换。').waitFor();
      assert.equal(await panel.getByRole('button', { name: '将本机设为执行设备' }).count(), 0);
    } finally {
      await context.close();
    }
  });
});

describe('"重新检测" and the look of the main actions', () => {
  test('"重新检测" on a rules tab sends one profile listing, which the shop sources share', async () => {
    let hold = null;
    let inFlight = 0;
    let most = 0;
    const { stub, context, page } = await rulesTab({
      answers: {
        browser_management: async () => {
          inFlight += 1;
          most = Math.max(most, inFlight);
          await hold;
          inFlight -= 1;
          return { profiles: [PROFILE] };
        },
      },
    });
    try {
      const recheck = page.locator('.setup-guide').getByRole('button', { name: '重新检测' });
      await until(async () => !(await recheck.isDisabled()), () => 'the first profile read never ended');
      const listings = callsOf(stub, 'browser_management').length;
      const shopReads = callsOf(stub, 'cloud_account_shops').length;
      most = 0;
      let release;
      hold = new Promise((resolve) => { release = resolve; });
      await recheck.click();
      await until(() => callsOf(stub, 'cloud_account_shops').length > shopReads, () => 'the shop sources were not read');
      await settle(page);
      release();
      await until(async () => !(await recheck.isDisabled()), () => 'the profile read never ended');
      await settle(page);
      assert.equal(callsOf(stub, 'browser_management').length - listings, 1);
      assert.equal(most, 1);
    } finally {
      await context.close();
    }
  });

  test('the main actions of the tab, the editor and the execution device look primary; switches share one look', async () => {
    const ELSEWHERE = { currentDevice: false, deviceId: 'device-0000012345678', revision: 7, loggedInDeviceCount: 2, handoffBlocked: false };
    const { context, page } = await rulesTab({
      rules: { registerExecutionPresence: () => ELSEWHERE, list: () => [listed('r1', '每日合规')] },
    });
    try {
      const plain = await buttonLook(page, page.getByRole('button', { name: '查询' }));
      const panel = page.getByRole('region', { name: '执行设备' });
      // [control, how it is reached, the look it must have]
      const controls = [
        ['+ 新建定时任务', async () => page.getByRole('button', { name: '+ 新建定时任务' }), PRIMARY_LOOK],
        ['将本机设为执行设备', async () => panel.getByRole('button', { name: '将本机设为执行设备' }), PRIMARY_LOOK],
        ['确认设置执行设备', async () => {
          await panel.getByRole('button', { name: '将本机设为执行设备' }).click();
          return page.getByRole('button', { name: '确认设置执行设备' });
        }, PRIMARY_LOOK],
        ['the editor\'s 保存', async () => {
          await page.locator('dialog[open]').getByRole('button', { name: '取消' }).click();
          return (await openEditorOn(page, '每日合规')).getByRole('button', { name: '保存' });
        }, PRIMARY_LOOK],
        // the shared switch: a green track when on
        ['the enable switch of a row', async () => {
          await page.getByRole('dialog', { name: '编辑定时任务' }).getByRole('button', { name: '取消' }).click();
          return page.getByRole('switch', { name: '启用 每日合规' }).locator('span').first();
        }, { background: 'rgb(56, 148, 71)' }],
      ];
      for (const [name, reach, look] of controls) {
        const control = await reach();
        await control.waitFor();
        const seen = await buttonLook(page, control);
        assert.notDeepEqual(seen, plain, name);
        for (const [key, value] of Object.entries(look)) assert.equal(seen[key], value, `${name}: ${key}`);
      }
    } finally {
      await context.close();
    }
  });
});

describe('closed editors', () => {
  // The dialogs the browser's accessibility tree exposes, by name.
  async function exposedDialogs(page) {
    const session = await page.context().newCDPSession(page);
    try {
      const { nodes } = await session.send('Accessibility.getFullAXTree');
      return nodes.filter((node) => !node.ignored && node.role?.value === 'dialog').map((node) => node.name?.value);
    } finally {
      await session.detach();
    }
  }

  // [tab, its new button, the editor's title]
  const editors = [['定时任务', '+ 新建定时任务', '新建定时任务'], ['订阅推送', '+ 新建推送计划', '新建推送计划']];
  for (const [tab, newButton, title] of editors) {
    test(`${tab}: the editor is laid out and exposed only while open`, async () => {
      const { context, page } = await rulesTab({ tab });
      try {
        const editor = page.locator('dialog.rule-editor');
        assert.equal(await editor.boundingBox(), null);
        assert.deepEqual(await exposedDialogs(page), []);
        await page.getByRole('button', { name: newButton }).click();
        const dialog = page.getByRole('dialog', { name: title });
        await dialog.waitFor();
        assert.deepEqual(await exposedDialogs(page), [title]);
        await dialog.getByRole('button', { name: '取消' }).click();
        await until(async () => (await editor.boundingBox()) === null, () => 'the closed editor keeps a box');
        assert.deepEqual(await exposedDialogs(page), []);
      } finally {
        await context.close();
      }
    });
  }
});

describe('deletion, a lapsed link and sign-out', () => {
  test('a refused deletion stays in its dialog; the next one closes it and reads the list again', async () => {
    let deletions = 0;
    const { stub, context, page } = await rulesTab({
      rules: {
        list: () => [listed('r1', '每日合规')],
        delete: () => {
          deletions += 1;
          if (deletions === 1) fail('规则已被修改，请刷新后重试。')();
          return null;
        },
      },
    });
    try {
      await page.getByRole('row').filter({ hasText: '每日合规' }).getByRole('button', { name: '删除' }).click();
      const dialog = page.getByRole('dialog', { name: '删除定时任务' });
      await dialog.getByText('删除「每日合规」？已生成的历史记录将保留。').waitFor();
      assert.equal(await focused(page), '取消');
      await dialog.getByRole('button', { name: '确认删除' }).click();
      await dialog.getByRole('alert').filter({ hasText: '规则已被修改，请刷新后重试。' }).waitFor();
      const lists = operations(stub, 'list').length;
      await dialog.getByRole('button', { name: '确认删除' }).click();
      await dialog.waitFor({ state: 'hidden' });
      assert.deepEqual(operations(stub, 'delete').map((args) => args.operation),
        [{ kind: 'delete', id: 'r1', version: 3 }, { kind: 'delete', id: 'r1', version: 3 }]);
      await untilOperations(stub, 'list', lists + 1);
    } finally {
      await context.close();
    }
  });

  const PLAN = { id: 'd', version: 2, name: '日报', platform: 1, enabled: true, executionAvailable: true,
    targets: [{ profileId: 'p1', subjectId: 's1', mallId: 'm1' }], metrics: ['todaySales'], times: ['09:00'], alarm: true };
  // [tab, its listed entries, the entry, editor title, name field, the save's kind and record, noun]
  const lapses = [
    ['定时任务', { list: () => [listed('r1', '每日合规')] }, '每日合规', '编辑定时任务', '任务名称', 'save', 'rule', '定时任务'],
    ['订阅推送', { listReports: () => [PLAN] }, '日报', '编辑推送计划', '计划名称', 'saveReport', 'plan', '推送计划'],
  ];
  for (const [tab, rules, entry, title, nameLabel, saveKind, record, noun] of lapses) {
    // A status read that fails is no lapse (see the outage through the bridge);
    // an answer that the authorisation is gone is.
    test(`${tab}: the editor and its form outlive a lapsed link; saving waits for the link`, async () => {
      let lapsed = false;
      const { stub, context, page } = await rulesTab({
        tab, rules, answers: { cloud_status: () => (lapsed ? NOT_AUTHORIZED : CONNECTED) },
      });
      try {
        const dialog = await openEditorOn(page, entry, title);
        const nameField = dialog.getByRole('textbox', { name: nameLabel });
        await nameField.fill('半成品');
        lapsed = true;
        await page.clock.runFor(5000);
        const unlinked = page.getByText(`设备授权后可配置并保存${noun}。`);
        await unlinked.waitFor();
        await dialog.getByRole('button', { name: '保存' }).click();
        await dialog.getByRole('alert').filter({ hasText: '请先授权本机设备。' }).waitFor();
        assert.equal(await nameField.inputValue(), '半成品');
        assert.deepEqual(operations(stub, saveKind), []);

        lapsed = false;
        await page.clock.runFor(5000);
        await unlinked.waitFor({ state: 'detached' });
        await dialog.getByRole('button', { name: '保存' }).click();
        await page.getByRole('status').filter({ hasText: `${noun}已更新。` }).waitFor();
        assert.deepEqual(operations(stub, saveKind).map((args) => args.operation[record].name), ['半成品']);
      } finally {
        await context.close();
      }
    });
  }

  test('sign-out withdraws the presence this panel registered, before the sign-out itself', async () => {
    const { stub, context, page } = await rulesTab();
    try {
      await untilOperations(stub, 'registerExecutionPresence', 1);
      await page.locator('.account-menu summary').click();
      await page.getByRole('button', { name: '退出登录' }).click();
      await until(() => callsOf(stub, 'desktop_logout').length === 1, () => 'no sign-out');
      const order = stub.calls.map((call) => (call.name === 'cloud_rules' ? call.args.operation.kind : call.name))
        .filter((name) => name === 'clearExecutionPresence' || name === 'desktop_logout');
      assert.deepEqual(order, ['clearExecutionPresence', 'desktop_logout']);
    } finally {
      await context.close();
    }
  });
});

// What a user sees of the tabs at the smallest window the program allows,
// measured on the boxes and computed styles of the page.
describe('the look of the rules tabs', () => {
  const PLAN = { id: 'd', version: 2, name: '日报', platform: 1, enabled: true, executionAvailable: true,
    targets: [{ profileId: 'p1', subjectId: 's1', mallId: 'm1' }], metrics: ['todaySales'], times: ['09:00'], alarm: true };
  const TABS = [
    ['定时任务', { list: () => [listed('r1', '每日合规', { ownerDeviceId: 'B' })] }, '每日合规'],
    ['订阅推送', { listReports: () => [PLAN] }, '日报'],
  ];
  // The look every text field and select box of the page shares.
  const FIELD_LOOK = { border: '1px solid rgb(220, 223, 230)', background: 'rgb(255, 255, 255)', color: 'rgb(31, 45, 61)', font: 'page' };
  const fieldLook = (locator) => locator.evaluate((element) => {
    const style = getComputedStyle(element);
    return {
      border: `${style.borderTopWidth} ${style.borderTopStyle} ${style.borderTopColor}`,
      background: style.backgroundColor,
      color: style.color,
      font: style.fontFamily === getComputedStyle(document.documentElement).fontFamily ? 'page' : style.fontFamily,
    };
  });

  for (const [tab, rules, name] of TABS) {
    test(`${tab}: the actions cell is a cell of its row, with its border and its hover`, async () => {
      const { context, page } = await rulesTab({ tab, rules });
      try {
        const row = page.getByRole('table', { name: tab }).getByRole('row').filter({ hasText: name }).first();
        const actions = row.getByRole('cell').filter({ has: page.getByRole('button', { name: '编辑' }) });
        await row.hover();
        const [cell, first] = await Promise.all([actions, row.getByRole('cell').first()].map((locator) => locator.evaluate((element) => {
          const box = element.getBoundingClientRect();
          const style = getComputedStyle(element);
          return { display: style.display, top: box.top, bottom: box.bottom, border: style.borderBottomColor,
            background: style.backgroundColor };
        })));
        assert.equal(cell.display, 'table-cell');
        assert.deepEqual([cell.top, cell.bottom, cell.border, cell.background], [first.top, first.bottom, first.border, first.background]);
        assert.equal(first.background, 'rgb(245, 248, 253)');
      } finally {
        await context.close();
      }
    });
  }

  test('the two buttons of the not-migrated warning stand apart, each with its own border', async () => {
    const { context, page } = await rulesTab({ rules: TABS[0][1] });
    try {
      const boxes = await Promise.all(['重试迁移', '编辑任务'].map((label) => page.getByRole('button', { name: label }).evaluate((element) => {
        const box = element.getBoundingClientRect();
        const style = getComputedStyle(element);
        return { left: box.left, right: box.right, border: `${style.borderLeftWidth} ${style.borderLeftStyle}` };
      })));
      assert.deepEqual(boxes.map((box) => box.border), ['1px solid', '1px solid']);
      assert.ok(boxes[1].left - boxes[0].right >= 6, `the buttons are ${boxes[1].left - boxes[0].right} px apart`);
    } finally {
      await context.close();
    }
  });

  test('the toolbar, the pager, the log and the scope dialog: fields of one look, toggles of one look', async () => {
    const { context, page } = await rulesTab({ rules: TABS[0][1] });
    try {
      const fields = [
        page.getByRole('searchbox', { name: '任务名称' }),
        page.locator('.pager').getByRole('combobox'),
      ];
      const toggles = [page.getByRole('navigation', { name: '托管模式' }).getByRole('button')];
      for (const field of fields) assert.deepEqual(await fieldLook(field), FIELD_LOOK);

      await page.getByRole('row').filter({ hasText: '每日合规' }).first().getByRole('button', { name: '执行日志' }).click();
      const log = page.getByRole('dialog', { name: '执行日志 · 每日合规' });
      await log.waitFor();
      for (const label of ['执行开始日期', '执行结束日期']) assert.deepEqual(await fieldLook(log.getByLabel(label, { exact: true })), FIELD_LOOK);
      toggles.push(log.getByRole('group', { name: '执行结果筛选' }).getByRole('button'));
      const looks = [];
      for (const group of toggles) {
        looks.push(await group.evaluateAll((buttons) => buttons.filter((button) => !button.disabled).map((button) => {
          const style = getComputedStyle(button);
          return { pressed: button.getAttribute('aria-pressed'), height: style.height, radius: style.borderRadius === '0px' ? 'joined' : 'end',
            border: style.borderTopColor, background: style.backgroundColor, color: style.color };
        }).map(({ radius, ...look }) => look)));
      }
      const pressed = looks.map((group) => group.find((look) => look.pressed === 'true'));
      const released = looks.map((group) => group.find((look) => look.pressed === 'false')).filter(Boolean);
      assert.deepEqual(pressed, pressed.map(() => ({ pressed: 'true', height: '32px', border: 'rgb(47, 107, 255)',
        background: 'rgb(47, 107, 255)', color: 'rgb(255, 255, 255)' })));
      assert.deepEqual(released, released.map(() => ({ pressed: 'false', height: '32px', border: 'rgb(220, 223, 230)',
        background: 'rgb(255, 255, 255)', color: 'rgb(61, 74, 92)' })));
      await log.getByRole('button', { name: '关闭' }).last().click();

      const editor = await openEditorOn(page, '每日合规');
      await editor.getByRole('button', { name: '设置执行范围' }).click();
      const scope = page.getByRole('dialog', { name: '执行范围设置' });
      assert.deepEqual(await fieldLook(scope.getByRole('textbox', { name: /商品 SPU ID/ })), FIELD_LOOK);
      for (const field of [editor.getByRole('textbox', { name: '任务名称' }), editor.getByRole('combobox', { name: '重复' })]) {
        assert.deepEqual(await fieldLook(field), FIELD_LOOK);
      }
    } finally {
      await context.close();
    }
  });

  test('the log\'s dates read year-month-day, typed or picked on its calendar', async () => {
    const { context, page } = await rulesTab({ rules: TABS[0][1] });
    try {
      await page.getByRole('row').filter({ hasText: '每日合规' }).first().getByRole('button', { name: '执行日志' }).click();
      const log = page.getByRole('dialog', { name: '执行日志 · 每日合规' });
      const start = log.getByLabel('执行开始日期', { exact: true });
      await start.fill('2025/3/5');
      await start.blur();
      assert.equal(await start.inputValue(), '2025-03-05');
      await log.getByRole('button', { name: '日历' }).first().click();
      const calendar = log.getByRole('group', { name: '日历' });
      await calendar.getByText('2025年3月').waitFor();
      assert.deepEqual(await calendar.locator('.weekday').allInnerTexts(), ['日', '一', '二', '三', '四', '五', '六']);
      await calendar.getByRole('button', { name: '下个月' }).click();
      await calendar.getByRole('button', { name: '2025-04-02' }).click();
      assert.equal(await start.inputValue(), '2025-04-02');
      await log.getByLabel('执行结束日期', { exact: true }).fill('2025-04-01');
      await log.getByRole('button', { name: '查询' }).click();
      await log.getByRole('alert').filter({ hasText: '开始日期不能晚于结束日期。' }).waitFor();
    } finally {
      await context.close();
    }
  });

  // [tab, how its editor opens]
  const editors = [
    ['定时任务', (page) => openEditorOn(page, '每日合规')],
    ['订阅推送', (page) => openEditorOn(page, '日报', '编辑推送计划')],
  ];
  for (const [tab, openEditor] of editors) {
    test(`${tab}: at 620×520 the editor's marks sit on their labels' lines, its fields look alike, one area scrolls`, async () => {
      const { context, page } = await rulesTab({ tab, rules: TABS.find(([name]) => name === tab)[1] });
      try {
        await page.setViewportSize({ width: 620, height: 520 });
        const dialog = await openEditor(page);
        await dialog.waitFor();
        const marks = await dialog.locator('.required').evaluateAll((all) => all.map((mark) => {
          const caption = document.createRange();
          caption.selectNodeContents(mark.parentElement);
          caption.setEndBefore(mark);
          const text = caption.getBoundingClientRect();
          const box = mark.getBoundingClientRect();
          return { label: caption.toString().trim(), sameLine: box.top < text.bottom && text.top < box.bottom && box.left >= text.right - 1 };
        }));
        assert.ok(marks.length >= 5, `${marks.length} required marks`);
        assert.deepEqual(marks.filter((mark) => !mark.sameLine), []);
        const scrolling = await dialog.evaluate((element) => [element, ...element.querySelectorAll('*')].filter((node) => {
          const { overflowY } = getComputedStyle(node);
          return (overflowY === 'auto' || overflowY === 'scroll') && node.scrollHeight > node.clientHeight + 1;
        }).map((node) => node.className));
        assert.equal(scrolling.length, 1, `scrolling areas: ${scrolling.join(' | ')}`);
        // disabled fields keep the border and the font, on a grey ground
        for (const field of await dialog.locator('input:not([type="checkbox"]), select').all()) {
          const { border, font } = await fieldLook(field);
          assert.deepEqual({ border, font }, { border: FIELD_LOOK.border, font: FIELD_LOOK.font },
            await field.evaluate((element) => element.outerHTML));
        }
      } finally {
        await context.close();
      }
    });
  }

  test('at 620×520 a refusal after "保存" stands in view above the field that took the focus', async () => {
    const { context, page } = await rulesTab({ rules: TABS[0][1] });
    try {
      await page.setViewportSize({ width: 620, height: 520 });
      const dialog = await openEditorOn(page, '每日合规');
      await dialog.getByRole('combobox', { name: '重复' }).selectOption('weekly');
      await dialog.locator('.dialog-body').evaluate((body) => { body.scrollTop = body.scrollHeight; });
      await dialog.getByRole('button', { name: '保存' }).click();
      const alert = dialog.getByRole('alert').filter({ hasText: '请选择执行星期。' });
      await alert.waitFor();
      await until(async () => (await focused(page)) === '周一', () => '周一 never got the focus');
      const seen = await dialog.locator('.dialog-body').evaluate((body) => {
        const view = body.getBoundingClientRect();
        const within = (box) => box.top >= view.top - 0.5 && box.bottom <= view.bottom + 0.5;
        const alertBox = body.querySelector('[role="alert"]').getBoundingClientRect();
        const focusBox = document.activeElement.getBoundingClientRect();
        return { alert: within(alertBox), focus: within(focusBox), apart: focusBox.top >= alertBox.bottom };
      });
      assert.deepEqual(seen, { alert: true, focus: true, apart: true });
    } finally {
      await context.close();
    }
  });

  // [dialog, what opens it, a command its first button would send]
  const openings = [
    ['多店管理服务连接', { status: NOT_AUTHORIZED }, async (page) => page.getByRole('button', { name: '授权设备' }).click(), 'cloud_disconnect'],
    ['执行范围设置', { rules: TABS[0][1] }, async (page) => {
      await (await openEditorOn(page, '每日合规')).getByRole('button', { name: '设置执行范围' }).click();
    }, null],
    ['删除定时任务', { rules: TABS[0][1] }, async (page) => {
      await page.getByRole('row').filter({ hasText: '每日合规' }).first().getByRole('button', { name: '删除' }).click();
    }, 'cloud_rules'],
  ];
  for (const [name, fixture, open, command] of openings) {
    test(`"${name}" opens on a control that does nothing at one Enter`, async () => {
      const { stub, context, page } = await rulesTab(fixture);
      try {
        await settle(page);
        await open(page);
        const dialog = page.getByRole('dialog', { name });
        await dialog.waitFor();
        const sent = command ? callsOf(stub, command).length : 0;
        const focus = await page.evaluate(() => document.activeElement.textContent.trim());
        await page.keyboard.press('Enter');
        await settle(page);
        if (command) assert.equal(callsOf(stub, command).length, sent, `Enter on "${focus}" sent ${command}`);
        if (name !== '删除定时任务') assert.equal(await dialog.isVisible(), true, `Enter on "${focus}" closed the dialog`);
      } finally {
        await context.close();
      }
    });
  }

  test('the deletion dialog keeps its buttons in the footer every dialog has', async () => {
    const { context, page } = await rulesTab({ rules: TABS[0][1] });
    try {
      await page.getByRole('row').filter({ hasText: '每日合规' }).first().getByRole('button', { name: '删除' }).click();
      const dialog = page.getByRole('dialog', { name: '删除定时任务' });
      const place = (label) => dialog.getByRole('button', { name: label }).evaluate((button) => {
        const footer = button.closest('footer');
        const sentence = button.closest('dialog').querySelector('p');
        return { footer: footer?.className.split(' ').find((name) => name.startsWith('dialog-')) ?? null,
          below: button.getBoundingClientRect().top > sentence.getBoundingClientRect().bottom };
      });
      assert.deepEqual(await place('取消'), { footer: 'dialog-footer', below: true });
      assert.deepEqual(await place('确认删除'), { footer: 'dialog-footer', below: true });
    } finally {
      await context.close();
    }
  });

  for (const [tab, , reading, kind] of [['定时任务', null, '正在读取规则…', 'list'], ['订阅推送', null, '正在读取计划…', 'listReports']]) {
    test(`${tab}: no count shows while the list still reads "${reading}"`, async () => {
      const answer = deferred();
      const { context, page } = await rulesTab({ tab, rules: { [kind]: answer.answer } });
      try {
        await page.getByRole('cell', { name: reading }).waitFor();
        assert.equal(await page.getByText(/共 \d+ 条/).filter({ visible: true }).count(), 0);
        answer.resolve([]);
        await page.getByText('共 0 条').filter({ visible: true }).waitFor();
      } finally {
        await context.close();
      }
    });
  }
});
