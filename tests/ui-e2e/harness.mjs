// The page in headless Debian Chromium, two ways: against a recording stub of
// the command layer (every call recorded as {name, args}, answers scripted),
// and through the real test bridge (shopdesk-test-bridge), which runs the
// program's own set-up, router and log sinks behind the page.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { connect, createServer } from 'node:net';
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

import { diagnosticText } from '../support/diagnostic-logs.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = join(here, '..', '..');

export const CHROMIUM = process.env.SHOPDESK_CHROMIUM || '/usr/bin/chromium';
export const UI_DIST = process.env.SHOPDESK_UI_DIST || join(repo, 'build', 'ui', 'dist');
export const UI_SRC = join(repo, 'ui', 'src');
export const TEST_BRIDGE = process.env.SHOPDESK_TEST_BRIDGE
  || join(repo, 'build', 'tests', 'bridge', 'shopdesk-test-bridge');
export const FAKE_CLOUD = process.env.SHOPDESK_FAKE_CLOUD
  || join(repo, 'build', 'tests', 'peers', 'fake-cloud-server');
export const UPDATE_SERVER = process.env.SHOPDESK_UPDATE_SERVER
  || join(repo, 'build', 'tests', 'peers', 'update-server-program');
// How long any one wait of a test may take: long enough for a machine busy
// with other builds; a step that takes this long has failed. Playwright's own
// waits (locators, waitForFunction) get the same through each context.
export const PATIENCE_MS = 30000;

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
};

export async function launchChromium() {
  return chromium.launch({
    executablePath: CHROMIUM,
    timeout: PATIENCE_MS,
    args: ['--no-sandbox', '--no-first-run', '--disable-background-networking'],
  });
}

// Polls `probe` (sync or async) until it gives a value; after PATIENCE_MS
// throws with `describe()`.
export async function until(probe, describe) {
  const deadline = Date.now() + PATIENCE_MS;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(describe());
    await new Promise((resolve) => { setTimeout(resolve, 50); });
  }
}

// Requests that the page issued before it have reached their server once
// this call is answered; answers that reached the page before it have been
// read, as the page reads its own (the whole body).
export async function settle(page) {
  await page.evaluate(() => fetch('/__ipc/cmd/settle', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}',
  }).then((response) => response.text()));
}

// ---------------------------------------------------------------------------
// Recording stub

export const STUB_ORIGIN = 'http://shopdesk.test';
const BLANK_PAGE = '/blank.html';

// Thrown (or returned through `fail`) by a scripted answer: the call fails
// with this text, as the program's router fails a command.
export class CommandError {
  constructor(text) { this.text = text; }
}
export const fail = (text) => () => { throw new CommandError(text); };
// An answer that never comes, for "the action does not wait" cases.
export const never = () => new Promise(() => {});

function fileResponse(root, path, fallback) {
  const file = normalize(join(root, path));
  if (!file.startsWith(root)) return null;
  try {
    if (statSync(file).isFile()) {
      return { status: 200, contentType: MIME[extname(file)] ?? 'application/octet-stream', body: readFileSync(file) };
    }
  } catch {
    // not there: the fallback below
  }
  return fallback ? fileResponse(root, fallback, null) : null;
}

// Serves the built page (or, under /src/, the page's source modules) at
// STUB_ORIGIN and answers /__ipc/ like the program's bridge: commands from
// `answers` (name -> (args, call) => value), built-ins from `builtins`, and
// the poll from the messages the test emits.
export class CommandStub {
  constructor({ answers = {}, builtins = {}, dist = UI_DIST } = {}) {
    this.dist = dist;
    this.answers = answers;
    this.builtins = {
      'app.version': () => '0.1.1',
      'app.identifier': () => 'com.zarn.shopdesk',
      ...builtins,
    };
    this.calls = [];
    this.builtinCalls = [];
    this.messages = [];
    this.polls = [];
    this.pollFailures = 0;
    this.seen = [];
  }

  // On a browser context or a single page.
  async install(target) {
    await target.route(`${STUB_ORIGIN}/**`, (route) => this.handle(route));
  }

  emit(event, payload) {
    this.pushMessage({ kind: 'event', event, payload });
  }

  sendOnChannel(channel, message) {
    this.pushMessage({ kind: 'channel', channel, message });
  }

  // A message with a number of the test's choice, for replays of old numbers.
  pushMessage(message, seq = this.messages.length + 1) {
    this.messages.push({ seq, ...message });
    const waiting = this.polls;
    this.polls = [];
    for (const poll of waiting) this.answerPoll(poll);
  }

  commandNames() {
    return this.calls.map((call) => call.name);
  }

  builtinNames() {
    return this.builtinCalls.map((call) => call.name);
  }

  // Resolves once a request matching `predicate` has reached the stub; after
  // PATIENCE_MS fails with what did reach it.
  waitFor(predicate) {
    const found = this.seen.find(predicate);
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const waiter = { predicate, resolve };
      waiter.timer = setTimeout(() => {
        this.waiters = this.waiters.filter((other) => other !== waiter);
        const seen = this.seen.map((entry) => entry.name ?? entry.kind).join(', ');
        reject(new Error(`no request matching ${predicate} reached the stub; it saw: ${seen}`));
      }, PATIENCE_MS);
      this.waiters = [...(this.waiters ?? []), waiter];
    });
  }

  note(entry) {
    this.seen.push(entry);
    this.waiters = (this.waiters ?? []).filter((waiter) => {
      if (!waiter.predicate(entry)) return true;
      clearTimeout(waiter.timer);
      waiter.resolve(entry);
      return false;
    });
  }

  answerPoll({ route, after }) {
    const pending = this.messages.filter((message) => message.seq > after);
    if (pending.length === 0) {
      this.polls.push({ route, after });
      return;
    }
    route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(pending) }).catch(() => {});
  }

  async reply(route, answer, call) {
    try {
      const value = await answer(call.args, call);
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(value ?? null) });
    } catch (error) {
      if (!(error instanceof CommandError)) throw error;
      await route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify(error.text) });
    }
  }

  async handle(route) {
    const request = route.request();
    const { pathname } = new URL(request.url());
    if (pathname.startsWith('/__ipc/')) return this.handleIpc(route, request, pathname.slice('/__ipc/'.length));
    if (pathname === BLANK_PAGE) {
      return route.fulfill({ status: 200, contentType: MIME['.html'], body: '<!doctype html><html><body></body></html>' });
    }
    const page = pathname.startsWith('/src/')
      ? fileResponse(UI_SRC, pathname.slice('/src/'.length), null)
      : fileResponse(this.dist, pathname.slice(1) || 'index.html', 'index.html');
    if (!page) return route.fulfill({ status: 404, body: '' });
    return route.fulfill(page);
  }

  async handleIpc(route, request, path) {
    const body = request.postDataBuffer() ?? Buffer.alloc(0);
    const headers = request.headers();
    const json = (headers['content-type'] ?? '').startsWith('application/json');
    const args = json ? JSON.parse(body.toString('utf8') || '{}') : body;
    if (path.startsWith('cmd/')) {
      const call = { name: decodeURIComponent(path.slice(4)), args, headers };
      this.calls.push(call);
      this.note({ kind: 'cmd', ...call });
      return this.reply(route, this.answers[call.name] ?? (() => null), call);
    }
    const name = path.slice('shell/'.length);
    if (name === 'poll') {
      if (this.pollFailures > 0) {
        this.pollFailures -= 1;
        this.note({ kind: 'poll-failed' });
        return route.fulfill({ status: 400, contentType: 'application/json', body: '"poll refused"' });
      }
      this.note({ kind: 'poll', after: args.after });
      return this.answerPoll({ route, after: args.after });
    }
    const call = { name, args };
    this.builtinCalls.push(call);
    this.note({ kind: 'builtin', ...call });
    return this.reply(route, this.builtins[name] ?? (() => null), call);
  }
}

const VIEWPORT = { width: 1500, height: 850 };

// Every context waits as long as the tests' own waits do.
export async function newContext(browser, options = {}) {
  const context = await browser.newContext({ viewport: VIEWPORT, ...options });
  context.setDefaultTimeout(PATIENCE_MS);
  return context;
}

// The stub cases of a suite share a browser context, in which a blank page
// stays open at STUB_ORIGIN. A new context costs Chromium three times what the
// case's page does, and the page suites are most of the test run. A case
// still gets a page to itself, its own routes and cleared storage. Cases with
// Playwright's clock, which belongs to the context, share a second context
// whose clock is paused before any page of it loads; a case's page there
// starts at the time the case before it left.
const sharedContexts = new WeakMap();
async function openSharedContext(browser, clock) {
  const context = await newContext(browser);
  const anchor = await context.newPage();
  if (clock) {
    await anchor.clock.install();
    await context.addInitScript(recordPendingTimers);
    await pausePageClock(anchor);
  }
  await new CommandStub().install(anchor);
  await anchor.goto(`${STUB_ORIGIN}${BLANK_PAGE}`);
  return context;
}
function sharedContext(browser, clock) {
  if (!sharedContexts.has(browser)) sharedContexts.set(browser, {});
  const shared = sharedContexts.get(browser);
  const kind = clock ? 'clock' : 'plain';
  shared[kind] ??= openSharedContext(browser, clock);
  return shared[kind];
}

// A page a case has closed waits in its context for the next case: a new tab
// (a renderer process of its own and the tab's side in the browser process)
// costs Chromium about as much again as loading the page into an open one. A
// page the case left open (it failed) is not taken again.
const idlePages = new WeakMap();
async function casePage(context) {
  if (!idlePages.has(context)) idlePages.set(context, []);
  const idle = idlePages.get(context);
  while (idle.length > 0) {
    const page = idle.pop();
    if (!page.isClosed()) return page;
  }
  return context.newPage();
}

// What a case does with "its context" when it shares one: its routes go on
// its page, and closing it ends the case's page and hands the tab back as a
// new one would be: without the case's routes, listeners and init scripts, at
// the context's viewport, with the pointer off every control.
function pageScope(page, context, initScripts) {
  const ownListeners = new Map(page.eventNames().map((name) => [name, page.rawListeners(name)]));
  let closed = false;
  return {
    route: (...args) => page.route(...args),
    async close() {
      if (closed || page.isClosed()) return;
      closed = true;
      for (const name of page.eventNames()) {
        for (const listener of page.rawListeners(name)) {
          if (!ownListeners.get(name)?.includes(listener)) page.off(name, listener);
        }
      }
      for (const script of initScripts) await script.dispose();
      // The case's page ends before its routes do: nothing it still sends
      // reaches the next case's stub. A route of the case may still wait on an
      // answer that never comes.
      await page.goto('about:blank');
      await page.unrouteAll({ behavior: 'ignoreErrors' });
      const size = page.viewportSize();
      if (size?.width !== VIEWPORT.width || size?.height !== VIEWPORT.height) await page.setViewportSize(VIEWPORT);
      await page.mouse.move(0, 0);
      idlePages.get(context).push(page);
    },
  };
}

// Runs in the page before its own code, over Playwright's clock: keeps the
// page's pending timers and intervals with their delays, so that a test can
// wait until the page has armed the timer it means to fire (untilTimer).
function recordPendingTimers() {
  const pending = new Map();
  const { setTimeout: once, setInterval: repeating, clearTimeout: clearOnce, clearInterval: clearRepeating } = window;
  window.setTimeout = (callback, delay, ...args) => {
    if (typeof callback !== 'function') return once(callback, delay, ...args);
    const id = once((...given) => { pending.delete(id); callback(...given); }, delay, ...args);
    pending.set(id, Number(delay) || 0);
    return id;
  };
  window.setInterval = (callback, delay, ...args) => {
    const id = repeating(callback, delay, ...args);
    pending.set(id, Number(delay) || 0);
    return id;
  };
  window.clearTimeout = (id) => { pending.delete(id); clearOnce(id); };
  window.clearInterval = (id) => { pending.delete(id); clearRepeating(id); };
  Object.defineProperty(window, '__pendingTimers', { value: pending });
}

// A page at STUB_ORIGIN served by a fresh stub. `toolboxWindow` plays the
// program's init script of a toolbox window. `clock` gives the page
// Playwright's clock, paused before any page code runs: no timer of the page
// fires unless the test moves the clock, however long the page takes to start.
export async function openStubPage(browser, { path = '/', toolboxWindow, clock = false, ...stubOptions } = {}) {
  const stub = new CommandStub(stubOptions);
  const context = await sharedContext(browser, clock);
  const page = await casePage(context);
  const initScripts = [];
  const scope = pageScope(page, context, initScripts);
  await stub.install(page);
  // What an earlier case of the shared context saved is not this case's.
  await page.goto(`${STUB_ORIGIN}${BLANK_PAGE}`);
  await page.evaluate(() => { localStorage.clear(); sessionStorage.clear(); });
  if (toolboxWindow) {
    initScripts.push(await page.addInitScript((value) => { window.toolboxWindow = value; }, toolboxWindow));
  }
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  await page.goto(`${STUB_ORIGIN}${path}`);
  return { stub, context: scope, page, errors };
}

// A stub page whose clock only the test moves.
export const openPausedStubPage = (browser, options = {}) => openStubPage(browser, { clock: true, ...options });

// Waits until a page with the clock holds a pending timer of `delay` ms. A
// test that moves the clock to fire a timer first waits for it here: moved
// before the page has armed it (the page still starting, an answer not yet
// read), the clock passes it by.
export async function untilTimer(page, delay) {
  try {
    await page.waitForFunction((ms) => [...window.__pendingTimers.values()].includes(ms), delay);
  } catch (error) {
    const pending = await page.evaluate(() => [...window.__pendingTimers.values()]).catch(() => '?');
    throw new Error(`the page never armed a ${delay} ms timer (pending: ${pending}): ${error.message}`);
  }
}

// The stub's recorded calls of one command.
export const callsOf = (stub, name) => stub.calls.filter((call) => call.name === name);

// Waits until `name` has been called `count` times.
export const untilCalls = (stub, name, count) => until(() => callsOf(stub, name).length >= count,
  () => `${name} called ${callsOf(stub, name).length} times, not ${count}`);

// Answers in turn, the last one from then on; a function entry is called.
export function inTurn(...answers) {
  let next = 0;
  return (args, call) => {
    const answer = answers[Math.min(next, answers.length - 1)];
    next += 1;
    return typeof answer === 'function' ? answer(args, call) : answer;
  };
}

// An answer the test gives later: `answer` for the stub, `resolve(value)`
// or `reject(text)` to deliver it.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((ok, refuse) => { resolve = ok; reject = refuse; });
  return {
    answer: () => promise,
    resolve,
    reject: (text) => reject(new CommandError(text)),
  };
}

// Stops the page's time where it stands (just ahead of it): from then on only
// the test moves it. The clock keeps running while the pause travels to the
// page; on a loaded machine it may have overtaken the target, so aim again.
// Done before the page loads, the pause carries over into it.
async function pausePageClock(page) {
  for (let attempt = 1; ; attempt += 1) {
    try {
      await page.clock.pauseAt(await page.evaluate(() => Date.now() + 500));
      return;
    } catch (error) {
      if (attempt >= 5 || !String(error).includes('fast-forward to the past')) throw error;
    }
  }
}

// A blank page from which a test imports the page's source modules.
export async function openModulePage(browser, options = {}) {
  return openStubPage(browser, { path: BLANK_PAGE, ...options });
}

// Builds tests/ui-e2e/fixtures/<name> with the page's own Vite, `@ui` naming
// ui/src, into a fresh folder; a stub serves it with `dist`.
export async function buildFixture(name) {
  const modules = join(repo, 'ui', 'node_modules');
  const { build } = await import(join(modules, 'vite', 'dist', 'node', 'index.js'));
  const { default: vue } = await import(join(modules, '@vitejs', 'plugin-vue', 'dist', 'index.mjs'));
  const outDir = mkdtempSync(join(tmpdir(), `shopdesk-ui-${name}-`));
  await build({
    root: join(here, 'fixtures', name),
    configFile: false,
    logLevel: 'warn',
    plugins: [vue()],
    resolve: { alias: { '@ui': UI_SRC, vue: join(modules, 'vue', 'dist', 'vue.runtime.esm-bundler.js') } },
    build: { outDir, emptyOutDir: true, assetsInlineLimit: 0, modulePreload: { polyfill: false } },
  });
  return { dist: outDir, remove: () => rmSync(outDir, { recursive: true, force: true }) };
}

// ---------------------------------------------------------------------------
// The real test bridge

// Starts shopdesk-test-bridge over a private HOME and XDG folders; it prints
// {"port":N,"token":"<hex>"} when ready and ends when its standard input closes.
// `env` adds to its environment (the fake cloud's origin, for one).
export async function startTestBridge({ env: extra = {} } = {}) {
  const home = mkdtempSync(join(tmpdir(), 'shopdesk-ui-e2e-'));
  const env = {
    ...process.env,
    ...extra,
    HOME: home,
    XDG_DATA_HOME: join(home, '.local', 'share'),
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_STATE_HOME: join(home, '.local', 'state'),
    XDG_RUNTIME_DIR: home,
  };
  const child = spawn(TEST_BRIDGE, [], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const [first] = await Promise.race([
    once(lines, 'line'),
    once(child, 'exit').then(([code]) => { throw new Error(`test bridge ended with ${code} before it was ready`); }),
  ]);
  const { port, token } = JSON.parse(first);
  const base = `http://127.0.0.1:${port}`;
  const control = async (method, path, body) => {
    const response = await fetch(`${base}${path}`, {
      method,
      headers: { 'x-shell-test-token': token, ...(body ? { 'Content-Type': 'application/json' } : {}) },
      body: body ? JSON.stringify(body) : undefined,
    });
    if (!response.ok) throw new Error(`${method} ${path}: ${response.status}`);
    return response.json();
  };
  return {
    base,
    home,
    control,
    async attach(label) {
      return (await control('POST', '/__test/attach', { label })).pageToken;
    },
    // Every line of the diagnostic category `prefix` ("user-actions",
    // "task-diagnostics") in the order written, wherever the data folder lies.
    logLines(prefix) {
      const lines = [];
      const walk = (dir) => {
        lines.push(...diagnosticText(dir, prefix).split('\n').filter(Boolean));
        for (const entry of readdirSync(dir, { withFileTypes: true })) {
          if (entry.isDirectory()) walk(join(dir, entry.name));
        }
      };
      walk(home);
      return lines;
    },
    // Waits until the lines of `prefix` satisfy `check`; fails after PATIENCE_MS.
    async logUntil(prefix, check) {
      return until(() => {
        const lines = this.logLines(prefix);
        return check(lines) ? lines : null;
      }, () => `${prefix} never held what was waited for:\n${this.logLines(prefix).join('\n')}`);
    },
    async stop() {
      child.stdin.end();
      if (child.exitCode === null) await once(child, 'exit');
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// A browser context for pages of the window whose page token is `token`. It
// takes the bridge's answers unencoded: the bridge's HTTP layer would
// otherwise compress every page file anew for each request, at a cost (seconds
// for the main script on a busy machine) that no window of the program pays,
// since none of them gets its files over HTTP.
export function openBridgeContext(browser, token) {
  return newContext(browser, { extraHTTPHeaders: { 'x-shell-page-token': token, 'accept-encoding': 'identity' } });
}

// A page of window `label`, opened through the bridge with that window's page
// token. With `dist` (a built fixture) the page's files come from there while
// its bridge calls still go to the program.
export async function openBridgePage(browser, bridge, label = 'main', { dist } = {}) {
  const token = await bridge.attach(label);
  const context = await openBridgeContext(browser, token);
  if (dist) {
    await context.route((url) => url.origin === bridge.base && !url.pathname.startsWith('/__ipc/'), (route) => {
      const { pathname } = new URL(route.request().url());
      return route.fulfill(fileResponse(dist, pathname.slice(1) || 'index.html', 'index.html') ?? { status: 404, body: '' });
    });
  }
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  page.on('console', (message) => { if (message.type() === 'error') errors.push(message.text()); });
  await page.goto(`${bridge.base}/`);
  return { context, page, token, errors };
}

// ---------------------------------------------------------------------------
// A peer program of the tests: prints {"port":N} as its first line when it
// listens on loopback, and ends when its standard input closes.
async function startPeer(program, name) {
  const child = spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const [first] = await Promise.race([
    once(lines, 'line'),
    once(child, 'exit').then(([code]) => { throw new Error(`${name} ended with ${code} before it was ready`); }),
  ]);
  return {
    origin: `http://127.0.0.1:${JSON.parse(first).port}`,
    child,
    lines,
    async stop() {
      child.stdin.end();
      if (child.exitCode === null) await once(child, 'exit');
    },
  };
}

// ---------------------------------------------------------------------------
// The fake cloud program: prints {"port":N} when it listens, answers from
// scripts set through /__fake/script and ends when its standard input closes.
export async function startFakeCloud() {
  const { origin, stop } = await startPeer(FAKE_CLOUD, 'fake cloud');
  const control = async (method, path, body) => {
    const response = await fetch(`${origin}${path}`, {
      method, headers: body ? { 'Content-Type': 'application/json' } : {}, body: body ? JSON.stringify(body) : undefined,
    });
    if (!response.ok) throw new Error(`${method} ${path}: ${response.status}`);
    return response.json();
  };
  return {
    origin,
    // Replies of one method and path, in turn, the last one staying: each
    // {json} or {status, body}.
    script: (method, path, ...replies) => control('POST', '/__fake/script', { method, path, replies }),
    journal: () => control('GET', '/__fake/journal'),
    // Account 42 signs in with any password; the device pairs with the service
    // by itself and then reads `shops` with the token it got.
    async scriptLinkedAccount(shops) {
      const expiresAt = Math.floor(Date.now() / 1000) + 10_000_000;
      await scriptSignedInDevice(this, { expiresAt, shops });
    },
    stop,
  };
}

// ---------------------------------------------------------------------------
// A loopback relay in front of a peer (the fake cloud) that the test can cut:
// while cut, every connection it holds is reset and every new one is reset
// at once, as the program meets a service it can't reach; `restore()` lets
// connections through again.
export async function startCuttableRelay(target) {
  const { hostname, port } = new URL(target);
  const open = new Set();
  let cut = false;
  const server = createServer((client) => {
    if (cut) {
      client.resetAndDestroy();
      return;
    }
    const upstream = connect(Number(port), hostname);
    const pair = [client, upstream];
    for (const socket of pair) {
      open.add(socket);
      socket.on('error', () => {});
      socket.on('close', () => {
        open.delete(socket);
        for (const other of pair) if (other !== socket) other.destroy();
      });
    }
    client.pipe(upstream);
    upstream.pipe(client);
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    cut() {
      cut = true;
      // A side already ended has been shut down (pipe ends it when its peer
      // ends), and libuv must not reset a shut-down handle: node then spun
      // at exit closing it. That side closes plainly; the other is reset.
      for (const socket of open) {
        if (socket.writableEnded) socket.destroy();
        else socket.resetAndDestroy();
      }
    },
    restore() {
      cut = false;
    },
    async stop() {
      this.cut();
      server.close();
      await once(server, 'close');
    },
  };
}

// ---------------------------------------------------------------------------
// The local update server program: prints {"port":N}, says "no update" until
// `offer()` makes it offer 0.2.0 with a signed package, and ends when its
// standard input closes.
export async function startUpdateServer() {
  const { origin, child, lines, stop } = await startPeer(UPDATE_SERVER, 'update server');
  return {
    feedUrl: `${origin}/desktop-updates/latest.json`,
    async offer() {
      child.stdin.write('offer\n');
      await once(lines, 'line');
    },
    stop,
  };
}

// The fake cloud's answers for a password sign-in (account 42) and a device
// that pairs by itself and then reads `shops` (the device shops reply's data).
export const DEVICE_API = '/api/multistore_api/v1/temu-multistore';
export const PAIRINGS = `${DEVICE_API}/pairings`;
export async function scriptSignedInDevice(cloud, shops) {
  const pairings = PAIRINGS;
  await cloud.script('POST', '/api/tool_api/user/login', { json: { code: 0, data: { token: 'tok-1f2e' } } });
  await cloud.script('GET', '/api/tool_api/user/getUserInfo', { json: { code: 200, data: { userId: '42' } } });
  await cloud.script('POST', pairings, { json: { code: 0, data: { pairingCode: 'p'.repeat(43) } } });
  await cloud.script('POST', `${pairings}/exchange`,
    { json: { code: 0, data: { deviceToken: 'd'.repeat(43), deviceId: '7f1c2a3e-8d4b-4c7a-9e21-0b5d3f6a7c88' } } });
  await cloud.script('GET', `${DEVICE_API}/shops`, { json: { code: 0, data: shops } });
}

// ---------------------------------------------------------------------------
// What a button looks like at rest: its text, background and border colours
// (the pointer is moved off the page first, so no hover look counts).
export async function buttonLook(page, locator) {
  await page.mouse.move(0, 0);
  return locator.evaluate((element) => {
    const style = getComputedStyle(element);
    return { color: style.color, background: style.backgroundColor, border: style.borderTopColor };
  });
}
// The shared primary look: white text on the action colour.
export const PRIMARY_LOOK = { color: 'rgb(255, 255, 255)', background: 'rgb(47, 107, 255)', border: 'rgb(47, 107, 255)' };
