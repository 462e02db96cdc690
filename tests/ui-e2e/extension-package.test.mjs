// The extension package dialog of test builds against the recording stub:
// only a test build offers it; the target's preselection and version
// lookup, the import, the install sources and their extension pages.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { callsOf, deferred, fail, launchChromium, openPausedStubPage, settle, untilCalls } from './harness.mjs';

const LOGIN = { accountId: '1001', accountLabel: '*******0000', baseUrl: 'https://api.valtmoren.example/api/multistore_api' };
const TEST_BUILD = 'com.zarn.shopdesk.simulation.wechat.uat';
const DIRECTORY = '/home/seller/.local/share/shopdesk/temu-extension-package/current';
const profile = (id, browser) => ({
  id, browser, accountLabel: `*******${1230 + id}`, profileId: `p${id}`, officialPlugin: 'enabled', officialPort: false,
});

let browser;
before(async () => { browser = await launchChromium(); });
after(async () => { await browser?.close(); });

async function browsersTab(identifier, profiles, answers = {}) {
  const opened = await openPausedStubPage(browser, {
    builtins: { 'app.identifier': () => identifier },
    answers: {
      desktop_current_login: () => LOGIN, snapshot: () => ({}),
      browser_management: () => ({ profiles, chrome: true, edge: true }),
      extension_package_info: () => ({ directory: DIRECTORY, version: null }),
      extension_package_profiles: () => [],
      ...answers,
    },
  });
  await opened.page.getByRole('table', { name: '浏览器配置' }).locator('tbody tr').first().waitFor();
  return opened;
}

async function openPackage(page) {
  await page.getByRole('button', { name: '插件包管理' }).click();
  const dialog = page.getByRole('dialog', { name: '插件包管理' });
  await dialog.getByText('客户端目录版本').waitFor();
  return dialog;
}

describe('the extension package dialog', () => {
  test('an ordinary build offers no package management', async () => {
    const { stub, context, page } = await browsersTab('com.zarn.shopdesk', [profile(1, 'chrome')]);
    try {
      await page.getByRole('button', { name: '刷新连接状态' }).waitFor();
      await settle(page);
      assert.equal(await page.getByRole('button', { name: '插件包管理' }).count(), 0);
      assert.equal(callsOf(stub, 'extension_package_info').length, 0);
    } finally {
      await context.close();
    }
  });

  test('with Chrome profiles only, the managed one is the target; its version is fetched and imported', async () => {
    const { stub, context, page } = await browsersTab(TEST_BUILD, [profile(1, 'chrome'), profile(2, 'chrome')], {
      extension_package_profiles: () => [
        { id: 1, browser: 'chrome', accountLabel: '*******1231', source: 'dragInstalled', directoryVersion: null },
        { id: 2, browser: 'chrome', accountLabel: '*******1232', source: 'managed' },
      ],
      extension_package_latest_version: () => '2.4.1',
      update_extension_package: () => ({ directory: DIRECTORY, version: '2.4.1' }),
    });
    try {
      const dialog = await openPackage(page);
      await dialog.getByText('尚未导入').waitFor();
      await dialog.getByText('v2.4.1').waitFor();
      assert.equal(await dialog.locator('select').inputValue(), '2');
      assert.deepEqual(callsOf(stub, 'extension_package_latest_version').map((call) => call.args), [{ browser: 'chrome' }]);
      assert.equal(await dialog.getByRole('button', { name: '打开插件目录' }).count(), 0);
      await dialog.getByText('浏览器拖放安装 · 目录版本待确认').waitFor();

      await dialog.getByRole('button', { name: '下载并导入' }).click();
      await dialog.getByText('插件包 v2.4.1 已导入客户端目录').waitFor();
      assert.deepEqual(callsOf(stub, 'update_extension_package').map((call) => call.args), [{ browser: 'chrome', version: '2.4.1' }]);
      assert.equal(await dialog.getByRole('textbox').inputValue(), DIRECTORY);
      await dialog.getByText('已使用客户端目录时，可点击插件卡片上的「重新加载」，并在卡片上确认版本为 v2.4.1。').waitFor();
      await dialog.getByRole('button', { name: '打开 Google Chrome *******1231 的扩展管理' }).click();
      await untilCalls(stub, 'open_browser_profile', 1);
      assert.deepEqual(callsOf(stub, 'open_browser_profile')[0].args, { id: 1, intent: 'extensions' });
    } finally {
      await context.close();
    }
  });

  test('mixed kinds preselect nothing; only the last of two lookups lands', async () => {
    const lookups = { chrome: deferred(), edge: deferred() };
    const { stub, context, page } = await browsersTab(TEST_BUILD, [profile(1, 'chrome'), profile(2, 'edge')], {
      extension_package_latest_version: (args) => lookups[args.browser].answer(),
    });
    try {
      const dialog = await openPackage(page);
      await settle(page);
      assert.equal(callsOf(stub, 'extension_package_latest_version').length, 0);
      await dialog.locator('select').selectOption('1');
      await dialog.locator('select').selectOption('2');
      await untilCalls(stub, 'extension_package_latest_version', 2);
      lookups.edge.resolve('3.0.0');
      await dialog.getByText('v3.0.0').waitFor();
      lookups.chrome.resolve('2.0.0');
      await settle(page);
      assert.equal(await dialog.getByText('v2.0.0').count(), 0);
    } finally {
      await context.close();
    }
  });

  test('a refused import says so and keeps the package as it was', async () => {
    const { context, page } = await browsersTab(TEST_BUILD, [profile(1, 'edge')], {
      extension_package_latest_version: () => '2.4.1',
      update_extension_package: fail('推荐版本已变化，请重新获取版本。'),
    });
    try {
      const dialog = await openPackage(page);
      await dialog.getByRole('button', { name: '下载并导入' }).click();
      await dialog.getByRole('alert').filter({ hasText: '更新未成功 推荐版本已变化，请重新获取版本。' }).waitFor();
      await dialog.getByText('尚未导入').waitFor();
    } finally {
      await context.close();
    }
  });

  test('a 360 profile alone is preselected without a lookup', async () => {
    const { stub, context, page } = await browsersTab(TEST_BUILD, [profile(1, 'browser360')]);
    try {
      const dialog = await openPackage(page);
      await dialog.getByText('插件包管理支持 Chrome 和 Edge。').waitFor();
      await settle(page);
      assert.equal(callsOf(stub, 'extension_package_latest_version').length, 0);
    } finally {
      await context.close();
    }
  });
});
