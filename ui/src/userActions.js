// Reports the user's decisions: a trusted click on a control, or a trusted
// form submit, that carries data-log-action. Capture-phase document listeners
// run before any component's own handler and also when a component stops the
// event; the report is never awaited, so it cannot delay the action.
import { recordUserAction } from './commands.js';

const LOGGED_CONTROL = 'button[data-log-action], a[data-log-action]';

function report(action, send) {
  if (!action) return;
  try {
    Promise.resolve(send(action)).catch(() => {});
  } catch {
    // a report that cannot even be sent is dropped like a failed one
  }
}

export function installUserActionReporter(doc = document, send = recordUserAction) {
  doc.addEventListener('click', (event) => {
    if (!event.isTrusted || !(event.target instanceof Element)) return;
    report(event.target.closest(LOGGED_CONTROL)?.getAttribute('data-log-action'), send);
  }, true);
  doc.addEventListener('submit', (event) => {
    if (!event.isTrusted || !(event.target instanceof HTMLFormElement)) return;
    report(event.target.getAttribute('data-log-action'), send);
  }, true);
}
