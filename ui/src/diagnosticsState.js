// The diagnostics tab's own operation state. The tab exists only while it is
// shown, but this state lives as long as the frame: the frame creates it once
// and hands it to each instance of the tab.
import { reactive } from 'vue';

// The key under which the frame provides the state to the tab.
export const DIAGNOSTICS_STATE = Symbol('diagnostics state');

const DAY_MS = 86400000;
const BUSINESS_DAY = new Intl.DateTimeFormat('en-CA', {
  timeZone: 'Asia/Shanghai', year: 'numeric', month: '2-digit', day: '2-digit',
});

// YYYY-MM-DD of the calendar day in Asia/Shanghai of `instant` (ms).
export function shanghaiDate(instant) {
  const parts = Object.fromEntries(BUSINESS_DAY.formatToParts(new Date(instant)).map((part) => [part.type, part.value]));
  return `${parts.year}-${parts.month}-${parts.day}`;
}

export function createDiagnosticsState(now = Date.now()) {
  const yesterday = shanghaiDate(now - DAY_MS);
  return reactive({
    yesterday,
    salesDate: yesterday,
    salesSaving: false,
    probing: false,
    probeResult: '',
    diagnosticsError: '',
    enqueueing: false,
    subjectFilter: 'all',
  });
}
