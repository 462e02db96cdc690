// The shared dialog and view state, mounted by a small fixture page built
// with the page's own Vite.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { buildFixture, launchChromium, openStubPage } from './harness.mjs';

let browser;
let fixture;
before(async () => {
  fixture = await buildFixture('components');
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
  fixture?.remove();
});

async function fixturePage() {
  const opened = await openStubPage(browser, { dist: fixture.dist });
  await opened.page.locator('#open-plain').waitFor();
  return opened;
}

const isOpen = (page, id) => page.evaluate((dialog) => document.getElementById(dialog).open, id);
const focusedId = (page) => page.evaluate(() => document.activeElement?.id || document.activeElement?.tagName);
const harness = (page) => page.evaluate(() => ({ ...window.harness, opened: [...window.harness.opened] }));

describe('DesktopDialog', () => {
  test('opens modal at the end of the body with the focus on its heading; a second open changes nothing', async () => {
    const { context, page } = await fixturePage();
    try {
      await page.click('#open-plain');
      assert.equal(await isOpen(page, 'plain'), true);
      const placed = await page.evaluate(() => {
        const dialog = document.getElementById('plain');
        const heading = document.activeElement;
        return {
          parent: dialog.parentElement === document.body,
          modal: dialog.matches(':modal'),
          heading: heading.tagName,
          labels: dialog.getAttribute('aria-labelledby') === heading.id,
          outOfTabOrder: heading.tabIndex === -1,
        };
      });
      assert.deepEqual(placed, { parent: true, modal: true, heading: 'H2', labels: true, outOfTabOrder: true });

      await page.evaluate(() => document.querySelector('#plain .dialog-close').focus());
      await page.evaluate(() => document.getElementById('open-plain').click());
      assert.deepEqual((await harness(page)).opened, [true, false]);
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), '关闭');
    } finally {
      await context.close();
    }
  });

  test('the caller\'s class and style reach the dialog element', async () => {
    const { context, page } = await fixturePage();
    try {
      const dialog = await page.evaluate(() => {
        const element = document.getElementById('plain');
        return { wide: element.classList.contains('wide'), width: element.style.getPropertyValue('--dialog-width') };
      });
      assert.deepEqual(dialog, { wide: true, width: '610px' });
    } finally {
      await context.close();
    }
  });

  // [case, dialog, how it is closed]
  const closers = [
    ['the "×"', 'plain', (page, force) => page.click('#plain .dialog-close', { force })],
    ['the default footer button', 'plain', (page, force) => page.click('#plain .dialog-footer .action', { force })],
    ['Escape', 'plain', (page) => page.keyboard.press('Escape')],
    ['the close operation given to the footer', 'custom', (page) => page.click('#custom-done')],
  ];
  for (const [name, dialog, closeIt] of closers) {
    test(`${name} closes it, sends close once and gives the focus back; while busy it does nothing`, async () => {
      const { context, page } = await fixturePage();
      try {
        await page.click(`#open-${dialog}`);
        await page.evaluate(() => { window.harness.busy = true; });
        // Forced: a disabled control is clicked all the same and must still do nothing.
        await closeIt(page, true);
        await page.keyboard.press('Escape');
        assert.equal(await isOpen(page, dialog), true);
        assert.equal((await harness(page)).closes, 0);

        await page.evaluate(() => { window.harness.busy = false; });
        await page.locator(`#${dialog} .dialog-title`).focus();
        await closeIt(page, false);
        await page.waitForFunction((id) => !document.getElementById(id).open, dialog);
        assert.equal((await harness(page)).closes, 1);
        assert.equal(await focusedId(page), `open-${dialog}`);
      } finally {
        await context.close();
      }
    });
  }

  test('a click on the backdrop does not close it, and it opens scrolled to the top', async () => {
    const { context, page } = await fixturePage();
    try {
      await page.click('#open-plain');
      await page.evaluate(() => { document.querySelector('#plain .dialog-body').scrollTop = 500; });
      await page.mouse.click(5, 5);
      assert.equal(await isOpen(page, 'plain'), true);
      await page.keyboard.press('Escape');
      await page.click('#open-plain');
      assert.equal(await page.evaluate(() => document.querySelector('#plain .dialog-body').scrollTop), 0);
    } finally {
      await context.close();
    }
  });
});

describe('DesktopViewState', () => {
  // [state, spinner shown]
  const states = [['loading', true], ['error', false], ['empty', false], ['other', false]];
  for (const [state, spinner] of states) {
    test(`"${state}" ${spinner ? 'shows' : 'hides'} the spinner and keeps message and actions`, async () => {
      const { context, page } = await fixturePage();
      try {
        await page.evaluate((value) => { window.harness.viewState = value; }, state);
        await page.waitForFunction((value) => document.getElementById('view').dataset.state === value, state);
        const view = await page.evaluate(() => {
          const element = document.getElementById('view');
          const status = element.querySelector('[role="status"]');
          return {
            spinner: element.querySelectorAll('[aria-hidden="true"]').length,
            message: status.textContent.trim(),
            retry: element.querySelector('#retry') !== null,
          };
        });
        assert.deepEqual(view, { spinner: spinner ? 1 : 0, message: '正在读取', retry: true });
      } finally {
        await context.close();
      }
    });
  }
});
