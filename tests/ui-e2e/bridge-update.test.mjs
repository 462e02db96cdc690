// The built page through the real test bridge with the update feed on the
// local update server: the program's own periodic check pushes the offer to
// the page, and the install streams its progress over the page's channel
// until the install step, which a test program cannot pass.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchChromium, openBridgePage, startTestBridge, startUpdateServer, until } from './harness.mjs';

let browser;
let server;
let bridge;
before(async () => {
  browser = await launchChromium();
  server = await startUpdateServer();
  bridge = await startTestBridge({
    env: { SHOPDESK_TEST_UPDATE_FEED_URL: server.feedUrl, SHOPDESK_TEST_UPDATE_CHECK_MS: '300' },
  });
});
after(async () => {
  await browser?.close();
  await bridge?.stop();
  await server?.stop();
});

describe('desktop update', () => {
  test('the pushed offer raises the reminder; the install reports progress on its channel and its refusal', async () => {
    const { context, page, errors } = await openBridgePage(browser, bridge);
    // Every channel message the page's poll received, in order.
    const channelMessages = [];
    page.on('response', async (response) => {
      if (!response.url().endsWith('/__ipc/shell/poll') || !response.ok()) return;
      const messages = await response.json().catch(() => []);
      for (const message of messages) if (message.kind === 'channel') channelMessages.push(message.message);
    });
    try {
      const entry = page.locator('.entry-button');
      await entry.waitFor();
      // The mount's own check found nothing; only the program's push can bring the offer.
      await page.locator('.entry-button').click();
      const dialog = page.locator('dialog.update-dialog');
      await dialog.getByText('v0.1.1 已是最新版本').waitFor();
      await page.keyboard.press('Escape');

      await server.offer();
      await page.getByRole('region', { name: '客户端更新提醒' }).getByText('客户端 v0.2.0 已可更新').waitFor();
      assert.equal(await entry.innerText(), '客户端更新\n新版 v0.2.0');

      await page.getByRole('button', { name: '查看更新' }).click();
      await dialog.getByText('修复').waitFor();
      await dialog.getByRole('button', { name: '下载并安装' }).click();
      await dialog.getByRole('button', { name: '重试安装' }).waitFor();
      assert.equal(await dialog.locator('.status-line').innerText(), '无法启动更新安装，请稍后重试。');
      // The poll may bring the last messages after the command's answer.
      const stages = () => [...new Set(channelMessages.map((message) => message.stage))];
      await until(() => stages().length === 3, () => `stages seen: ${stages().join(', ')}`);
      assert.deepEqual(stages(), ['downloading', 'verifying', 'installing']);
      // Downloading messages are thinned out by time; each one counts bytes of the whole package.
      const downloads = channelMessages.filter((message) => message.stage === 'downloading');
      const { total } = downloads[0];
      assert.ok(total > 0);
      assert.ok(downloads.every((message) => message.total === total && message.downloaded > 0 && message.downloaded <= total));
      assert.deepEqual(errors.filter((error) => error instanceof Error), []);
    } finally {
      await context.close();
    }
  });
});
