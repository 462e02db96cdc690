// The built page against the recording stub: which root the boot step
// mounts, the title bar, the user-action reporter and the drag region.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  CommandStub, STUB_ORIGIN, fail, launchChromium, never, newContext, openStubPage, settle,
} from './harness.mjs';

const TITLE = 'Valtmoren跨境工具箱桌面端';
// The frame reads these and listens to its diagnostics event at start.
const STARTUP_BUILTINS = new Set(['app.version', 'app.identifier', 'event.listen']);

let browser;
before(async () => { browser = await launchChromium(); });
after(async () => { await browser?.close(); });

function reported(stub) {
  return stub.calls.filter((call) => call.name === 'record_user_action').map((call) => call.args.action);
}

function windowCalls(stub) {
  return stub.builtinNames().filter((name) => !STARTUP_BUILTINS.has(name));
}

async function mainPage(options = {}) {
  const opened = await openStubPage(browser, options);
  await opened.page.locator('.title-text').waitFor();
  return opened;
}

describe('boot', () => {
  // [case, stub options, the title shown]
  const titles = [
    ['the main window shows the title with the version', {}, `${TITLE} · v0.1.1`],
    ['a UAT build adds its mark', { builtins: { 'app.identifier': () => 'com.zarn.shopdesk.wechat.uat' } },
      `${TITLE} · v0.1.1 · UAT`],
    ['an unreadable version leaves it out', { builtins: { 'app.version': fail('Command app.version not allowed') } },
      TITLE],
    ['an unreadable identifier is no UAT build', { builtins: { 'app.identifier': fail('refused') } },
      `${TITLE} · v0.1.1`],
  ];
  for (const [name, options, title] of titles) {
    test(name, async () => {
      const { context, page, errors } = await openStubPage(browser, options);
      try {
        await page.waitForFunction(
          (expected) => document.querySelector('.title-text')?.textContent === expected, title);
        assert.equal(await page.locator('.toolbox-window').count(), 0);
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  }

  test('the main window never loads the toolbox chunk', async () => {
    const { context, page } = await openStubPage(browser, {});
    const requested = [];
    page.on('request', (request) => requested.push(request.url()));
    try {
      await page.locator('.title-text').waitFor();
      await page.reload();
      await page.locator('.title-text').waitFor();
      assert.deepEqual(requested.filter((url) => url.includes('ToolboxWindow')), []);
    } finally {
      await context.close();
    }
  });

  test('with toolboxWindow set, the toolbox root mounts with its section and stylesheet, without the title bar', async () => {
    const { context, page, errors } = await openStubPage(browser, { toolboxWindow: { section: 'help', account: '1001' } });
    try {
      await page.locator('.toolbox-window[data-section="help"]').waitFor();
      assert.equal(await page.locator('.title-bar').count(), 0);
      const sheets = await page.evaluate(() => [...document.head.querySelectorAll('link[rel="stylesheet"]')]
        .map((link) => new URL(link.href).pathname).filter((path) => path.includes('ToolboxWindow')));
      assert.equal(sheets.length, 1);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('a toolbox chunk that cannot load leaves the window empty', async () => {
    const context = await newContext(browser);
    const stub = new CommandStub();
    await stub.install(context);
    await context.route('**/assets/ToolboxWindow-*.js', (route) => route.abort());
    await context.addInitScript(() => { window.toolboxWindow = { section: 'support', account: '1001' }; });
    const page = await context.newPage();
    try {
      const failed = page.waitForEvent('requestfailed', (request) => request.url().includes('ToolboxWindow'));
      await page.goto(`${STUB_ORIGIN}/`);
      await failed;
      await settle(page);
      assert.equal(await page.locator('#app').innerHTML(), '');
    } finally {
      await context.close();
    }
  });
});

describe('title bar buttons', () => {
  // [button's accessible name, its action name, the window call it makes]
  const buttons = [
    ['最小化', 'window.minimize', 'window.minimize'],
    ['最大化或还原', 'window.resize', 'window.toggle_maximize'],
    ['关闭', 'window.close', 'window.close'],
  ];
  for (const [label, action, call] of buttons) {
    test(`"${label}": a user's click reports ${action} and calls ${call}; a script's click only calls`, async () => {
      const { stub, context, page } = await mainPage();
      try {
        const button = page.getByRole('button', { name: label, exact: true });
        await button.evaluate((element) => element.click());
        await stub.waitFor((seen) => seen.kind === 'builtin' && seen.name === call);
        await settle(page);
        assert.deepEqual(reported(stub), []);

        await button.click();
        await stub.waitFor((seen) => seen.kind === 'cmd' && seen.name === 'record_user_action');
        await settle(page);
        assert.deepEqual(reported(stub), [action]);
        assert.deepEqual(windowCalls(stub), [call, call]);
      } finally {
        await context.close();
      }
    });
  }

  // [case, how record_user_action answers]
  const slowReports = [['a report that never answers', never], ['a failing report', fail('boom')]];
  for (const [name, answer] of slowReports) {
    test(`${name} does not hold back the button's own action`, async () => {
      const { stub, context, page, errors } = await mainPage({ answers: { record_user_action: answer } });
      try {
        await page.getByRole('button', { name: '最小化', exact: true }).click();
        await stub.waitFor((seen) => seen.kind === 'builtin' && seen.name === 'window.minimize');
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  }
});

describe('user-action reporter', () => {
  const FIXTURE = `
    <div id="fixture">
      <button id="inner-host" data-log-action="setup.recheck"><span id="inner">重新检测</span></button>
      <button id="empty" data-log-action="">empty</button>
      <button id="plain">plain</button>
      <button id="disabled" data-log-action="browser.add" disabled>disabled</button>
      <a id="link" href="#x" data-log-action="update.open">link</a>
      <button id="stopper" data-log-action="device.refresh">stop</button>
      <div id="div" data-log-action="toolbox.close">div</div>
      <form id="form" data-log-action="account.submit"><input name="q"><button id="submit" type="submit">go</button></form>
    </div>`;

  // [case, element clicked, made by a user, names reported]
  const cases = [
    ['a click on text inside a logged button reports the button', '#inner', true, ['setup.recheck']],
    ['a click made by script reports nothing', '#inner', false, []],
    ['an empty name reports nothing', '#empty', true, []],
    ['a control without a name reports nothing', '#plain', true, []],
    ['a disabled button reports nothing', '#disabled', true, []],
    ['a logged link reports', '#link', true, ['update.open']],
    ['a component that stops the click is still reported', '#stopper', true, ['device.refresh']],
    ['a named element that is neither button nor link reports nothing', '#div', true, []],
    ['a user submitting a logged form reports the form', '#submit', true, ['account.submit']],
  ];
  for (const [name, selector, trusted, expected] of cases) {
    test(name, async () => {
      const { stub, context, page } = await mainPage();
      try {
        await page.evaluate((html) => {
          document.body.insertAdjacentHTML('beforeend', html);
          document.getElementById('stopper').addEventListener('click', (event) => event.stopPropagation());
          document.getElementById('form').addEventListener('submit', (event) => event.preventDefault());
        }, FIXTURE);
        const target = page.locator(selector);
        if (trusted) await target.click({ force: true });
        else await target.evaluate((element) => element.click());
        await settle(page);
        assert.deepEqual(reported(stub), expected);
      } finally {
        await context.close();
      }
    });
  }
});

describe('drag region', () => {
  async function centre(page, selector) {
    const box = await page.locator(selector).boundingBox();
    return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  }
  // An empty spot of the bar itself, between the title and the buttons.
  async function barSpot(page) {
    const bar = await page.locator('.title-bar').boundingBox();
    return { x: bar.x + bar.width / 2, y: bar.y + bar.height / 2 };
  }
  const press = async (page, at, moves, button = 'left') => {
    await page.mouse.move(at.x, at.y);
    await page.mouse.down({ button });
    for (const dx of moves) await page.mouse.move(at.x + dx, at.y);
    await page.mouse.up({ button });
  };

  // [case, gesture, window calls expected]
  const cases = [
    ['pressing the bar and moving drags once', async (page) => press(page, await barSpot(page), [10, 20]),
      ['window.start_dragging']],
    ['a move under the threshold does not drag', async (page) => press(page, await barSpot(page), [2]), []],
    ['the right button does not drag', async (page) => press(page, await barSpot(page), [10], 'right'), []],
    ['moving over the bar without a press does nothing', async (page) => {
      const at = await barSpot(page);
      await page.mouse.move(at.x, at.y);
      await page.mouse.move(at.x + 30, at.y);
    }, []],
    ['a double click on the bar toggles maximise once', async (page) => {
      const at = await barSpot(page);
      await page.mouse.dblclick(at.x, at.y);
    }, ['window.double_click_maximize']],
    ['a double click on the title toggles maximise once', async (page) => page.dblclick('.title-text'),
      ['window.double_click_maximize']],
    ['a double click on the logo toggles maximise once', async (page) => {
      const at = await centre(page, '.title-logo');
      await page.mouse.dblclick(at.x, at.y);
    }, ['window.double_click_maximize']],
    ['a double click on a window button never reaches the bar', async (page) =>
      page.getByRole('button', { name: '最小化', exact: true }).dblclick(), ['window.minimize', 'window.minimize']],
  ];
  for (const [name, gesture, expected] of cases) {
    test(name, async () => {
      const { stub, context, page } = await mainPage();
      try {
        await gesture(page);
        await settle(page);
        assert.deepEqual(windowCalls(stub), expected);
      } finally {
        await context.close();
      }
    });
  }
});
