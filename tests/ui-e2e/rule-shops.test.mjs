// The rule editor's shop picker state over small fixtures: one form, two
// profiles, shop sources with a shared mall, and the pruning of "刷新店铺".
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { reactive, ref, computed } from '../../ui/node_modules/vue/index.mjs';
import { shopKey } from '../../ui/src/rulesModel.js';
import { shopOptionOfTarget } from '../../ui/src/ruleShops.js';
import { createShopPicker } from '../../ui/src/shopPicker.js';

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
