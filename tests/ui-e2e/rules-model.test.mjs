// The rules model as plain functions: filter checks, saved scopes, reading
// listed rules, frequencies, metrics, paging and the Beijing time formats;
// then the rule editor's shop picker state over small fixtures: one form, two
// profiles, shop sources with a shared mall, and the pruning of "刷新店铺".
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  checkFilter, contentLabelsOfMetrics, emptySelection, fallbackShopLabel, formatDate, formatDateTime,
  formatShortDateTime, formFromListedRule, mallIdOfKey, METRIC_CATALOGUE, metricKeysOfContents, metricValue,
  newRuleForm, pageCount, pageWindow, readListedRule, ruleFrequency, ruleOps, savedScope, scopeSettingsForForm,
  shopKey, splitIds,
} from '../../ui/src/rulesModel.js';
import { computed, reactive, ref } from '../../ui/node_modules/vue/index.mjs';
import { shopOptionOfTarget } from '../../ui/src/ruleShops.js';
import { createShopPicker } from '../../ui/src/shopPicker.js';

const IDS_MESSAGE = '请填写 1～50 个有效的商品 SPU。';
const sel = (ids = '', values = {}, idKind = 'SPU') => ({ idKind, ids, values });
const KEY_A = shopKey({ subjectId: 's1', mallId: 'm1' });
const KEY_B = shopKey({ subjectId: 's2', mallId: 'm2' });

describe('shop keys', () => {
  test('a key is compact JSON of subject and mall', () => {
    assert.equal(KEY_A, '["s1","m1"]');
    assert.equal(mallIdOfKey(KEY_A), 'm1');
    assert.equal(fallbackShopLabel(KEY_A), '主体 s1 · 店铺 m1');
  });
  // [case, key, mall id, label]
  const broken = [
    ['not JSON', 'oops', null, '店铺标识无法读取'],
    ['mall id a number', '["s1",7]', null, '店铺标识无法读取'],
    ['three elements', '["a","b","c"]', null, '店铺标识无法读取'],
  ];
  for (const [name, key, mall, label] of broken) {
    test(name, () => {
      assert.equal(mallIdOfKey(key), mall);
      assert.equal(fallbackShopLabel(key), label);
    });
  }
});

describe('id lists and the filter check', () => {
  test('split drops empty pieces and repeats, keeping order', () => {
    assert.deepEqual(splitIds(' 3,1，3;; 2；1 '), ['3', '1', '2']);
  });
  const fifty = Array.from({ length: 50 }, (_, i) => String(i + 1));
  // [case, selection, action, message or null]
  const cases = [
    ['three distinct ids with mixed separators', sel('1, 2；2 3'), 'compliance', null],
    ['a leading zero', sel('0123'), 'compliance', IDS_MESSAGE],
    ['a 19-digit id', sel('1234567890123456789'), 'compliance', null],
    ['a 20-digit id', sel('12345678901234567890'), 'compliance', IDS_MESSAGE],
    ['51 distinct ids', sel([...fifty, '51'].join(',')), 'compliance', IDS_MESSAGE],
    ['50 distinct ids written 60 times', sel([...fifty, ...fifty.slice(0, 10)].join(' ')), 'compliance', null],
    ['a separator at the end', sel('1,2,'), 'compliance', IDS_MESSAGE],
    ['compliance with nothing at all', sel(), 'compliance', null],
    ['an absent compliance selection', undefined, 'compliance', null],
    ['photos without ids', sel(), 'photos', IDS_MESSAGE],
    ['an absent photo selection', undefined, 'photos', IDS_MESSAGE],
    ['photos with ids', sel('5 6'), 'photos', null],
    ['an SKC selection', sel('1', {}, 'SKC'), 'compliance', '请清除旧版筛选条件后重新设置。'],
    ['a value outside the five fields', sel('', { brand: 'x' }), 'compliance', '请清除旧版筛选条件后重新设置。'],
    ['a blank value outside the five fields', sel('', { brand: '  ' }), 'compliance', null],
    ['a photo rule with a filter value', sel('1', { isBestSelling: 'true' }), 'photos', '请清除旧版筛选条件后重新设置。'],
    ['hot seller 1', sel('', { isBestSelling: '1' }), 'compliance', '请选择是否热销款。'],
    ['hot seller false', sel('', { isBestSelling: ' false ' }), 'compliance', null],
    ['category paths', sel('', { categoryPaths: '100/200,300' }), 'compliance', null],
    ['an empty category path', sel('', { categoryPaths: '100/200,,300' }), 'compliance', '商品分类路径无效，请重新选择。'],
    ['a category id past 2^53 - 1', sel('', { categoryPaths: '9007199254740992' }), 'compliance',
      '商品分类路径无效，请重新选择。'],
    ['status options', sel('', { goodsStatusList: '1, 2' }), 'compliance', null],
    ['a bad status option', sel('', { goodsStatusList: '1,x' }), 'compliance', '商品状态包含无效的历史选项，请重新选择。'],
    ['a bad task type before a bad status', sel('', { goodsStatusList: 'x', taskTypeList: '0' }), 'compliance',
      '商品合规信息包含无效的历史选项，请重新选择。'],
  ];
  for (const [name, selection, action, message] of cases) {
    test(name, () => assert.equal(checkFilter(selection, action), message));
  }
});

describe('new forms and scope settings', () => {
  test('the two tabs start their forms differently', () => {
    const rule = newRuleForm('schedule');
    const plan = newRuleForm('subscription');
    assert.match(rule.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.notEqual(rule.id, plan.id);
    assert.deepEqual({ ...rule, id: '' }, {
      id: '', name: '', shops: [], action: 'compliance', photoMode: 'append', contents: [], cadence: 'daily',
      days: [], times: ['09:00'], notify: false,
    });
    assert.deepEqual(plan.contents, ['今日/销量', '今日/销售额', '今日/推广费', '今日/总成本', '今日/预估利润']);
    assert.equal(plan.notify, true);
  });

  test('settings are a fresh default, or a filled-in deep copy', () => {
    const form = newRuleForm('schedule');
    assert.deepEqual(scopeSettingsForForm(form), {
      mode: 'shared', shared: emptySelection(), perShop: {}, templateMode: 'shared', perShopTemplateRefs: {},
      templateShop: '', templateNote: '', photoMode: 'append',
    });
    form.scopes = { compliance: { mode: 'perShop', shared: sel('1'), perShop: { [KEY_A]: sel('2') } } };
    const copy = scopeSettingsForForm(form);
    assert.equal(copy.templateMode, 'shared');
    assert.deepEqual(copy.perShopTemplateRefs, {});
    copy.perShop[KEY_A].ids = '9';
    assert.equal(form.scopes.compliance.perShop[KEY_A].ids, '2');
  });
});

function complianceForm(settings, shops = [KEY_A, KEY_B]) {
  return { ...newRuleForm('schedule'), shops, scopes: { compliance: { ...scopeSettingsForForm(newRuleForm('schedule')), ...settings } } };
}

describe('saved scope', () => {
  test('a shared template', () => {
    const form = complianceForm({ templateRef: ' t1 ', templateShop: 'm2', shared: sel('7') });
    assert.deepEqual(savedScope(form, null), {
      scope: {
        filters: { mode: 'shared', shared: sel('7'), perShop: {} },
        complianceTemplates: { mode: 'shared', sourceMallId: 'm2', reference: 't1' },
      },
    });
  });

  test('per-shop filters and templates hold exactly the chosen shops in order', () => {
    const form = complianceForm({
      mode: 'perShop', perShop: { [KEY_B]: sel('3'), gone: sel('4') },
      templateMode: 'perShop', perShopTemplateRefs: { [KEY_A]: 'ta', [KEY_B]: ' tb ' },
    });
    const { scope } = savedScope(form, null);
    assert.deepEqual(Object.keys(scope.filters.perShop), [KEY_A, KEY_B]);
    assert.deepEqual(scope.filters.perShop[KEY_A], emptySelection());
    assert.deepEqual(scope.complianceTemplates, { mode: 'perShop', byShop: { m1: 'ta', m2: 'tb' } });
  });

  test('an old rule keeps its top-level template when the user left it', () => {
    const edited = { action: 'UPLOAD_COMPLIANCE', scope: { templateRef: 'old', extra: 1, filters: { mode: 'shared' } } };
    const form = complianceForm({ templateRef: 'old', shared: sel('8') });
    assert.deepEqual(savedScope(form, edited).scope, {
      templateRef: 'old', extra: 1, filters: { mode: 'shared', shared: sel('8'), perShop: {} },
    });
  });

  // [case, form, edited rule, message]
  const failures = [
    ['one shop without a per-shop template', complianceForm({ templateMode: 'perShop', perShopTemplateRefs: { [KEY_B]: 't' } }),
      null, '请为每家执行店铺选择本店的合规模板。'],
    ['no template at all', complianceForm({}), null, '请在执行范围中选择有效的合规模板。'],
    ['an old template reference that changed', complianceForm({ templateRef: 'new' }),
      { action: 'UPLOAD_COMPLIANCE', scope: { templateRef: 'old' } }, '请在执行范围中选择有效的合规模板。'],
    ['a bad per-shop filter comes before the template', complianceForm({ mode: 'perShop', perShop: { [KEY_B]: sel('0') } }),
      null, IDS_MESSAGE],
  ];
  for (const [name, form, edited, message] of failures) {
    test(name, () => assert.deepEqual(savedScope(form, edited), { message }));
  }

  const photoForm = (settings) => ({
    ...newRuleForm('schedule'), action: 'photos', shops: [KEY_A],
    scopes: { photos: { ...scopeSettingsForForm(newRuleForm('schedule')), shared: sel('5'), ...settings } },
  });
  test('photos keep the earlier scope fields and put filters, mode and images last', () => {
    const edited = { action: 'UPLOAD_PHOTOS', scope: { images: { manual: ['old'] }, note: 'n', mode: 'append' } };
    const { scope } = savedScope(photoForm({ imageRefs: { manual: ['p1'] } }), edited);
    assert.deepEqual(Object.keys(scope), ['note', 'filters', 'mode', 'images']);
    assert.deepEqual(scope.images, { manual: ['p1'] });
  });
  // [case, settings, message]
  const photoFailures = [
    ['every slot empty', { imageRefs: { manual: [], productFront: [] } }, '请在执行范围中选择至少一张本机实拍图。'],
    ['replace mode', { imageRefs: { manual: ['p'] }, photoMode: 'replace' }, '请在执行范围中选择追加图片。'],
    ['no ids', { shared: sel(), imageRefs: { manual: ['p'] } }, IDS_MESSAGE],
  ];
  for (const [name, settings, message] of photoFailures) {
    test(`photos: ${name}`, () => assert.deepEqual(savedScope(photoForm(settings), null), { message }));
  }
});

const listed = (config, extra = {}) => ({
  id: 'r1', version: 3, name: '每日', enabled: true, action: 'UPLOAD_COMPLIANCE',
  configJson: typeof config === 'string' ? config : JSON.stringify(config), ...extra,
});
const CONFIG = {
  id: 'stale', version: 1, name: 'old name', platform: 1, action: 'UPLOAD_COMPLIANCE',
  scope: {
    filters: { mode: 'perShop', shared: sel(), perShop: { [KEY_A]: sel('1') } },
    complianceTemplates: { mode: 'perShop', byShop: { m1: 'ta' } },
  },
  cadence: 'weekly', days: [3, 1], times: ['09:00', '2025-03-01T08:30:15.250'], enabled: false,
  notifyOnCompletion: true,
  targets: [{ profileId: 'p1', subjectId: 's1', mallId: 'm1' }, { profileId: 'p2', subjectId: 's2', mallId: 'm2' }],
};

describe('listed rules', () => {
  test('reading takes id, version, name and enabled from the listing', () => {
    const { rule } = readListedRule(listed(CONFIG));
    assert.deepEqual([rule.id, rule.version, rule.name, rule.enabled], ['r1', 3, '每日', true]);
  });

  // [case, listed rule]
  const unreadable = [
    ['an empty object', listed({})],
    ['not JSON', listed('{nope')],
    ['another action', listed(CONFIG, { action: 'SOMETHING' })],
    ['no scope', listed({ ...CONFIG, scope: undefined })],
  ];
  for (const [name, rule] of unreadable) {
    test(`can't read ${name}`, () => {
      assert.deepEqual(readListedRule(rule), { message: '规则配置无法读取。' });
      assert.deepEqual(ruleFrequency(rule), { label: '配置无法读取', times: [] });
    });
  }

  test('the form of a rule with per-shop templates', () => {
    const { form, chosenProfiles, enabled } = formFromListedRule(listed(CONFIG));
    assert.deepEqual(form.shops, [KEY_A, KEY_B]);
    assert.equal(form.notify, true);
    assert.equal(enabled, true);
    assert.deepEqual([...chosenProfiles], [[KEY_A, 'p1'], [KEY_B, 'p2']]);
    assert.deepEqual(form.scopes.compliance, {
      mode: 'perShop', shared: sel(), perShop: { [KEY_A]: sel('1') }, templateMode: 'perShop',
      perShopTemplateRefs: { [KEY_A]: 'ta', [KEY_B]: '' }, templateShop: '', templateNote: '', photoMode: 'append',
    });
  });

  test('an older scope names its template shop by a shop key', () => {
    const config = { ...CONFIG, scope: { templateRef: 'old', templateShop: KEY_B } };
    const settings = formFromListedRule(listed(config)).form.scopes.compliance;
    assert.equal(settings.templateShop, 'm2');
    assert.equal(settings.templateRef, 'old');
    assert.equal(settings.mode, 'shared');
    // saved again, it names its template the current way
    const form = formFromListedRule(listed(config)).form;
    assert.deepEqual(savedScope(form, readListedRule(listed(config)).rule).scope.complianceTemplates,
      { mode: 'shared', sourceMallId: 'm2', reference: 'old' });
  });

  // [case, cadence, days, label]
  const frequencies = [
    ['weekly days in stored order', 'weekly', [3, 1], '每周 周三、周一'],
    ['monthly', 'monthly', [1, 15], '每月 1 日、15 日'],
    ['daily', 'daily', [], '每天'],
  ];
  for (const [name, cadence, days, label] of frequencies) {
    test(`frequency: ${name}`, () => {
      const result = ruleFrequency(listed({ ...CONFIG, cadence, days }));
      assert.equal(result.label, label);
      assert.deepEqual(result.times, ['09:00:00', '2025-03-01 08:30:15']);
    });
  }
});

describe('metrics', () => {
  test('the catalogue runs period by period', () => {
    assert.equal(METRIC_CATALOGUE.length, 20);
    assert.deepEqual([METRIC_CATALOGUE[0].key, METRIC_CATALOGUE[19].key], ['todaySales', 'last30DaysProfit']);
    assert.equal(METRIC_CATALOGUE[19].label, '近 30 日/预估利润');
  });
  test('keys follow the catalogue whatever the order ticked; unknown keys drop out', () => {
    assert.deepEqual(metricKeysOfContents(['近 7 日/销量', '今日/推广费']), ['todayAdsCost', 'last7DaysSales']);
    assert.deepEqual(contentLabelsOfMetrics(['last7DaysSales', 'bogus', 'todayAdsCost']), ['近 7 日/销量', '今日/推广费']);
  });
  test('sales are the record\'s own field, money sits in amounts', () => {
    const record = { todaySales: 4, todayRevenue: 99, amounts: { todayRevenue: 12.5 } };
    assert.equal(metricValue(record, 'todaySales'), 4);
    assert.equal(metricValue(record, 'todayRevenue'), 12.5);
    assert.equal(metricValue(record, 'todayProfit'), null);
  });
});

describe('paging and times', () => {
  test('page count', () => {
    assert.deepEqual([pageCount(0, 10), pageCount(25, 10), pageCount(21, 10), pageCount(25, 50)], [1, 3, 3, 1]);
  });
  // [current, count, window]
  const windows = [[1, 3, [1, 2, 3]], [7, 10, [5, 6, 7, 8, 9]], [10, 10, [6, 7, 8, 9, 10]], [2, 2, [1, 2]]];
  for (const [current, count, expected] of windows) {
    test(`page ${current} of ${count}`, () => assert.deepEqual(pageWindow(current, count), expected));
  }
  test('Beijing time whatever the zone', () => {
    const seconds = Date.UTC(2025, 2, 1, 0, 30, 0) / 1000; // 08:30 in Beijing
    assert.equal(formatDateTime(seconds), '2025-03-01 08:30:00');
    assert.equal(formatShortDateTime(seconds), '2025/3/1 08:30:00');
    assert.equal(formatDate(Date.UTC(2025, 1, 28, 16, 0, 0) / 1000), '2025-03-01');
  });
});

test('operations carry exactly their fields', () => {
  assert.deepEqual(ruleOps.list(), { kind: 'list', platform: 1 });
  assert.deepEqual(ruleOps.save({ id: 'r' }), { kind: 'save', rule: { id: 'r' } });
  assert.deepEqual(ruleOps.save({ id: 'r' }, false), { kind: 'save', rule: { id: 'r' }, bindSelectedShops: false });
  assert.deepEqual(ruleOps.toggle('r1', 3, false), { kind: 'toggle', id: 'r1', version: 3, enabled: false });
  assert.deepEqual(ruleOps.selectExecutionDevice(7), { kind: 'selectExecutionDevice', revision: 7 });
});

const source = (profileId, subjectId, mallId, name) => ({ profileId, platform: 1, subjectId, mallId, name });
const SOURCES = [source('p1', 's1', 'm1', '甲店'), source('p2', 's2', 'm1', '甲店'), source('p1', 's3', 'm3', '')];
const PROFILES = [{ profileId: 'p1', browser: 'chrome', accountLabel: '店员甲' }];

function picker({ shops = [], chosen = [], sources = SOURCES, summary = null } = {}) {
  const props = reactive({
    legacyShopFixture: false, service: { shops: [], targets: [] }, shopSources: sources, profiles: PROFILES,
    shopSourcesLoading: false, shopSourcesMessage: '', refreshShopSources: async () => summary,
  });
  const form = ref({ shops: [...shops] });
  const chosenProfiles = reactive(new Map(chosen));
  const state = createShopPicker({
    props, form, chosenProfiles, busy: ref(false), cloudTargets: computed(() => []), fullMode: computed(() => true),
  });
  return { state, props, form, chosenProfiles };
}
const optionOf = (state, profileId, mallId) =>
  state.base.find((option) => option.target.profileId === profileId && option.target.mallId === mallId);

describe('shop options', () => {
  test('headings name the browser and account, else the session; the mark of a missing link', () => {
    const target = { profileId: 'p1', platform: 1, subjectId: 's1', mallId: 'm1' };
    assert.equal(shopOptionOfTarget(target, { profiles: PROFILES }).heading, 'Google Chrome · 店员甲');
    assert.equal(shopOptionOfTarget({ ...target, profileId: 'p9' }, { profiles: PROFILES, marked: true }).heading,
      '会话关联店铺 · 待重新关联');
    assert.equal(shopOptionOfTarget(target, { service: { shops: [{ platform: 1, mallId: 'm1', name: '云端名' }] } }).label,
      '云端名');
  });

  test('a source without a name gets the fallback label', () => {
    assert.equal(optionOf(picker().state, 'p1', 'm3').label, '主体 s3 · 店铺 m3');
  });

  test('one mall reached by two profiles: both flagged, choosing one disables the other, 全选 takes the first', () => {
    const { state, form } = picker();
    assert.deepEqual([...state.duplicates], ['m1']);
    state.choose(optionOf(state, 'p2', 'm1'));
    assert.equal(state.canChoose(optionOf(state, 'p1', 'm1')), false);
    state.unchooseKey(form.value.shops[0]);
    state.setAll(true);
    assert.deepEqual(form.value.shops, [shopKey({ subjectId: 's1', mallId: 'm1' }), shopKey({ subjectId: 's3', mallId: 'm3' })]);
    assert.equal(state.allChosen, true);
  });

  test('a key its profile no longer offers stays as an unavailable option; unticking 全选 keeps it', () => {
    const gone = shopKey({ subjectId: 's9', mallId: 'm9' });
    const { state, form } = picker({ shops: [gone], chosen: [[gone, 'p1']] });
    assert.deepEqual(state.chosen.map((option) => [option.group, option.heading]), [['unavailable', '待重新选择的店铺']]);
    state.setAll(true);
    state.setAll(false);
    assert.deepEqual(form.value.shops, [gone]);
  });

  test('while the sources load only base options show and nothing can be chosen', () => {
    const gone = shopKey({ subjectId: 's9', mallId: 'm9' });
    const { state, props } = picker({ shops: [gone] });
    props.shopSourcesLoading = true;
    assert.equal(state.groups.flatMap((group) => group.options).some((option) => option.group === 'unavailable'), false);
    assert.equal(state.canChoose(optionOf(state, 'p1', 'm3')), false);
  });
});

describe('刷新店铺', () => {
  const A = shopKey({ subjectId: 's1', mallId: 'm1' });
  const C = shopKey({ subjectId: 's3', mallId: 'm3' });
  const GONE = shopKey({ subjectId: 's9', mallId: 'm9' });
  // [case, summary, shops left]
  const cases = [
    ['a mall the account may no longer use', { authorizedMallIds: new Set(['m1', 'm9']), configuredProfiles: null,
      checkedProfiles: new Set() }, [A, GONE]],
    ['a profile no longer configured', { authorizedMallIds: new Set(['m1', 'm3', 'm9']), configuredProfiles: new Set(['p2']),
      checkedProfiles: new Set() }, []],
    ['a checked profile that no longer offers the shop', { authorizedMallIds: new Set(['m1', 'm3', 'm9']),
      configuredProfiles: null, checkedProfiles: new Set(['p1']) }, [A, C]],
    ['no summary', null, [A, C, GONE]],
  ];
  for (const [name, summary, left] of cases) {
    test(name, async () => {
      const { state, form } = picker({ shops: [A, C, GONE], chosen: [[A, 'p1'], [C, 'p1'], [GONE, 'p1']], summary });
      await state.refresh();
      assert.deepEqual(form.value.shops, left);
    });
  }

  test('an answer for a form closed meanwhile changes nothing', async () => {
    let answer;
    const { state, form, props } = picker({ shops: [A], chosen: [[A, 'p1']] });
    props.refreshShopSources = () => new Promise((resolve) => { answer = resolve; });
    const refreshing = state.refresh();
    const other = { shops: [A] };
    form.value = other;
    answer({ authorizedMallIds: new Set(), configuredProfiles: null, checkedProfiles: new Set() });
    await refreshing;
    assert.deepEqual(other.shops, [A]);
  });
});
