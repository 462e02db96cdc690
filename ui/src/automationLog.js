// What the automation log dialog makes of the cloud's run and push records:
// label tables, the exception and success tests, the result and failure
// texts of a push, its shown metrics, and the reading of every log page.
import { METRIC_CATALOGUE, metricValue } from './rulesModel.js';

export const LOG_PAGE_RECORDS = 10;

const STATUS_LABELS = {
  QUEUED: '待执行', RUNNING: '执行中', SUCCEEDED: '成功', FAILED: '失败', EXPIRED: '已过期', UNCERTAIN: '待核对', CANCELLED: '已取消',
};
const DELIVERY_LABELS = {
  ACCEPTED: '微信已受理', PENDING: '待发送', SENDING: '发送中', FAILED: '发送失败', UNKNOWN: '待核对', SKIPPED: '未发送', DISABLED: '未开启',
};
const REASONS = {
  'Java 尚无本轮今日销量': '暂无今日销量数据，请在 Temu 销售管理中核对今日销量。',
  'Java 尚无完整的昨日销量': '暂无昨日销量数据，请在 Temu 销售管理中核对销量趋势。',
  '同步已完成，读取 Java 销量数据失败': '查询销量失败，请稍后重试。',
};

export const statusLabel = (status) => STATUS_LABELS[status] ?? status;
export const deliveryLabel = (state) => DELIVERY_LABELS[state];
export const shownReason = (reason) => REASONS[reason] ?? reason;

export const pendingRun = (run) => run.status === 'QUEUED' || run.status === 'RUNNING';
export const failedRun = (run) => !pendingRun(run) && run.status !== 'SUCCEEDED';

export const failedPush = (push) => ['FAILED', 'UNKNOWN', 'SKIPPED'].includes(push.deliveryState)
  || ['FAILED', 'EXPIRED', 'CANCELLED'].includes(push.status);
export const successfulPush = (push) => push.status === 'SUCCEEDED' && push.deliveryState === 'ACCEPTED';

export function pushResult(push) {
  if (successfulPush(push)) return '成功';
  const failed = failedPush(push);
  if (push.deliveryState === 'ACCEPTED' && failed) return '失败 · 已告警';
  if (failed) return '失败';
  if (push.status === 'SUCCEEDED' && push.deliveryState === 'DISABLED') return '报告已生成';
  if (deliveryLabel(push.deliveryState)) return deliveryLabel(push.deliveryState);
  if (push.status === 'SUCCEEDED') return '报告已生成';
  return statusLabel(push.status);
}

export function pushFailureReason(push) {
  if (!failedPush(push)) return '—';
  const failing = (push.stores ?? []).find((store) => store?.failureReason);
  const reason = failing ? shownReason(failing.failureReason) : '';
  if (reason && push.deliveryNote && ['FAILED', 'UNKNOWN'].includes(push.deliveryState)) {
    return `${reason}。${push.deliveryNote}`;
  }
  return reason || push.deliveryNote || '—';
}

export function shownMetrics(push) {
  if (Array.isArray(push.metrics) && push.metrics.length > 0) {
    return METRIC_CATALOGUE.filter((metric) => push.metrics.includes(metric.key));
  }
  const records = [push.totals, ...(push.stores ?? [])].filter(Boolean);
  return METRIC_CATALOGUE.filter((metric) => records.some((record) => metricValue(record, metric.key) !== null));
}

// Reads page 1, 2, ... through `readPage(page)` while `current()` holds,
// keyed by id (a repeated id keeps its first place); `check(record)` may
// throw to end the read. A short page ends it; a full page that brings no
// new id fails, so a cloud that ignores the page can't keep it reading.
// Gives null when the read stopped being current.
export async function readAllLogPages(readPage, { current, check }) {
  const records = new Map();
  for (let page = 1; current(); page += 1) {
    const answer = await readPage(page);
    if (!current()) return null;
    const list = Array.isArray(answer) ? answer : [];
    let added = 0;
    for (const record of list) {
      check(record);
      if (!records.has(record.id)) added += 1;
      records.set(record.id, record);
    }
    if (list.length < LOG_PAGE_RECORDS) return [...records.values()];
    if (added === 0) throw new Error('日志分页读取失败，请刷新重试。');
  }
  return null;
}
