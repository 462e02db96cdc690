// The shop options of the rule editor and of the rule table's shop groups.
// A chosen shop is named by its shop key; which browser profile reaches it is
// kept beside the form (the chosen profiles), so a key whose profile no
// longer offers it turns into an unavailable option instead of vanishing.
import { profileLabel } from './browsers.js';
import { fallbackShopLabel, mallIdOfKey, shopKey } from './rulesModel.js';

export const UNAVAILABLE_GROUP = 'unavailable';
const MISSING_LINK = ' · 待重新关联';

function profileHeading(profileId, profiles) {
  const profile = (profiles ?? []).find((entry) => entry.profileId === profileId);
  if (!profile) return '会话关联店铺';
  return profileLabel(profile);
}

// `target` carries profileId, subjectId, mallId and platform.
export function shopOptionOfTarget(target, { service, profiles, marked = false, label } = {}) {
  const key = shopKey(target);
  const shop = (service?.shops ?? []).find((entry) => entry.platform === target.platform && entry.mallId === target.mallId);
  return {
    key,
    label: label ?? shop?.name ?? fallbackShopLabel(key),
    group: target.profileId,
    heading: profileHeading(target.profileId, profiles) + (marked ? MISSING_LINK : ''),
    target,
  };
}

export const unavailableOption = (key) =>
  ({ key, label: fallbackShopLabel(key), group: UNAVAILABLE_GROUP, heading: '待重新选择的店铺' });

// inputs: { fullMode, legacyShopFixture, service, shopSources, profiles, cloudTargets }
export function baseShopOptions(inputs) {
  if (!inputs.fullMode) return [];
  const context = { service: inputs.service, profiles: inputs.profiles };
  if (inputs.legacyShopFixture && inputs.service) {
    return inputs.cloudTargets.map((target) => shopOptionOfTarget(target, context));
  }
  return inputs.shopSources.map((source) => {
    const target = { profileId: source.profileId, platform: source.platform, mallId: source.mallId, subjectId: source.subjectId };
    return shopOptionOfTarget(target, { ...context, label: source.name || fallbackShopLabel(shopKey(source)) });
  });
}

const matches = (option, key, chosenProfiles) =>
  option.key === key && (!chosenProfiles.has(key) || option.target?.profileId === chosenProfiles.get(key));

export function allShopOptions(base, formShops, chosenProfiles) {
  const missing = formShops.filter((key) => !base.some((option) => matches(option, key, chosenProfiles)));
  return [...base, ...missing.map(unavailableOption)];
}

export function chosenOption(all, key, chosenProfiles) {
  return all.find((option) => matches(option, key, chosenProfiles)) ?? unavailableOption(key);
}

export const chosenShopOptions = (all, formShops, chosenProfiles) =>
  formShops.map((key) => chosenOption(all, key, chosenProfiles));

export function groupOptions(options) {
  const groups = [];
  for (const option of options) {
    let group = groups.find((entry) => entry.group === option.group);
    if (!group) {
      group = { group: option.group, heading: option.heading, options: [] };
      groups.push(group);
    }
    group.options.push(option);
  }
  return groups;
}

export function duplicateMallIds(base) {
  const seen = new Set();
  const repeated = new Set();
  for (const option of base) {
    const mall = option.target?.mallId;
    if (seen.has(mall)) repeated.add(mall);
    seen.add(mall);
  }
  return repeated;
}

// The save's refusal: an unavailable choice, or two keys on one mall.
export function shopsNeedReselection(chosen) {
  const malls = chosen.map((option) => mallIdOfKey(option.key));
  return chosen.some((option) => option.group === UNAVAILABLE_GROUP) || new Set(malls).size !== malls.length;
}

// The shop groups of a listed rule or plan: each target, with the listing's
// platform, as its shop option; `linkGone(target)` marks those whose profile
// no longer reaches the shop among the cloud's targets.
export function targetGroups(targets, platform, { service, profiles, linkGone }) {
  return groupOptions(targets.map((target) => shopOptionOfTarget({ ...target, platform },
    { service, profiles, marked: linkGone(target) })));
}

export const amongCloudTargets = (target, cloudTargets) => cloudTargets
  .some((cloud) => cloud.profileId === target.profileId && shopKey(cloud) === shopKey(target));

// A save links shops to profiles when some target is not yet a cloud target of
// that very profile, subject and mall (never with the test build's fixture).
export const bindsSelectedShops = (targets, cloudTargets, legacyShopFixture) => !legacyShopFixture
  && targets.some((target) => !cloudTargets.some((cloud) => cloud.profileId === target.profileId
    && cloud.subjectId === target.subjectId && cloud.mallId === target.mallId));
