// The page's model of the automation kept in the cloud: task rules, report
// plans, their logs and the execution device. Every call goes through the one
// command `cloud_rules` (commands.js `cloudRules(account, operation)`); this
// module builds the operations it carries, the records the editors save, the
// checks on product filters and the label tables the views share. It holds
// no state and touches neither the page nor the bridge, so node can test it.

export const PLATFORM_FULL = 1;

// Operations --------------------------------------------------------------

export const ruleOps = Object.freeze({
  list: () => ({ kind: 'list', platform: PLATFORM_FULL }),
  listReports: () => ({ kind: 'listReports', platform: PLATFORM_FULL }),
  // Without `bindSelectedShops` (a row's WeChat switch) the command reads false.
  save: (rule, bindSelectedShops) =>
    (bindSelectedShops === undefined ? { kind: 'save', rule } : { kind: 'save', rule, bindSelectedShops }),
  saveReport: (plan, bindSelectedShops) => ({ kind: 'saveReport', plan, bindSelectedShops }),
  toggle: (id, version, enabled) => ({ kind: 'toggle', id, version, enabled }),
  toggleReport: (id, version, enabled) => ({ kind: 'toggleReport', id, version, enabled }),
  delete: (id, version) => ({ kind: 'delete', id, version }),
  deleteReport: (id, version) => ({ kind: 'deleteReport', id, version }),
  logs: (ruleId, page) => ({ kind: 'logs', ruleId, page }),
  reportLogs: (planId, page) => ({ kind: 'reportLogs', planId, page }),
  registerExecutionPresence: () => ({ kind: 'registerExecutionPresence' }),
  selectExecutionDevice: (revision) => ({ kind: 'selectExecutionDevice', revision }),
  clearExecutionPresence: () => ({ kind: 'clearExecutionPresence' }),
});

// Label tables ------------------------------------------------------------

export const HOSTING_MODES = Object.freeze([
  { key: 'full', platform: 1, text: 'TEMU全托', name: 'Temu 全托管' },
  { key: 'semi', platform: 3, text: 'TEMU半托', name: 'Temu 半托管' },
]);

export const ACTIONS = Object.freeze({
  compliance: { code: 'UPLOAD_COMPLIANCE', label: '上传合规信息' },
  photos: { code: 'UPLOAD_PHOTOS', label: '上传实拍图' },
});
const RULE_ACTION_CODES = Object.values(ACTIONS).map((action) => action.code);
export const actionCode = (formAction) => ACTIONS[formAction]?.code;
export const formActionOf = (code) => (code === ACTIONS.photos.code ? 'photos' : 'compliance');
export const actionLabel = (code) => ACTIONS[formActionOf(code)].label;

export const CADENCES = Object.freeze({ daily: '每天', weekly: '每周', monthly: '每月', once: '单次' });
export const WEEKDAYS = Object.freeze(['周一', '周二', '周三', '周四', '周五', '周六', '周日']
  .map((label, index) => ({ value: index + 1, label })));
export const MONTH_DAYS = Object.freeze(Array.from({ length: 31 }, (_, index) => index + 1));

export const COMPLIANCE_FILTER_FIELDS = Object.freeze([
  { key: 'taskTypeList', label: '商品合规信息', options: 'taskTypes' },
  { key: 'taskStatusList', label: '状态', options: 'taskStatuses' },
  { key: 'categoryPaths', label: '商品分类' },
  { key: 'isBestSelling', label: '是否热销款' },
  { key: 'goodsStatusList', label: '商品状态', options: 'goodsStatuses' },
]);
const FILTER_KEYS = new Set(COMPLIANCE_FILTER_FIELDS.map((field) => field.key));

export const PHOTO_SLOTS = Object.freeze({
  productFront: 1, productSide: 2, productLabel: 20, productOther: 10,
  packageFront: 1, packageSide: 2, packageLabel: 12, packageOther: 10, manual: 30,
});

export const METRIC_PERIODS = Object.freeze([
  { key: 'today', label: '今日' }, { key: 'yesterday', label: '昨日' },
  { key: 'last7Days', label: '近 7 日' }, { key: 'last30Days', label: '近 30 日' },
]);
export const METRIC_MEASURES = Object.freeze([
  { key: 'Sales', label: '销量' }, { key: 'Revenue', label: '销售额' }, { key: 'AdsCost', label: '推广费' },
  { key: 'TotalCost', label: '总成本' }, { key: 'Profit', label: '预估利润' },
]);
const contentLabel = (period, measure) => `${period.label}/${measure.label}`;
export const METRIC_CATALOGUE = Object.freeze(METRIC_PERIODS.flatMap((period) => METRIC_MEASURES.map((measure) =>
  ({ key: period.key + measure.key, label: contentLabel(period, measure) }))));
const byLabel = (label) => METRIC_PERIODS.find((period) => period.label === label);
export const REPORT_CONTENT_CATEGORIES = Object.freeze([{
  key: 'operations',
  label: '日常运营',
  periods: ['昨日', '今日', '近 7 日', '近 30 日'].map(byLabel),
  measures: METRIC_MEASURES,
}]);

export const PAGE_SIZES = Object.freeze([10, 20, 50]);

// Shop keys ---------------------------------------------------------------

export const shopKey = ({ subjectId, mallId }) => JSON.stringify([subjectId, mallId]);

function parseKey(key) {
  try {
    const value = JSON.parse(key);
    return Array.isArray(value) && value.length === 2 ? value : null;
  } catch {
    return null;
  }
}

export function mallIdOfKey(key) {
  const mall = parseKey(key)?.[1];
  return typeof mall === 'string' ? mall : null;
}

export function fallbackShopLabel(key) {
  const parts = parseKey(key);
  if (!parts || typeof parts[0] !== 'string' || typeof parts[1] !== 'string') return '店铺标识无法读取';
  return `主体 ${parts[0]} · 店铺 ${parts[1]}`;
}

// Filters -----------------------------------------------------------------

const SEPARATORS = /[\s,，;；]+/;
const ID_LIST = /^[1-9]\d{0,18}(?:[\s,，;；]+[1-9]\d{0,18})*$/;
const MAX_IDS = 50;
const MAX_SAFE = BigInt(Number.MAX_SAFE_INTEGER);

export const emptySelection = () => ({ idKind: 'SPU', ids: '', values: {} });

export function splitIds(text) {
  return [...new Set(String(text ?? '').split(SEPARATORS).filter((piece) => piece !== ''))];
}

const blank = (value) => value === undefined || value === null || String(value).trim() === '';
const positiveSafeInteger = (text) => /^[1-9]\d*$/.test(text) && BigInt(text) <= MAX_SAFE;

export function isLegacyFilter(selection, action) {
  if (selection?.idKind !== 'SPU') return true;
  return Object.entries(selection.values ?? {})
    .some(([key, value]) => !blank(value) && (action === 'photos' || !FILTER_KEYS.has(key)));
}

export const FILTER_MESSAGES = Object.freeze({
  legacy: '请清除旧版筛选条件后重新设置。',
  ids: '请填写 1～50 个有效的商品 SPU。',
  bestSelling: '请选择是否热销款。',
  category: '商品分类路径无效，请重新选择。',
});

export function checkFilter(selection, action) {
  if (selection && isLegacyFilter(selection, action)) return FILTER_MESSAGES.legacy;
  const ids = String(selection?.ids ?? '').trim();
  if ((ids !== '' || action === 'photos') && (!ID_LIST.test(ids) || splitIds(ids).length > MAX_IDS)) {
    return FILTER_MESSAGES.ids;
  }
  if (action === 'photos') return null;
  const values = selection?.values ?? {};
  for (const field of COMPLIANCE_FILTER_FIELDS) {
    const value = blank(values[field.key]) ? '' : String(values[field.key]).trim();
    if (value === '') continue;
    if (field.key === 'isBestSelling') {
      if (value !== 'true' && value !== 'false') return FILTER_MESSAGES.bestSelling;
    } else if (field.key === 'categoryPaths') {
      const ok = value.split(/[,，;；]/).every((path) => path.split('/').every((id) => positiveSafeInteger(id.trim())));
      if (!ok) return FILTER_MESSAGES.category;
    } else if (!value.split(SEPARATORS).every(positiveSafeInteger)) {
      return `${field.label}包含无效的历史选项，请重新选择。`;
    }
  }
  return null;
}

// Forms and scopes --------------------------------------------------------

// A random UUID v4 text: the ids of new rules and plans, and the report
// simulation's request ids.
export function newUuid() {
  if (globalThis.crypto?.randomUUID && globalThis.isSecureContext !== false) return globalThis.crypto.randomUUID();
  const bytes = globalThis.crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = [...bytes].map((byte) => byte.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

const TODAY_CONTENTS = METRIC_CATALOGUE.filter((metric) => metric.key.startsWith('today')).map((m) => m.label);

export function newRuleForm(kind) {
  const plans = kind === 'subscription';
  return {
    id: newUuid(), name: '', shops: [], action: 'compliance', photoMode: 'append',
    contents: plans ? [...TODAY_CONTENTS] : [], cadence: 'daily', days: [], times: ['09:00'], notify: plans,
  };
}

const deepCopy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

export function scopeSettingsForForm(form) {
  const current = form.scopes?.[form.action];
  if (current) {
    const copy = deepCopy(current);
    copy.templateMode ??= 'shared';
    copy.perShopTemplateRefs ??= {};
    return copy;
  }
  return {
    mode: 'shared', shared: emptySelection(), perShop: {}, templateMode: 'shared', perShopTemplateRefs: {},
    templateShop: '', templateNote: '', photoMode: form.photoMode,
  };
}

export const SCOPE_MESSAGES = Object.freeze({
  perShopTemplates: '请为每家执行店铺选择本店的合规模板。',
  template: '请在执行范围中选择有效的合规模板。',
  photos: '请在执行范围中选择至少一张本机实拍图。',
  photoMode: '请在执行范围中选择追加图片。',
});

const pick = (map, keys) => Object.fromEntries(keys.filter((key) => map && key in map).map((key) => [key, map[key]]));
const trimmed = (value) => (typeof value === 'string' ? value.trim() : '');
const hasPhotos = (images) => images !== null && typeof images === 'object' && !Array.isArray(images)
  && Object.values(images).some((refs) => Array.isArray(refs) && refs.length > 0);

// The scope the rule is saved with: { scope } or { message } for a form that
// can't be saved as it is. `edited` is the task rule the form was made from.
export function savedScope(form, edited) {
  const saved = edited && edited.action === actionCode(form.action) ? edited.scope ?? null : null;
  const draft = form.scopes?.[form.action];
  const filters = draft
    ? { mode: draft.mode, shared: draft.shared, perShop: pick(draft.perShop, form.shops) }
    : saved?.filters;
  const selections = filters?.mode === 'perShop' ? form.shops.map((key) => filters.perShop?.[key]) : [filters?.shared];
  for (const selection of selections) {
    const message = checkFilter(selection, form.action);
    if (message) return { message };
  }
  if (form.action === 'photos') {
    const images = draft?.imageRefs ?? saved?.images;
    if (!hasPhotos(images)) return { message: SCOPE_MESSAGES.photos };
    const mode = draft?.photoMode ?? saved?.mode ?? form.photoMode;
    if (mode !== 'append') return { message: SCOPE_MESSAGES.photoMode };
    const rest = { ...saved };
    for (const key of ['filters', 'mode', 'images']) delete rest[key];
    return { scope: { ...rest, ...(draft ? { filters } : {}), mode, images } };
  }
  const savedFilters = filters?.mode === 'perShop'
    ? { ...filters, perShop: Object.fromEntries(form.shops.map((key) => [key, filters.perShop?.[key] ?? emptySelection()])) }
    : { mode: 'shared', shared: filters?.shared ?? emptySelection(), perShop: {} };
  if (draft?.templateMode === 'perShop') {
    const byShop = {};
    for (const key of form.shops) {
      const ref = trimmed(draft.perShopTemplateRefs?.[key]);
      if (ref === '') return { message: SCOPE_MESSAGES.perShopTemplates };
      byShop[mallIdOfKey(key)] = ref;
    }
    return { scope: { filters: savedFilters, complianceTemplates: { mode: 'perShop', byShop } } };
  }
  const reference = trimmed(draft?.templateRef);
  if (reference !== '' && draft?.templateShop) {
    return {
      scope: {
        filters: savedFilters,
        complianceTemplates: { mode: 'shared', sourceMallId: draft.templateShop, reference },
      },
    };
  }
  if (reference !== '' && saved && reference === saved.templateRef && !draft?.templateShop && !saved.templateShop) {
    return { scope: { ...saved, filters: savedFilters } };
  }
  return { message: SCOPE_MESSAGES.template };
}

export const UNREADABLE_RULE = '规则配置无法读取。';

// The task rule a listed rule holds: { rule } or { message }.
export function readListedRule(listed) {
  let config;
  try {
    config = JSON.parse(listed?.configJson);
  } catch {
    return { message: UNREADABLE_RULE };
  }
  const readable = config !== null && typeof config === 'object' && !Array.isArray(config)
    && Array.isArray(config.targets) && Array.isArray(config.times) && Array.isArray(config.days)
    && config.scope !== undefined && config.scope !== null && RULE_ACTION_CODES.includes(listed.action);
  if (!readable) return { message: UNREADABLE_RULE };
  const { id, version, name, enabled } = listed;
  return { rule: { ...config, id, version, name, enabled } };
}

// The editor's form for a listed rule: { form, chosenProfiles, enabled } or { message }.
export function formFromListedRule(listed) {
  const { rule, message } = readListedRule(listed);
  if (!rule) return { message };
  const action = formActionOf(listed.action);
  const scope = rule.scope ?? {};
  const filters = scope.filters ?? {};
  const templates = scope.complianceTemplates;
  const sharedTemplate = templates?.mode === 'shared';
  const perShopTemplate = templates?.mode === 'perShop';
  const settings = {
    mode: filters.mode === 'perShop' ? 'perShop' : 'shared',
    shared: filters.shared ?? emptySelection(),
    perShop: filters.perShop ?? {},
    templateMode: perShopTemplate ? 'perShop' : 'shared',
    perShopTemplateRefs: perShopTemplate
      ? Object.fromEntries(rule.targets.map((target) => [shopKey(target), templates.byShop?.[target.mallId] ?? '']))
      : {},
    templateShop: sharedTemplate ? templates.sourceMallId
      : typeof scope.templateShop === 'string' ? mallIdOfKey(scope.templateShop) ?? '' : '',
    templateNote: '',
    photoMode: scope.mode === 'replace' ? 'replace' : 'append',
  };
  const templateRef = sharedTemplate ? templates.reference
    : typeof scope.templateRef === 'string' ? scope.templateRef : undefined;
  if (templateRef !== undefined) settings.templateRef = templateRef;
  if (action === 'photos') settings.imageRefs = scope.images;
  const form = {
    id: rule.id, name: rule.name, shops: rule.targets.map(shopKey), action, photoMode: 'append', contents: [],
    cadence: rule.cadence, days: [...rule.days], times: [...rule.times], notify: rule.notifyOnCompletion === true,
    scopes: { [action]: deepCopy(settings) },
  };
  const chosenProfiles = new Map(rule.targets.map((target) => [shopKey(target), target.profileId]));
  return { form, chosenProfiles, enabled: rule.enabled ?? true };
}

// The rule saved from a form, as the command takes it.
export function taskRule(form, { version, scope, enabled }) {
  return {
    id: form.id, version, name: form.name.trim(), platform: PLATFORM_FULL, action: actionCode(form.action), scope,
    cadence: form.cadence, days: [...form.days], times: [...form.times], enabled, notifyOnCompletion: form.notify,
  };
}

const TIME_TAIL = /(\d{2}):(\d{2})(?::(\d{2})(?:\.\d+)?)?$/;
const displayTime = (time) => time.replace('T', ' ').replace(TIME_TAIL, (_, h, m, s) => `${h}:${m}:${s ?? '00'}`);

export function ruleFrequency(listed) {
  const { rule } = readListedRule(listed);
  if (!rule) return { label: '配置无法读取', times: [] };
  let label = CADENCES[rule.cadence] ?? '';
  if (rule.cadence === 'weekly') label += ` ${rule.days.map((day) => WEEKDAYS[day - 1]?.label ?? day).join('、')}`;
  if (rule.cadence === 'monthly') label += ` ${rule.days.map((day) => `${day} 日`).join('、')}`;
  const times = rule.times.filter((time) => typeof time === 'string' && time !== '').map(displayTime);
  return { label, times };
}

// Report plans ------------------------------------------------------------

export function metricValue(record, key) {
  const value = key.endsWith('Sales') ? record?.[key] : record?.amounts?.[key];
  return typeof value === 'number' ? value : null;
}

export const metricKeysOfContents = (contents) =>
  METRIC_CATALOGUE.filter((metric) => contents.includes(metric.label)).map((metric) => metric.key);

export function contentLabelsOfMetrics(keys) {
  const labels = new Map(METRIC_CATALOGUE.map((metric) => [metric.key, metric.label]));
  return keys.filter((key) => labels.has(key)).map((key) => labels.get(key));
}

// Paging ------------------------------------------------------------------

const PAGE_WINDOW = 5;

export const pageCount = (count, size) => Math.max(1, Math.ceil(count / size));

export function pageWindow(current, count) {
  const start = Math.max(1, Math.min(current - 2, count - (PAGE_WINDOW - 1)));
  return Array.from({ length: Math.min(PAGE_WINDOW, count - start + 1) }, (_, index) => start + index);
}

// Time formats ------------------------------------------------------------

// Beijing time has kept UTC+8 without summer time since 1991, so a fixed
// offset gives the cloud's times in that zone whatever zone data the web
// view carries.
const BEIJING_OFFSET_S = 8 * 3600;
const two = (n) => String(n).padStart(2, '0');

function beijing(seconds) {
  const d = new Date((Number(seconds) + BEIJING_OFFSET_S) * 1000);
  return {
    y: d.getUTCFullYear(), mo: d.getUTCMonth() + 1, d: d.getUTCDate(),
    time: `${two(d.getUTCHours())}:${two(d.getUTCMinutes())}:${two(d.getUTCSeconds())}`,
  };
}

export function formatDateTime(seconds) {
  const t = beijing(seconds);
  return `${t.y}-${two(t.mo)}-${two(t.d)} ${t.time}`;
}

export function formatShortDateTime(seconds) {
  const t = beijing(seconds);
  return `${t.y}/${t.mo}/${t.d} ${t.time}`;
}

export function formatDate(seconds) {
  const t = beijing(seconds);
  return `${t.y}-${two(t.mo)}-${two(t.d)}`;
}
