// The built page through the real test bridge: the program's own set-up,
// page serving (with its CSP), router and log sinks behind it.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { readFileSync, readdirSync } from 'node:fs';
import { request as httpRequest } from 'node:http';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  UI_DIST, launchChromium, openBridgePage, startTestBridge, startUpdateServer,
} from './harness.mjs';

const MINIMIZE_LINE = 'event=user_action source=webview action=window.minimize';

let browser;
let updates;
let bridge;
before(async () => {
  browser = await launchChromium();
  // The page checks for updates as it starts: a local feed that has none
  // keeps that check off the network.
  updates = await startUpdateServer();
  bridge = await startTestBridge({ env: { SHOPDESK_TEST_UPDATE_FEED_URL: updates.feedUrl } });
});
after(async () => {
  await browser?.close();
  await bridge?.stop();
  await updates?.stop();
});

const hashSource = (bytes) => `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`;

function distFiles() {
  const assets = readdirSync(join(UI_DIST, 'assets')).map((name) => `assets/${name}`);
  return ['index.html', ...assets];
}

const lineCount = (lines, text) => lines.filter((line) => line.endsWith(text)).length;

// A POST whose headers fetch would not let a caller set (Host); answers the status.
function rawPost(path, headers, body) {
  const { hostname, port } = new URL(bridge.base);
  return new Promise((resolve, reject) => {
    const request = httpRequest({
      hostname, port, path, method: 'POST', headers: { 'Content-Type': 'application/json', ...headers },
    }, (response) => { response.resume(); resolve(response.statusCode); });
    request.on('error', reject);
    request.end(JSON.stringify(body));
  });
}

describe('page files', () => {
  test('every built file is served as built, and the page paths all give index.html', async () => {
    const files = distFiles();
    assert.equal(files.length, 13);
    for (const path of files) {
      const response = await fetch(`${bridge.base}/${path}`);
      assert.equal(response.status, 200, path);
      assert.deepEqual(Buffer.from(await response.arrayBuffer()), readFileSync(join(UI_DIST, path)), path);
    }
    const page = readFileSync(join(UI_DIST, 'index.html'));
    for (const path of ['/', '/x', '/x/']) {
      const response = await fetch(`${bridge.base}${path}`);
      assert.equal(response.status, 200, path);
      assert.deepEqual(Buffer.from(await response.arrayBuffer()), page, path);
    }
  });

  test('the page comes with the fixed policy and the hashes of its two scripts, main module first', async () => {
    const page = readFileSync(join(UI_DIST, 'index.html'), 'utf8');
    const main = page.match(/<script type="module" crossorigin src="\/(assets\/index-[\w-]+\.js)"/)[1];
    const toolbox = distFiles().find((path) => /^assets\/ToolboxWindow-[\w-]+\.js$/.test(path));
    const response = await fetch(`${bridge.base}/`);
    const policy = response.headers.get('content-security-policy');
    assert.match(policy, /^default-src 'self'; connect-src 'self' ipc: http:\/\/ipc\.localhost; style-src 'self' 'unsafe-inline'; img-src 'self' data: \S+ \S+; frame-src \S+ \S+; script-src /);
    const scripts = policy.slice(policy.indexOf('; script-src ') + '; script-src '.length);
    assert.equal(scripts, `'self' ${hashSource(readFileSync(join(UI_DIST, main)))} ${hashSource(readFileSync(join(UI_DIST, toolbox)))}`);
  });
});

describe('main window page', () => {
  test('boots under the served policy and shows the version the program reports', async () => {
    const { context, page, errors } = await openBridgePage(browser, bridge);
    try {
      await page.waitForFunction(() => document.querySelector('.title-text')?.textContent.endsWith(' · v0.1.1'));
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('a script click on "−" logs nothing; the user\'s click logs window.minimize once', async () => {
    const { context, page } = await openBridgePage(browser, bridge);
    const reports = [];
    page.on('request', (request) => { if (request.url().includes('/__ipc/cmd/record_user_action')) reports.push(request); });
    try {
      const minimize = page.getByRole('button', { name: '最小化', exact: true });
      const before = lineCount(bridge.logLines('user-actions'), MINIMIZE_LINE);
      const minimized = page.waitForResponse((response) => response.url().endsWith('/__ipc/shell/window.minimize'));
      await minimize.evaluate((element) => element.click());
      assert.equal((await minimized).status(), 200);
      assert.equal(reports.length, 0);

      await minimize.click();
      await bridge.logUntil('user-actions', (lines) => lineCount(lines, MINIMIZE_LINE) === before + 1);
      assert.equal(reports.length, 1);
    } finally {
      await context.close();
    }
  });

  test('a double click on the bar asks the program to toggle maximise exactly once', async () => {
    const { context, page } = await openBridgePage(browser, bridge);
    const windowCalls = [];
    page.on('response', (response) => {
      const { pathname } = new URL(response.url());
      if (pathname.startsWith('/__ipc/shell/window.')) windowCalls.push([pathname.slice('/__ipc/shell/'.length), response.status()]);
    });
    try {
      await page.locator('.title-text').waitFor();
      const toggled = page.waitForResponse((response) => response.url().endsWith('/__ipc/shell/window.double_click_maximize'));
      await page.dblclick('.title-text');
      await toggled;
      // A call of the page made after the gesture has been answered once every earlier one was.
      await page.evaluate(() => fetch('/__ipc/cmd/desktop_data_directory', {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}',
      }));
      assert.deepEqual(windowCalls, [['window.double_click_maximize', 200]]);
    } finally {
      await context.close();
    }
  });
});

describe('bridge refusals', () => {
  // [case, request headers besides the body's type]
  const refusals = [
    ['a page token of no window', () => ({ 'x-shell-page-token': randomBytes(16).toString('hex') })],
    ['no page token', () => ({})],
    ['a foreign Host', async () => ({ 'x-shell-page-token': await bridge.attach('main'), Host: 'evil.test' })],
    ['a foreign Origin', async () => ({ 'x-shell-page-token': await bridge.attach('main'), Origin: 'http://evil.test' })],
    ['an opaque Origin', async () => ({ 'x-shell-page-token': await bridge.attach('main'), Origin: 'null' })],
  ];
  for (const [name, headers] of refusals) {
    test(`${name} gets 403 and nothing runs`, async () => {
      const forged = 'event=user_action source=webview action=window.close';
      const before = lineCount(bridge.logLines('user-actions'), forged);
      const status = await rawPost('/__ipc/cmd/record_user_action', await headers(), { action: 'window.close' });
      assert.equal(status, 403);

      // A call of the real page afterwards is logged; the refused one never is.
      const { context, page } = await openBridgePage(browser, bridge);
      try {
        const minimized = lineCount(bridge.logLines('user-actions'), MINIMIZE_LINE);
        await page.getByRole('button', { name: '最小化', exact: true }).click();
        const lines = await bridge.logUntil('user-actions', (all) => lineCount(all, MINIMIZE_LINE) === minimized + 1);
        assert.equal(lineCount(lines, forged), before);
      } finally {
        await context.close();
      }
    });
  }
});
