// Test peer of the native host. A test drives it through `peer` (reached with
// a DevTools evaluate on this service worker): it opens native ports, sends
// what the test asks for, answers the host's questions and tasks by itself,
// and keeps every message it received so the test can read them back.

const HOST_NAME = 'com.zarn.shopdesk';

// Overview modules in the form the host maps: keyed by module name, each with
// a status and, where a module was skipped, the code that says why.
const OVERVIEW_MODULES = {
  SALE_BASE: { status: 'SUCCESS' },
  SALES_TREND: { status: 'SKIPPED', error: { code: 'close' } },
  ACTIVITY: { status: 'SUCCESS' },
  ADS: { status: 'FAILED', error: { code: 'ADS_UNAVAILABLE' } },
};

// Canned replies to query_request, by action: the reply's body, ok with the
// data the host reads, or an error with a code.
const cannedAnswers = {
  CHECK_TEMU_LOGIN: () => ({ ok: true, data: { loggedIn: true } }),
  PREFILL_TEMU_LOGIN: () => ({ ok: true, data: { filled: true } }),
  SYNC_OVERVIEW: (request) => ({
    ok: true,
    data: {
      subjectId: request.data?.subjectId ?? null,
      mallId: request.data?.mallId ?? null,
      modules: OVERVIEW_MODULES,
    },
  }),
  UPLOAD_COMPLIANCE: (request) => ({
    ok: true,
    data: { submittedCount: (request.data?.conditions?.spu_id_list ?? []).length },
  }),
};

const connections = new Map();
let nextConnection = 1;

function answerQuery(conn, request) {
  const canned = cannedAnswers[request.action];
  const body = canned ? canned(request) : { ok: false, error: { code: 'UNSUPPORTED_ACTION' } };
  post(conn, { type: 'query_result', requestId: request.requestId, ...body });
}

// The shop-context probe is answered with the session this port last sent,
// which is what the page the extension runs in would report.
function answerDispatch(conn, task) {
  if (task?.action !== 'READ_SHOP_CONTEXT' || !conn.session) return;
  post(conn, {
    version: 4,
    type: 'probe_result',
    taskId: task.taskId,
    attemptId: task.attemptId,
    context: conn.session,
  });
}

function post(conn, message) {
  conn.sent.push(message);
  try {
    conn.port.postMessage(message);
  } catch (e) {
    conn.postErrors.push(String(e?.message ?? e));
  }
}

function onMessage(conn, message) {
  conn.received.push(message);
  if (message?.type === 'query_request') answerQuery(conn, message);
  else if (message?.type === 'task_dispatch') answerDispatch(conn, message.task);
  wake(conn);
}

function wake(conn) {
  const waiters = conn.waiters;
  conn.waiters = [];
  for (const w of waiters) w();
}

function snapshot(conn) {
  return {
    received: conn.received,
    sent: conn.sent,
    disconnected: conn.disconnected,
    disconnectError: conn.disconnectError,
    postErrors: conn.postErrors,
  };
}

function connection(id) {
  const conn = connections.get(id);
  if (!conn) throw new Error(`no connection ${id}`);
  return conn;
}

self.peer = {
  connect() {
    const id = nextConnection++;
    const conn = {
      port: chrome.runtime.connectNative(HOST_NAME),
      received: [],
      sent: [],
      postErrors: [],
      disconnected: false,
      disconnectError: null,
      session: null,
      waiters: [],
    };
    conn.port.onMessage.addListener((m) => onMessage(conn, m));
    conn.port.onDisconnect.addListener(() => {
      conn.disconnected = true;
      conn.disconnectError = chrome.runtime.lastError?.message ?? null;
      wake(conn);
    });
    connections.set(id, conn);
    return id;
  },

  send(id, message) {
    const conn = connection(id);
    if (message?.version === 2 && message?.type === 'session') {
      const { version, type, ...session } = message;
      conn.session = session;
    }
    post(conn, message);
  },

  // Resolves once `count` messages have arrived or the port closed; the
  // caller's deadline is the only time limit.
  async waitFor(id, count, timeoutMs) {
    const conn = connection(id);
    const deadline = Date.now() + timeoutMs;
    while (conn.received.length < count && !conn.disconnected && Date.now() < deadline) {
      await new Promise((resolve) => {
        conn.waiters.push(resolve);
        setTimeout(resolve, Math.max(0, deadline - Date.now()));
      });
    }
    return snapshot(conn);
  },

  state(id) {
    return snapshot(connection(id));
  },
};
