// Which shops can be worked on from this computer, joined from three sources
// that change on their own: the cloud's device status, the live extension
// connections of the local snapshot, and the managed browser profiles. Every
// function here is pure over plain inputs, so the frame recomputes them when
// any source moves and the tabs receive finished lists.

export const FULL_MANAGED = 1;
const E2E_IDENTIFIER = 'com.zarn.shopdesk.e2e';

const hasShop = (connection) => Boolean(connection?.subjectId) && Boolean(connection?.shopId);

export function deviceAuthorized(cloudStatus) {
  return cloudStatus?.status === 'connected';
}

export function authorizedShops(cloudStatus, accountShops) {
  if (deviceAuthorized(cloudStatus)) return cloudStatus.shops ?? [];
  return accountShops ?? [];
}

export function authorizationAvailable(cloudStatus, { loading, error }) {
  return deviceAuthorized(cloudStatus) || (!loading && !error);
}

// The signed-in account's own connections that name a shop, the first of
// each (account, subject, shop) in snapshot order.
export function accountConnections(connections, account) {
  const seen = new Set();
  const result = [];
  for (const connection of connections ?? []) {
    if (connection.accountId !== account || !hasShop(connection)) continue;
    const key = JSON.stringify([connection.accountId, connection.subjectId, connection.shopId]);
    if (seen.has(key)) continue;
    seen.add(key);
    result.push(connection);
  }
  return result;
}

export function dispatchConnections(connections, account, snapshotError) {
  if (!account || snapshotError) return [];
  return (connections ?? []).filter((connection) =>
    connection.desktopDispatch === true || connection.accountId === account);
}

export function connectedShops(dispatch, cloudStatus, account) {
  if (!account || !deviceAuthorized(cloudStatus)) return [];
  const shops = cloudStatus.shops ?? [];
  const result = [];
  for (const connection of dispatch) {
    if (!hasShop(connection)) continue;
    const shop = shops.find((entry) => entry.platform === FULL_MANAGED && entry.mallId === connection.shopId);
    if (!shop) continue;
    result.push({ ...connection, accountId: account, name: shop.name ?? null });
  }
  return result;
}

export function linkableShops(connected) {
  const counts = new Map();
  for (const shop of connected) counts.set(shop.shopId, (counts.get(shop.shopId) ?? 0) + 1);
  return connected.filter((shop) => counts.get(shop.shopId) === 1);
}

export function probeTargets(linkable, ownConnections) {
  return [
    ...linkable.filter((shop) => shop.desktopDispatch === true),
    ...ownConnections.filter((connection) => connection.desktopDispatch !== true),
  ];
}

export function connectionsKnown(snapshotLoading, snapshotError) {
  return !snapshotLoading && !snapshotError;
}

export function linkedTargets(cloudStatus, profiles) {
  const ids = new Set((profiles ?? []).map((profile) => profile.profileId));
  return (cloudStatus?.targets ?? []).filter((target) =>
    target.platform === FULL_MANAGED && ids.has(target.profileId));
}

export function legacyShopFixture(identifier, profiles) {
  return identifier === E2E_IDENTIFIER && !(profiles ?? []).some((profile) => profile.officialPort);
}

// Status of the first set-up step: are the official plug-ins enabled?
export function pluginStepStatus(profiles, configured, detecting) {
  const list = profiles ?? [];
  const enabled = list.filter((profile) => profile.officialPlugin === 'enabled' || profile.officialPort).length;
  if (enabled > 0) return enabled === list.length ? '已启用' : '部分启用';
  if (detecting) return '检测中';
  if (configured == null || list.some((profile) => profile.officialPlugin === 'unknown')) return '待核验';
  return '未启用';
}

export function targetConnectionState(target, connections) {
  const ofProfile = connections.filter((connection) => connection.profileId === target.profileId);
  const matching = ofProfile.filter((connection) =>
    connection.subjectId === target.subjectId && connection.shopId === target.mallId);
  if (matching.length === 1) return 'connected';
  if (matching.length > 1) return 'conflict';
  if (ofProfile.some(hasShop)) return 'different-shop';
  if (ofProfile.length > 0) return 'awaiting-shop';
  return 'offline';
}

const TARGET_TEXTS = [
  ['connected', '已连接'],
  ['conflict', '会话重复，待核对'],
  ['different-shop', '当前店铺与关联不符'],
  ['awaiting-shop', '插件在线，待识别店铺'],
];

// The "任务执行会话" text of one authorised shop. `view` holds the values
// derived above: snapshotLoading, connectionsKnown, deviceAuthorized,
// linkedTargets, dispatchConnections, connectedShops.
export function shopSessionStatus(shop, view) {
  if (shop.platform !== FULL_MANAGED) return '暂未接入';
  if (view.snapshotLoading) return '正在确认会话';
  if (!view.connectionsKnown) return '暂无法确认店铺连接';
  if (!view.deviceAuthorized) return '待设备授权';
  const targets = view.linkedTargets.filter((target) => target.mallId === shop.mallId);
  const states = new Set(targets.map((target) => targetConnectionState(target, view.dispatchConnections)));
  for (const [state, text] of TARGET_TEXTS) if (states.has(state)) return text;
  if (targets.length > 0) return '未连接';
  const seen = view.connectedShops.filter((connected) => connected.shopId === shop.mallId).length;
  if (seen > 1) return '会话重复，待核对';
  return seen === 1 ? '已连接' : '未连接';
}

// Every derived value at once, from the frame's inputs.
export function deriveShopStatus({
  account, connections, snapshotLoading, snapshotError, cloudStatus, profiles, identifier,
  accountShops, accountShopsLoading, accountShopsError,
}) {
  const dispatch = dispatchConnections(connections, account, snapshotError);
  const connected = connectedShops(dispatch, cloudStatus, account);
  const linkable = linkableShops(connected);
  const own = accountConnections(connections, account);
  return {
    deviceAuthorized: deviceAuthorized(cloudStatus),
    authorizedShops: authorizedShops(cloudStatus, accountShops),
    authorizationAvailable: authorizationAvailable(cloudStatus,
      { loading: accountShopsLoading, error: accountShopsError }),
    accountConnections: own,
    dispatchConnections: dispatch,
    connectedShops: connected,
    linkableShops: linkable,
    probeTargets: probeTargets(linkable, own),
    connectionsKnown: connectionsKnown(snapshotLoading, snapshotError),
    linkedTargets: linkedTargets(cloudStatus, profiles),
    legacyShopFixture: legacyShopFixture(identifier, profiles),
    snapshotLoading,
  };
}
