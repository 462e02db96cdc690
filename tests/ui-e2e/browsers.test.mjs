// The browser tab and its plug-in check and shop-link dialogs against the
// recording stub, on the page clock: row states and log-in checks, adding,
// editing and deleting profiles, opening them, and the two dialogs that the
// diagnostics tab opens.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  callsOf, deferred, fail, inTurn, launchChromium, openPausedStubPage, settle, until, untilCalls,
} from './harness.mjs';

const LOGIN = { accountId: '1001', accountLabel: '*******0000', baseUrl: 'https://api.valtmoren.example/api/multistore_api' };
const SHOP_A = { platform: 1, mallId: 'm1', name: '店A' };
const CONNECTED = { baseUrl: LOGIN.baseUrl, status: 'connected', message: '设备已授权，店铺列表已更新。',
  shops: [SHOP_A], targets: [], sessionProfiles: {}, allowedShopCount: 5, configuredShopCount: 0 };
const profile = (id, browser, extra = {}) => ({
  id, browser, accountLabel: `*******${1230 + id}`, profileId: `p${id}`, officialPlugin: 'enabled', officialPort: false, ...extra,
});
const view = (profiles, found = {}) => ({
  profiles, chrome: true, edge: true, browser360: true, ziniao: true, zhanfu: true, ...found,
});

let browser;
before(async () => { browser = await launchChromium(); });
after(async () => { await browser?.close(); });

async function workspace(answers = {}) {
  const opened = await openPausedStubPage(browser, {
    answers: {
      desktop_current_login: () => LOGIN, snapshot: () => ({}), cloud_status: () => CONNECTED,
      browser_management: () => view([]), ...answers,
    },
  });
  await opened.page.getByRole('table', { name: '浏览器配置' }).waitFor();
  return opened;
}

const rowOf = (page, label) => page.getByRole('row').filter({ hasText: label });
const pillOf = (page, label) => rowOf(page, label).locator('.browser-status');
const loginQueries = (stub, action = 'CHECK_TEMU_LOGIN') =>
  callsOf(stub, 'query_temu_plugin').filter((call) => call.args.action === action);

describe('rows and log-in checks', () => {
  test('a connected Chrome profile reads "检测中" until its check answers, then "已登录"', async () => {
    const check = deferred();
    const { stub, context, page } = await workspace({
      browser_management: () => view([profile(1, 'chrome', { officialPort: true })]),
      query_temu_plugin: check.answer,
    });
    try {
      const pill = pillOf(page, '*******1231');
      await until(async () => (await pill.innerText()) === '检测中', () => 'never "检测中"');
      await untilCalls(stub, 'query_temu_plugin', 1);
      assert.deepEqual(callsOf(stub, 'query_temu_plugin')[0].args, { profileId: 'p1', action: 'CHECK_TEMU_LOGIN' });
      check.resolve({ loggedIn: true });
      await page.getByText('已登录', { exact: true }).waitFor();
      assert.equal(await pill.getAttribute('title'), '正式插件已启用，Temu 后台已登录。');
      assert.equal(await pill.getAttribute('aria-label'), '已登录，正式插件已启用，Temu 后台已登录。');
      assert.equal(await rowOf(page, '*******1231').getByRole('button', { name: '登录店铺' }).isEnabled(), true);
    } finally {
      await context.close();
    }
  });

  // [profile, status, tooltip, "登录店铺" enabled]
  const rows = [
    [profile(1, 'chrome'), '未检测到浏览器', '暂时找不到此浏览器的安装位置。', false],
    [profile(2, 'edge', { officialPlugin: 'disabled' }), '插件未启用', '请在此浏览器配置中启用 Temu 插件。', true],
    [profile(3, 'browser360', { officialPlugin: 'missing' }), '未安装插件', '请在此浏览器配置中安装 Temu 插件。', true],
    [profile(4, 'ziniao', { officialPlugin: 'missing' }), '插件未连接', '请在对应浏览器中启用 Temu 插件后刷新连接状态。', true],
    [profile(5, 'edge', { officialPlugin: 'unknown' }), '待核验', '暂无法读取此配置的插件安装状态。', true],
    [profile(6, 'chrome', { officialPort: true }), '待核验', '当前 浏览器 配置中的 Temu 会话已退出，请重新登录。', true],
    [profile(7, 'edge', { officialPort: true }), '未登录', '正式插件已启用，请登录 Temu 商家后台。', true],
  ];
  test('each row takes the first status that applies; no port and no browser cannot be opened', async () => {
    const { stub, context, page } = await workspace({
      browser_management: () => view(rows.map(([entry]) => entry), { chrome: false }),
      query_temu_plugin: (args) => (args.profileId === 'p6'
        ? fail('当前 浏览器 配置中的 Temu 会话已退出，请重新登录。')() : { loggedIn: false }),
    });
    try {
      await untilCalls(stub, 'query_temu_plugin', 2);
      await page.getByText('未登录', { exact: true }).waitFor();
      for (const [entry, status, detail, enabled] of rows) {
        const pill = pillOf(page, entry.accountLabel);
        await until(async () => (await pill.innerText()) === status,
          async () => `${entry.accountLabel}: ${await pill.innerText()}, not ${status}`);
        assert.equal(await pill.getAttribute('title'), detail, entry.accountLabel);
        assert.equal(await rowOf(page, entry.accountLabel).getByRole('button', { name: '登录店铺' }).isEnabled(), enabled,
          entry.accountLabel);
      }
      assert.deepEqual(callsOf(stub, 'query_temu_plugin').map((call) => call.args.profileId).sort(), ['p6', 'p7']);
    } finally {
      await context.close();
    }
  });

  test('five connected profiles are checked two at a time, again only once 60 seconds have passed', async () => {
    const five = [1, 2, 3, 4, 5].map((id) => profile(id, 'chrome', { officialPort: true }));
    const answers = new Map();
    const { stub, context, page } = await workspace({
      browser_management: () => view(five),
      query_temu_plugin: (args) => {
        const answer = deferred();
        answers.set(args.profileId, answer);
        return answer.answer();
      },
    });
    try {
      const waves = [['p1', 'p2'], ['p3', 'p4'], ['p5']];
      for (const [index, wave] of waves.entries()) {
        const seen = waves.slice(0, index + 1).flat();
        await until(() => answers.size === seen.length, () => `${answers.size} checks, not ${seen.length}`);
        await settle(page);
        assert.deepEqual([...answers.keys()], seen);
        for (const id of wave) answers.get(id).resolve({ loggedIn: true });
      }
      await until(async () => (await page.getByText('已登录', { exact: true }).count()) === 5, () => 'not all logged in');

      // The 10-second refresh rereads the profiles; the checks are not due yet at 59 s.
      await page.clock.runFor(50000);
      await settle(page);
      assert.equal(loginQueries(stub).length, 5);
      await page.clock.runFor(10000);
      await until(() => loginQueries(stub).length === 7, () => `${loginQueries(stub).length} checks after 60 s`);
    } finally {
      await context.close();
    }
  });
});

describe('the 10-second refresh', () => {
  test('another tab pauses it; coming back checks every connected profile at once', async () => {
    const { stub, context, page } = await workspace({
      browser_management: () => view([profile(1, 'chrome', { officialPort: true })]),
      query_temu_plugin: () => ({ loggedIn: true }),
    });
    try {
      await page.getByText('已登录', { exact: true }).waitFor();
      await page.getByRole('button', { name: '定时任务' }).click();
      const reads = callsOf(stub, 'browser_management').length;
      await page.clock.runFor(30000);
      await settle(page);
      assert.equal(callsOf(stub, 'browser_management').length, reads);
      assert.equal(loginQueries(stub).length, 1);

      await page.getByRole('button', { name: '浏览器管理' }).click();
      await untilCalls(stub, 'query_temu_plugin', 2);
      assert.equal(callsOf(stub, 'browser_management').length, reads + 1);
    } finally {
      await context.close();
    }
  });
});

describe('the set-up guide', () => {
  test('"重新检测" reads the profiles and checks the connected ones again; "去配置" opens the editor', async () => {
    const { stub, context, page } = await workspace({
      browser_management: () => view([profile(1, 'chrome', { officialPort: true })]),
      query_temu_plugin: () => ({ loggedIn: true }),
    });
    try {
      await page.getByText('已登录', { exact: true }).waitFor();
      const reads = callsOf(stub, 'browser_management').length;
      await page.getByRole('button', { name: '重新检测' }).click();
      await untilCalls(stub, 'query_temu_plugin', 2);
      assert.equal(callsOf(stub, 'browser_management').length, reads + 1);
      await page.getByRole('button', { name: '去配置' }).click();
      await page.getByRole('dialog', { name: '添加浏览器' }).waitFor();
    } finally {
      await context.close();
    }
  });
});

describe('adding, editing and deleting', () => {
  test('adding an Edge profile saves it, reads the profiles and opens it for the set-up', async () => {
    const added = profile(7, 'edge', { accountLabel: '*******0000' });
    const { stub, context, page } = await workspace({
      browser_management: inTurn(view([]), view([added])),
      save_browser_profile: () => 7,
      open_browser_profile: () => 'setup',
    });
    try {
      await page.getByText('暂无浏览器配置').waitFor();
      await page.getByRole('button', { name: '+ 添加浏览器' }).click();
      const editor = page.getByRole('dialog', { name: '添加浏览器' });
      assert.equal(await page.evaluate(() => document.activeElement?.tagName), 'SELECT');
      assert.deepEqual(await editor.locator('select').first().locator('option').allInnerTexts(),
        ['Google Chrome', 'Microsoft Edge', '360安全浏览器']);
      await editor.locator('select').first().selectOption('edge');
      await editor.getByPlaceholder('请输入手机号或子账号邮箱').fill('13800000000');
      await editor.getByPlaceholder('请输入账号对应的登录密码').fill('pw1');
      await editor.getByRole('button', { name: '保存' }).click();

      await page.getByText('请在独立浏览器按教程安装并启用插件，完成后回客户端点「登录店铺」。').waitFor();
      const order = stub.commandNames().filter((name) => /browser/.test(name));
      assert.deepEqual(order, ['browser_management', 'save_browser_profile', 'browser_management', 'open_browser_profile']);
      assert.deepEqual(callsOf(stub, 'save_browser_profile')[0].args,
        { input: { id: null, browser: 'edge', account: '13800000000', password: 'pw1' } });
      assert.deepEqual(callsOf(stub, 'open_browser_profile')[0].args, { id: 7, intent: 'open' });
      assert.equal(await editor.isVisible(), false);
    } finally {
      await context.close();
    }
  });

  test('a new profile whose browser was not found is saved but not opened', async () => {
    const { stub, context, page } = await workspace({
      browser_management: inTurn(view([], { chrome: false }), view([profile(8, 'chrome')], { chrome: false })),
      save_browser_profile: () => 8,
    });
    try {
      await page.getByRole('button', { name: '+ 添加浏览器' }).click();
      const editor = page.getByRole('dialog', { name: '添加浏览器' });
      await editor.getByPlaceholder('请输入手机号或子账号邮箱').fill('13800000000');
      await editor.getByPlaceholder('请输入账号对应的登录密码').fill('pw1');
      await editor.getByRole('button', { name: '保存' }).click();
      await page.getByText('浏览器配置已保存。').waitFor({ state: 'attached' });
      await untilCalls(stub, 'browser_management', 2);
      await settle(page);
      assert.equal(callsOf(stub, 'open_browser_profile').length, 0);
    } finally {
      await context.close();
    }
  });

  // [case, account typed, password required, notice]
  const edits = [
    ['both fields empty keep the stored values', '', false, '浏览器配置已保存。'],
    ['a new account needs its password', 'seller@example.com', true,
      '账号已保存。切换登录账号时，请先在当前浏览器退出原账号，再点「登录店铺」。'],
  ];
  for (const [name, account, required, notice] of edits) {
    test(`editing: ${name}`, async () => {
      const { stub, context, page } = await workspace({
        browser_management: () => view([profile(1, 'zhanfu')]),
        save_browser_profile: () => 1,
      });
      try {
        await rowOf(page, '*******1231').getByRole('button', { name: '编辑' }).click();
        const editor = page.getByRole('dialog', { name: '编辑浏览器' });
        const kind = editor.locator('select').first();
        assert.equal(await kind.inputValue(), 'zhanfu');
        assert.equal(await kind.locator('option[value="zhanfu"]').isDisabled(), true);
        await editor.getByPlaceholder('*******1231（留空保留）').fill(account);
        assert.equal(await editor.getByPlaceholder('留空保留原密码').evaluate((input) => input.required), required);
        if (required) {
          await editor.getByRole('button', { name: '保存' }).click();
          await settle(page);
          assert.equal(callsOf(stub, 'save_browser_profile').length, 0);
          await editor.getByPlaceholder('留空保留原密码').fill('pw2');
        }
        await editor.getByRole('button', { name: '保存' }).click();
        await page.getByText(notice).waitFor({ state: 'attached' });
        assert.deepEqual(callsOf(stub, 'save_browser_profile')[0].args,
          { input: { id: 1, browser: 'zhanfu', account, password: required ? 'pw2' : '' } });
      } finally {
        await context.close();
      }
    });
  }

  test('a refused save keeps the editor open with the error; closing it empties the fields', async () => {
    const { context, page } = await workspace({ save_browser_profile: fail('请填写有效的手机号或子账号邮箱。') });
    try {
      await page.getByRole('button', { name: '+ 添加浏览器' }).click();
      const editor = page.getByRole('dialog', { name: '添加浏览器' });
      await editor.getByPlaceholder('请输入手机号或子账号邮箱').fill('x@');
      await editor.getByPlaceholder('请输入账号对应的登录密码').fill('pw1');
      await editor.getByRole('button', { name: '保存' }).click();
      assert.equal(await editor.getByRole('alert').innerText(), '请填写有效的手机号或子账号邮箱。');
      assert.equal(await editor.getByPlaceholder('请输入手机号或子账号邮箱').inputValue(), 'x@');
      await editor.getByRole('button', { name: '取消' }).click();
      await page.getByRole('button', { name: '+ 添加浏览器' }).click();
      assert.equal(await editor.getByPlaceholder('请输入账号对应的登录密码').inputValue(), '');
    } finally {
      await context.close();
    }
  });

  test('while a save runs the editor cannot be closed and a second start does nothing', async () => {
    const saving = deferred();
    const { stub, context, page } = await workspace({ save_browser_profile: saving.answer });
    try {
      await page.getByRole('button', { name: '+ 添加浏览器' }).click();
      const editor = page.getByRole('dialog', { name: '添加浏览器' });
      await editor.getByPlaceholder('请输入手机号或子账号邮箱').fill('13800000000');
      await editor.getByPlaceholder('请输入账号对应的登录密码').fill('pw1');
      await editor.getByRole('button', { name: '保存' }).click();
      await editor.getByRole('button', { name: '保存中…' }).waitFor();
      await page.keyboard.press('Escape');
      await editor.locator('form').evaluate((form) => form.requestSubmit());
      await settle(page);
      assert.equal(await editor.isVisible(), true);
      assert.equal(await editor.getByRole('button', { name: '关闭' }).isDisabled(), true);
      assert.equal(callsOf(stub, 'save_browser_profile').length, 1);
      saving.reject('密码过长。');
      await editor.getByRole('alert').filter({ hasText: '密码过长。' }).waitFor();
      assert.equal(await editor.getByRole('button', { name: '保存' }).isEnabled(), true);
    } finally {
      await context.close();
    }
  });

  test('deleting asks with the kind and account, then reports the deletion', async () => {
    const chrome = profile(3, 'chrome', { accountLabel: '*******1234' });
    const { stub, context, page } = await workspace({ browser_management: inTurn(view([chrome]), view([])) });
    try {
      await rowOf(page, '*******1234').getByRole('button', { name: '删除' }).click();
      const confirm = page.getByRole('dialog', { name: '删除浏览器配置' });
      await confirm.getByText('删除 Google Chrome（*******1234）的本机配置和已保存凭据？浏览器用户数据目录会保留。').waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.innerText), '取消');
      await confirm.getByRole('button', { name: '确认删除' }).click();
      await page.getByText('浏览器配置已删除。').waitFor({ state: 'attached' });
      assert.deepEqual(callsOf(stub, 'delete_browser_profile').map((call) => call.args), [{ id: 3 }]);
      await page.getByText('暂无浏览器配置').waitFor();
    } finally {
      await context.close();
    }
  });
});

describe('opening a profile', () => {
  // [launch mode or failure, what shows]
  const launches = [
    ['prefillConnected', '已请求预填。请在对应浏览器的 Temu 手机号登录页核对填入的信息后登录。'],
    ['manual', '请在打开的浏览器中登录 Temu 商家后台。'],
    [fail('未检测到浏览器，请安装后重新检测。'), '未检测到浏览器，请安装后重新检测。'],
  ];
  for (const [mode, text] of launches) {
    test(`"登录店铺" with the answer ${typeof mode === 'string' ? mode : 'a failure'} shows "${text}"`, async () => {
      const { stub, context, page } = await workspace({
        browser_management: () => view([profile(1, 'chrome')]),
        open_browser_profile: typeof mode === 'string' ? () => mode : mode,
      });
      try {
        await rowOf(page, '*******1231').getByRole('button', { name: '登录店铺' }).click();
        await page.getByText(text).waitFor();
        assert.deepEqual(callsOf(stub, 'open_browser_profile')[0].args, { id: 1, intent: 'login' });
      } finally {
        await context.close();
      }
    });
  }

  test('a vendor client gets the open-help dialog; a refused clipboard selects the address', async () => {
    const { context, page } = await workspace({
      browser_management: () => view([profile(1, 'ziniao')]),
      open_browser_profile: () => 'vendorClient',
    });
    try {
      await page.evaluate(() => {
        Object.defineProperty(navigator, 'clipboard', { value: { writeText: () => Promise.reject(new Error('no')) } });
      });
      await rowOf(page, '*******1231').getByRole('button', { name: '登录店铺' }).click();
      const help = page.getByRole('dialog', { name: '打开 Temu 后台' });
      await help.getByText('请切换到 紫鸟浏览器，在店铺列表中启动对应的 Temu 店铺。如果未进入商家后台，可在该店铺窗口打开下方地址。').waitFor();
      await help.getByRole('button', { name: '复制地址' }).click();
      await until(() => page.evaluate(() => document.activeElement?.readOnly === true), () => 'the address has no focus');
      assert.equal(await help.getByRole('button', { name: '复制地址' }).count(), 1);
    } finally {
      await context.close();
    }
  });
});

describe('the dialogs of the diagnostics tab', () => {
  async function diagnostics(answers) {
    const opened = await workspace({ diagnostic_shortcut_available: () => true, ...answers });
    await opened.page.keyboard.press('Control+Alt+Shift+KeyD');
    await opened.page.getByRole('navigation', { name: '运行诊断导航' }).waitFor();
    return opened;
  }

  test('"验证 Temu 插件" checks the log-in, then lists the authorised shops it found', async () => {
    const { stub, context, page } = await diagnostics({
      browser_management: () => view([profile(1, 'chrome')]),
      query_temu_plugin: (args) => (args.action === 'CHECK_TEMU_LOGIN' ? { loggedIn: true }
        : { platform: 1, currentMallId: 'm1', mallList: [{ mallId: 'm1', subjectId: 's1', mallName: '店A' },
          { mallId: 'm9', subjectId: 's9', mallName: '别家' }] }),
    });
    try {
      await page.getByRole('button', { name: '验证 Temu 插件' }).click();
      const dialog = page.getByRole('dialog', { name: '验证 Temu 插件' });
      assert.equal(await dialog.locator('select').inputValue(), 'p1');
      await dialog.getByRole('button', { name: '查询登录和店铺' }).click();
      await dialog.getByText('Temu 已登录，识别到 2 家全托店铺。').waitFor();
      assert.deepEqual(callsOf(stub, 'query_temu_plugin').map((call) => call.args),
        [{ profileId: 'p1', action: 'CHECK_TEMU_LOGIN' }, { profileId: 'p1', action: 'GET_TEMU_SHOPS' }]);
      const table = dialog.getByRole('table', { name: '插件识别到的已授权全托店铺' });
      assert.deepEqual(await table.locator('tbody tr').evaluateAll((trs) =>
        trs.map((tr) => [...tr.cells].map((cell) => cell.innerText).join(' | '))), ['店A | m1 | 当前选中']);
    } finally {
      await context.close();
    }
  });

  // [case, cloud status, log-in answer, what shows, whether the shops are asked]
  const checks = [
    ['logged out', CONNECTED, { loggedIn: false }, 'Temu 未登录，请在所选浏览器配置打开商家后台并登录。', false],
    ['no found shop authorised', { ...CONNECTED, shops: [{ platform: 1, mallId: 'other' }] }, { loggedIn: true },
      '当前工具箱账号未获授权访问这些全托店铺。', true],
  ];
  for (const [name, cloud, login, text, shopsAsked] of checks) {
    test(`the plug-in check, ${name}`, async () => {
      const { stub, context, page } = await diagnostics({
        cloud_status: () => cloud,
        browser_management: () => view([profile(1, 'chrome')]),
        query_temu_plugin: (args) => (args.action === 'CHECK_TEMU_LOGIN' ? login
          : { platform: 1, mallList: [{ mallId: 'm1', subjectId: 's1' }] }),
      });
      try {
        await page.getByRole('button', { name: '验证 Temu 插件' }).click();
        const dialog = page.getByRole('dialog', { name: '验证 Temu 插件' });
        await dialog.getByRole('button', { name: '查询登录和店铺' }).click();
        await dialog.getByText(text).waitFor();
        assert.equal(loginQueries(stub, 'GET_TEMU_SHOPS').length, shopsAsked ? 1 : 0);
      } finally {
        await context.close();
      }
    });
  }

  test('"关联浏览器店铺" ticks the shops bound to the first profile with shops and binds the ticked ones', async () => {
    const own = { accountId: '1001', accountLabel: 'a', subjectId: 's1', shopId: 'm1', desktopDispatch: false, profileId: 'p2' };
    const { stub, context, page } = await diagnostics({
      cloud_status: () => ({ ...CONNECTED, shops: [SHOP_A, { platform: 1, mallId: 'm2', name: '店B' }],
        targets: [{ profileId: 'p2', platform: 1, subjectId: 's1', mallId: 'm1' }] }),
      snapshot: () => ({ connections: [own, own, { ...own, subjectId: 's2', shopId: 'm2' }] }),
      browser_management: () => view([profile(1, 'chrome'), profile(2, 'edge')]),
    });
    try {
      await page.getByRole('button', { name: '关联浏览器店铺' }).click();
      const dialog = page.getByRole('dialog', { name: '关联浏览器店铺' });
      assert.equal(await dialog.locator('select').inputValue(), 'p2');
      const boxes = dialog.getByRole('checkbox');
      assert.deepEqual(await dialog.locator('label:has(input)').allInnerTexts(), ['店A · 主体 s1', '店B · 主体 s2']);
      assert.deepEqual([await boxes.nth(0).isChecked(), await boxes.nth(1).isChecked()], [true, false]);
      await boxes.nth(1).check();
      await dialog.getByRole('button', { name: '保存关联' }).click();
      await page.getByText('店铺已关联，可在定时任务中选择。').waitFor({ state: 'attached' });
      assert.deepEqual(callsOf(stub, 'cloud_bind_browser').map((call) => call.args), [{
        profileId: 'p2', expectedAccount: '1001',
        shops: [{ platform: 1, mallId: 'm1', subjectId: 's1' }, { platform: 1, mallId: 'm2', subjectId: 's2' }],
      }]);
    } finally {
      await context.close();
    }
  });
});
