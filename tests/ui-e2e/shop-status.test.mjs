// The shop derivations of the main window, as plain functions over small
// fixtures: one account, two shops, profiles and live connections.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  deriveShopStatus, pluginStepStatus, shopSessionStatus, targetConnectionState,
} from '../../ui/src/shopStatus.js';
import { createShopSourceReader } from '../../ui/src/shopSources.js';

const ACCOUNT = '1001';
const connected = (shops, targets = []) => ({ status: 'connected', shops, targets });
const SHOP_A = { platform: 1, mallId: 'm-a', name: '甲店' };
const SHOP_SEMI = { platform: 3, mallId: 'm-s', name: '半托店' };
const conn = (profileId, subjectId, shopId, extra = {}) =>
  ({ accountId: ACCOUNT, accountLabel: '*******0000', subjectId, shopId, desktopDispatch: true, profileId, ...extra });
const target = (profileId, subjectId, mallId) => ({ platform: 1, profileId, subjectId, mallId });

function view(overrides) {
  return deriveShopStatus({
    account: ACCOUNT, connections: [], snapshotLoading: false, snapshotError: '',
    cloudStatus: connected([SHOP_A]), profiles: [{ profileId: 'p1' }], identifier: 'com.zarn.shopdesk',
    accountShops: [], accountShopsLoading: false, accountShopsError: '', ...overrides,
  });
}

describe('targetConnectionState', () => {
  const t = target('p1', 's1', 'm-a');
  // [case, connections, state]
  const cases = [
    ['one connection on the target shop', [conn('p1', 's1', 'm-a')], 'connected'],
    ['two connections on it', [conn('p1', 's1', 'm-a'), conn('p1', 's1', 'm-a')], 'conflict'],
    ['the profile on another shop', [conn('p1', 's1', 'm-b')], 'different-shop'],
    ['the profile connected without a shop', [conn('p1', '', '')], 'awaiting-shop'],
    ['only another profile connected', [conn('p2', 's1', 'm-a')], 'offline'],
    ['nothing connected', [], 'offline'],
  ];
  for (const [name, connections, state] of cases) {
    test(name, () => assert.equal(targetConnectionState(t, connections), state));
  }
});

describe('shopSessionStatus', () => {
  // [case, inputs, shop, text]
  const cases = [
    ['a semi-managed shop before the snapshot loaded', { snapshotLoading: true }, SHOP_SEMI, '暂未接入'],
    ['the snapshot still loading', { snapshotLoading: true }, SHOP_A, '正在确认会话'],
    ['the snapshot failed', { snapshotError: '暂时无法读取本地任务，请稍后重试。' }, SHOP_A, '暂无法确认店铺连接'],
    ['the device not authorised', { cloudStatus: { status: 'disconnected' }, accountShops: [SHOP_A] }, SHOP_A, '待设备授权'],
    ['a linked target connected',
      { cloudStatus: connected([SHOP_A], [target('p1', 's1', 'm-a')]), connections: [conn('p1', 's1', 'm-a')] },
      SHOP_A, '已连接'],
    ['two sessions of the linked profile on the shop',
      { cloudStatus: connected([SHOP_A], [target('p1', 's1', 'm-a')]),
        connections: [conn('p1', 's1', 'm-a'), conn('p1', 's1', 'm-a')] },
      SHOP_A, '会话重复，待核对'],
    ['the linked profile on another shop',
      { cloudStatus: connected([SHOP_A], [target('p1', 's1', 'm-a')]), connections: [conn('p1', 's1', 'm-b')] },
      SHOP_A, '当前店铺与关联不符'],
    ['the linked profile without a shop yet',
      { cloudStatus: connected([SHOP_A], [target('p1', 's1', 'm-a')]), connections: [conn('p1', '', '')] },
      SHOP_A, '插件在线，待识别店铺'],
    ['the linked profile offline',
      { cloudStatus: connected([SHOP_A], [target('p1', 's1', 'm-a')]), connections: [] }, SHOP_A, '未连接'],
    ['a target of an unknown profile does not count; one unlinked connection',
      { cloudStatus: connected([SHOP_A], [target('p9', 's1', 'm-a')]), connections: [conn('p2', 's1', 'm-a')] },
      SHOP_A, '已连接'],
    ['no target, the shop seen twice', { connections: [conn('p1', 's1', 'm-a'), conn('p2', 's2', 'm-a')] },
      SHOP_A, '会话重复，待核对'],
    ['no target, no connection', {}, SHOP_A, '未连接'],
  ];
  for (const [name, inputs, shop, text] of cases) {
    test(name, () => assert.equal(shopSessionStatus(shop, view(inputs)), text));
  }
});

describe('shop lists', () => {
  test('other accounts count only with desktop dispatch; the account is written over; a doubled shop is not linkable', () => {
    const derived = view({
      connections: [
        conn('p1', 's1', 'm-a', { accountId: '2002', desktopDispatch: false }),
        conn('p2', 's2', 'm-a', { accountId: '2002' }),
        conn('p3', 's3', 'm-a', { desktopDispatch: false }),
        conn('p4', 's4', 'm-x'),
      ],
    });
    assert.deepEqual(derived.dispatchConnections.map((c) => c.profileId), ['p2', 'p3', 'p4']);
    assert.deepEqual(derived.connectedShops.map((c) => [c.profileId, c.accountId, c.name]),
      [['p2', ACCOUNT, '甲店'], ['p3', ACCOUNT, '甲店']]);
    assert.deepEqual(derived.linkableShops, []);
    assert.deepEqual(derived.probeTargets.map((c) => c.profileId), ['p3']);
  });

  test('own connections keep the first of each shop, and need both subject and shop', () => {
    const derived = view({
      connections: [conn('p1', 's1', 'm-a'), conn('p2', 's1', 'm-a'), conn('p3', '', 'm-a'),
        conn('p4', 's1', 'm-a', { accountId: '2002' })],
    });
    assert.deepEqual(derived.accountConnections.map((c) => c.profileId), ['p1']);
    assert.deepEqual(derived.probeTargets.map((c) => c.profileId), []);
  });

  test('a snapshot error empties the dispatch and connected lists', () => {
    const derived = view({ connections: [conn('p1', 's1', 'm-a')], snapshotError: 'x' });
    assert.deepEqual([derived.dispatchConnections, derived.connectedShops, derived.connectionsKnown], [[], [], false]);
  });

  test('signed out nothing is connected; not authorised the account shops are the source', () => {
    assert.deepEqual(view({ account: null, connections: [conn('p1', 's1', 'm-a')] }).connectedShops, []);
    const offline = view({ cloudStatus: null, accountShops: [SHOP_SEMI], accountShopsLoading: true });
    assert.deepEqual([offline.authorizedShops, offline.authorizationAvailable, offline.deviceAuthorized],
      [[SHOP_SEMI], false, false]);
    assert.equal(view({ cloudStatus: null, accountShopsError: 'x' }).authorizationAvailable, false);
    assert.equal(view({ cloudStatus: null }).authorizationAvailable, true);
  });

  test('linked targets are full-managed targets of known profiles; the e2e fixture needs no official port', () => {
    const status = connected([SHOP_A], [target('p1', 's', 'm-a'), { ...target('p1', 's', 'm-b'), platform: 3 },
      target('p2', 's', 'm-c')]);
    assert.deepEqual(view({ cloudStatus: status }).linkedTargets.map((t) => t.mallId), ['m-a']);
    assert.equal(view({ identifier: 'com.zarn.shopdesk.e2e' }).legacyShopFixture, true);
    assert.equal(view({ identifier: 'com.zarn.shopdesk.e2e', profiles: [{ profileId: 'p', officialPort: true }] })
      .legacyShopFixture, false);
    assert.equal(view({}).legacyShopFixture, false);
  });
});

describe('pluginStepStatus', () => {
  // [case, profiles, configured, detecting, text]
  const cases = [
    ['all enabled or connected', [{ officialPlugin: 'enabled' }, { officialPlugin: 'missing', officialPort: true }],
      true, false, '已启用'],
    ['some enabled', [{ officialPlugin: 'enabled' }, { officialPlugin: 'disabled' }], true, true, '部分启用'],
    ['none while detecting', [{ officialPlugin: 'disabled' }], true, true, '检测中'],
    ['no profiles, not read yet', [], null, false, '待核验'],
    ['no profiles, read', [], false, false, '未启用'],
    ['an unknown plug-in state', [{ officialPlugin: 'unknown' }], true, false, '待核验'],
    ['all disabled', [{ officialPlugin: 'disabled' }], true, false, '未启用'],
  ];
  for (const [name, profiles, configured, detecting, text] of cases) {
    test(name, () => assert.equal(pluginStepStatus(profiles, configured, detecting), text));
  }
});

describe('refreshShopSources', () => {
  const LOGIN_A = { accountId: ACCOUNT };
  const shopList = (...malls) => ({ platform: 1, mallList: malls.map(([mallId, subjectId, mallName]) => ({ mallId, subjectId, mallName })) });
  const AUTHORISED = [{ platform: 1, mallId: 'm-a', name: '甲店' }, { platform: 1, mallId: 'm-b', name: '' },
    { platform: 3, mallId: 'm-s', name: '半托店' }];

  // A reader over scripted commands; `shops` maps a profile to its answer
  // (an Error fails the query). A query stays open for one turn of the event
  // loop, so that queries sent together are seen open together.
  function reader({ accountShops = () => AUTHORISED, profiles, shops = {}, login = LOGIN_A } = {}) {
    const state = { sources: ['old'], loading: false, message: 'old' };
    const world = { login, queries: [], active: 0, mostAtOnce: 0, accountShopReads: 0 };
    const refresh = createShopSourceReader({
      state,
      currentLogin: () => world.login,
      legacyShopFixture: () => false,
      currentProfiles: () => profiles,
      accountShops: async () => { world.accountShopReads += 1; return accountShops(); },
      refreshProfiles: async () => (typeof profiles === 'function' ? profiles() : profiles),
      getShops: async (profileId) => {
        world.queries.push(profileId);
        world.active += 1;
        world.mostAtOnce = Math.max(world.mostAtOnce, world.active);
        await new Promise((resolve) => { setImmediate(resolve); });
        world.active -= 1;
        const answer = shops[profileId];
        if (answer instanceof Error) throw answer;
        return answer;
      },
    });
    return { refresh, state, world };
  }
  const port = (profileId, officialPlugin = 'enabled') => ({ profileId, officialPort: true, officialPlugin });

  // [case, reader inputs, the sources as [profile, mall, name], the message]
  const cases = [
    ['authorised full-managed shops with a subject, named by the account, the plug-in or the id',
      { profiles: [port('p1'), port('p2')],
        shops: { p1: shopList(['m-a', 's1', 'x']), p2: shopList(['m-b', 's2', '乙店'], ['m-s', 's3', ''], ['m-a', '', '']) } },
      [['p1', 'm-a', '甲店'], ['p2', 'm-b', '乙店']], ''],
    ['a failed query among found sources', { profiles: [port('p1'), port('p2')],
      shops: { p1: shopList(['m-a', 's1', '']), p2: new Error('插件查询已失效，请重新查询') } },
    [['p1', 'm-a', '甲店']], '部分浏览器店铺未读取成功，可刷新重试。'],
    ['an enabled plug-in that is not connected counts as a failure', { profiles: [port('p1'),
      { profileId: 'p2', officialPort: false, officialPlugin: 'enabled' }], shops: { p1: shopList() } },
    [], '未读取到可选店铺，请检查浏览器中的 Temu 登录和插件连接后刷新。'],
    ['a semi-managed shop list counts as a failure', { profiles: [port('p1')], shops: { p1: { platform: 3, mallList: [] } } },
      [], '未读取到可选店铺，请检查浏览器中的 Temu 登录和插件连接后刷新。'],
    ['no failure and nothing authorised found', { profiles: [port('p1')], shops: { p1: shopList(['m-z', 's1', '']) } },
      [], '当前插件返回的店铺中，没有此工具箱账号已授权的全托店铺。'],
    ['no connected plug-in', { profiles: [{ profileId: 'p1', officialPlugin: 'missing' }] },
      [], '暂无已连接的 Temu 插件。请在浏览器管理打开已配置的后台后刷新。'],
    ['the profiles cannot be read', { profiles: null }, [], '无法读取本机浏览器配置，请刷新重试。'],
    ['the account shops cannot be read', { profiles: [port('p1')], accountShops: () => { throw new Error('x'); } },
      [], '无法读取当前工具箱账号的店铺授权，请刷新重试。'],
  ];
  for (const [name, inputs, sources, message] of cases) {
    test(name, async () => {
      const { refresh, state } = reader(inputs);
      await refresh();
      assert.deepEqual(state.sources.map((s) => [s.profileId, s.mallId, s.name]), sources);
      assert.equal(state.message, message);
      assert.equal(state.loading, false);
    });
  }

  test('two callers share one reading; the queries go two at a time in profile order', async () => {
    const profiles = [port('p1'), port('p2'), port('p3')];
    const { refresh, world } = reader({ profiles, shops: { p1: shopList(), p2: shopList(), p3: shopList() } });
    const [first, second] = await Promise.all([refresh(), refresh()]);
    assert.equal(first, second);
    assert.equal(world.accountShopReads, 1);
    assert.deepEqual(world.queries, ['p1', 'p2', 'p3']);
    assert.equal(world.mostAtOnce, 2);
    assert.deepEqual([...first.checkedProfiles], ['p1', 'p2', 'p3']);
    assert.deepEqual([...first.authorizedMallIds], ['m-a', 'm-b']);
  });

  test('a login that changes during the reading leaves the lists as they were', async () => {
    const { refresh, state, world } = reader({ profiles: [port('p1')], shops: { p1: shopList(['m-a', 's1', '']) } });
    const reading = refresh();
    world.login = { accountId: ACCOUNT };
    assert.equal(await reading, null);
    assert.deepEqual([state.sources, state.message], [['old'], '']);
  });

  test('signed out nothing is read', async () => {
    const { refresh, world } = reader({ login: null, profiles: [] });
    assert.equal(await refresh(), null);
    assert.equal(world.accountShopReads, 0);
  });
});
