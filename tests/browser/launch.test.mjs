// The whole road of a managed profile launch in real Chromium: the desktop's
// own command (through the test bridge) saves a profile, finds the browser by
// discovery and starts it on the profile's folder with the host manifest it
// wrote there; the extension reaches the host through that manifest; a log-in
// launch stores the pre-fill request, which the host's session of that
// profile consumes and asks the extension to fill. Nothing is written by hand.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { chmodSync, existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, describe, test } from 'node:test';

import { chromium } from 'playwright-core';

import { stampExtension } from '../peers/extension/stamp.mjs';
import {
  CHROMIUM, HOST_NAME, PATIENCE_MS, TestRun, origin, skipUnlessTestIds,
} from './harness.mjs';

const skip = skipUnlessTestIds('launch');
const BRIDGE = process.env.SHOPDESK_TEST_BRIDGE;
const FAKE_CLOUD = process.env.SHOPDESK_FAKE_CLOUD;

// A program that prints one JSON line when ready and ends when its input closes.
async function startPeer(program, env) {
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
function browserProcesses(folder) {
  const found = [];
  for (const name of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const args = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0');
      if (args.includes(`--user-data-dir=${folder}`)) found.push(Number(name));
    } catch { /* gone */ }
  }
  return found;
}

describe('a managed profile opened by the desktop reaches the host', { skip }, () => {
  let run;
  let cloud;
  let bridge;
  let cdp;
  let folder;
  let id;
  let hostPath;
  const pageToken = {};

  const command = async (name, body) => {
    const response = await fetch(`http://127.0.0.1:${bridge.ready.port}/__ipc/cmd/${name}`, {
      method: 'POST',
      headers: { 'x-shell-page-token': pageToken.main, 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    return { ok: response.ok, value: await response.json() };
  };

  before(async () => {
    assert.ok(BRIDGE && FAKE_CLOUD, 'SHOPDESK_TEST_BRIDGE and SHOPDESK_FAKE_CLOUD name the programs');
    run = new TestRun();
    cloud = await startPeer(FAKE_CLOUD, run.env);
    const cloudOrigin = `http://127.0.0.1:${cloud.ready.port}`;
    const script = (method, path, json) => fetch(`${cloudOrigin}/__fake/script`, {
      method: 'POST', body: JSON.stringify({ method, path, replies: [{ json }] }),
    });
    await script('POST', '/api/tool_api/user/login', { code: 0, data: { token: 'tok-1' } });
    await script('GET', '/api/tool_api/user/getUserInfo', { code: 200, data: { userId: '42' } });

    // The installed host, registered for the official extension, and the
    // browser as discovery finds it: Debian's chromium under Edge's command
    // name on PATH, headless and with the official test extension loaded.
    hostPath = run.installHost({ folder: 'official-host', registration: origin('official') });
    const extension = stampExtension('official', join(run.root, 'extension-official'));
    const bin = join(run.root, 'bin');
    mkdirSync(bin, { recursive: true });
    writeFileSync(join(bin, 'microsoft-edge'), [
      '#!/bin/sh',
      `exec ${CHROMIUM} --headless=new --no-sandbox --no-first-run --disable-background-networking `
        + '--disable-component-update --disable-sync --disable-gpu --disable-quic --remote-debugging-port=0 '
        + `--disable-extensions-except=${extension.dir} --load-extension=${extension.dir} "$@"`,
      '',
    ].join('\n'));
    chmodSync(join(bin, 'microsoft-edge'), 0o755);

    bridge = await startPeer(BRIDGE, {
      ...run.env,
      PATH: `${bin}:${process.env.PATH}`,
      SHOPDESK_TEST_SERVICE_ORIGIN: cloudOrigin,
      SHOPDESK_TEST_NATIVE_HOST: hostPath,
    });
    const attach = await fetch(`http://127.0.0.1:${bridge.ready.port}/__test/attach`, {
      method: 'POST',
      headers: { 'x-shell-test-token': bridge.ready.token, 'Content-Type': 'application/json' },
      body: JSON.stringify({ label: 'main' }),
    });
    pageToken.main = (await attach.json()).pageToken;
    const login = await command('desktop_login', { environment: 'production', phone: '13800005678', password: 'pw' });
    assert.ok(login.ok, JSON.stringify(login.value));
  });

  after(async () => {
    await cdp?.close().catch(() => {});
    let browserLeft = [];
    let hostsLeft = [];
    if (folder) {
      // Only the browser this test had the desktop start: the processes on
      // this run's profile folder.
      for (const pid of browserProcesses(folder)) {
        try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
      }
      await run.until('the launched browser to end', () => browserProcesses(folder).length === 0).catch(() => {});
      browserLeft = browserProcesses(folder);
      // Its host sees its input close and ends by itself.
      await run.until('the host to end', () => run.hostProcesses().length === 0).catch(() => {});
      hostsLeft = run.hostProcesses().map((p) => p.pid);
    }
    await bridge?.stop().catch(() => {});
    await cloud?.stop().catch(() => {});
    await run?.cleanup();
    assert.deepEqual(browserLeft, [], 'the launched browser is gone');
    assert.deepEqual(hostsLeft, [], 'its host is gone');
  });

  test('opening a new profile starts the discovered browser on the setup page with the host manifest', async () => {
    const saved = await command('save_browser_profile', {
      input: { browser: 'edge', account: '13800138000', password: 'pw-1' },
    });
    assert.ok(saved.ok, JSON.stringify(saved.value));
    id = saved.value;
    const opened = await command('open_browser_profile', { id });
    assert.deepEqual(opened, { ok: true, value: 'setup' });
    folder = join(run.dataFolder, 'browser-profiles', String(id), '1');
    const manifest = JSON.parse(readFileSync(join(folder, 'NativeMessagingHosts', `${HOST_NAME}.json`), 'utf8'));
    assert.equal(manifest.path, hostPath);
    assert.deepEqual(manifest.allowed_origins, [origin('official')]);
    await run.untilLog('the launch line', /event=browser_open_requested profile=Some\([0-9a-f-]+\) browser=edge intent=Open mode=Setup/);
  });

  test('the extension connects through that manifest and a log-in launch is pre-filled by the host', async () => {
    const portFile = join(folder, 'DevToolsActivePort');
    await run.until('the browser to listen for DevTools', () => existsSync(portFile), 2 * PATIENCE_MS);
    const [devtoolsPort] = readFileSync(portFile, 'utf8').split('\n');
    cdp = await chromium.connectOverCDP(`http://127.0.0.1:${devtoolsPort}`);
    const context = cdp.contexts()[0];
    const prefix = origin('official');
    const worker = context.serviceWorkers().find((w) => w.url().startsWith(prefix))
      ?? await context.waitForEvent('serviceworker', { predicate: (w) => w.url().startsWith(prefix), timeout: 2 * PATIENCE_MS });
    const port = await worker.evaluate(() => self.peer.connect());
    const profileId = (await run.sql(`SELECT profile_id FROM browser_profile WHERE id=${id}`,
      join(run.dataFolder, 'browser-profiles.sqlite3')))[0].profile_id;
    await run.until('the profile\'s plug-in port', () => run.sql(
      `SELECT connection FROM desktop_plugin_query_port WHERE profile_id='${profileId}'`,
    ).then((rows) => rows.length === 1));

    // A mobile account: pre-fill. Whether the launch starts the browser again
    // ("prefill") or only stores the request for the connected extension
    // ("prefillConnected") depends on whether Chromium has flushed the
    // extension into the profile's preferences yet; the host consumes the
    // request either way.
    const opened = await command('open_browser_profile', { id, intent: 'login' });
    assert.ok(opened.ok && ['prefill', 'prefillConnected'].includes(opened.value), JSON.stringify(opened));
    const question = await run.until('the pre-fill question', async () => {
      const state = await worker.evaluate((p) => self.peer.state(p), port);
      return state.received.find((m) => m?.action === 'PREFILL_TEMU_LOGIN');
    }, 45000);
    assert.equal(question.type, 'query_request');
    assert.deepEqual(await run.sql(`SELECT * FROM browser_prefill_request WHERE profile_id='${profileId}'`,
      join(run.dataFolder, 'browser-profiles.sqlite3')), []);
  });
});
