// The main window's frame against the recording stub, on the page clock:
// sign-in, its checks and captcha, the polls, the remembered tab, the
// automatic device authorisation, settings and the diagnostics export.
import assert from 'node:assert/strict';
import { createDecipheriv } from 'node:crypto';
import { after, before, describe, test } from 'node:test';

import {
  callsOf, fail, inTurn, launchChromium, openPausedStubPage, settle, untilCalls, untilTimer,
} from './harness.mjs';

const LOGIN = { accountId: '1001', accountLabel: '*******0000', baseUrl: 'https://api.valtmoren.example/api/multistore_api' };
const CONNECTED = { baseUrl: LOGIN.baseUrl, status: 'connected', message: '设备已授权，店铺列表已更新。',
  shops: [], targets: [], sessionProfiles: {}, allowedShopCount: 5, configuredShopCount: 0 };
const DISCONNECTED = { ...CONNECTED, status: 'disconnected', message: '请使用当前工具箱账号授权设备。' };
const REAUTHORIZE = { ...CONNECTED, status: 'reauthorization_required', message: '设备授权已失效，请重新授权。' };
// A 1 × 1 PNG for both puzzle pictures.
const PIXEL = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';
const CAPTCHA_KEY = '0123456789abcdef';
// How often the signed-in frame checks that its login still holds.
const LOGIN_CHECK_MS = 60000;

let browser;
before(async () => { browser = await launchChromium(); });
after(async () => { await browser?.close(); });

function framePage({ answers = {}, ...options } = {}) {
  return openPausedStubPage(browser, {
    answers: { desktop_current_login: () => null, snapshot: () => ({}), cloud_status: () => CONNECTED, ...answers },
    ...options,
  });
}

async function signedInPage(answers = {}) {
  const opened = await framePage({ answers: { desktop_current_login: () => LOGIN, ...answers } });
  await opened.page.getByRole('navigation', { name: '已打开的页面' }).waitFor();
  return opened;
}

const activeTab = (page) => page.locator('nav [aria-current="page"]').innerText();

describe('sign-in and the polls', () => {
  test('without a saved login, a password sign-in opens the workspace and starts both polls', async () => {
    const { stub, context, page, errors } = await framePage({ answers: { desktop_login: () => LOGIN } });
    try {
      await page.getByRole('button', { name: '立即登录' }).waitFor();
      await settle(page);
      assert.equal(callsOf(stub, 'snapshot').length, 0);
      await page.getByRole('textbox', { name: '手机号' }).fill('13800000000');
      await page.getByLabel('密码', { exact: true }).fill('abc123');
      await page.getByRole('button', { name: '立即登录' }).click();

      const tabs = page.getByRole('navigation', { name: '已打开的页面' }).getByRole('button');
      await page.getByRole('button', { name: '订阅推送' }).waitFor();
      assert.deepEqual(await tabs.allInnerTexts(), ['浏览器管理', '定时任务', '订阅推送']);
      assert.deepEqual(callsOf(stub, 'desktop_login').map((call) => call.args),
        [{ environment: 'production', phone: '13800000000', password: 'abc123', smsCode: '' }]);
      await untilCalls(stub, 'snapshot', 1);
      await untilCalls(stub, 'cloud_status', 1);

      // A tick finds the previous read answered: a read in flight is shared, not repeated.
      for (let tick = 1; tick <= 5; tick += 1) {
        await page.clock.runFor(2000);
        await untilCalls(stub, 'snapshot', tick + 1);
        await settle(page);
      }
      await untilCalls(stub, 'cloud_status', 3);
      await settle(page);
      assert.equal(callsOf(stub, 'cloud_status').length, 3);
      assert.equal(callsOf(stub, 'snapshot').length, 6);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  // [case, mode button, fields to fill, the error, the field that gets the focus]
  const refusals = [
    ['a phone number whose second digit is 2', null, { 手机号: '12800000000', 密码: 'abc123' },
      '请输入正确的手机号码。', 'phone'],
    ['a password of digits only', null, { 手机号: '13800000000', 密码: '123456' },
      '请输入 6–20 位字母与数字组合的密码。', 'password'],
    ['a different repeat in registration', '立即注册',
      { 手机号: '13800000000', 验证码: '1234', 新密码: 'abc123', 确认密码: 'abc124' }, '两次输入密码不一致。', 'confirmPas'],
  ];
  for (const [name, modeButton, fields, message, focused] of refusals) {
    test(`${name} is refused on the page`, async () => {
      const { stub, context, page } = await framePage();
      try {
        await page.getByRole('button', { name: '立即登录' }).waitFor();
        if (modeButton) await page.getByRole('button', { name: modeButton }).click();
        for (const [label, value] of Object.entries(fields)) await page.getByLabel(label, { exact: true }).fill(value);
        await page.locator('button[type="submit"]').click();
        assert.equal(await page.getByRole('alert').innerText(), message);
        assert.equal(await page.evaluate(() => document.activeElement?.name), focused);
        await settle(page);
        assert.deepEqual(stub.commandNames().filter((call) => call.startsWith('desktop_')), ['desktop_current_login']);
      } finally {
        await context.close();
      }
    });
  }

  test('a phone number pasted with blanks around it is sent without them', async () => {
    const { stub, context, page } = await framePage({ answers: { desktop_login: () => LOGIN } });
    try {
      await page.getByRole('textbox', { name: '手机号' }).fill(' 13800000000 ');
      await page.getByLabel('密码', { exact: true }).fill('abc123');
      await page.getByRole('button', { name: '立即登录' }).click();
      await untilCalls(stub, 'desktop_login', 1);
      assert.equal(callsOf(stub, 'desktop_login')[0].args.phone, '13800000000');
    } finally {
      await context.close();
    }
  });
});

describe('SMS code behind the slider captcha', () => {
  function decrypt(pointJson) {
    const decipher = createDecipheriv('aes-128-ecb', Buffer.from(CAPTCHA_KEY, 'utf8'), null);
    return Buffer.concat([decipher.update(Buffer.from(pointJson, 'base64')), decipher.final()]).toString('utf8');
  }

  async function slide(page, distance) {
    await page.locator('.captcha-piece').waitFor();
    const handle = await page.getByRole('button', { name: '滑块' }).boundingBox();
    const y = handle.y + handle.height / 2;
    await page.mouse.move(handle.x + handle.width / 2, y);
    await page.mouse.down();
    await page.mouse.move(handle.x + handle.width / 2 + distance, y, { steps: 5 });
    await page.mouse.up();
  }

  const puzzle = () => ({ data: { originalImageBase64: PIXEL, jigsawImageBase64: PIXEL, token: 'tok-1', secretKey: CAPTCHA_KEY } });

  test('a wrong phone number shows the error and opens no captcha', async () => {
    const { stub, context, page } = await framePage();
    try {
      await page.getByRole('button', { name: '验证码登录' }).click();
      await page.getByRole('textbox', { name: '手机号' }).fill('1380000000');
      await page.getByRole('button', { name: '发送验证码' }).click();
      assert.equal(await page.getByRole('alert').innerText(), '请输入正确的手机号码。');
      await settle(page);
      assert.equal(await page.getByRole('dialog', { name: '请完成安全验证' }).count(), 0);
      assert.equal(callsOf(stub, 'desktop_account_action').length, 0);
    } finally {
      await context.close();
    }
  });

  test('a 200 px slide sends the enciphered point; "0000" sends the code and starts the countdown', async () => {
    const { stub, context, page } = await framePage({
      answers: {
        desktop_account_action: (args) => (args.action === 'captchaGet' ? puzzle()
          : args.action === 'captchaCheck' ? { data: { repCode: '0000' } } : { data: null }),
      },
    });
    try {
      await page.getByRole('button', { name: '验证码登录' }).click();
      await page.getByRole('textbox', { name: '手机号' }).fill('13800000000');
      await page.getByRole('button', { name: '发送验证码' }).click();
      await page.getByRole('dialog', { name: '请完成安全验证' }).waitFor();
      await slide(page, 200);
      await untilCalls(stub, 'desktop_account_action', 2);
      const [get, check] = callsOf(stub, 'desktop_account_action').map((call) => call.args);
      assert.deepEqual(get, { environment: 'production', action: 'captchaGet', input: { captchaType: 'blockPuzzle' } });
      assert.equal(check.action, 'captchaCheck');
      assert.deepEqual({ ...check.input, pointJson: decrypt(check.input.pointJson) },
        { captchaType: 'blockPuzzle', pointJson: '{"x":155,"y":5}', token: 'tok-1' });
      await page.getByText('s验证成功').waitFor();

      await page.clock.runFor(1000);
      await untilCalls(stub, 'desktop_account_action', 3);
      assert.deepEqual(callsOf(stub, 'desktop_account_action')[2].args,
        { environment: 'production', action: 'loginSms', input: { phone: '13800000000' } });
      await page.getByRole('button', { name: '30 秒后重发' }).waitFor();
      assert.equal(await page.getByRole('dialog', { name: '请完成安全验证' }).count(), 0);
      await page.clock.runFor(1000);
      await page.getByRole('button', { name: '29 秒后重发' }).waitFor();
    } finally {
      await context.close();
    }
  });

  test('a check that is not passed shows "验证失败" and fetches a new puzzle, sending no code', async () => {
    const { stub, context, page } = await framePage({
      answers: {
        desktop_account_action: (args) => (args.action === 'captchaGet' ? puzzle() : { data: { repCode: '6111' } }),
      },
    });
    try {
      await page.getByRole('button', { name: '验证码登录' }).click();
      await page.getByRole('textbox', { name: '手机号' }).fill('13800000000');
      await page.getByRole('button', { name: '发送验证码' }).click();
      await slide(page, 120);
      await page.getByText('验证失败').waitFor();
      await page.clock.runFor(1000);
      await untilCalls(stub, 'desktop_account_action', 3);
      await settle(page);
      assert.deepEqual(callsOf(stub, 'desktop_account_action').map((call) => call.args.action),
        ['captchaGet', 'captchaCheck', 'captchaGet']);
    } finally {
      await context.close();
    }
  });
});

describe('remembered tab', () => {
  test('the active tab survives a reload', async () => {
    const { context, page } = await signedInPage();
    try {
      await page.getByRole('button', { name: '定时任务' }).click();
      await page.reload();
      await page.getByRole('navigation', { name: '已打开的页面' }).waitFor();
      assert.equal(await activeTab(page), '定时任务');
    } finally {
      await context.close();
    }
  });

  // [case, the stored text]
  const stored = [
    ['a stored diagnostics tab', '{"active":"diagnostics"}'],
    ['an unknown tab', '{"active":"elsewhere"}'],
    ['unreadable JSON', '{"active":'],
  ];
  for (const [name, text] of stored) {
    test(`${name} falls back to 浏览器管理`, async () => {
      const { context, page } = await signedInPage();
      try {
        await page.evaluate((value) => localStorage.setItem('shopdesk-workspace-v1', value), text);
        await page.reload();
        await page.getByRole('navigation', { name: '已打开的页面' }).waitFor();
        assert.equal(await activeTab(page), '浏览器管理');
      } finally {
        await context.close();
      }
    });
  }
});

// The device link panel has no request in flight: its "重新检测" is enabled again.
const deviceIdle = (page) => page.waitForFunction(
  () => document.querySelector('[data-log-action="device.recheck"]')?.disabled === false);

describe('automatic device authorisation', () => {
  // [case, cloud_status answers in turn, cloud_connect calls expected after three polls]
  const cases = [
    ['a first "disconnected" authorises once; later ones do not', [DISCONNECTED], 1],
    ['a failed first read uses up nothing; the next "disconnected" authorises', [fail('服务请求失败，请确认配置和网关。'), DISCONNECTED], 1],
    ['a first "reauthorization_required" never authorises by itself', [REAUTHORIZE, DISCONNECTED], 0],
  ];
  for (const [name, statuses, connects] of cases) {
    test(name, async () => {
      const { stub, context, page } = await signedInPage({
        cloud_status: inTurn(...statuses), cloud_connect: () => DISCONNECTED,
      });
      try {
        await untilCalls(stub, 'cloud_status', 1);
        await deviceIdle(page);
        for (let poll = 2; poll <= 4; poll += 1) {
          await page.clock.runFor(5000);
          await untilCalls(stub, 'cloud_status', poll);
          await deviceIdle(page);
        }
        await settle(page);
        assert.equal(callsOf(stub, 'cloud_connect').length, connects);
      } finally {
        await context.close();
      }
    });
  }
});

describe('settings, connection check and export', () => {
  const PROFILES = [
    { profileId: 'p1', officialPlugin: 'enabled', officialPort: false },
    { profileId: 'p2', officialPlugin: 'missing', officialPort: true },
    { profileId: 'p3', officialPlugin: 'disabled', officialPort: false },
  ];

  test('the settings show the data folder; the connection check counts enabled and connected profiles', async () => {
    const { stub, context, page } = await signedInPage({
      autostart_enabled: () => false,
      desktop_data_directory: () => '/home/seller/.local/share/com.zarn.shopdesk',
      check_desktop_service: () => ({ status: 'available', requestId: 'req-7' }),
      browser_management: () => ({ profiles: PROFILES }),
    });
    try {
      await page.getByRole('button', { name: '设置', exact: true }).click();
      const settings = page.getByRole('dialog', { name: '设置' });
      await settings.getByText('/home/seller/.local/share/com.zarn.shopdesk').waitFor();
      // The browser tab reads the profiles on its own; the check reads them once more.
      await untilCalls(stub, 'browser_management', 1);
      await settle(page);
      const tabReads = callsOf(stub, 'browser_management').length;
      await settings.getByRole('button', { name: '连接自检' }).click();
      const check = page.getByRole('dialog', { name: '连接自检' });
      await check.getByText('2 / 3 个浏览器配置已启用插件').waitFor();
      assert.deepEqual(await check.locator('dd').allInnerTexts(),
        ['公告接口正常', '已授权', '2 / 3 个浏览器配置已启用插件', '1 / 3 个浏览器配置已连接']);
      assert.equal(callsOf(stub, 'browser_management').length, tabReads + 1);
    } finally {
      await context.close();
    }
  });

  test('signed out the check reads no profiles and asks for a sign-in', async () => {
    const { stub, context, page } = await framePage({ answers: { check_desktop_service: fail('x') } });
    try {
      await page.getByRole('button', { name: '立即登录' }).waitFor();
      await page.getByRole('button', { name: '设置', exact: true }).click();
      await page.getByRole('dialog', { name: '设置' }).getByRole('button', { name: '连接自检' }).click();
      const check = page.getByRole('dialog', { name: '连接自检' });
      await check.getByText('暂无法检测服务').waitFor();
      assert.deepEqual(await check.locator('dd').allInnerTexts(),
        ['暂无法检测服务', '请先登录工具箱', '请先登录工具箱', '请先登录工具箱']);
      await settle(page);
      assert.equal(callsOf(stub, 'browser_management').length, 0);
    } finally {
      await context.close();
    }
  });

  test('Ctrl+Alt+Shift+L opens the export; the password shows once and is gone on reopening', async () => {
    const { stub, context, page } = await framePage({
      answers: {
        diagnostic_shortcut_available: () => true,
        export_task_diagnostics: () => ({ path: '/home/seller/Downloads/shopdesk-logs.zip', revealed: false, password: 'Pw-5k2q9' }),
      },
    });
    try {
      await page.getByRole('button', { name: '立即登录' }).waitFor();
      await page.keyboard.press('Control+Alt+Shift+KeyL');
      const dialog = page.getByRole('dialog', { name: '导出诊断日志' });
      await dialog.getByRole('button', { name: '导出加密日志' }).click();
      const password = dialog.getByLabel('解压口令');
      await password.waitFor();
      assert.equal(await password.inputValue(), 'Pw-5k2q9');
      await dialog.getByText('加密 ZIP 已生成，请按下方路径查找。').waitFor();

      await dialog.getByRole('button', { name: '关闭' }).last().click();
      await page.keyboard.press('Control+Alt+Shift+KeyL');
      await dialog.getByRole('button', { name: '导出加密日志' }).waitFor();
      assert.equal(await dialog.getByLabel('解压口令').count(), 0);
      assert.equal(await page.evaluate(() => document.body.innerText.includes('Pw-5k2q9')), false);
      assert.equal(callsOf(stub, 'diagnostic_shortcut_available').length, 2);
    } finally {
      await context.close();
    }
  });

  test('the shortcut does nothing when the program does not allow it', async () => {
    const { stub, context, page } = await framePage({ answers: { diagnostic_shortcut_available: () => false } });
    try {
      await page.getByRole('button', { name: '立即登录' }).waitFor();
      await page.keyboard.press('Control+Alt+Shift+KeyL');
      await untilCalls(stub, 'diagnostic_shortcut_available', 1);
      await settle(page);
      assert.equal(await page.getByRole('dialog', { name: '导出诊断日志' }).count(), 0);
    } finally {
      await context.close();
    }
  });
});

describe('device link panel', () => {
  const SHOPS = { ...CONNECTED, configuredShopCount: 1, shops: [{ platform: 1, mallId: 'm-1', name: '甲店' },
    { platform: 3, mallId: 'm-2', name: '' }] };

  async function openPanel(page) {
    await page.evaluate(() => document.querySelector('.service-dialog').showModal());
    return page.getByRole('dialog', { name: '多店管理服务连接' });
  }

  test('a connected status shows the counts and the shops, a nameless one by its id', async () => {
    const { context, page } = await signedInPage({ cloud_status: () => SHOPS });
    try {
      const panel = await openPanel(page);
      await panel.getByText('已配置 1 家，可配置上限 5 家').waitFor();
      assert.deepEqual(await panel.getByRole('table', { name: '服务端授权店铺' }).locator('tbody tr').allInnerTexts(),
        ['甲店\t全托管', 'm-2\t半托管']);
      assert.equal(await panel.getByText('服务环境：正式服务').count(), 1);
    } finally {
      await context.close();
    }
  });

  test('after "解除本机连接" the panel shows no link and later "disconnected" answers do not link again', async () => {
    const { stub, context, page } = await signedInPage({ cloud_status: inTurn(SHOPS, DISCONNECTED) });
    try {
      const panel = await openPanel(page);
      await panel.getByText('已配置 1 家，可配置上限 5 家').waitFor();
      await panel.getByRole('button', { name: '解除本机连接' }).click();
      await panel.getByText('尚未连接多店管理服务。').waitFor();
      assert.equal(await panel.getByRole('table').count(), 0);
      for (let poll = 2; poll <= 3; poll += 1) {
        await page.clock.runFor(5000);
        await untilCalls(stub, 'cloud_status', poll);
        await deviceIdle(page);
      }
      await settle(page);
      // The execution presence registered with the link is withdrawn before the link goes.
      const named = stub.calls.map((call) => (call.name === 'cloud_rules' ? call.args.operation.kind : call.name));
      assert.deepEqual(named.filter((name) => (name.startsWith('cloud_') || name.endsWith('ExecutionPresence'))
        && name !== 'cloud_status' && name !== 'cloud_account_shops'),
      ['registerExecutionPresence', 'clearExecutionPresence', 'cloud_disconnect']);
    } finally {
      await context.close();
    }
  });

  test('"解除本机连接" removes the link on the first click when withdrawing the presence fails', async () => {
    const { stub, context, page } = await signedInPage({
      cloud_status: inTurn(SHOPS, DISCONNECTED),
      cloud_rules: (args, call) => (args.operation.kind === 'clearExecutionPresence'
        ? fail('设备令牌已失效，请重新授权设备。')(args, call) : null),
    });
    try {
      const panel = await openPanel(page);
      await panel.getByText('已配置 1 家，可配置上限 5 家').waitFor();
      await untilCalls(stub, 'cloud_rules', 1);
      await panel.getByRole('button', { name: '解除本机连接' }).click();
      await panel.getByText('尚未连接多店管理服务。').waitFor();
      assert.equal(await panel.getByText('解除本机连接失败。').count(), 0);
      assert.deepEqual(callsOf(stub, 'cloud_rules').map((call) => call.args.operation.kind),
        ['registerExecutionPresence', 'clearExecutionPresence']);
      assert.equal(callsOf(stub, 'cloud_disconnect').length, 1);
    } finally {
      await context.close();
    }
  });

  // [service address, label]
  const labels = [
    ['http://127.0.0.1:6001/api/multistore_api', '本机开发服务'],
    ['https://test-api.valtmoren.example/api/multistore_api', '测试服务（UAT）'],
    ['', '未知服务'],
    ['https://elsewhere.example/api', '未知服务'],
  ];
  for (const [baseUrl, label] of labels) {
    test(`the service address "${baseUrl}" is named ${label}`, async () => {
      const { context, page } = await signedInPage({ desktop_current_login: () => ({ ...LOGIN, baseUrl }) });
      try {
        const panel = await openPanel(page);
        assert.equal(await panel.getByText(`服务环境：${label}`, { exact: true }).count(), 1);
      } finally {
        await context.close();
      }
    });
  }
});

describe('workspace', () => {
  test('the diagnostics tab opens from the event, once, and closing it returns to the tab before it', async () => {
    const { stub, context, page } = await signedInPage();
    try {
      await stub.waitFor((seen) => seen.kind === 'poll');
      stub.emit('desktop-diagnostics', null);
      stub.emit('desktop-diagnostics', null);
      await page.getByRole('button', { name: '关闭运行诊断' }).waitFor();
      const tabs = page.getByRole('navigation', { name: '已打开的页面' });
      assert.deepEqual(await tabs.getByRole('button').allInnerTexts(), ['浏览器管理', '定时任务', '订阅推送', '运行诊断', '×']);
      assert.equal(await activeTab(page), '运行诊断');
      await page.getByRole('button', { name: '关闭运行诊断' }).click();
      assert.equal(await activeTab(page), '订阅推送');
      assert.equal(await page.evaluate(() => localStorage.getItem('shopdesk-workspace-v1')), '{"active":"subscription"}');
    } finally {
      await context.close();
    }
  });

  test('a failed restore offers "重试恢复", which restores', async () => {
    const { context, page } = await framePage({ answers: { desktop_current_login: inTurn(fail('暂时无法验证上次登录，请重试。'), LOGIN) } });
    try {
      await page.getByText('暂时无法恢复上次登录。').waitFor();
      await page.getByRole('button', { name: '重试恢复' }).click();
      await page.getByRole('navigation', { name: '已打开的页面' }).waitFor();
    } finally {
      await context.close();
    }
  });

  test('a login check without a login signs out with "登录已失效，请重新登录。" and no retry', async () => {
    const { context, page } = await signedInPage({ desktop_login_status: () => null });
    try {
      // The frame arms its check only once its start-up reads are answered,
      // which can be well after the workspace shows.
      await untilTimer(page, LOGIN_CHECK_MS);
      await page.clock.runFor(LOGIN_CHECK_MS);
      await page.getByText('登录已失效，请重新登录。').waitFor();
      await page.getByRole('button', { name: '立即登录' }).waitFor();
      assert.equal(await page.getByRole('button', { name: '重试恢复' }).count(), 0);
    } finally {
      await context.close();
    }
  });

  test('"退出登录" signs out; a failed sign-out keeps the login and shows its text', async () => {
    const { stub, context, page } = await signedInPage({ desktop_logout: inTurn(fail('无法更新桌面登录状态。'), null) });
    try {
      const logout = async () => {
        if (!(await page.locator('.account-menu').evaluate((menu) => menu.open))) {
          await page.locator('.account-menu summary').click();
        }
        await page.getByRole('button', { name: '退出登录' }).click();
      };
      await logout();
      await page.getByText('无法更新桌面登录状态。').waitFor();
      await logout();
      await page.getByRole('button', { name: '立即登录' }).waitFor();
      assert.equal(callsOf(stub, 'desktop_logout').length, 2);
    } finally {
      await context.close();
    }
  });

  test('the use notice shows its sections in order and closes on Escape', async () => {
    const { context, page } = await signedInPage();
    try {
      await page.getByRole('button', { name: '免责声明' }).click();
      const notice = page.getByRole('dialog', { name: '免责声明与使用须知' });
      assert.deepEqual(await notice.locator('h3').allInnerTexts(),
        ['工具定位', '自动化操作风险', '账号信息安全', '浏览器环境', '数据时效', '风险自担']);
      await page.keyboard.press('Escape');
      await notice.waitFor({ state: 'hidden' });
    } finally {
      await context.close();
    }
  });
});

describe('sign-in modes', () => {
  test('by SMS code the password goes empty; registration asks about an invalid invitation and stops when declined', async () => {
    const { stub, context, page } = await framePage({
      answers: { desktop_login: () => LOGIN, desktop_account_action: () => ({ data: { invalid: true } }) },
    });
    try {
      await page.getByRole('button', { name: '立即注册' }).click();
      await page.getByLabel('手机号', { exact: true }).fill('13800000000');
      await page.getByLabel('验证码', { exact: true }).fill('1234');
      await page.getByLabel('新密码', { exact: true }).fill('abc123');
      await page.getByLabel('确认密码', { exact: true }).fill('abc123');
      await page.getByLabel('邀请码', { exact: true }).fill(' inv-9 ');
      let asked = '';
      page.once('dialog', (box) => { asked = box.message(); box.dismiss(); });
      await page.locator('button[type="submit"]').click();
      await untilCalls(stub, 'desktop_account_action', 1);
      await page.locator('button[type="submit"]:not([disabled])').waitFor();
      assert.equal(asked, '邀请码无效，是否继续注册？');
      assert.deepEqual(callsOf(stub, 'desktop_account_action').map((call) => call.args.input), [{ code: 'inv-9' }]);

      await page.getByRole('button', { name: '返回登录' }).click();
      await page.getByRole('button', { name: '验证码登录' }).click();
      await page.getByLabel('验证码', { exact: true }).fill('5678');
      await page.locator('button[type="submit"]').click();
      await untilCalls(stub, 'desktop_login', 1);
      assert.deepEqual(callsOf(stub, 'desktop_login')[0].args,
        { environment: 'production', phone: '13800000000', password: '', smsCode: '5678' });
    } finally {
      await context.close();
    }
  });
});

describe('the look of the frame', () => {
  // What a top-bar item shows: its box, and whether all its text stands in
  // one line (every text box of it shares one band of height).
  const topBarItems = (page) => page.evaluate(() => {
    const bar = document.querySelector('.top-bar').getBoundingClientRect();
    const shown = [...document.querySelectorAll('.top-bar .brand, .top-bar .platform, .top-bar .client-pill, .top-bar .account-menu summary')]
      .filter((item) => item.getClientRects().length > 0);
    return {
      bar: { left: bar.left, right: bar.right, top: bar.top, bottom: bar.bottom },
      items: shown.map((item) => {
        const box = item.getBoundingClientRect();
        const range = document.createRange();
        range.selectNodeContents(item);
        const lines = [...range.getClientRects()].filter((rect) => rect.width > 0 && rect.height > 0);
        return {
          name: item.getAttribute('title') || item.textContent.trim(),
          box: { left: box.left, right: box.right, top: box.top, bottom: box.bottom },
          oneLine: Math.max(...lines.map((rect) => rect.top)) < Math.min(...lines.map((rect) => rect.bottom)),
        };
      }),
    };
  });

  // [width, height, the portal pills shown]
  const sizes = [
    [620, 520, ['插件下载', '公告']],
    [849, 600, ['插件下载', '公告']],
    [850, 600, ['插件下载', '推广中心', '客服', '订购', '帮助', '公告']],
    [1500, 850, ['插件下载', '推广中心', '客服', '订购', '帮助', '公告']],
  ];
  for (const [width, height, pills] of sizes) {
    test(`at ${width}×${height} every top-bar item stands on one line inside the bar`, async () => {
      const { context, page } = await signedInPage();
      try {
        await page.setViewportSize({ width, height });
        await page.locator('.top-bar').waitFor();
        const { bar, items } = await topBarItems(page);
        assert.deepEqual(items.slice(0, -1).map((item) => item.name), ['Valtmoren跨境工具箱', '多店管理 限免', ...pills]);
        assert.match(items.at(-1).name, /\*{7}0000/);
        for (const { name, box, oneLine } of items) {
          assert.ok(oneLine, `${name} takes more than one line`);
          assert.ok(box.left >= bar.left - 0.5 && box.right <= bar.right + 0.5 && box.top >= bar.top - 0.5
            && box.bottom <= bar.bottom + 0.5, `${name} ${JSON.stringify(box)} leaves the bar ${JSON.stringify(bar)}`);
        }
        for (const name of pills) assert.equal(await page.getByRole('button', { name, exact: true }).isVisible(), true, name);
      } finally {
        await context.close();
      }
    });
  }

  test('the font stack ends in the CJK faces of a Linux desktop, and fields take the page font', async () => {
    const { context, page } = await signedInPage();
    try {
      await page.getByRole('navigation', { name: '已打开的页面' }).getByRole('button', { name: '定时任务' }).click();
      const families = await page.evaluate(() => {
        const of = (element) => getComputedStyle(element).fontFamily;
        return {
          root: of(document.documentElement),
          fields: [...document.querySelectorAll('input[type="search"], select, button')].slice(0, 3).map(of),
        };
      });
      assert.equal(families.root, '"PingFang SC", "Microsoft YaHei", "Segoe UI", "Noto Sans CJK SC", '
        + '"Source Han Sans SC", "WenQuanYi Micro Hei", sans-serif');
      assert.deepEqual(families.fields, families.fields.map(() => families.root));
    } finally {
      await context.close();
    }
  });

  // [case, how to show the two, the one above, the one below]
  const gaps = [
    ['the frame\'s notice and the set-up guide', async (page) => {
      await page.locator('.account-menu summary').click();
      await page.getByRole('button', { name: '退出登录' }).click();
    }, (page) => page.getByRole('status').filter({ hasText: '无法更新桌面登录状态。' }),
    (page) => page.getByRole('heading', { name: '使用前请先完成 3 项配置' }).locator('xpath=ancestor::section[1]')],
    ['the execution-device panel and the diagnostics navigation', async (page, stub) => {
      await stub.waitFor((seen) => seen.kind === 'poll');
      stub.emit('desktop-diagnostics', null);
    }, (page) => page.getByRole('region', { name: '执行设备' }),
    (page) => page.getByRole('navigation', { name: '运行诊断导航' })],
  ];
  for (const [name, show, above, below] of gaps) {
    test(`${name} stand apart by the page's gap`, async () => {
      const { stub, context, page } = await signedInPage({
        desktop_logout: fail('无法更新桌面登录状态。'),
        cloud_rules: () => ({ currentDevice: true, deviceId: 'A', revision: 1, loggedInDeviceCount: 1, handoffBlocked: false }),
      });
      try {
        await show(page, stub);
        const upper = await above(page).boundingBox();
        const lower = await below(page).boundingBox();
        assert.equal(Math.round(lower.y - (upper.y + upper.height)), 16);
      } finally {
        await context.close();
      }
    });
  }
});
