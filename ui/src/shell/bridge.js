// The page side of the shell's bridge: the only module that knows how a call
// travels. Every call is one POST to the bridge endpoint; events and channel
// messages come back through one long poll per page. The native side never
// calls into the page, so the page exposes no global that other script could
// use to fake an event.

const BASE = location.protocol === 'shopdesk:' ? 'ipc://localhost/'
  : location.hostname === 'shopdesk.localhost' ? 'http://ipc.localhost/' // Windows backend
    : `${location.origin}/__ipc/`; // test bridge, or Vite's proxy to it

const POLL_RETRY_MS = 1000;

function isRawBody(value) {
  return value instanceof Uint8Array || value instanceof ArrayBuffer || value instanceof Blob;
}

async function post(path, body, headers) {
  const response = await fetch(BASE + path, { method: 'POST', headers, body });
  const text = await response.text();
  let value = null;
  if (text !== '') {
    try {
      value = JSON.parse(text);
    } catch {
      value = text;
    }
  }
  if (response.ok) return value;
  // Components show a string as it is and their own text for anything else;
  // the shell's refusals without a body still reach them as a string.
  throw typeof value === 'string' ? value : `IPC request failed with status ${response.status}`;
}

// Calls a named command. `args` is the argument object (keys whose value is
// undefined drop out through JSON.stringify) or a raw body: Uint8Array,
// ArrayBuffer or Blob. Resolves with the result, rejects with the error text;
// a transport failure rejects with the fetch's own error.
export function invoke(cmd, args = {}, { headers = {} } = {}) {
  const raw = isRawBody(args);
  return post(
    `cmd/${encodeURIComponent(cmd)}`,
    raw ? args : JSON.stringify(args ?? {}),
    { 'Content-Type': raw ? 'application/octet-stream' : 'application/json', ...headers },
  );
}

function shell(builtin, args = {}) {
  return post(`shell/${builtin}`, JSON.stringify(args), { 'Content-Type': 'application/json' });
}

// Handlers by event name, and open channels by id; the poll runs while
// either holds something.
const listeners = new Map();
const channels = new Map();
let nextChannel = 1;
let lastSeq = 0;
let polling = false;

function wanted() {
  return listeners.size > 0 || channels.size > 0;
}

function deliver(message) {
  if (message.kind === 'event') {
    for (const handler of [...(listeners.get(message.event) ?? [])]) {
      try {
        handler(message.payload);
      } catch (error) {
        console.error(error);
      }
    }
  } else if (message.kind === 'channel') {
    const channel = channels.get(message.channel);
    if (channel) {
      try {
        channel.onmessage(message.message);
      } catch (error) {
        console.error(error);
      }
    }
  }
}

async function pollLoop() {
  while (wanted()) {
    let messages;
    try {
      messages = await shell('poll', { after: lastSeq });
    } catch {
      await new Promise((resolve) => { setTimeout(resolve, POLL_RETRY_MS); });
      continue;
    }
    for (const message of Array.isArray(messages) ? messages : []) {
      if (typeof message?.seq !== 'number' || message.seq <= lastSeq) continue;
      lastSeq = message.seq;
      deliver(message);
    }
  }
  polling = false;
}

function startPolling() {
  if (polling) return;
  polling = true;
  pollLoop();
}

// Registers a handler for a named event. Resolves with a function that
// removes it; the shell hears of the first handler of a name and of the
// removal of its last one.
export async function listen(event, handler) {
  let handlers = listeners.get(event);
  if (!handlers) {
    handlers = new Set();
    listeners.set(event, handlers);
    try {
      await shell('event.listen', { event });
    } catch (error) {
      if (handlers.size === 0) listeners.delete(event);
      throw error;
    }
  }
  handlers.add(handler);
  startPolling();
  let removed = false;
  return () => {
    if (removed) return;
    removed = true;
    handlers.delete(handler);
    if (handlers.size === 0 && listeners.get(event) === handlers) {
      listeners.delete(event);
      shell('event.unlisten', { event }).catch(() => {});
    }
  };
}

// A message channel passed as an argument value: the command's messages go
// to `onmessage` until the channel is closed.
export class Channel {
  constructor(onmessage) {
    this.id = nextChannel++;
    this.onmessage = onmessage;
    channels.set(this.id, this);
    startPolling();
  }

  close() {
    channels.delete(this.id);
  }

  toJSON() {
    return { __channel: this.id };
  }
}

export const appInfo = {
  version: () => shell('app.version'),
  identifier: () => shell('app.identifier'),
};

// The window the page runs in; the shell acts on the calling view's own
// window whatever the page sends.
export function currentWindow() {
  return {
    minimize: () => shell('window.minimize'),
    toggleMaximize: () => shell('window.toggle_maximize'),
    close: () => shell('window.close'),
  };
}

export const DRAG_REGION = 'data-shell-drag-region';
const DRAG_THRESHOLD_PX = 3;

// Makes elements that carry DRAG_REGION themselves (children do not inherit
// it) drag the window, and a double click on them toggle maximise. The drag
// starts on the first motion, not on the press: a move-drag begun on the
// press swallows the second press of a double click, and then the toggle
// could not happen exactly once.
export function installDragRegions(doc = document) {
  let armed = null;
  const ignore = () => {};
  doc.addEventListener('mousedown', (event) => {
    armed = null;
    if (event.button !== 0) return;
    const { target } = event;
    if (!(target instanceof Element) || !target.hasAttribute(DRAG_REGION)) return;
    event.preventDefault();
    if (event.detail === 2) {
      shell('window.double_click_maximize').catch(ignore);
      return;
    }
    armed = { x: event.screenX, y: event.screenY };
  }, true);
  doc.addEventListener('mousemove', (event) => {
    if (!armed) return;
    if ((event.buttons & 1) === 0) {
      armed = null;
      return;
    }
    if (Math.hypot(event.screenX - armed.x, event.screenY - armed.y) < DRAG_THRESHOLD_PX) return;
    armed = null;
    shell('window.start_dragging').catch(ignore);
  }, true);
  doc.addEventListener('mouseup', () => { armed = null; }, true);
}
