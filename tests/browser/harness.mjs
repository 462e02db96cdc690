// One test run against a real Chromium: a private data folder, the desktop
// driver playing the desktop program, a copy of the host that Chromium starts
// through the manifest in the user-data folder, and the test extension whose
// service worker the test drives over DevTools.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { once } from 'node:events';
import {
  chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { chromium } from 'playwright-core';

import { ORIGINS, extensionId, stampExtension } from '../peers/extension/stamp.mjs';
import { diagnosticText } from '../support/diagnostic-logs.mjs';

const run = promisify(execFile);
const here = dirname(fileURLToPath(import.meta.url));

export const HOST_NAME = 'com.zarn.shopdesk';
export const HOST_FILE = 'zarn-temu-native-host';
export const CHROMIUM = process.env.SHOPDESK_CHROMIUM || '/usr/bin/chromium';
// Long enough for a loaded machine; a step that takes this long has failed.
export const PATIENCE_MS = 30000;

export const hostBinary = process.env.SHOPDESK_HOST || join(here, '..', '..', 'build', 'native-host', HOST_FILE);
export const driverBinary = process.env.SHOPDESK_DRIVER || join(here, '..', '..', 'build', 'tests', 'peers', 'shopdesk-driver');

export const origin = (role) => `chrome-extension://${extensionId(role)}/`;

// The build's ids, as CMake passes them ("NAME=id,NAME=id"), must be the ids
// of the keys this suite holds, or Chromium cannot present the origins the
// host serves.
function idMismatch() {
  const built = Object.fromEntries(
    (process.env.SHOPDESK_EXTENSION_IDS ?? '').split(',').filter(Boolean).map((kv) => kv.split('=')),
  );
  const wrong = Object.entries(ORIGINS)
    .filter(([role, variable]) => built[variable] !== extensionId(role))
    .map(([role, variable]) => `${variable}=${built[variable] ?? '(not passed)'} (key gives ${extensionId(role)})`);
  return wrong.length === 0 ? null : wrong.join(', ');
}

// The one reason a route may not run: a build configured without
// cmake/test-settings.cmake carries ids whose keys this suite does not hold.
// CTest reports the route as skipped by the marker line; anything else that
// is wrong with the host or the driver fails the route.
const ID_SKIP_MARKER = 'route skipped: the build does not use the test extension ids';

export function skipUnlessTestIds(route) {
  const wrong = idMismatch();
  if (!wrong) return false;
  const banner = '*'.repeat(78);
  const text = [
    banner,
    `${ID_SKIP_MARKER} (${route})`,
    `  ${wrong}`,
    '  configure the build with -C cmake/test-settings.cmake to run it against Chromium',
    banner,
  ].join('\n');
  console.log(text);
  console.error(text);
  return `${ID_SKIP_MARKER}: ${wrong}`;
}

// What the host copy says when started directly with an origin and closed
// input: a route it serves ends normally or complains about its peer, one it
// does not serve refuses the origin.
export async function probeHost(hostOrigin, { registration = null } = {}) {
  const probe = new TestRun();
  try {
    const hostPath = probe.installHost({ registration });
    return await new Promise((resolve) => {
      const child = spawn(hostPath, [hostOrigin], { env: probe.env, stdio: ['ignore', 'ignore', 'pipe'] });
      let stderr = '';
      child.stderr.on('data', (d) => { stderr += d; });
      child.on('close', (code) => resolve({ code, stderr: stderr.trim() }));
    });
  } finally {
    rmSync(probe.root, { recursive: true, force: true });
  }
}

// The commands the desktop driver knows, from its usage text.
export async function driverCommands() {
  const text = await run(driverBinary, []).then(({ stderr }) => stderr, (e) => `${e.stderr ?? ''}`);
  return new Set([...text.matchAll(/^ {2}([a-z][a-z-]*)/gm)].map((m) => m[1]));
}

// Fails unless the desktop driver offers every command a route drives.
export async function assertDriverCommands(...commands) {
  const known = await driverCommands();
  assert.deepEqual(commands.filter((c) => !known.has(c)), [], `the desktop driver lacks commands (${driverBinary})`);
}

export function readJsonLine(text) {
  const lines = text.split('\n').map((l) => l.trim()).filter(Boolean);
  if (lines.length === 0) throw new Error('driver printed nothing');
  return JSON.parse(lines[lines.length - 1]);
}

async function until(what, probe, timeoutMs = PATIENCE_MS) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function processInfo(pid) {
  try {
    const exe = readlinkSync(`/proc/${pid}/exe`);
    const args = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').slice(0, -1);
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    return { pid, exe, args, ppid };
  } catch {
    return null;
  }
}

function allProcesses() {
  return readdirSync('/proc').filter((n) => /^\d+$/.test(n)).map(Number).map(processInfo).filter(Boolean);
}

export class TestRun {
  constructor() {
    this.root = mkdtempSync(join(tmpdir(), 'shopdesk-browser-'));
    const dir = (...parts) => {
      const p = join(this.root, ...parts);
      mkdirSync(p, { recursive: true });
      return p;
    };
    this.env = {
      ...process.env,
      HOME: dir('home'),
      XDG_DATA_HOME: dir('data'),
      XDG_CONFIG_HOME: dir('config'),
      XDG_CACHE_HOME: dir('cache'),
      TMPDIR: dir('tmp'),
    };
    this.dataFolder = join(this.env.XDG_DATA_HOME, 'com.zarn.shopdesk');
    this.statePath = join(this.dataFolder, 'state.sqlite3');
    this.desktop = null;
    this.browsers = [];
  }

  // A private copy of the host, so every host process of this run is found
  // by its executable; with a registration file beside it when `registration`
  // names the allowed origin.
  installHost({ folder = 'host', registration = null } = {}) {
    const dir = join(this.root, folder);
    mkdirSync(dir, { recursive: true });
    const path = join(dir, HOST_FILE);
    copyFileSync(hostBinary, path);
    chmodSync(path, 0o755);
    if (registration) {
      writeFileSync(join(dir, 'official-native-host.json'), JSON.stringify({
        name: HOST_NAME, description: 'ShopDesk native host', path, type: 'stdio', allowed_origins: [registration],
      }));
    }
    return path;
  }

  hostProcesses() {
    return allProcesses().filter((p) => p.exe.startsWith(`${this.root}/`) && basename(p.exe) === HOST_FILE);
  }

  async driver(...args) {
    try {
      const { stdout } = await run(driverBinary, args.map(String), { env: this.env });
      return readJsonLine(stdout);
    } catch (e) {
      if (e.stdout) return readJsonLine(e.stdout);
      throw e;
    }
  }

  // The desktop program, as far as the host can tell: the lock held.
  async startDesktop() {
    const child = spawn(driverBinary, ['hold-lock'], { env: this.env, stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stderr.on('data', (d) => { err += d; });
    await new Promise((resolve, reject) => {
      child.stdout.on('data', (d) => {
        out += d;
        if (out.includes('\n')) resolve();
      });
      child.on('error', reject);
      child.on('exit', (code) => reject(new Error(`hold-lock ended with ${code}: ${out}${err}`)));
    });
    const reply = readJsonLine(out);
    if (reply?.error) throw new Error(`hold-lock failed: ${reply.error}`);
    child.removeAllListeners('exit');
    this.desktop = child;
  }

  async stopDesktop() {
    const child = this.desktop;
    if (!child) return;
    this.desktop = null;
    if (child.exitCode === null && child.signalCode === null) {
      const exited = once(child, 'exit');
      child.stdin.end();
      await exited;
    }
  }

  sql(query, db = this.statePath) {
    return run('sqlite3', ['-json', '-cmd', '.timeout 5000', db, query]).then(({ stdout }) => (stdout.trim() ? JSON.parse(stdout) : []));
  }

  // Every diagnostic category's lines, each category in the order written.
  logText() {
    return diagnosticText(join(this.dataFolder, 'logs'));
  }

  async untilLog(what, pattern) {
    return until(`log line ${what}`, () => this.logText().match(pattern));
  }

  until(what, probe, timeoutMs) {
    return until(what, probe, timeoutMs);
  }

  // Starts Chromium with the test extension of `role`; the host manifest in
  // the user-data folder names `hostPath`.
  async launchBrowser({ role, hostPath, userDataDir = join(this.root, 'browser') }) {
    mkdirSync(join(userDataDir, 'NativeMessagingHosts'), { recursive: true });
    writeFileSync(join(userDataDir, 'NativeMessagingHosts', `${HOST_NAME}.json`), JSON.stringify({
      name: HOST_NAME, description: 'ShopDesk native host', path: hostPath, type: 'stdio', allowed_origins: [origin(role)],
    }));
    const extension = stampExtension(role, join(this.root, `extension-${role}`));
    const context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: CHROMIUM,
      env: this.env,
      timeout: PATIENCE_MS,
      // Exactly these switches: the set known to load an unpacked extension
      // and start its native host in headless Chromium.
      ignoreDefaultArgs: true,
      args: [
        '--headless=new', '--no-sandbox', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--disable-gpu', '--disable-quic',
        '--remote-debugging-pipe', `--user-data-dir=${userDataDir}`,
        `--disable-extensions-except=${extension.dir}`, `--load-extension=${extension.dir}`, 'about:blank',
      ],
    });
    const browser = new Browser(this, context, userDataDir, extension.id);
    this.browsers.push(browser);
    await browser.attach();
    return browser;
  }

  // The common start of an unregistered route: the desktop running, Chromium
  // with the extension of `role`, and one native port open.
  async openRoute(role) {
    const hostPath = this.installHost();
    await this.startDesktop();
    const browser = await this.launchBrowser({ role, hostPath });
    return { browser, port: await browser.connect() };
  }

  // Chromium as the desktop starts it for a managed profile: the profile
  // store with one managed row, the row's revision folder as the user-data
  // folder, and a host copy whose registration file allows the official
  // origin.
  async launchManagedBrowser({ row = 12, revision = 3, profileId = randomUUID() } = {}) {
    await this.sql(
      'CREATE TABLE browser_profile(id INTEGER PRIMARY KEY, profile_revision INTEGER NOT NULL, browser TEXT NOT NULL,'
        + ' profile_id TEXT NOT NULL UNIQUE, owner_key TEXT, account_blob BLOB, password_blob BLOB);'
        + ` INSERT INTO browser_profile VALUES(${row}, ${revision}, 'chrome', '${profileId}', 'owner-1', NULL, NULL);`,
      join(this.dataFolder, 'browser-profiles.sqlite3'),
    );
    const userDataDir = join(this.dataFolder, 'browser-profiles', String(row), String(revision));
    mkdirSync(userDataDir, { recursive: true });
    const hostPath = this.installHost({ folder: 'official-host', registration: origin('official') });
    const browser = await this.launchBrowser({ role: 'official', hostPath, userDataDir });
    return { browser, profileId, userDataDir };
  }

  // Closes every browser, waits for their hosts to end (killing any that
  // outlive the patience), releases the lock and removes the run's folder.
  async cleanup() {
    for (const browser of this.browsers) await browser.close().catch(() => {});
    await until('host processes to end', () => this.hostProcesses().length === 0).catch(() => {
      for (const p of this.hostProcesses()) {
        try { process.kill(p.pid, 'SIGKILL'); } catch { /* already gone */ }
      }
    });
    await this.stopDesktop().catch(() => {});
    rmSync(this.root, { recursive: true, force: true });
  }
}

export class Browser {
  constructor(testRun, context, userDataDir, id) {
    this.run = testRun;
    this.context = context;
    this.userDataDir = userDataDir;
    this.extensionId = id;
    this.closed = false;
  }

  async attach() {
    const prefix = `chrome-extension://${this.extensionId}/`;
    this.worker = this.context.serviceWorkers().find((w) => w.url().startsWith(prefix))
      ?? await this.context.waitForEvent('serviceworker', { predicate: (w) => w.url().startsWith(prefix), timeout: PATIENCE_MS });
    this.process = allProcesses().find((p) => basename(p.exe) === 'chromium'
      && p.args.includes(`--user-data-dir=${this.userDataDir}`) && !p.args.some((a) => a.startsWith('--type=')));
    if (!this.process) throw new Error('the browser process was not found');
  }

  async connect() {
    const id = await this.worker.evaluate(() => self.peer.connect());
    return new Port(this, id);
  }

  async close() {
    if (this.closed) return;
    this.closed = true;
    const pid = this.process?.pid;
    let timer;
    const patience = new Promise((r) => { timer = setTimeout(r, PATIENCE_MS); });
    await Promise.race([this.context.close().catch(() => {}), patience]);
    clearTimeout(timer);
    if (pid && processInfo(pid)) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
    }
  }
}

// One native port of the extension, that is one host process.
export class Port {
  constructor(browser, id) {
    this.browser = browser;
    this.id = id;
    this.repliesTaken = 0;
  }

  state() {
    return this.browser.worker.evaluate((id) => self.peer.state(id), this.id);
  }

  send(message) {
    return this.browser.worker.evaluate(([id, m]) => self.peer.send(id, m), [this.id, message]);
  }

  // Waits until `test` holds for the port's state; woken by each message the
  // worker receives rather than by polling.
  async until(what, test, timeoutMs = PATIENCE_MS) {
    const deadline = Date.now() + timeoutMs;
    let state = await this.state();
    while (!test(state)) {
      const left = deadline - Date.now();
      if (left <= 0 || state.disconnected) {
        throw new Error(`gave up waiting for ${what}; port state: ${JSON.stringify(state)}`);
      }
      state = await this.browser.worker.evaluate(
        ([id, n, ms]) => self.peer.waitFor(id, n, ms), [this.id, state.received.length + 1, left],
      );
    }
    return state;
  }

  // The host answers every message exactly once and in order; replies are the
  // messages that carry "ok", the rest are the host's own deliveries.
  async request(message) {
    await this.send(message);
    return this.nextReply(`the reply to ${JSON.stringify(message)}`);
  }

  // The next reply not yet taken, also one to a message the worker sent by
  // itself (such as its answer to a probe).
  async nextReply(what = 'the next reply') {
    const index = this.repliesTaken++;
    const state = await this.until(what, (s) => replies(s).length > index);
    return replies(state)[index];
  }

  async delivery(what, test) {
    const state = await this.until(what, (s) => s.received.some(test));
    return state.received.find(test);
  }

  // The host process serving this port (found by the origin it was given).
  async hostProcess() {
    return until('the host process', () => this.browser.run.hostProcesses()
      .find((p) => p.ppid === this.browser.process.pid));
  }
}

const replies = (state) => state.received.filter((m) => m && typeof m === 'object' && 'ok' in m && m.type !== 'query_request');

// A program that prints one JSON line when ready and ends when its input closes.
export async function startPeer(program, env) {
  const child = spawn(program, [], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const [first] = await Promise.race([
    once(lines, 'line'),
    once(child, 'exit').then(([code]) => { throw new Error(`${program} ended with ${code} before it was ready`); }),
  ]);
  return {
    ready: JSON.parse(first),
    async stop() {
      child.stdin.end();
      if (child.exitCode === null && child.signalCode === null) await once(child, 'exit');
    },
  };
}

// Every process whose command line names `folder` as its user-data folder.
export function browserProcesses(folder) {
  const found = [];
  for (const name of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const args = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0');
      if (args.includes(`--user-data-dir=${folder}`)) found.push(Number(name));
    } catch { /* gone */ }
  }
  return found;
}

// The DevTools port of the browser started on `folder`, or null while it
// has none. Chromium creates DevToolsActivePort before it writes the port
// into it: a loaded machine let a reader find the file empty and connect to
// port 80.
function devtoolsPort(folder) {
  try {
    const [port] = readFileSync(join(folder, 'DevToolsActivePort'), 'utf8').split('\n');
    return /^[0-9]+$/.test(port) ? port : null;
  } catch {
    return null;
  }
}

// A DevTools connection to the browser a program started on `folder`, once
// it listens; the caller closes it.
export async function connectToLaunchedBrowser(run, folder) {
  await run.until('the browser to listen for DevTools', () => devtoolsPort(folder) !== null, 2 * PATIENCE_MS);
  return chromium.connectOverCDP(`http://127.0.0.1:${devtoolsPort(folder)}`);
}

// The service worker of the official extension in the browser behind `cdp`.
export async function officialWorker(cdp) {
  const context = cdp.contexts()[0];
  const prefix = origin('official');
  return context.serviceWorkers().find((w) => w.url().startsWith(prefix))
    ?? context.waitForEvent('serviceworker', { predicate: (w) => w.url().startsWith(prefix), timeout: 2 * PATIENCE_MS });
}

export const TEST_BRIDGE = process.env.SHOPDESK_TEST_BRIDGE;
export const FAKE_CLOUD = process.env.SHOPDESK_FAKE_CLOUD;
export const DEVICE_API = '/api/multistore_api/v1/temu-multistore';

// The desktop program as the seller runs it, over the test bridge: its
// cloud is the fake cloud, where it is signed in as account 42 with the
// toolbox token `token`; the browser that discovery finds is Debian's
// chromium under Edge's command name on PATH, headless with the official
// test extension loaded; the host it registers is the run's copy, allowed
// for the official extension.
export class DesktopProgram {
  constructor(testRun) {
    this.run = testRun;
    this.folders = [];
  }

  async start({ token = 'tok-1' } = {}) {
    assert.ok(TEST_BRIDGE && FAKE_CLOUD, 'SHOPDESK_TEST_BRIDGE and SHOPDESK_FAKE_CLOUD name the programs');
    this.cloud = await startPeer(FAKE_CLOUD, this.run.env);
    this.cloudOrigin = `http://127.0.0.1:${this.cloud.ready.port}`;
    await this.script('POST', '/api/tool_api/user/login', { code: 0, data: { token } });
    await this.script('GET', '/api/tool_api/user/getUserInfo', { code: 200, data: { userId: '42' } });

    this.hostPath = this.run.installHost({ folder: 'official-host', registration: origin('official') });
    const extension = stampExtension('official', join(this.run.root, 'extension-official'));
    const bin = join(this.run.root, 'bin');
    mkdirSync(bin, { recursive: true });
    writeFileSync(join(bin, 'microsoft-edge'), [
      '#!/bin/sh',
      `exec ${CHROMIUM} --headless=new --no-sandbox --no-first-run --disable-background-networking `
        + '--disable-component-update --disable-sync --disable-gpu --disable-quic --remote-debugging-port=0 '
        + `--disable-extensions-except=${extension.dir} --load-extension=${extension.dir} "$@"`,
      '',
    ].join('\n'));
    chmodSync(join(bin, 'microsoft-edge'), 0o755);

    this.bridge = await startPeer(TEST_BRIDGE, {
      ...this.run.env,
      PATH: `${bin}:${process.env.PATH}`,
      SHOPDESK_TEST_SERVICE_ORIGIN: this.cloudOrigin,
      SHOPDESK_TEST_NATIVE_HOST: this.hostPath,
    });
    const attach = await fetch(`http://127.0.0.1:${this.bridge.ready.port}/__test/attach`, {
      method: 'POST',
      headers: { 'x-shell-test-token': this.bridge.ready.token, 'Content-Type': 'application/json' },
      body: JSON.stringify({ label: 'main' }),
    });
    this.pageToken = (await attach.json()).pageToken;
    const login = await this.command('desktop_login', { environment: 'production', phone: '13800005678', password: 'pw' });
    assert.ok(login.ok, JSON.stringify(login.value));
  }

  // Replies of one method and path, in turn, the last one staying.
  async script(method, path, ...replies) {
    const response = await fetch(`${this.cloudOrigin}/__fake/script`, {
      method: 'POST', body: JSON.stringify({ method, path, replies: replies.map((json) => ({ json })) }),
    });
    assert.ok(response.ok, `scripting ${method} ${path}: ${response.status}`);
  }

  // What the fake cloud was sent to `path`, in arrival order.
  async requestsTo(path) {
    const journal = await (await fetch(`${this.cloudOrigin}/__fake/journal`)).json();
    return journal.filter((r) => r.path === path);
  }

  // One of the program's commands, as the page calls it.
  async command(name, body) {
    const response = await fetch(`http://127.0.0.1:${this.bridge.ready.port}/__ipc/cmd/${name}`, {
      method: 'POST',
      headers: { 'x-shell-page-token': this.pageToken, 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    return { ok: response.ok, value: await response.json() };
  }

  // A new managed profile of the edge kind: its row id and profile id.
  async saveProfile() {
    const saved = await this.command('save_browser_profile', {
      input: { browser: 'edge', account: '13800138000', password: 'pw-1' },
    });
    assert.ok(saved.ok, JSON.stringify(saved.value));
    const [row] = await this.run.sql(`SELECT profile_id FROM browser_profile WHERE id=${saved.value}`,
      join(this.run.dataFolder, 'browser-profiles.sqlite3'));
    return { id: saved.value, profileId: row.profile_id };
  }

  // The folder the program starts the browser of profile row `id` on.
  profileFolder(id, revision = 1) {
    const folder = join(this.run.dataFolder, 'browser-profiles', String(id), String(revision));
    if (!this.folders.includes(folder)) this.folders.push(folder);
    return folder;
  }

  // The service worker of the official extension in the browser the program
  // started on `folder`.
  async launchedWorker(folder) {
    this.cdp = await connectToLaunchedBrowser(this.run, folder);
    return officialWorker(this.cdp);
  }

  // Ends the browsers the program started (only the processes on the run's
  // profile folders), waits for their hosts to end by themselves, then stops
  // the program and the fake cloud and removes the run; answers the browser
  // and host processes that outlived that.
  async stop() {
    await this.cdp?.close().catch(() => {});
    let browserLeft = [];
    let hostsLeft = [];
    if (this.folders.length > 0) {
      const launched = () => this.folders.flatMap(browserProcesses);
      for (const pid of launched()) {
        try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
      }
      await this.run.until('the launched browser to end', () => launched().length === 0).catch(() => {});
      browserLeft = launched();
      await this.run.until('the host to end', () => this.run.hostProcesses().length === 0).catch(() => {});
      hostsLeft = this.run.hostProcesses().map((p) => p.pid);
    }
    await this.bridge?.stop().catch(() => {});
    await this.cloud?.stop().catch(() => {});
    await this.run.cleanup();
    return { browserLeft, hostsLeft };
  }
}
