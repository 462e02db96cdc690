// The built page through the real test bridge, whose cloud requests go to
// the fake cloud: the seller's first road, from the sign-in form to the
// workspace, with the user's actions in the program's own log.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchChromium, openBridgePage, startFakeCloud, startTestBridge } from './harness.mjs';

let browser;
let cloud;
let bridge;
before(async () => {
  browser = await launchChromium();
  cloud = await startFakeCloud();
  await cloud.script('POST', '/api/tool_api/user/login', { json: { code: 0, data: { token: 'tok-1f2e' } } });
  await cloud.script('GET', '/api/tool_api/user/getUserInfo', { json: { code: 200, data: { userId: '42' } } });
  bridge = await startTestBridge({ env: { SHOPDESK_TEST_SERVICE_ORIGIN: cloud.origin } });
});
after(async () => {
  await browser?.close();
  await bridge?.stop();
  await cloud?.stop();
});

describe('first road', () => {
  test('sign-in by password opens the workspace and the page logs the user\'s actions', async () => {
    const { context, page, errors } = await openBridgePage(browser, bridge);
    try {
      await page.getByRole('textbox', { name: '手机号' }).fill('13800000000');
      await page.getByLabel('密码', { exact: true }).fill('abc123');
      await page.getByRole('button', { name: '立即登录' }).click();
      await page.getByRole('navigation', { name: '已打开的页面' }).waitFor();
      await page.getByText('*******0000').waitFor();

      const logins = (await cloud.journal()).filter((entry) => entry.path === '/api/tool_api/user/login');
      assert.equal(logins.length, 1);

      await bridge.logUntil('user-actions', (lines) => lines.some((line) => line.endsWith('action=account.submit')));
      // Failed commands leave console lines; the page itself threw nothing.
      assert.deepEqual(errors.filter((error) => error instanceof Error), []);
    } finally {
      await context.close();
    }
  });
});
