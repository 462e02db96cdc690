// The command layer and the bridge's page side against the recording stub:
// what goes over the wire for each command, how failures reach the caller,
// and how events and channel messages come back through the poll.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { CommandError, fail, launchChromium, openModulePage, settle, untilTimer } from './harness.mjs';

// How long the page waits before it polls again after a failed poll.
const POLL_RETRY_MS = 1000;

// The program's command table, name for name.
const PROGRAM_COMMANDS = [
  'autostart_enabled', 'browser_management', 'cancel_wechat_binding_switch', 'check_desktop_service',
  'check_desktop_update', 'cloud_account_shops', 'cloud_bind_browser', 'cloud_compliance_templates',
  'cloud_connect', 'cloud_disconnect', 'cloud_rules', 'cloud_save_task_photo', 'cloud_status',
  'cloud_task_photo_preview', 'create_wechat_binding_qr', 'delete_browser_profile', 'desktop_account_action',
  'desktop_current_login', 'desktop_data_directory', 'desktop_login', 'desktop_login_status', 'desktop_logout',
  'diagnostic_shortcut_available', 'enqueue_demo', 'enqueue_sales', 'export_task_diagnostics',
  'extension_package_info', 'extension_package_latest_version', 'extension_package_profiles',
  'install_desktop_update', 'list_desktop_release_notes', 'open_browser_profile', 'open_desktop_data_directory',
  'open_extension_package', 'open_guide_download', 'open_task_diagnostics', 'open_toolbox_article',
  'open_toolbox_destination', 'open_toolbox_portal', 'probe_plugin', 'query_compliance_filter_config',
  'query_temu_categories', 'query_temu_plugin', 'record_user_action', 'save_browser_profile', 'set_autostart',
  'snapshot', 'toolbox_documents', 'update_extension_package', 'wechat_binding_status', 'wechat_report_simulation',
];

const session = { accountId: '1001', accountLabel: '*******1234', subjectId: 's1', shopId: 'm1', desktopDispatch: true };
const rule = { operation: 'list', platform: 1 };
const query = { profileId: 'p1', mallId: 'm1', parentCatId: 0 };

// [function, call arguments, command name, argument object on the wire]
const COMMAND_CASES = [
  ['recordUserAction', ['window.minimize'], 'record_user_action', { action: 'window.minimize' }],
  ['snapshot', [], 'snapshot', {}],
  ['enqueueDemo', ['s1'], 'enqueue_demo', { subjectId: 's1' }],
  ['enqueueSales', [{ accountId: '1001', subjectId: 's1', shopId: 'm1', date: '2026-12-15', extra: 1 }],
    'enqueue_sales', { accountId: '1001', subjectId: 's1', shopId: 'm1', date: '2026-12-15' }],
  ['probePlugin', [{ ...session, label: 'ignored' }], 'probe_plugin', { session }],
  ['openTaskDiagnostics', [], 'open_task_diagnostics', {}],
  ['exportTaskDiagnostics', [], 'export_task_diagnostics', {}],
  ['diagnosticShortcutAvailable', [], 'diagnostic_shortcut_available', {}],
  ['desktopAccountAction', ['production', 'captchaGet', { captchaType: 'blockPuzzle' }], 'desktop_account_action',
    { environment: 'production', action: 'captchaGet', input: { captchaType: 'blockPuzzle' } }],
  ['desktopLogin', [{ environment: 'production', phone: '13800000000', password: '', smsCode: '123456' }],
    'desktop_login', { environment: 'production', phone: '13800000000', password: '', smsCode: '123456' }],
  ['desktopCurrentLogin', [], 'desktop_current_login', {}],
  ['desktopLoginStatus', [], 'desktop_login_status', {}],
  ['desktopLogout', [], 'desktop_logout', {}],
  ['cloudStatus', [], 'cloud_status', {}],
  ['cloudConnect', [], 'cloud_connect', {}],
  ['cloudDisconnect', [], 'cloud_disconnect', {}],
  ['cloudAccountShops', [], 'cloud_account_shops', {}],
  ['browserManagement', [], 'browser_management', {}],
  ['saveBrowserProfile', [{ name: 'a', browser: 'chrome' }], 'save_browser_profile',
    { input: { name: 'a', browser: 'chrome' } }],
  ['deleteBrowserProfile', [7], 'delete_browser_profile', { id: 7 }],
  ['openBrowserProfile', [7, 'login'], 'open_browser_profile', { id: 7, intent: 'login' }],
  ['checkTemuLogin', ['p1'], 'query_temu_plugin', { profileId: 'p1', action: 'CHECK_TEMU_LOGIN' }],
  ['getTemuShops', ['p1'], 'query_temu_plugin', { profileId: 'p1', action: 'GET_TEMU_SHOPS' }],
  ['cloudBindBrowser', [{ profileId: null, expectedAccount: '1001', shops: [] }], 'cloud_bind_browser',
    { profileId: null, expectedAccount: '1001', shops: [] }],
  ['extensionPackageInfo', [], 'extension_package_info', {}],
  ['extensionPackageLatestVersion', ['edge'], 'extension_package_latest_version', { browser: 'edge' }],
  ['updateExtensionPackage', ['edge', '1.2.3'], 'update_extension_package', { browser: 'edge', version: '1.2.3' }],
  ['extensionPackageProfiles', [], 'extension_package_profiles', {}],
  ['openExtensionPackage', [], 'open_extension_package', {}],
  ['openToolboxPortal', ['1001', 'help'], 'open_toolbox_portal', { expectedAccount: '1001', page: 'help' }],
  // From the main window no browser is given, and none goes out.
  ['openGuideDownload', ['plugin'], 'open_guide_download', { kind: 'plugin' }],
  ['openGuideDownload', ['plugin', 'edge'], 'open_guide_download', { kind: 'plugin', browser: 'edge' }],
  ['openToolboxArticle', ['https://help.test/a'], 'open_toolbox_article', { url: 'https://help.test/a' }],
  ['openToolboxDestination', ['temuSeller'], 'open_toolbox_destination', { destination: 'temuSeller' }],
  ['toolboxDocuments', ['help'], 'toolbox_documents', { kind: 'help' }],
  ['listDesktopReleaseNotes', [1], 'list_desktop_release_notes', { page: 1 }],
  ['checkDesktopUpdate', [], 'check_desktop_update', {}],
  ['autostartEnabled', [], 'autostart_enabled', {}],
  ['setAutostart', [true], 'set_autostart', { enabled: true }],
  ['desktopDataDirectory', [], 'desktop_data_directory', {}],
  ['openDesktopDataDirectory', [], 'open_desktop_data_directory', {}],
  ['checkDesktopService', [], 'check_desktop_service', {}],
  ['cloudRules', ['1001', rule], 'cloud_rules', { expectedAccount: '1001', operation: rule }],
  ['cloudComplianceTemplates', ['1001', '42'], 'cloud_compliance_templates', { expectedAccount: '1001', shopId: '42' }],
  ['queryTemuCategories', ['1001', query], 'query_temu_categories', { expectedAccount: '1001', query }],
  ['queryComplianceFilterConfig', ['1001', 'p1', 'm1'], 'query_compliance_filter_config',
    { expectedAccount: '1001', profileId: 'p1', mallId: 'm1' }],
  ['cloudTaskPhotoPreview', ['1001', 'ab'], 'cloud_task_photo_preview', { expectedAccount: '1001', reference: 'ab' }],
  ['wechatBindingStatus', [], 'wechat_binding_status', {}],
  ['wechatBindingStatus', [{ watchId: 'w1' }], 'wechat_binding_status', { watchId: 'w1' }],
  ['wechatBindingStatus', [{ checkFollowing: true }], 'wechat_binding_status', { checkFollowing: true }],
  ['createWechatBindingQr', [true, false], 'create_wechat_binding_qr', { replace: true, profile: false }],
  ['cancelWechatBindingSwitch', ['w1'], 'cancel_wechat_binding_switch', { watchId: 'w1' }],
  ['wechatReportSimulation', ['1001', { kind: 'status' }], 'wechat_report_simulation',
    { owner: '1001', operation: { kind: 'status' } }],
];

let browser;
before(async () => { browser = await launchChromium(); });
after(async () => { await browser?.close(); });

async function commandsPage(options) {
  const opened = await openModulePage(browser, options);
  await opened.page.evaluate(async () => { window.commands = await import('/src/commands.js'); });
  return opened;
}

describe('command layer', () => {
  test('each function sends its command with exactly its argument object', async () => {
    const { stub, context, page } = await commandsPage();
    try {
      for (const [fn, args, name, expected] of COMMAND_CASES) {
        await page.evaluate(([f, a]) => window.commands[f](...a), [fn, args]);
        const call = stub.calls.at(-1);
        assert.equal(call.name, name, fn);
        assert.deepEqual(call.args, expected, `${fn}(${JSON.stringify(args)})`);
        assert.match(call.headers['content-type'], /^application\/json/, fn);
      }
    } finally {
      await context.close();
    }
  });

  test('the layer covers every program command, the photo upload and the update install included', async () => {
    const names = new Set(COMMAND_CASES.map(([, , name]) => name));
    names.add('cloud_save_task_photo');
    names.add('install_desktop_update');
    assert.deepEqual([...names].sort(), [...PROGRAM_COMMANDS].sort());
    assert.equal(PROGRAM_COMMANDS.length, 51);
  });

  test('the photo goes as raw bytes with the account in its request header', async () => {
    const { stub, context, page } = await commandsPage({ answers: { cloud_save_task_photo: () => 'f'.repeat(64) } });
    try {
      const reference = await page.evaluate(() =>
        window.commands.cloudSaveTaskPhoto(new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0, 255]), '1001'));
      assert.equal(reference, 'f'.repeat(64));
      const [call] = stub.calls;
      assert.equal(call.name, 'cloud_save_task_photo');
      assert.deepEqual([...call.args], [0x89, 0x50, 0x4e, 0x47, 0, 255]);
      assert.equal(call.headers['content-type'], 'application/octet-stream');
      assert.equal(call.headers['x-expected-account'], '1001');
    } finally {
      await context.close();
    }
  });

  test('the update install passes a channel whose messages reach the caller until the command ends', async () => {
    let release;
    const finished = new Promise((resolve) => { release = resolve; });
    const { stub, context, page } = await commandsPage({ answers: { install_desktop_update: () => finished } });
    try {
      await page.evaluate(() => {
        window.progress = [];
        window.install = window.commands.installDesktopUpdate('0.2.0', (m) => window.progress.push(m));
      });
      const call = await stub.waitFor((seen) => seen.kind === 'cmd' && seen.name === 'install_desktop_update');
      assert.deepEqual(Object.keys(call.args), ['version', 'progress']);
      assert.equal(call.args.version, '0.2.0');
      const channel = call.args.progress.__channel;
      assert.equal(typeof channel, 'number');
      stub.sendOnChannel(channel, { stage: 'downloading', downloaded: 10, total: 100 });
      stub.sendOnChannel(channel, { stage: 'verifying' });
      await page.waitForFunction(() => window.progress.length === 2);
      release(null);
      assert.equal(await page.evaluate(() => window.install), null);
      assert.deepEqual(await page.evaluate(() => window.progress),
        [{ stage: 'downloading', downloaded: 10, total: 100 }, { stage: 'verifying' }]);
    } finally {
      await context.close();
    }
  });
});

describe('bridge failures', () => {
  // [case, how the stub answers, what the caller receives]
  const cases = [
    ['a command error arrives as its text', { answers: { snapshot: fail('请先登录Valtmoren跨境工具箱。') } },
      { string: '请先登录Valtmoren跨境工具箱。' }],
    ['a shell refusal without a body still arrives as a string', { status: 403 }, { string: /403/ }],
    ['a transport failure arrives as the fetch error, not a string', { abort: true }, { string: null }],
  ];
  for (const [name, answer, expected] of cases) {
    test(name, async () => {
      const { context, page } = await commandsPage(answer.answers ? { answers: answer.answers } : {});
      try {
        if (answer.status || answer.abort) {
          await context.route('**/__ipc/cmd/snapshot', (route) =>
            (answer.abort ? route.abort() : route.fulfill({ status: answer.status, body: '' })));
        }
        const failure = await page.evaluate(() => window.commands.snapshot().then(
          () => ({ resolved: true }),
          (error) => ({ type: typeof error, text: typeof error === 'string' ? error : error?.name })));
        assert.equal(failure.resolved, undefined);
        if (expected.string === null) {
          assert.notEqual(failure.type, 'string');
        } else {
          assert.equal(failure.type, 'string');
          assert.match(failure.text, expected.string instanceof RegExp ? expected.string : new RegExp(`^${expected.string}$`));
        }
      } finally {
        await context.close();
      }
    });
  }
});

describe('events through the poll', () => {
  test('handlers of one event share one listen, and the last removal unlistens', async () => {
    const { stub, context, page } = await commandsPage();
    try {
      await page.evaluate(async () => {
        window.got = { a: [], b: [] };
        window.offA = await window.commands.onDesktopUpdateStatus((p) => window.got.a.push(p));
        window.offB = await window.commands.onDesktopUpdateStatus((p) => window.got.b.push(p));
      });
      assert.deepEqual(stub.builtinCalls, [{ name: 'event.listen', args: { event: 'desktop-update-status' } }]);
      stub.emit('desktop-update-status', { status: 'current' });
      await page.waitForFunction(() => window.got.a.length === 1 && window.got.b.length === 1);

      await page.evaluate(() => window.offA());
      stub.emit('desktop-update-status', { status: 'unconfigured' });
      await page.waitForFunction(() => window.got.b.length === 2);
      assert.deepEqual(await page.evaluate(() => window.got),
        { a: [{ status: 'current' }], b: [{ status: 'current' }, { status: 'unconfigured' }] });
      assert.deepEqual(stub.builtinNames(), ['event.listen']);

      await page.evaluate(() => window.offB());
      await stub.waitFor((seen) => seen.kind === 'builtin' && seen.name === 'event.unlisten');
      assert.deepEqual(stub.builtinCalls.at(-1), { name: 'event.unlisten', args: { event: 'desktop-update-status' } });
    } finally {
      await context.close();
    }
  });

  test('each poll asks only for messages after the last one seen, and a replayed number is not delivered again', async () => {
    const { stub, context, page } = await commandsPage();
    try {
      await page.evaluate(async () => {
        window.got = [];
        await window.commands.onDesktopDiagnostics((p) => window.got.push(p));
      });
      stub.emit('desktop-diagnostics', null);
      await stub.waitFor((seen) => seen.kind === 'poll' && seen.after === 1);
      stub.pushMessage({ kind: 'event', event: 'desktop-diagnostics', payload: 'replayed' }, 1);
      stub.pushMessage({ kind: 'event', event: 'desktop-diagnostics', payload: 'second' }, 2);
      await page.waitForFunction(() => window.got.length >= 2);
      assert.deepEqual(await page.evaluate(() => window.got), [null, 'second']);
    } finally {
      await context.close();
    }
  });

  test('a failed poll is tried again, and delivery goes on', async () => {
    const { stub, context, page } = await commandsPage({ clock: true });
    try {
      stub.pollFailures = 1;
      await page.evaluate(async () => {
        window.got = [];
        await window.commands.onDesktopDiagnostics((p) => window.got.push(p));
      });
      await stub.waitFor((seen) => seen.kind === 'poll-failed');
      // The retry runs on the page clock, once the page has read the refusal.
      await untilTimer(page, POLL_RETRY_MS);
      await page.clock.runFor(POLL_RETRY_MS);
      await stub.waitFor((seen) => seen.kind === 'poll');
      stub.emit('desktop-diagnostics', null);
      await page.waitForFunction(() => window.got.length === 1);
    } finally {
      await context.close();
    }
  });

  test('a refused listen rejects with the shell text and registers nothing', async () => {
    const { stub, context, page } = await commandsPage({
      builtins: { 'event.listen': () => { throw new CommandError('Command event.listen not allowed'); } },
    });
    try {
      const outcome = await page.evaluate(() => window.commands.onDesktopDiagnostics(() => {}).then(() => 'ok', (e) => e));
      assert.equal(outcome, 'Command event.listen not allowed');
      await settle(page);
      assert.equal(stub.seen.filter((seen) => seen.kind === 'poll').length, 0);
    } finally {
      await context.close();
    }
  });
});
