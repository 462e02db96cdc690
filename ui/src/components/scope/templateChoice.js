// The compliance template choice of the scope dialog, as one composable so
// the dialog can ask whether the choice is complete and reset it with its own
// lifecycle. The chosen ids live in the dialog's working copy (`copy`); the
// bound shops and template lists live here for one opening. Every reset
// raises the generation, which drops loads, shop reads and syncs begun before.
import { computed, reactive, watch } from 'vue';
import { cloudAccountShops, cloudComplianceTemplates, failureText } from '../../commands.js';
import { PLATFORM_FULL } from '../../rulesModel.js';


function shopIdOfKey(key) {
  if (!key.startsWith('[')) return key;
  try {
    return String(JSON.parse(key)[1] ?? '');
  } catch {
    return '';
  }
}

// `context`: { copy: () => working copy or null, shops: () => shop options,
// owner: () => account id, open: () => boolean, action: () => action text }.
export function useTemplateChoice(context) {
  const state = reactive({
    boundShops: null, boundShopsFailed: false, lists: {}, syncing: false, syncMessage: '',
  });
  let generation = 0;

  const copy = () => context.copy();
  const shopKeys = () => context.shops().map((shop) => shop.key);
  const templateShopUsable = computed(() => Boolean(copy()?.templateShop)
    && (state.boundShops ?? []).some((shop) => shop.mallId === copy().templateShop));
  const sources = computed(() => {
    const working = copy();
    if (context.action() !== 'compliance' || !context.owner() || !context.open() || !working) return [];
    if (working.templateMode === 'perShop') return shopKeys();
    return templateShopUsable.value ? [working.templateShop] : [];
  });
  const loadingAny = (keys) => keys.some((key) => state.lists[key]?.loading);
  const canSync = computed(() => Boolean(context.owner()) && sources.value.length > 0
    && !state.syncing && !loadingAny(sources.value));
  const listHolds = (key, id) => {
    const entry = state.lists[key];
    return Boolean(entry) && !entry.loading && !entry.error && Boolean(id)
      && entry.items.some((template) => template.templateId === id);
  };
  const complete = computed(() => {
    const working = copy();
    if (state.syncing || !working || !context.owner()) return false;
    if (working.templateMode === 'perShop') {
      return sources.value.length > 0
        && context.shops().every((shop) => listHolds(shop.key, working.perShopTemplateRefs?.[shop.key]));
    }
    return templateShopUsable.value && listHolds(working.templateShop, working.templateRef);
  });

  function reset() {
    generation += 1;
    state.lists = {};
    state.boundShops = null;
    state.boundShopsFailed = false;
    state.syncing = false;
    state.syncMessage = '';
  }

  function prepare() {
    const working = copy();
    working.perShopTemplateRefs ??= {};
    for (const key of shopKeys()) working.perShopTemplateRefs[key] ??= '';
  }

  const current = (noted, owner) => noted === generation && owner === context.owner() && context.open();

  async function loadBoundShops() {
    const owner = context.owner();
    if (!context.open() || !owner) return;
    const noted = generation;
    state.boundShopsFailed = false;
    try {
      const shops = await cloudAccountShops();
      if (!current(noted, owner)) return;
      state.boundShops = (Array.isArray(shops) ? shops : [])
        .filter((shop) => shop?.platform === PLATFORM_FULL)
        .map((shop) => ({ mallId: String(shop.mallId ?? ''), name: typeof shop.name === 'string' ? shop.name : '' }));
      const working = copy();
      if (working && !working.templateShop) {
        const firstTarget = context.shops()[0]?.target?.mallId;
        const bound = state.boundShops.find((shop) => shop.mallId === firstTarget) ?? state.boundShops[0];
        if (bound) working.templateShop = bound.mallId;
      }
    } catch {
      if (current(noted, owner)) state.boundShopsFailed = true;
    }
  }

  function prune(key, items) {
    const working = copy();
    const listed = (id) => items.some((template) => template.templateId === id);
    let removed = false;
    if (working.templateShop === key && working.templateRef && !listed(working.templateRef)) {
      delete working.templateRef;
      removed = true;
    }
    if (working.perShopTemplateRefs?.[key] && !listed(working.perShopTemplateRefs[key])) {
      working.perShopTemplateRefs[key] = '';
      removed = true;
    }
    return removed;
  }

  async function loadList(key) {
    const owner = context.owner();
    if (context.action() !== 'compliance' || !owner || !key || state.lists[key]?.loading) return;
    const noted = generation;
    const old = state.lists[key];
    state.lists[key] = { items: old?.items ?? null, loading: true, selectionRemoved: old?.selectionRemoved ?? false };
    try {
      const result = await cloudComplianceTemplates(owner, shopIdOfKey(key));
      if (noted !== generation || owner !== context.owner()) return;
      const items = (Array.isArray(result) ? result : []).map((template) => ({
        templateId: String(template?.templateId ?? ''),
        name: typeof template?.name === 'string' ? template.name : '',
        remark: typeof template?.remark === 'string' ? template.remark : '',
      }));
      const selectionRemoved = prune(key, items);
      state.lists[key] = { items, loading: false, selectionRemoved };
    } catch (error) {
      if (noted !== generation || owner !== context.owner()) return;
      state.lists[key] = { items: old?.items ?? null, loading: false, selectionRemoved: old?.selectionRemoved ?? false, error: failureText(error, '读取合规模板失败。') };
    }
  }

  async function loadMissing(keys) {
    const noted = generation;
    state.syncMessage = '';
    for (const key of keys) {
      if (noted !== generation) return;
      if (!(key in state.lists)) await loadList(key);
    }
  }

  async function sync() {
    if (!canSync.value) return;
    const noted = generation;
    const keys = [...sources.value];
    state.syncing = true;
    state.syncMessage = '';
    for (const key of keys) {
      await loadList(key);
      if (noted !== generation) return;
    }
    state.syncing = false;
    state.syncMessage = keys.some((key) => state.lists[key]?.error)
      ? '模板同步未完成，请重试读取失败的店铺。' : '模板已同步。';
  }

  function retry(key) {
    state.syncMessage = '';
    loadList(key);
  }

  function retryBoundShops() {
    loadBoundShops();
  }

  function setMode(mode) {
    copy().templateMode = mode;
  }

  function setTemplateShop(mallId) {
    const working = copy();
    working.templateShop = mallId;
    delete working.templateRef;
  }

  watch([() => sources.value.join('\n'), () => context.owner()], () => loadMissing(sources.value));

  // reactive() unwraps the computed values for the views that receive it.
  return reactive({
    state, sources, templateShopUsable, canSync, complete,
    reset, prepare, loadBoundShops, retry, retryBoundShops, sync, setMode, setTemplateShop,
    setTemplateRef: (id) => { copy().templateRef = id; },
    setShopTemplate: (key, id) => { copy().perShopTemplateRefs[key] = id; },
  });
}
