// The update entry, its reminder and the update dialog against the recording
// stub, on the page clock: pushed statuses, quiet and loud checks, the
// install with its progress channel, the hidden version and the release notes.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  callsOf, CommandError, fail, launchChromium, never, openPausedStubPage, settle, until, untilCalls,
} from './harness.mjs';

const OFFER = { status: 'available', version: '0.2.0', notes: '修复', date: null };
const PAGE_1 = { items: [{ version: '0.1.1', title: '', notes: '第一页', publishedAt: 1740835800 }], hasMore: true };

let browser;
before(async () => { browser = await launchChromium(); });
after(async () => { await browser?.close(); });

async function updatePage(answers = {}, { storage } = {}) {
  const opened = await openPausedStubPage(browser, {
    answers: {
      desktop_current_login: () => null,
      check_desktop_update: () => ({ status: 'current' }),
      list_desktop_release_notes: () => PAGE_1,
      ...answers,
    },
  });
  if (storage) {
    await opened.page.evaluate((entries) => {
      for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
    }, storage);
    await opened.page.reload();
  }
  await opened.stub.waitFor((seen) => seen.kind === 'builtin' && seen.name === 'event.listen');
  await untilCalls(opened.stub, 'check_desktop_update', 1);
  await settle(opened.page);
  return opened;
}

// Inner texts with each run of line breaks as one.
const textsOf = async (locator) => (await locator.allInnerTexts()).map((text) => text.replace(/\n+/g, '\n'));
const entry = (page) => page.locator('.entry-button');
const reminder = (page) => page.getByRole('region', { name: '客户端更新提醒' });
const dialog = (page) => page.locator('dialog.update-dialog');
const statusLine = (page) => dialog(page).locator('.status-line');

async function openDialog(page) {
  await entry(page).click();
  await dialog(page).locator('.status-line').waitFor();
}

describe('the reminder', () => {
  test('a pushed offer shows the tag and the reminder once per version; "稍后" hides it', async () => {
    const { stub, context, page, errors } = await updatePage();
    try {
      stub.emit('desktop-update-status', OFFER);
      await reminder(page).getByText('客户端 v0.2.0 已可更新').waitFor();
      assert.equal(await entry(page).innerText(), '客户端更新\n新版 v0.2.0');

      await reminder(page).getByRole('button', { name: '稍后' }).click();
      assert.equal(await reminder(page).count(), 0);
      assert.equal(await page.evaluate(() => document.activeElement.className), 'entry-button');
      stub.emit('desktop-update-status', OFFER);
      stub.emit('desktop-update-status', { ...OFFER, version: '0.2.1' });
      await reminder(page).getByText('客户端 v0.2.1 已可更新').waitFor();
      assert.equal(await entry(page).innerText(), '客户端更新\n新版 v0.2.1');
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('opening the dialog hides it, and a quiet check that finds an offer meanwhile raises none', async () => {
    const { stub, context, page } = await updatePage({ check_desktop_update: () => OFFER });
    try {
      await reminder(page).waitFor();
      await reminder(page).getByRole('button', { name: '查看更新' }).click();
      await dialog(page).getByRole('heading', { name: '发现新版本' }).waitFor();
      assert.equal(await reminder(page).count(), 0);
      stub.emit('desktop-update-status', { ...OFFER, version: '0.3.0' });
      await dialog(page).locator('.new-version').getByText('v0.3.0').waitFor();
      assert.equal(await reminder(page).count(), 0);
      // Closing returns the focus to the entry, where "查看更新" had put it.
      await dialog(page).getByRole('button', { name: '稍后' }).click();
      assert.equal(await page.evaluate(() => document.activeElement.className), 'entry-button');
    } finally {
      await context.close();
    }
  });

  test('"隐藏此版本提醒" survives a restart: no tag, no reminder, the install is still offered', async () => {
    const { context, page } = await updatePage({ check_desktop_update: () => OFFER });
    try {
      await openDialog(page);
      await dialog(page).getByRole('button', { name: '隐藏此版本提醒' }).click();
      assert.equal(await dialog(page).evaluate((element) => element.open), false);
      assert.equal(await page.evaluate(() => localStorage.getItem('desktop-update-dismissed-version')), '0.2.0');

      await page.reload();
      await entry(page).waitFor();
      await openDialog(page);
      await dialog(page).getByRole('button', { name: '下载并安装' }).waitFor();
      assert.equal(await entry(page).innerText(), '客户端更新');
      assert.equal(await reminder(page).count(), 0);
      assert.equal(await dialog(page).getByRole('button', { name: '隐藏此版本提醒' }).count(), 0);
    } finally {
      await context.close();
    }
  });
});

describe('checks', () => {
  test('the quiet check on mount hides its failure; the one the user starts shows it', async () => {
    const { stub, context, page } = await updatePage({ check_desktop_update: fail('更新服务暂不可用') });
    try {
      await openDialog(page);
      // No status yet: opening runs a loud check.
      await statusLine(page).getByText('更新服务暂不可用').waitFor();
      assert.equal(await statusLine(page).getAttribute('data-tone'), 'error');
      assert.equal(callsOf(stub, 'check_desktop_update').length, 2);
      stub.answers.check_desktop_update = () => ({ status: 'current' });
      await dialog(page).getByRole('button', { name: '检查更新' }).click();
      await statusLine(page).getByText('v0.1.1 已是最新版本').waitFor();
    } finally {
      await context.close();
    }
  });

  // [status, the status line]
  const lines = [
    [{ status: 'current' }, 'v0.1.1 已是最新版本'],
    [{ status: 'unconfigured' }, '当前安装包尚未配置更新渠道。'],
    [OFFER, '新版本已可下载。'],
  ];
  for (const [status, line] of lines) {
    test(`a "${status.status}" answer reads "${line}"`, async () => {
      const { context, page } = await updatePage({ check_desktop_update: () => status });
      try {
        await openDialog(page);
        assert.equal(await statusLine(page).innerText(), line);
      } finally {
        await context.close();
      }
    });
  }

  test('focus checks at most once a minute after the last check or pushed status', async () => {
    const { stub, context, page } = await updatePage();
    try {
      const focus = () => page.evaluate(() => window.dispatchEvent(new Event('focus')));
      // A minute after the mount check a focus checks again, and counts from there.
      await page.clock.runFor(60000);
      await focus();
      await untilCalls(stub, 'check_desktop_update', 2);
      await page.clock.runFor(59000);
      await focus();
      await settle(page);
      assert.equal(callsOf(stub, 'check_desktop_update').length, 2);
      await page.clock.runFor(1000);
      await focus();
      await untilCalls(stub, 'check_desktop_update', 3);

      await page.clock.runFor(30000);
      stub.emit('desktop-update-status', { status: 'current' });
      await stub.waitFor((seen) => seen.kind === 'poll' && seen.after === 1);
      await page.clock.runFor(40000);
      await focus();
      await settle(page);
      assert.equal(callsOf(stub, 'check_desktop_update').length, 3);
    } finally {
      await context.close();
    }
  });
});

describe('install', () => {
  test('sends the version and a channel; progress shows the percent and the stage; the dialog stays open meanwhile', async () => {
    const { stub, context, page, errors } = await updatePage({
      check_desktop_update: () => OFFER, install_desktop_update: never,
    });
    try {
      await openDialog(page);
      await dialog(page).getByRole('button', { name: '下载并安装' }).click();
      await untilCalls(stub, 'install_desktop_update', 1);
      const [{ args }] = callsOf(stub, 'install_desktop_update');
      assert.deepEqual(Object.keys(args), ['version', 'progress']);
      assert.equal(args.version, '0.2.0');
      assert.equal(typeof args.progress.__channel, 'number');
      const channel = args.progress.__channel;
      const bar = dialog(page).getByRole('progressbar', { name: '下载进度' });
      assert.equal(await statusLine(page).innerText(), '正在下载更新…');
      assert.equal(await bar.getAttribute('value'), null);

      // [message, status line, button, bar value (null: indeterminate or no bar)]
      const steps = [
        [{ stage: 'downloading', downloaded: 100, total: 0 }, '正在下载更新…', '正在下载…', null],
        [{ stage: 'downloading', downloaded: 1536, total: 2048 }, '正在下载更新…\n75%', '正在下载…', '75'],
        [{ stage: 'verifying' }, '正在校验更新包…', '正在校验…', null],
        [{ stage: 'installing' }, '正在启动安装程序…', '正在启动安装…', null],
      ];
      for (const [message, line, button, value] of steps) {
        stub.sendOnChannel(channel, message);
        await dialog(page).getByRole('button', { name: button }).waitFor();
        await until(async () => (await statusLine(page).innerText()) === line, () => `status line is not ${line}`);
        if (value !== null) assert.equal(await bar.getAttribute('value'), value);
      }
      assert.equal(await bar.count(), 0);
      assert.equal(await dialog(page).getByRole('tab', { name: '更新记录' }).isDisabled(), true);
      await page.keyboard.press('Escape');
      assert.equal(await dialog(page).evaluate((element) => element.open), true);
    } finally {
      await context.close();
    }
    assert.deepEqual(errors, []);
  });

  test('a failed install shows its text and "重试安装", which the same offer keeps', async () => {
    const { stub, context, page } = await updatePage({
      check_desktop_update: () => OFFER,
      install_desktop_update: fail('有任务正在执行，请稍后安装。'),
    });
    try {
      await openDialog(page);
      await dialog(page).getByRole('button', { name: '下载并安装' }).click();
      await statusLine(page).getByText('有任务正在执行，请稍后安装。').waitFor();
      stub.emit('desktop-update-status', OFFER);
      await stub.waitFor((seen) => seen.kind === 'poll' && seen.after === 1);
      await settle(page);
      await dialog(page).getByRole('button', { name: '重试安装' }).waitFor();
      assert.equal(await statusLine(page).innerText(), '有任务正在执行，请稍后安装。');
      stub.emit('desktop-update-status', { ...OFFER, version: '0.2.1' });
      await dialog(page).getByRole('button', { name: '下载并安装' }).waitFor();
      assert.equal(await statusLine(page).innerText(), '新版本已可下载。');
    } finally {
      await context.close();
    }
  });
});

describe('release notes', () => {
  test('page 2 failing keeps page 1 under the error; "重试" reads page 2 again without repeating versions', async () => {
    const page2 = { items: [{ version: '0.1.1', notes: '重复' }, { version: '0.1.0', title: '首版', notes: '' }], hasMore: false };
    let page2Fails = true;
    const { stub, context, page } = await updatePage({
      list_desktop_release_notes: (args) => {
        if (args.page === 1) return PAGE_1;
        if (page2Fails) throw new CommandError('读取失败');
        return page2;
      },
    });
    try {
      await openDialog(page);
      await dialog(page).getByRole('tab', { name: '更新记录' }).click();
      const cards = dialog(page).locator('.release');
      await cards.first().waitFor();
      assert.deepEqual(await textsOf(cards), ['v0.1.1\n当前版本\n2025年3月1日 21:30:00\n第一页']);
      await dialog(page).getByRole('button', { name: '加载更早记录' }).click();
      await dialog(page).getByText('更早的记录读取失败。').waitFor();
      assert.equal(await cards.count(), 1);
      page2Fails = false;
      await dialog(page).getByRole('button', { name: '重试' }).click();
      await until(async () => (await cards.count()) === 2, () => 'page 2 was not added');
      assert.deepEqual(await textsOf(cards),
        ['v0.1.1\n当前版本\n2025年3月1日 21:30:00\n第一页', 'v0.1.0\n首版\n暂无此版本的详细说明。']);
      assert.deepEqual(callsOf(stub, 'list_desktop_release_notes').map((call) => call.args.page), [1, 2, 2]);
      assert.equal(await dialog(page).getByRole('button', { name: '加载更早记录' }).count(), 0);
    } finally {
      await context.close();
    }
  });

  test('page 1 failing shows the built-in notes of the build under the error', async () => {
    const { context, page } = await updatePage({ list_desktop_release_notes: fail('读取失败') });
    try {
      await openDialog(page);
      await dialog(page).getByRole('tab', { name: '更新记录' }).click();
      await dialog(page).getByText('暂时无法读取在线记录。').waitFor();
      const heads = await dialog(page).locator('.release-head').allInnerTexts();
      assert.deepEqual(heads, ['v0.1.1\n当前版本\n2026-12-01', 'v0.1.0\n2026-12-01']);
    } finally {
      await context.close();
    }
  });

  test('the tab list answers the arrow, Home and End keys and keeps only the selected tab in the tab order', async () => {
    const { context, page } = await updatePage({ list_desktop_release_notes: never });
    try {
      await openDialog(page);
      const tabs = dialog(page).getByRole('tab');
      await tabs.first().focus();
      // [key, selected tab afterwards]
      const keys = [['ArrowRight', '更新记录'], ['ArrowLeft', '版本状态'], ['End', '更新记录'], ['Home', '版本状态']];
      for (const [key, selected] of keys) {
        await page.keyboard.press(key);
        assert.equal(await dialog(page).locator('[role="tab"][aria-selected="true"]').innerText(), selected);
        assert.equal(await page.evaluate(() => document.activeElement.innerText.trim()), selected);
        assert.deepEqual(await tabs.evaluateAll((all) => all.map((tab) => tab.tabIndex)),
          selected === '版本状态' ? [0, -1] : [-1, 0]);
      }
    } finally {
      await context.close();
    }
  });
});
