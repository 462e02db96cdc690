// Shops that the rule editor may offer as sources: the account's authorised
// full-managed shops that a connected official plug-in reports right now.
// One reading per login at a time, shared by every caller; the plug-in
// queries go two at a time so that a long profile list does not flood the
// extension. The work is given its commands and state from outside, so the
// frame and the tests drive the same code.
import { FULL_MANAGED } from './shopStatus.js';

const QUERIES_AT_ONCE = 2;

// deps: { currentLogin(), legacyShopFixture(), currentProfiles(), accountShops(),
//         refreshProfiles(), getShops(profileId), state: { sources, loading, message } }
export function createShopSourceReader(deps) {
  let inFlight = null;

  async function read(login) {
    const { state } = deps;
    const changed = () => deps.currentLogin() !== login;
    state.loading = true;
    state.message = '';
    const [shops, refreshed] = await Promise.allSettled([deps.accountShops(), deps.refreshProfiles()]);
    if (changed() || deps.legacyShopFixture()) return null;
    if (shops.status !== 'fulfilled') {
      state.sources = [];
      state.message = '无法读取当前工具箱账号的店铺授权，请刷新重试。';
      return null;
    }
    const authorised = new Map();
    for (const shop of Array.isArray(shops.value) ? shops.value : []) {
      if (shop.platform === FULL_MANAGED) authorised.set(shop.mallId, shop.name);
    }
    const profiles = refreshed.status === 'fulfilled' && Array.isArray(refreshed.value) ? refreshed.value : null;
    const summary = {
      authorizedMallIds: new Set(authorised.keys()),
      configuredProfiles: profiles ? new Set(profiles.map((profile) => profile.profileId)) : null,
      checkedProfiles: new Set(),
    };
    if (!profiles) {
      state.sources = [];
      state.message = '无法读取本机浏览器配置，请刷新重试。';
      return summary;
    }
    const connected = profiles.filter((profile) => profile.officialPort);
    if (connected.length === 0) {
      state.sources = [];
      state.message = '暂无已连接的 Temu 插件。请在浏览器管理打开已配置的后台后刷新。';
      return summary;
    }
    let failures = 0;
    const collected = [];
    for (let start = 0; start < connected.length; start += QUERIES_AT_ONCE) {
      const pair = connected.slice(start, start + QUERIES_AT_ONCE);
      const answers = await Promise.allSettled(pair.map((profile) => deps.getShops(profile.profileId)));
      if (changed()) return null;
      answers.forEach((answer, index) => {
        const list = answer.status === 'fulfilled' ? answer.value : null;
        if (!list || list.platform !== FULL_MANAGED) {
          failures += 1;
          return;
        }
        const { profileId } = pair[index];
        summary.checkedProfiles.add(profileId);
        for (const entry of list.mallList ?? []) {
          if (!entry.subjectId || !authorised.has(entry.mallId)) continue;
          collected.push({
            profileId, platform: FULL_MANAGED, mallId: entry.mallId, subjectId: entry.subjectId,
            name: authorised.get(entry.mallId) || entry.mallName || `店铺 ${entry.mallId}`,
          });
        }
      });
    }
    if (profiles.some((profile) => !profile.officialPort && profile.officialPlugin === 'enabled')) failures += 1;
    const live = new Set((deps.currentProfiles() ?? []).filter((p) => p.officialPort).map((p) => p.profileId));
    state.sources = collected.filter((source) => live.has(source.profileId));
    if (failures > 0) {
      state.message = state.sources.length > 0
        ? '部分浏览器店铺未读取成功，可刷新重试。'
        : '未读取到可选店铺，请检查浏览器中的 Temu 登录和插件连接后刷新。';
    } else if (state.sources.length === 0) {
      state.message = '当前插件返回的店铺中，没有此工具箱账号已授权的全托店铺。';
    }
    return summary;
  }

  return function refreshShopSources() {
    const login = deps.currentLogin();
    if (!login) return Promise.resolve(null);
    if (inFlight?.login === login) return inFlight.promise;
    const reading = { login, promise: null };
    reading.promise = read(login).finally(() => {
      if (inFlight === reading) inFlight = null;
      if (deps.currentLogin() === login) deps.state.loading = false;
    });
    inFlight = reading;
    return reading.promise;
  };
}
