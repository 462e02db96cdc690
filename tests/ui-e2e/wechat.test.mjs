// The WeChat binding entry and dialog, mounted alone by a fixture page,
// against the recording stub on the page clock: the entry's warning and
// badge, binding by QR code with its countdown and polls, the bound view,
// replacing the WeChat and refreshing its profile, and the cancelled watches.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  buildFixture, callsOf, CommandError, launchChromium, openPausedStubPage, settle, STUB_ORIGIN, until, untilCalls,
  untilTimer,
} from './harness.mjs';

const QR = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';
const UNBOUND = { bound: false, following: null, profile: null };
const BOUND = { bound: true, following: true, profile: { nickname: '小王', avatarUrl: '' } };
const NOTICE = '当前未绑定微信，无法推送执行结果到微信，请先绑定微信';
// The dialog asks for the binding this long after each answer.
const POLL_MS = 2000;
const qrAnswer = (extra = {}) => ({ bound: false, imageData: QR, expiresInSeconds: 300, watchId: null, ...extra });

let browser;
let fixture;
before(async () => {
  fixture = await buildFixture('wechat');
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
  fixture?.remove();
});

// `status` answers wechat_binding_status by its arguments: plain, following or watch.
async function wechatPage({ status = {}, create = () => qrAnswer(), notice = null } = {}) {
  const answerStatus = (args) => {
    const answer = args.watchId ? status.watch : args.checkFollowing ? status.following : status.plain;
    return typeof answer === 'function' ? answer(args) : (answer ?? UNBOUND);
  };
  const opened = await openPausedStubPage(browser, {
    dist: fixture.dist,
    answers: { wechat_binding_status: answerStatus, create_wechat_binding_qr: create },
  });
  if (notice) await opened.page.evaluate((text) => { window.harness.bindingNotice = text; }, notice);
  await opened.page.getByRole('button', { name: /微信绑定/ }).waitFor();
  await settle(opened.page);
  return opened;
}

const dialog = (page) => page.getByRole('dialog', { name: '绑定微信' });
const argsOf = (stub, name) => callsOf(stub, name).map((call) => call.args);

async function openDialog(page) {
  await page.getByRole('button', { name: /微信绑定/ }).click();
  await dialog(page).waitFor();
}

describe('binding by QR code', () => {
  test('an unbound account gets a QR code with a countdown, a poll 2 s after each answer, and then the bound view', async () => {
    let scanned = false;
    const { stub, context, page, errors } = await wechatPage({
      status: { plain: () => (scanned ? BOUND : UNBOUND), following: BOUND },
    });
    try {
      await openDialog(page);
      assert.equal(await page.evaluate(() => document.activeElement.innerText.trim()), '关闭');
      await dialog(page).getByText('请用手机微信扫码，并在手机上确认绑定。').waitFor();
      assert.deepEqual(argsOf(stub, 'create_wechat_binding_qr'), [{ replace: false, profile: false }]);
      const image = dialog(page).getByRole('img', { name: '当前工具箱账号的微信绑定二维码' });
      assert.equal(await image.getAttribute('src'), QR);
      assert.equal(await dialog(page).getByText(/^剩余/).innerText(), '剩余 5:00');

      // The mount's summary read and the dialog's own status query came first.
      const statuses = () => callsOf(stub, 'wechat_binding_status').length;
      assert.equal(statuses(), 2);
      await page.clock.runFor(1999);
      await settle(page);
      assert.equal(statuses(), 2);
      await page.clock.runFor(1);
      await untilCalls(stub, 'wechat_binding_status', 3);
      // The next poll is armed once the page has read this answer.
      await untilTimer(page, POLL_MS);
      await page.clock.runFor(1999);
      await settle(page);
      assert.equal(statuses(), 3);
      assert.equal(await dialog(page).getByText(/^剩余/).innerText(), '剩余 4:57');

      scanned = true;
      await page.clock.runFor(1);
      await dialog(page).getByText('当前工具箱账号已绑定微信。').waitFor();
      await dialog(page).getByText('小王').waitFor();
      await untilCalls(stub, 'wechat_binding_status', 5);
      assert.deepEqual(argsOf(stub, 'wechat_binding_status').slice(2), [{}, {}, { checkFollowing: true }]);
      await page.clock.runFor(10000);
      await settle(page);
      assert.equal(statuses(), 5);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('a bound account opens on the bound view without a QR code, and checks the following', async () => {
    const { stub, context, page } = await wechatPage({
      status: { plain: { ...BOUND, following: null }, following: { ...BOUND, following: false } },
    });
    try {
      await openDialog(page);
      await dialog(page).getByText('当前工具箱账号已绑定微信。').waitFor();
      await dialog(page).getByText('请在微信中搜索并关注「Valtmoren跨境工具箱」服务号，关注后可接收经营日报和定时任务结果通知。').waitFor();
      await settle(page);
      assert.equal(callsOf(stub, 'create_wechat_binding_qr').length, 0);

      stub.answers.wechat_binding_status = () => UNBOUND;
      await dialog(page).getByRole('button', { name: '重新检测' }).click();
      await dialog(page).getByText('微信绑定已解除，请重新扫码绑定。').waitFor();
      await dialog(page).getByRole('button', { name: '刷新二维码' }).waitFor();
    } finally {
      await context.close();
    }
  });

  test('a QR code whose lifetime ends shows "二维码已过期，请刷新。" and polling stops', async () => {
    const { stub, context, page } = await wechatPage({ create: () => qrAnswer({ expiresInSeconds: 3 }) });
    try {
      await openDialog(page);
      await dialog(page).getByText('剩余 0:03').waitFor();
      await page.clock.runFor(2000);
      await untilCalls(stub, 'wechat_binding_status', 3);
      await page.clock.runFor(1000);
      await dialog(page).getByText('二维码已过期，请刷新。').waitFor();
      assert.equal(await dialog(page).getByRole('img').count(), 0);
      await page.clock.runFor(10000);
      await settle(page);
      assert.equal(callsOf(stub, 'wechat_binding_status').length, 3);
    } finally {
      await context.close();
    }
  });

  // [case, mode button, create answer, the alert]
  const refusals = [
    ['a bind answer without a picture', null, qrAnswer({ imageData: null }), '二维码暂不可用，请刷新。'],
    ['a bind answer without a lifetime', null, qrAnswer({ expiresInSeconds: 0 }), '二维码暂不可用，请刷新。'],
    ['a replace answer that says bound', '更换微信', { ...BOUND }, '服务未返回本次二维码，请确认工具箱后端已更新。'],
    ['a replace answer without a watch', '更换微信', qrAnswer(), '未收到本次扫码凭证，请刷新。'],
    ['a failed creation', null, () => { throw new CommandError('操作繁忙，请稍后重试。'); }, '操作繁忙，请稍后重试。'],
  ];
  for (const [name, modeButton, answer, alert] of refusals) {
    test(`${name} shows "${alert}" and offers "刷新二维码"`, async () => {
      const create = typeof answer === 'function' ? answer : () => answer;
      const { stub, context, page } = await wechatPage(modeButton
        ? { status: { plain: BOUND, following: BOUND } }
        : { create });
      try {
        await openDialog(page);
        if (modeButton) {
          stub.answers.create_wechat_binding_qr = create;
          await dialog(page).getByRole('button', { name: modeButton }).click();
        }
        await dialog(page).getByRole('alert').waitFor();
        assert.equal(await dialog(page).getByRole('alert').innerText(), alert);
        assert.equal(await dialog(page).getByText('二维码已过期，请刷新。').count(), 0);
        assert.equal(await dialog(page).getByRole('button', { name: '刷新二维码' }).isEnabled(), true);
      } finally {
        await context.close();
      }
    });
  }
});

describe('replacing the WeChat and refreshing its profile', () => {
  test('"更换微信" shows its QR code and "取消更换"; closing cancels the pending watch', async () => {
    const { stub, context, page } = await wechatPage({
      status: { plain: BOUND, following: BOUND, watch: { bound: true, switchStatus: 'waiting' } },
      create: () => qrAnswer({ watchId: 'w-replace' }),
    });
    try {
      await openDialog(page);
      await dialog(page).getByRole('button', { name: '更换微信' }).click();
      await dialog(page).getByText('请用新的微信扫码，并在手机上确认更换。').waitFor();
      assert.deepEqual(argsOf(stub, 'create_wechat_binding_qr'), [{ replace: true, profile: false }]);
      await page.clock.runFor(2000);
      await stub.waitFor((seen) => seen.kind === 'cmd' && seen.args.watchId === 'w-replace');
      await dialog(page).getByRole('button', { name: '取消更换' }).click();
      await untilCalls(stub, 'cancel_wechat_binding_switch', 1);
      assert.deepEqual(argsOf(stub, 'cancel_wechat_binding_switch'), [{ watchId: 'w-replace' }]);
      await page.clock.runFor(10000);
      await settle(page);
      assert.equal(callsOf(stub, 'wechat_binding_status').filter((call) => call.args.watchId).length, 1);
    } finally {
      await context.close();
    }
  });

  test('a completed profile scan shows "微信资料已更新。" and the new name; a broken avatar falls back to the icon', async () => {
    const renewed = { bound: true, following: true, profile: { nickname: '', avatarUrl: `${STUB_ORIGIN}/missing-avatar.png` } };
    const { stub, context, page } = await wechatPage({
      status: { plain: BOUND, following: renewed, watch: { ...renewed, switchStatus: 'complete' } },
      create: () => qrAnswer({ watchId: 'w-profile' }),
    });
    try {
      await openDialog(page);
      await dialog(page).getByRole('button', { name: '更新微信资料' }).click();
      await dialog(page).getByText('请用当前已绑定的微信扫码，并在手机上确认更新资料。').waitFor();
      assert.deepEqual(argsOf(stub, 'create_wechat_binding_qr'), [{ replace: false, profile: true }]);
      await page.clock.runFor(2000);
      await dialog(page).getByText('微信资料已更新。').waitFor();
      await dialog(page).getByText('已绑定的微信').waitFor();
      const avatar = dialog(page).locator('.avatar');
      await until(async () => (await avatar.getAttribute('src')).startsWith('data:image/svg+xml'),
        () => 'the broken avatar was not replaced');
      // Done, the mode is "bind" again: the last button closes.
      assert.equal(await dialog(page).locator('.dialog-footer .primary-action').innerText(), '关闭');
      await settle(page);
      assert.equal(callsOf(stub, 'cancel_wechat_binding_switch').length, 0);
    } finally {
      await context.close();
    }
  });

  test('an expired switch shows "二维码已失效，请刷新。" and stops polling', async () => {
    const { stub, context, page } = await wechatPage({
      status: { plain: BOUND, following: BOUND, watch: { bound: true, switchStatus: 'expired' } },
      create: () => qrAnswer({ watchId: 'w-late' }),
    });
    try {
      await openDialog(page);
      await dialog(page).getByRole('button', { name: '更换微信' }).click();
      await dialog(page).getByText('请用新的微信扫码，并在手机上确认更换。').waitFor();
      await page.clock.runFor(2000);
      await dialog(page).getByText('二维码已失效，请刷新。').waitFor();
      await page.clock.runFor(10000);
      await settle(page);
      assert.equal(callsOf(stub, 'wechat_binding_status').filter((call) => call.args.watchId).length, 1);
      // No watch is left, so closing cancels nothing.
      await dialog(page).getByRole('button', { name: '取消更换' }).click();
      await settle(page);
      assert.equal(callsOf(stub, 'cancel_wechat_binding_switch').length, 0);
    } finally {
      await context.close();
    }
  });

  test('a QR code that arrives after the dialog closed has its watch cancelled at once', async () => {
    let answerCreate;
    const { stub, context, page } = await wechatPage({
      status: { plain: BOUND, following: BOUND },
      create: () => new Promise((resolve) => { answerCreate = resolve; }),
    });
    try {
      await openDialog(page);
      await dialog(page).getByRole('button', { name: '更换微信' }).click();
      await untilCalls(stub, 'create_wechat_binding_qr', 1);
      await page.keyboard.press('Escape');
      answerCreate(qrAnswer({ watchId: 'w-orphan' }));
      await untilCalls(stub, 'cancel_wechat_binding_switch', 1);
      assert.deepEqual(argsOf(stub, 'cancel_wechat_binding_switch'), [{ watchId: 'w-orphan' }]);
    } finally {
      await context.close();
    }
  });
});

describe('the entry', () => {
  // [case, notice, plain answer, following answer, warning, badge]
  const entries = [
    ['no notice', null, UNBOUND, null, null, false],
    ['a notice while unbound', NOTICE, UNBOUND, null, NOTICE, true],
    ['a notice while bound and not following', NOTICE, { ...BOUND, following: null }, { ...BOUND, following: false },
      '微信已绑定，请关注「Valtmoren跨境工具箱」服务号后接收通知。', false],
    ['a notice while bound and following', NOTICE, { ...BOUND, following: null }, BOUND, null, false],
  ];
  for (const [name, notice, plain, following, warning, badge] of entries) {
    test(`${name}: ${warning ? 'a warning' : 'no warning'}, ${badge ? 'the badge' : 'no badge'}`, async () => {
      const { stub, context, page } = await wechatPage({ status: { plain, following: following ?? plain }, notice });
      try {
        await settle(page);
        const entry = page.locator('.wechat-entry');
        if (warning) await entry.getByText(warning).waitFor();
        assert.equal(await entry.locator('.entry-warning').count(), warning ? 1 : 0);
        assert.equal(await entry.getByText('未绑定', { exact: true }).count(), badge ? 1 : 0);
        const asked = argsOf(stub, 'wechat_binding_status');
        assert.equal(asked.some((args) => args.checkFollowing), following !== null);
      } finally {
        await context.close();
      }
    });
  }

  test('a failed summary read removes the warning and the badge', async () => {
    const { stub, context, page } = await wechatPage({ notice: NOTICE });
    try {
      await page.getByText('未绑定', { exact: true }).waitFor();
      stub.answers.wechat_binding_status = () => { throw new CommandError('读取失败'); };
      await page.evaluate(() => window.readSummary());
      await until(async () => (await page.locator('.entry-warning').count()) === 0, () => 'the warning stayed');
      assert.equal(await page.getByText('未绑定', { exact: true }).count(), 0);
    } finally {
      await context.close();
    }
  });
});
