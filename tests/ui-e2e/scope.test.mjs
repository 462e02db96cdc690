// The execution scope dialog and its sections against the recording stub,
// hosted by a small fixture page the way the rule editor hosts it: filters,
// templates, the category picker, the filter select and the photo slots.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  buildFixture, buttonLook, callsOf, fail, launchChromium, never, openStubPage, PRIMARY_LOOK, settle, until,
} from './harness.mjs';

const SHOP_A = { key: '["s1","m1"]', label: 'A店', target: { profileId: 'p1', mallId: 'm1' } };
const SHOP_B = { key: '["s1","m2"]', label: 'B店', target: { profileId: 'p2', mallId: 'm2' } };
const SHOP_C = { key: '["s2","m3"]', label: 'C店' };
const BOUND = [{ platform: 1, mallId: 'm1', name: 'A店' }, { platform: 1, mallId: 'm2', name: 'B店' }, { platform: 3, mallId: 'm9', name: '半托' }];
const TEMPLATES = [{ templateId: 't1', name: '服装模板', remark: '' }, { templateId: 't2', name: '鞋类模板', remark: '夏季' }];
const FILTERS = {
  taskTypes: [{ id: 3, name: '合规声明' }, { id: 5, name: '资质证书' }, { id: 7, name: '警示标签' }],
  taskStatuses: [], goodsStatuses: [], bestSellingOptions: [{ value: true, name: '是' }, { value: false, name: '否' }],
};
const CATEGORIES = {
  0: [{ id: 100, name: '服装', leaf: false }, { id: 900, name: '家居', leaf: true }],
  100: [{ id: 101, name: 'T恤', leaf: true }, { id: 100, name: '服装', leaf: false }],
};
// A 1 × 1 PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=', 'base64');

const ANSWERS = {
  query_compliance_filter_config: () => FILTERS,
  cloud_account_shops: () => BOUND,
  cloud_compliance_templates: () => TEMPLATES,
  query_temu_categories: ({ query }) => CATEGORIES[query.parentCatId] ?? [],
  cloud_save_task_photo: () => 'photo-new',
  cloud_task_photo_preview: () => `data:image/png;base64,${PNG.toString('base64')}`,
};

let browser;
let fixture;
before(async () => {
  fixture = await buildFixture('scope');
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
  fixture?.remove();
});

const form = (action, shops, scope) => ({ action, shops: shops.map((shop) => shop.key), photoMode: 'append', ...(scope ? { scopes: { [action]: scope } } : {}) });
const blankScope = (extra = {}) => ({
  mode: 'shared', shared: { idKind: 'SPU', ids: '', values: {} }, perShop: {}, templateMode: 'shared',
  perShopTemplateRefs: {}, templateShop: '', photoMode: 'append', ...extra,
});

// Opens the dialog on `shops` and the rule form `opened`, with the stub's
// answers changed by `answers`.
async function scopePage({ shops = [SHOP_A], rule = form('compliance', shops), answers = {}, owner = 'acct-1' } = {}) {
  const opened = await openStubPage(browser, { dist: fixture.dist, answers: { ...ANSWERS, ...answers } });
  const { page } = opened;
  await page.locator('#show').waitFor();
  await page.evaluate(({ shops, rule, owner }) => {
    Object.assign(window.harness, { shops, form: rule, owner });
  }, { shops, rule, owner });
  await page.click('#show');
  const dialog = page.locator('dialog.scope-dialog');
  await dialog.getByRole('heading', { name: '执行范围设置' }).waitFor();
  return { ...opened, dialog };
}
const saves = (page) => page.evaluate(() => JSON.parse(JSON.stringify(window.harness.saves)));
const confirmButton = (dialog) => dialog.getByRole('button', { name: '确定', exact: true });

describe('compliance scope', () => {
  test('one shop: filter options, bound shops and templates are read; "确定" waits for a template, then saves', async () => {
    const { context, page, stub, dialog } = await scopePage();
    try {
      await dialog.getByRole('radio', { name: '服装模板' }).waitFor();
      await settle(page);
      assert.deepEqual(callsOf(stub, 'query_compliance_filter_config').map((call) => call.args),
        [{ expectedAccount: 'acct-1', profileId: 'p1', mallId: 'm1' }]);
      assert.equal(callsOf(stub, 'cloud_account_shops').length, 1);
      assert.deepEqual(callsOf(stub, 'cloud_compliance_templates').map((call) => call.args),
        [{ expectedAccount: 'acct-1', shopId: 'm1' }]);
      // The half-managed shop is no template shop.
      const templateShops = await dialog.locator('.template-shop option').allTextContents();
      assert.deepEqual(templateShops, ['请选择', 'A店', 'B店']);
      assert.equal(await confirmButton(dialog).isDisabled(), true);
      await dialog.getByText('使用跨店铺共用模板时，制造商和负责人信息不支持跨店铺同步，其他信息可正常同步。').waitFor();

      await dialog.getByRole('radio', { name: '鞋类模板' }).check();
      assert.equal(await confirmButton(dialog).isEnabled(), true);
      await confirmButton(dialog).click();
      await until(async () => (await saves(page)).length === 1, () => 'no save');
      const [{ action, scope }] = await saves(page);
      assert.equal(action, 'compliance');
      assert.deepEqual({ mode: scope.mode, templateMode: scope.templateMode, templateShop: scope.templateShop, templateRef: scope.templateRef },
        { mode: 'shared', templateMode: 'shared', templateShop: 'm1', templateRef: 't2' });
      assert.equal(await page.evaluate(() => document.querySelector('dialog.scope-dialog').open), false);
    } finally {
      await context.close();
    }
  });

  test('a stored template that the list no longer holds is cleared and "确定" stays disabled', async () => {
    const rule = form('compliance', [SHOP_A], blankScope({ templateShop: 'm1', templateRef: 'gone' }));
    const { context, dialog } = await scopePage({ rule });
    try {
      await dialog.getByText('原选模板已不可用，请重新选择。').waitFor();
      assert.equal(await dialog.getByRole('radio', { name: '服装模板' }).isChecked(), false);
      assert.equal(await confirmButton(dialog).isDisabled(), true);
      await dialog.getByRole('radio', { name: '服装模板' }).check();
      assert.equal(await dialog.getByText('原选模板已不可用，请重新选择。').count(), 0);
      assert.equal(await confirmButton(dialog).isEnabled(), true);
    } finally {
      await context.close();
    }
  });

  test('a template shop no longer bound shows as unavailable and blocks "确定"', async () => {
    const rule = form('compliance', [SHOP_A], blankScope({ templateShop: 'm7', templateRef: 't1' }));
    const { context, page, stub, dialog } = await scopePage({ rule });
    try {
      await dialog.getByText('原模板店铺已不可用，请重新选择。').waitFor();
      const stale = dialog.locator('.template-shop option', { hasText: '原模板店铺已不可用' });
      assert.equal(await stale.isDisabled(), true);
      await settle(page);
      assert.equal(callsOf(stub, 'cloud_compliance_templates').length, 0);
      assert.equal(await confirmButton(dialog).isDisabled(), true);
      await dialog.locator('.template-shop select').selectOption('m2');
      await dialog.getByRole('radio', { name: '服装模板' }).check();
      assert.deepEqual(callsOf(stub, 'cloud_compliance_templates').map((call) => call.args.shopId), ['m2']);
      assert.equal(await confirmButton(dialog).isEnabled(), true);
    } finally {
      await context.close();
    }
  });

  test('per-shop templates: a failed list blocks "确定" and its "重试" reads that list alone; a shop without a profile gets its row', async () => {
    let failC = true;
    const answers = {
      cloud_compliance_templates: ({ shopId }) => (shopId === 'm3' && failC ? fail('模板服务暂不可用')() : TEMPLATES),
    };
    const rule = form('compliance', [SHOP_A, SHOP_B, SHOP_C], blankScope({ templateMode: 'perShop' }));
    const { context, stub, dialog } = await scopePage({ shops: [SHOP_A, SHOP_B, SHOP_C], rule, answers });
    try {
      await dialog.getByRole('alert').filter({ hasText: '模板服务暂不可用' }).waitFor();
      assert.deepEqual(callsOf(stub, 'cloud_compliance_templates').map((call) => call.args.shopId), ['m1', 'm2', 'm3']);
      await dialog.getByRole('combobox', { name: 'A店 使用模板' }).selectOption('t1');
      await dialog.getByRole('combobox', { name: 'B店 使用模板' }).selectOption('t2');
      assert.equal(await dialog.getByRole('combobox', { name: 'C店 使用模板' }).isDisabled(), true);
      assert.equal(await confirmButton(dialog).isDisabled(), true);

      failC = false;
      await dialog.getByRole('button', { name: '重试' }).click();
      await until(() => dialog.getByRole('combobox', { name: 'C店 使用模板' }).isEnabled(), () => 'C never enabled');
      assert.deepEqual(callsOf(stub, 'cloud_compliance_templates').map((call) => call.args.shopId), ['m1', 'm2', 'm3', 'm3']);
      await dialog.getByRole('combobox', { name: 'C店 使用模板' }).selectOption('t1');
      assert.equal(await confirmButton(dialog).isEnabled(), true);
      await dialog.getByRole('button', { name: '同步模板' }).click();
      await dialog.getByText('模板已同步。').waitFor();
      assert.equal(callsOf(stub, 'cloud_compliance_templates').length, 7);
    } finally {
      await context.close();
    }
  });
});

describe('filter checks on confirm', () => {
  // [case, shops, scope, what is typed (shop label -> ids), message, pressed shop tab]
  const cases = [
    ['shared ids "0123"', [SHOP_A], {}, { '': '0123' }, '请填写 1～50 个有效的商品 SPU。', null],
    ['per shop, the second shop\'s ids', [SHOP_A, SHOP_B], { mode: 'perShop' }, { A店: '123', B店: '0123' },
      'B店 · 请填写 1～50 个有效的商品 SPU。', 'B店'],
  ];
  for (const [name, shops, extra, typed, expected, pressed] of cases) {
    test(name, async () => {
      const rule = form('compliance', shops, blankScope({ templateShop: 'm1', templateRef: 't1', ...extra }));
      const { context, page, dialog } = await scopePage({ shops, rule });
      try {
        await until(() => confirmButton(dialog).isEnabled(), () => '确定 never enabled');
        for (const [label, ids] of Object.entries(typed)) {
          if (label) await dialog.getByRole('button', { name: label, exact: true }).click();
          await dialog.getByRole('textbox', { name: '商品 SPU ID' }).fill(ids);
        }
        if (pressed) await dialog.getByRole('button', { name: 'A店', exact: true }).click();
        await dialog.getByRole('textbox', { name: '商品 SPU ID' }).press('Enter');
        await dialog.getByRole('alert').filter({ hasText: expected }).waitFor();
        assert.equal(await dialog.getByRole('alert').filter({ hasText: expected }).textContent(), expected);
        if (pressed) {
          assert.equal(await dialog.locator('.scope-shop[aria-pressed="true"]').textContent(), pressed);
        }
        assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('placeholder')), '请输入，逗号或空格间隔');
        assert.deepEqual(await saves(page), []);
      } finally {
        await context.close();
      }
    });
  }

  test('filter options: shared mode asks the first reachable shop and names it; per shop each shown shop; a failure offers a retry', async () => {
    let refuse = true;
    const answers = {
      query_compliance_filter_config: ({ mallId }) => (mallId === 'm2' && refuse ? fail('插件未连接')() : FILTERS),
    };
    const shops = [SHOP_C, SHOP_A, SHOP_B];
    const rule = form('compliance', shops, blankScope({ templateShop: 'm1', templateRef: 't1' }));
    const { context, stub, dialog } = await scopePage({ shops, rule, answers });
    try {
      await dialog.getByText('筛选选项来自 A店。').waitFor();
      await dialog.getByRole('radio', { name: '各店独立' }).first().check();
      // C店 has no profile: nothing to ask, and its category button stays disabled.
      assert.equal(await dialog.getByRole('button', { name: '选择商品分类' }).isDisabled(), true);
      await dialog.getByRole('button', { name: '下一家店铺' }).click();
      await dialog.getByRole('button', { name: '下一家店铺' }).click();
      await dialog.getByRole('alert').filter({ hasText: '插件未连接' }).waitFor();
      refuse = false;
      await dialog.getByRole('button', { name: '重试读取筛选配置' }).click();
      await until(() => callsOf(stub, 'query_compliance_filter_config').length === 4, () => 'no retry was sent');
      await until(async () => (await dialog.getByRole('alert').count()) === 0, () => 'the failure stayed');
      assert.deepEqual(callsOf(stub, 'query_compliance_filter_config').map((call) => call.args.mallId), ['m1', 'm1', 'm2', 'm2']);
    } finally {
      await context.close();
    }
  });

  test('"清除旧条件" on an SKC selection empties the ids and keeps only the compliance filters', async () => {
    const scope = blankScope({ templateShop: 'm1', templateRef: 't1' });
    scope.shared = { idKind: 'SKC', ids: '555', values: { taskTypeList: '3', imageType: '主图' } };
    const { context, page, dialog } = await scopePage({ rule: form('compliance', [SHOP_A], scope) });
    try {
      await dialog.getByText('此规则使用了旧版筛选条件。').waitFor();
      await dialog.getByRole('button', { name: '清除旧条件' }).click();
      const ids = dialog.getByRole('textbox', { name: '商品 SPU ID' });
      assert.equal(await ids.inputValue(), '');
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('placeholder')), '请输入，逗号或空格间隔');
      await ids.fill('123');
      await confirmButton(dialog).click();
      await until(async () => (await saves(page)).length === 1, () => 'no save');
      assert.deepEqual((await saves(page))[0].scope.shared.values, { taskTypeList: '3' });
    } finally {
      await context.close();
    }
  });

  test('"取消" after edits hands nothing back and the next opening starts from the form', async () => {
    const rule = form('compliance', [SHOP_A], blankScope({ templateShop: 'm1', templateRef: 't1' }));
    const { context, page, dialog } = await scopePage({ rule });
    try {
      await dialog.getByRole('textbox', { name: '商品 SPU ID' }).fill('777');
      await dialog.getByRole('button', { name: '取消' }).click();
      await page.click('#show');
      assert.equal(await dialog.getByRole('textbox', { name: '商品 SPU ID' }).inputValue(), '');
      assert.deepEqual(await saves(page), []);
    } finally {
      await context.close();
    }
  });

  test('a change of owner closes the dialog', async () => {
    const { context, page } = await scopePage();
    try {
      await page.evaluate(() => { window.harness.owner = 'acct-2'; });
      await until(() => page.evaluate(() => !document.querySelector('dialog.scope-dialog').open), () => 'still open');
    } finally {
      await context.close();
    }
  });
});

describe('compliance pickers', () => {
  test('the category picker reads per parent, counts the ticked leaf and the button shows its path', async () => {
    const { context, stub, dialog, page } = await scopePage();
    try {
      await dialog.getByRole('button', { name: '选择商品分类' }).click();
      const picker = page.locator('dialog.category-picker');
      await picker.getByRole('button', { name: '服装', exact: true }).click();
      await picker.getByRole('checkbox', { name: 'T恤' }).check();
      // The child that repeats its parent's id is left out.
      assert.equal(await picker.getByRole('button', { name: '服装', exact: true }).count(), 1);
      assert.deepEqual(callsOf(stub, 'query_temu_categories').map((call) => call.args),
        [0, 100].map((parentCatId) => ({ expectedAccount: 'acct-1', query: { profileId: 'p1', mallId: 'm1', parentCatId } })));
      await picker.getByRole('button', { name: '确定（1）' }).click();
      await until(async () => (await dialog.locator('.scope-category-name').textContent()) === '服装 / T恤',
        () => 'category button never showed the path');
      assert.equal(await dialog.getByRole('dialog').count(), 0);
    } finally {
      await context.close();
    }
  });

  test('the category picker: stored paths, a search by id and a failed top level', async () => {
    let top = fail('插件未响应');
    const answers = { query_temu_categories: (args, call) => (args.query.parentCatId === 0 ? top(args, call) : ANSWERS.query_temu_categories(args)) };
    const scope = blankScope({ templateShop: 'm1', templateRef: 't1' });
    scope.shared.values.categoryPaths = '100/101, 300 / 400；';
    const { context, dialog, page } = await scopePage({ rule: form('compliance', [SHOP_A], scope), answers });
    try {
      await dialog.getByRole('button', { name: '选择商品分类' }).click();
      const picker = page.locator('dialog.category-picker');
      await picker.getByRole('alert').filter({ hasText: '插件未响应' }).waitFor();
      assert.deepEqual(await picker.locator('.category-tag').allTextContents(), ['100 / 101 ×', '300 / 400 ×']);
      top = () => CATEGORIES[0];
      await picker.getByRole('button', { name: '重试' }).click();
      await picker.getByRole('searchbox', { name: '搜索类目' }).fill('100');
      await picker.getByRole('button', { name: '搜索全部类目' }).click();
      await picker.getByRole('checkbox', { name: 'T恤' }).waitFor();
      assert.deepEqual(await picker.locator('.category-tag').allTextContents(), ['服装 / T恤 ×', '300 / 400 ×']);
      assert.equal(await picker.getByRole('group', { name: '类目搜索结果' }).count(), 1);
      await picker.getByRole('button', { name: '移除 300 / 400' }).click();
      await picker.getByRole('button', { name: '确定（1）' }).click();
      await dialog.getByRole('textbox', { name: '商品 SPU ID' }).press('Enter');
      await until(async () => (await saves(page)).length === 1, () => 'no save');
      const [{ scope: saved }] = await saves(page);
      assert.equal(saved.shared.values.categoryPaths, '100/101');
      assert.deepEqual(saved.shared.categoryNames, { '100/101': '服装 / T恤' });
    } finally {
      await context.close();
    }
  });

  test('the category picker: typing stops a running search; another shop empties the tree and keeps the choice', async () => {
    const answers = {
      query_temu_categories: ({ query }) => (query.mallId === 'm1' && query.parentCatId === 100 ? never() : CATEGORIES[query.parentCatId] ?? []),
    };
    const shops = [SHOP_A, SHOP_B];
    const { context, stub, dialog, page } = await scopePage({ shops, rule: form('compliance', shops), answers });
    try {
      await dialog.getByRole('button', { name: '选择商品分类' }).click();
      const picker = page.locator('dialog.category-picker');
      await picker.getByRole('checkbox', { name: '家居' }).check();
      const search = picker.getByRole('searchbox', { name: '搜索类目' });
      await search.fill('T恤');
      await search.press('Enter');
      await picker.getByText('正在搜索类目…').waitFor();
      await search.fill('T');
      await picker.getByRole('button', { name: '搜索全部类目' }).waitFor();
      assert.equal(await picker.getByText('正在搜索类目…').count(), 0);

      await picker.getByRole('combobox').selectOption({ label: 'B店' });
      await until(() => callsOf(stub, 'query_temu_categories').some((call) => call.args.query.mallId === 'm2'),
        () => 'the second shop was never asked');
      const asked = callsOf(stub, 'query_temu_categories').map(({ args }) => `${args.query.mallId}:${args.query.parentCatId}`);
      assert.deepEqual(asked, ['m1:0', 'm1:100', 'm2:0']);
      assert.deepEqual(await picker.locator('.category-tag').allTextContents(), ['家居 ×']);
    } finally {
      await context.close();
    }
  });

  test('the filter select: "3,3,5" ticks two, unticking 3 reports "5", Escape closes only the panel', async () => {
    const scope = blankScope({ templateShop: 'm1', templateRef: 't1' });
    scope.shared.values.taskTypeList = '3,3,5';
    const { context, page, dialog } = await scopePage({ rule: form('compliance', [SHOP_A], scope) });
    try {
      const summary = dialog.locator('summary[aria-label^="商品合规信息"]');
      await until(async () => (await summary.textContent()) === '合规声明、资质证书', async () => `summary: ${await summary.textContent()}`);
      await summary.click();
      const panel = dialog.getByRole('group', { name: '商品合规信息' });
      assert.equal(await panel.getByRole('checkbox', { checked: true }).count(), 2);
      await panel.getByRole('checkbox', { name: '合规声明' }).click();
      await until(async () => (await summary.textContent()) === '资质证书', async () => `summary: ${await summary.textContent()}`);
      await page.keyboard.press('Escape');
      assert.equal(await dialog.locator('details.filter-select').first().evaluate((element) => element.open), false);
      assert.equal(await page.evaluate(() => document.querySelector('dialog.scope-dialog').open), true);
      await confirmButton(dialog).click();
      await until(async () => (await saves(page)).length === 1, () => 'no save');
      const [{ scope: saved }] = await saves(page);
      assert.equal(saved.shared.values.taskTypeList, '5');
      assert.deepEqual(saved.shared.optionNames.taskTypeList, { 5: '资质证书' });
    } finally {
      await context.close();
    }
  });

  test('the filter select keeps ids the shop no longer offers: saved name, else "历史选项", gone once unticked', async () => {
    const scope = blankScope({ templateShop: 'm1', templateRef: 't1' });
    scope.shared.values.taskTypeList = '11,12';
    scope.shared.optionNames = { taskTypeList: { 11: '旧分类声明' } };
    const { context, dialog } = await scopePage({ rule: form('compliance', [SHOP_A], scope) });
    try {
      const summary = dialog.locator('summary[aria-label^="商品合规信息"]');
      await until(async () => (await summary.textContent()) === '旧分类声明、历史选项', async () => `summary: ${await summary.textContent()}`);
      await summary.click();
      const panel = dialog.getByRole('group', { name: '商品合规信息' });
      // The summary reads from the saved names alone; the shop's own options
      // arrive with its filter query, which a loaded machine answers later.
      const labels = ['合规声明', '资质证书', '警示标签', '旧分类声明', '历史选项'];
      await until(async () => JSON.stringify(await panel.locator('label').allTextContents()) === JSON.stringify(labels),
        async () => `labels: ${JSON.stringify(await panel.locator('label').allTextContents())}`);
      await panel.getByRole('checkbox', { name: '历史选项' }).click();
      await until(async () => (await panel.locator('label').count()) === 4, () => 'the history option stayed');
    } finally {
      await context.close();
    }
  });
});

describe('photo scope', () => {
  const photoRule = () => form('photos', [SHOP_A], blankScope({
    shared: { idKind: 'SPU', ids: '123', values: {} }, imageRefs: { productSide: ['photo-old'] },
  }));

  test('too many files are refused without a command; one PNG is stored with the header and "应用" shows "2/2"', async () => {
    const { context, page, stub, dialog } = await scopePage({ rule: photoRule() });
    try {
      const side = dialog.getByRole('button', { name: '侧视图' }).first();
      await side.locator('img.photo-cover').waitFor();
      assert.deepEqual(callsOf(stub, 'cloud_task_photo_preview').map((call) => call.args),
        [{ expectedAccount: 'acct-1', reference: 'photo-old' }]);
      await side.click();
      const input = dialog.locator('input[type=file]');
      const file = (name) => ({ name, mimeType: 'image/png', buffer: PNG });
      await input.setInputFiles([file('a.png'), file('b.png')]);
      await dialog.getByRole('alert').filter({ hasText: '此位置最多 2 张图片，单张最大 700 KiB。' }).waitFor();
      await settle(page);
      assert.equal(callsOf(stub, 'cloud_save_task_photo').length, 0);

      await input.setInputFiles([file('a.png')]);
      await dialog.getByRole('img', { name: '本机图片 2' }).waitFor();
      const [save] = callsOf(stub, 'cloud_save_task_photo');
      assert.equal(Buffer.compare(save.args, PNG), 0);
      assert.equal(save.headers['x-expected-account'], 'acct-1');
      assert.equal(await confirmButton(dialog).isDisabled(), true);
      await dialog.getByRole('button', { name: '应用' }).click();
      assert.equal(await side.locator('.photo-count').textContent(), '2/2');
      await confirmButton(dialog).click();
      await until(async () => (await saves(page)).length === 1, () => 'no save');
      assert.deepEqual((await saves(page))[0].scope.imageRefs, { productSide: ['photo-old', 'photo-new'] });
    } finally {
      await context.close();
    }
  });

  // [case, file sizes, answers of cloud_save_task_photo in turn, stores sent, slot error, pictures after]
  const uploads = [
    ['a file of exactly 716,800 bytes is accepted', [716800], ['photo-new'], 1, null, 2],
    ['one of 716,801 bytes is refused', [716801], [], 0, '此位置最多 10 张图片，单张最大 700 KiB。', 1],
    ['a reference already held keeps its place', [10, 10], ['photo-old', 'photo-2'], 2, null, 2],
    ['the second of three failing adds none', [10, 10, 10], ['photo-1', fail('磁盘已满'), 'photo-3'], 2, '磁盘已满', 1],
  ];
  for (const [name, sizes, replies, stores, error, pictures] of uploads) {
    test(`the slot editor: ${name}`, async () => {
      let next = 0;
      const answers = {
        cloud_save_task_photo: (args, call) => {
          const reply = replies[next++];
          return typeof reply === 'function' ? reply(args, call) : reply;
        },
      };
      const rule = form('photos', [SHOP_A], blankScope({ shared: { idKind: 'SPU', ids: '1', values: {} }, imageRefs: { productOther: ['photo-old'] } }));
      const { context, stub, dialog } = await scopePage({ rule, answers });
      try {
        await dialog.getByRole('button', { name: '其他' }).first().click();
        await dialog.locator('input[type=file]').setInputFiles(
          sizes.map((size, index) => ({ name: `${index}.png`, mimeType: 'image/png', buffer: Buffer.alloc(size, 1) })));
        if (error) await dialog.getByRole('alert').filter({ hasText: error }).waitFor();
        else await until(async () => (await dialog.locator('.photo-tile').count()) === pictures, () => 'tiles never came');
        await until(async () => !(await dialog.locator('input[type=file]').isDisabled()), () => 'still uploading');
        assert.equal(callsOf(stub, 'cloud_save_task_photo').length, stores);
        assert.equal(await dialog.locator('.photo-tile').count(), pictures);
        await dialog.getByRole('button', { name: '应用' }).click();
        assert.equal(await dialog.getByRole('button', { name: '其他' }).first().locator('.photo-count').textContent(), `${pictures}/10`);
      } finally {
        await context.close();
      }
    });
  }

  test('confirming without pictures fails with the photo check; removing then "取消" leaves the slot as it was', async () => {
    const { context, page, dialog } = await scopePage({ rule: photoRule() });
    try {
      const side = dialog.getByRole('button', { name: '侧视图' }).first();
      await side.click();
      await dialog.getByRole('button', { name: '移除本机图片 1' }).click();
      await dialog.getByRole('button', { name: '取消' }).first().click();
      assert.equal(await side.locator('.photo-count').textContent(), '1/2');
      await side.click();
      await dialog.getByRole('button', { name: '移除本机图片 1' }).click();
      await dialog.getByRole('button', { name: '应用' }).click();
      await confirmButton(dialog).click();
      await dialog.getByRole('alert').filter({ hasText: '请选择追加图片，并为至少一个位置添加本机实拍图。' }).waitFor();
      assert.deepEqual(await saves(page), []);
    } finally {
      await context.close();
    }
  });
});

describe('the look of the confirming buttons', () => {
  const photoScope = () => form('photos', [SHOP_A], blankScope({ shared: { idKind: 'SPU', ids: '1', values: {} } }));
  // [button, rule form, how it and the plain "取消" beside it are reached]
  const buttons = [
    ['the scope dialog\'s 确定', form('compliance', [SHOP_A]), async (dialog) => dialog],
    ['the slot editor\'s 应用', photoScope(), async (dialog) => {
      await dialog.getByRole('button', { name: '其他' }).first().click();
      return dialog.locator('.dialog-actions').filter({ hasText: '应用' });
    }],
    ['the category picker\'s 确定', form('compliance', [SHOP_A]), async (dialog, page) => {
      await dialog.getByRole('button', { name: '选择商品分类' }).click();
      return page.locator('dialog.category-picker');
    }],
  ];
  for (const [name, rule, reach] of buttons) {
    test(`${name} has the primary look`, async () => {
      const { context, page, dialog } = await scopePage({ rule });
      try {
        const place = await reach(dialog, page);
        const primary = place.getByRole('button', { name: /^(确定|应用)/ }).last();
        await primary.waitFor();
        const seen = await buttonLook(page, primary);
        assert.notDeepEqual(seen, await buttonLook(page, place.getByRole('button', { name: '取消' }).last()));
        assert.deepEqual(seen, PRIMARY_LOOK);
      } finally {
        await context.close();
      }
    });
  }
});

describe('from the rule editor', () => {
  const LOGIN = { accountId: '1001', accountLabel: '*******0000', baseUrl: 'https://api.valtmoren.example/api/multistore_api' };
  const TARGET = { platform: 1, profileId: 'p1', subjectId: 's1', mallId: 'm1' };
  const STATUS = { baseUrl: LOGIN.baseUrl, status: 'connected', message: '设备已授权，店铺列表已更新。',
    shops: [{ platform: 1, mallId: 'm1', name: '甲店' }], targets: [TARGET], sessionProfiles: {}, allowedShopCount: 5, configuredShopCount: 1 };
  const rule = {
    id: 'r1', version: 3, name: '每日合规', platform: 1, action: 'UPLOAD_COMPLIANCE',
    scope: {
      filters: { mode: 'perShop', shared: { idKind: 'SPU', ids: '', values: {} }, perShop: {} },
      complianceTemplates: { mode: 'shared', sourceMallId: 'm1', reference: 'tpl-gone' },
    },
    cadence: 'daily', days: [], times: ['09:00'], enabled: true, notifyOnCompletion: false,
    targets: [{ profileId: 'p1', subjectId: 's1', mallId: 'm1' }],
  };
  const byKind = {
    registerExecutionPresence: () => ({ currentDevice: true, deviceId: 'A', revision: 1, loggedInDeviceCount: 1, handoffBlocked: false }),
    list: () => [{ id: 'r1', version: 3, name: '每日合规', enabled: true, action: 'UPLOAD_COMPLIANCE',
      configJson: JSON.stringify(rule), nextAt: 1767225600, ownerDeviceId: 'A' }],
  };

  test('"设置执行范围" with one shop reads options and templates; the chosen template shows in the editor', async () => {
    const { context, page, stub } = await openStubPage(browser, {
      answers: {
        ...ANSWERS,
        desktop_current_login: () => LOGIN, snapshot: () => ({}), cloud_status: () => STATUS,
        browser_management: () => ({ profiles: [{ profileId: 'p1', browser: 'chrome', accountLabel: '店员甲', officialPort: 9222, officialPlugin: 'enabled' }] }),
        cloud_account_shops: () => STATUS.shops,
        query_temu_plugin: () => ({ platform: 1, mallList: [{ mallId: 'm1', subjectId: 's1' }] }),
        cloud_rules: ({ operation }) => (byKind[operation.kind] ?? (() => null))(),
      },
    });
    try {
      await page.getByRole('navigation', { name: '已打开的页面' }).getByRole('button', { name: '定时任务' }).click();
      await page.getByRole('row').filter({ hasText: '每日合规' }).getByRole('button', { name: '编辑' }).click();
      const editor = page.getByRole('dialog', { name: '编辑定时任务' });
      await editor.getByText('筛选商品 · 各店独立；跨店共用模板').waitFor();
      await editor.getByRole('button', { name: '设置执行范围' }).click();
      const dialog = page.getByRole('dialog', { name: '执行范围设置' });
      await dialog.getByText('原选模板已不可用，请重新选择。').waitFor();
      await settle(page);
      const sent = (name) => callsOf(stub, name).map((call) => call.args);
      assert.deepEqual(sent('query_compliance_filter_config'), [{ expectedAccount: '1001', profileId: 'p1', mallId: 'm1' }]);
      assert.deepEqual(sent('cloud_compliance_templates'), [{ expectedAccount: '1001', shopId: 'm1' }]);
      assert.ok(sent('cloud_account_shops').length >= 1);
      assert.equal(await confirmButton(dialog).isDisabled(), true);

      await dialog.getByRole('radio', { name: '跨店共用' }).first().check();
      await dialog.getByRole('radio', { name: '服装模板' }).check();
      await confirmButton(dialog).click();
      await editor.getByText('范围已设置').waitFor();
      await editor.getByText('筛选商品 · 跨店共用；跨店共用模板').waitFor();
      assert.equal(await dialog.count(), 0);
    } finally {
      await context.close();
    }
  });
});
