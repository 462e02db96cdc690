// The working state of the editor's shop picker. It keeps nothing of its own:
// everything follows the open form, the chosen profiles and the frame's shop
// sources, so the picker component only renders it.
import { computed, reactive } from 'vue';
import { mallIdOfKey } from './rulesModel.js';
import {
  allShopOptions, baseShopOptions, chosenOption, chosenShopOptions, duplicateMallIds, groupOptions, UNAVAILABLE_GROUP,
} from './ruleShops.js';

// deps: { props (the workspace's), form (ref), chosenProfiles (reactive Map), busy (ref),
//         cloudTargets (computed), fullMode (computed) }
export function createShopPicker({ props, form, chosenProfiles, busy, cloudTargets, fullMode }) {
  const shopsOfForm = () => form.value?.shops ?? [];
  const base = computed(() => baseShopOptions({
    fullMode: fullMode.value, legacyShopFixture: props.legacyShopFixture, service: props.service,
    shopSources: props.shopSources ?? [], profiles: props.profiles, cloudTargets: cloudTargets.value,
  }));
  const all = computed(() => allShopOptions(base.value, shopsOfForm(), chosenProfiles));
  const chosen = computed(() => chosenShopOptions(all.value, shopsOfForm(), chosenProfiles));
  const offeredMalls = computed(() => new Set(base.value.map((option) => option.target.mallId)));
  const formMalls = () => new Set(shopsOfForm().map(mallIdOfKey));

  function isChosen(option) {
    return shopsOfForm().includes(option.key) && chosenOption(all.value, option.key, chosenProfiles).group === option.group;
  }

  function canChoose(option) {
    if (props.shopSourcesLoading || option.group === UNAVAILABLE_GROUP) return false;
    return isChosen(option) || !formMalls().has(option.target.mallId);
  }

  function choose(option) {
    if (!form.value || !canChoose(option)) return;
    if (!form.value.shops.includes(option.key)) form.value.shops.push(option.key);
    chosenProfiles.set(option.key, option.target.profileId);
  }

  function unchooseKey(key) {
    if (!form.value) return;
    form.value.shops = form.value.shops.filter((entry) => entry !== key);
    chosenProfiles.delete(key);
  }

  function setAll(on) {
    if (!form.value) return;
    if (on) {
      for (const option of base.value) if (!formMalls().has(option.target.mallId)) choose(option);
      return;
    }
    for (const key of [...form.value.shops]) if (offeredMalls.value.has(mallIdOfKey(key))) unchooseKey(key);
  }

  async function refresh() {
    const asked = form.value;
    const summary = await props.refreshShopSources?.();
    if (!asked || form.value !== asked || !summary) return;
    for (const key of [...asked.shops]) {
      const mall = mallIdOfKey(key);
      const profile = chosenProfiles.get(key);
      const option = chosenOption(all.value, key, chosenProfiles);
      const lapsed = (mall !== null && !summary.authorizedMallIds.has(mall))
        || (profile !== undefined && summary.configuredProfiles && !summary.configuredProfiles.has(profile))
        || (profile !== undefined && summary.checkedProfiles.has(profile) && option.group === UNAVAILABLE_GROUP);
      if (lapsed) unchooseKey(key);
    }
  }

  return reactive({
    base,
    chosen,
    groups: computed(() => groupOptions(props.shopSourcesLoading ? base.value : all.value)),
    duplicates: computed(() => duplicateMallIds(base.value)),
    allChosen: computed(() => [...offeredMalls.value].every((mall) => formMalls().has(mall))),
    loading: computed(() => props.shopSourcesLoading),
    message: computed(() => props.shopSourcesMessage),
    busy: computed(() => busy.value),
    fullMode,
    flagged: computed(() => props.legacyShopFixture && Boolean(props.service)),
    isChosen,
    canChoose,
    choose,
    unchooseKey,
    setAll,
    refresh,
  });
}
