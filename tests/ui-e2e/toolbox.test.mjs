// The toolbox pills of the top bar and the local toolbox window's four
// sections against the recording stub.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  callsOf, deferred, fail, launchChromium, openPausedStubPage, openStubPage, settle, untilCalls,
} from './harness.mjs';

const LOGIN = { accountId: '1001', accountLabel: '*******0000', baseUrl: 'https://api.valtmoren.example/api/multistore_api' };
// The build's default help-centre origin.
const HELP = 'https://help.zarn.invalid';

let browser;
before(async () => { browser = await launchChromium(); });
after(async () => { await browser?.close(); });

describe('the portal pills', () => {
  test('"帮助" opens the help page for the account; the pills wait for it and show its failure', async () => {
    const opening = deferred();
    const { stub, context, page } = await openPausedStubPage(browser, {
      answers: { desktop_current_login: () => LOGIN, snapshot: () => ({}), open_toolbox_portal: opening.answer },
    });
    try {
      const pills = ['插件下载', '推广中心', '客服', '订购', '帮助', '公告'];
      for (const name of pills) await page.getByRole('button', { name, exact: true }).waitFor();
      await page.getByRole('button', { name: '帮助', exact: true }).click();
      await untilCalls(stub, 'open_toolbox_portal', 1);
      await page.getByRole('button', { name: '公告', exact: true }).click({ force: true });
      for (const name of pills) assert.equal(await page.getByRole('button', { name, exact: true }).isDisabled(), true, name);
      await settle(page);
      assert.deepEqual(callsOf(stub, 'open_toolbox_portal').map((call) => call.args), [{ expectedAccount: '1001', page: 'help' }]);

      opening.reject('当前账号已变更，请重新登录。');
      await page.getByRole('alert').filter({ hasText: '当前账号已变更，请重新登录。' }).waitFor();
      assert.equal(await page.getByRole('button', { name: '公告', exact: true }).isEnabled(), true);
    } finally {
      await context.close();
    }
  });
});

describe('the toolbox window', () => {
  const windowOf = (section, answers = {}) =>
    openStubPage(browser, { toolboxWindow: { section, account: '1001' }, answers });

  test('help lists its documents with tag and date; a title and "更多" open their addresses', async () => {
    const { stub, context, page } = await windowOf('help', {
      toolbox_documents: () => [
        { id: 1, title: '如何安装插件', linkUrl: `${HELP}/front/docDetail/11`, properties: [3, 1], publishTime: '2026-05-04 10:00:00' },
        { id: 2, title: '新功能', linkUrl: `${HELP}/front/docDetail/12`, properties: [3], publishTime: '2026-06-01' },
        { id: 3, title: '旧文', linkUrl: `${HELP}/front/docDetail/13` },
      ],
    });
    try {
      const rows = page.locator('li');
      await page.getByRole('button', { name: '旧文' }).waitFor();
      assert.deepEqual((await rows.allInnerTexts()).map((text) => text.replace(/\s+/g, ' ')),
        ['如何安装插件 热门 05-04', '新功能 新 06-01', '旧文']);
      assert.deepEqual(callsOf(stub, 'toolbox_documents').map((call) => call.args), [{ kind: 'help' }]);
      await page.getByRole('button', { name: '新功能' }).click();
      await untilCalls(stub, 'open_toolbox_article', 1);
      await page.getByRole('button', { name: '更多' }).click();
      await untilCalls(stub, 'open_toolbox_article', 2);
      assert.deepEqual(callsOf(stub, 'open_toolbox_article').map((call) => call.args.url), [
        `${HELP}/front/docDetail/12`,
        `${HELP}/front/helpCenterDetail/text/799?programId=803&projectId=12&projectName=Valtmoren%E8%B7%A8%E5%A2%83%E5%B7%A5%E5%85%B7%E7%AE%B1&label=%E6%96%87%E6%9C%AC%E5%B8%AE%E5%8A%A9`,
      ]);
    } finally {
      await context.close();
    }
  });

  test('a failed document read offers "重试"; the announcement "更多" opens its own address', async () => {
    let reads = 0;
    const { stub, context, page } = await windowOf('announcement', {
      toolbox_documents: () => { reads += 1; return reads === 1 ? fail('公告服务暂不可用')() : []; },
    });
    try {
      await page.getByText('公告服务暂不可用').waitFor();
      await page.getByRole('button', { name: '重试' }).click();
      await page.getByText('暂无内容').waitFor();
      await page.getByRole('button', { name: '更多' }).click();
      await untilCalls(stub, 'open_toolbox_article', 1);
      assert.deepEqual(callsOf(stub, 'open_toolbox_article')[0].args, { url: `${HELP}/front/docDetail/540` });
    } finally {
      await context.close();
    }
  });

  test('support asks for online support and switches its pictures; it never reads documents', async () => {
    const { stub, context, page } = await windowOf('support');
    try {
      await page.getByRole('img', { name: '微信客服二维码' }).waitFor();
      await page.getByRole('button', { name: '社群' }).click();
      for (const title of ['全平台交流群', 'Temu 全托交流群', 'Temu 半托交流群', 'Shein 全托交流群']) {
        await page.getByRole('img', { name: `${title}二维码` }).waitFor();
      }
      assert.equal(await page.getByRole('button', { name: '社群' }).getAttribute('aria-pressed'), 'true');
      await page.getByRole('button', { name: '在线客服' }).click();
      await untilCalls(stub, 'open_toolbox_portal', 1);
      assert.deepEqual(callsOf(stub, 'open_toolbox_portal')[0].args, { expectedAccount: '1001', page: 'onlineSupport' });
      assert.equal(callsOf(stub, 'toolbox_documents').length, 0);
    } finally {
      await context.close();
    }
  });

  test('download: full custody downloads per browser, the other platforms ask for the plug-in page', async () => {
    const { stub, context, page } = await windowOf('download');
    try {
      const platforms = page.getByRole('group', { name: '插件平台' });
      await platforms.getByRole('button', { name: 'TEMU 半托管' }).click();
      for (const name of ['Chrome 插件', '360 安全浏览器插件', 'Edge 浏览器插件']) {
        await page.getByRole('button', { name }).click();
        await settle(page);
      }
      await platforms.getByRole('button', { name: 'TEMU 全托管' }).click();
      await page.getByRole('button', { name: 'Edge 浏览器插件' }).click();
      await untilCalls(stub, 'open_guide_download', 1);
      await page.getByRole('button', { name: '登录店铺' }).click();
      await untilCalls(stub, 'open_toolbox_destination', 4);
      await page.getByRole('button', { name: '安装教程' }).click();
      await untilCalls(stub, 'open_toolbox_article', 1);

      assert.deepEqual(callsOf(stub, 'open_toolbox_destination').map((call) => call.args.destination),
        ['platformPlugin', 'platformPlugin', 'platformPlugin', 'temuSeller']);
      assert.deepEqual(callsOf(stub, 'open_guide_download')[0].args, { kind: 'plugin', browser: 'edge' });
      assert.deepEqual(callsOf(stub, 'open_toolbox_article')[0].args, { url: `${HELP}/front/docDetail/771` });
      assert.equal(callsOf(stub, 'toolbox_documents').length, 0);
    } finally {
      await context.close();
    }
  });
});

// The shipped pictures as the page draws them: each is sampled at its drawn
// size. A code is dark modules on white, about half of each; an icon is an
// orange shape on its ground, not a filled square.
describe('the pictures', () => {
  const drawn = (locator) => locator.evaluate((image) => {
    const box = image.getBoundingClientRect();
    const width = Math.round(box.width);
    const height = Math.round(box.height);
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const context = canvas.getContext('2d');
    context.fillStyle = '#fff';
    context.fillRect(0, 0, width, height);
    context.drawImage(image, 0, 0, width, height);
    const { data } = context.getImageData(0, 0, width, height);
    let dark = 0;
    let orange = 0;
    for (let at = 0; at < data.length; at += 4) {
      const [r, g, b] = [data[at], data[at + 1], data[at + 2]];
      if (0.2126 * r + 0.7152 * g + 0.0722 * b < 128) dark += 1;
      if (r > 200 && g > 60 && g < 170 && b < 90) orange += 1;
    }
    const frame = image.closest('figure')?.getBoundingClientRect();
    const pixels = width * height;
    return {
      natural: [image.naturalWidth, image.naturalHeight],
      width,
      dark: dark / pixels,
      orange: orange / pixels,
      inFrame: frame ? box.left >= frame.left && box.right <= frame.right && box.top >= frame.top
        && box.bottom <= frame.bottom : null,
    };
  });

  // [window size (the support window's smallest and its first), view, the
  // pictures' natural size, how many]
  const views = [
    [[420, 320], '微信客服', [675, 609], 1],
    [[420, 320], '社群', [140, 140], 4],
    [[720, 510], '微信客服', [675, 609], 1],
    [[720, 510], '社群', [140, 140], 4],
  ];
  for (const [[width, height], view, natural, count] of views) {
    test(`support, ${view}, at ${width}×${height}: codes of their sizes, each inside its frame`, async () => {
      const { context, page } = await openStubPage(browser, { toolboxWindow: { section: 'support', account: '1001' } });
      try {
        await page.setViewportSize({ width, height });
        await page.getByRole('button', { name: view }).click();
        const pictures = page.locator('figure img');
        await page.waitForFunction((wanted) => [...document.querySelectorAll('figure img')].length === wanted
          && [...document.querySelectorAll('figure img')].every((image) => image.complete && image.naturalWidth > 0), count);
        for (const picture of await pictures.all()) {
          const seen = await drawn(picture);
          const name = await picture.getAttribute('alt');
          assert.deepEqual(seen.natural, natural, name);
          assert.equal(seen.inFrame, true, `${name} leaves its frame`);
          assert.ok(seen.width <= 130, `${name} is drawn ${seen.width} px wide`);
          assert.ok(seen.dark > 0.2 && seen.dark < 0.7, `${name}: ${Math.round(seen.dark * 100)} % dark, no code`);
        }
      } finally {
        await context.close();
      }
    });
  }

  test('the store and promotion icons of the top bar are shapes at their drawn size', async () => {
    const { context, page } = await openPausedStubPage(browser, {
      answers: { desktop_current_login: () => LOGIN, snapshot: () => ({}) },
    });
    try {
      await page.setViewportSize({ width: 1500, height: 850 });
      const icons = [
        ['store', page.locator('.platform img'), 18],
        ['promotion', page.getByRole('button', { name: '推广中心', exact: true }).locator('img'), 26],
      ];
      for (const [name, icon, size] of icons) {
        await icon.waitFor();
        await page.waitForFunction((image) => image.complete && image.naturalWidth > 0, await icon.elementHandle());
        const seen = await drawn(icon);
        assert.equal(seen.width, size, name);
        assert.ok(seen.orange > 0.2 && seen.orange < 0.7, `${name}: ${Math.round(seen.orange * 100)} % orange, no shape`);
      }
    } finally {
      await context.close();
    }
  });
});
