// The installed extension package in real Chromium: the desktop downloads the
// test extension (packed as the download host's archive) through its own
// update command, and the managed profile it opens loads that package from
// the package folder's `current` as its extension.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { stampExtension } from '../peers/extension/stamp.mjs';
import {
  CHROMIUM, FAKE_CLOUD, TEST_BRIDGE, TestRun, browserProcesses, connectToLaunchedBrowser, officialWorker, origin,
  skipUnlessTestIds, startPeer,
} from './harness.mjs';

const skip = skipUnlessTestIds('package');
const VERSION = '1.4.0';
const DOWNLOAD_PATH = `/qtrp-plugin/Temu全托-Valtmoren跨境工具箱-无需解压-测试包v${VERSION}.zip`;

describe('an imported package is the managed profile\'s extension', { skip }, () => {
  let run;
  let cloud;
  let bridge;
  let cdp;
  let folder;
  let pageToken;

  const command = async (name, body) => {
    const response = await fetch(`http://127.0.0.1:${bridge.ready.port}/__ipc/cmd/${name}`, {
      method: 'POST',
      headers: { 'x-shell-page-token': pageToken, 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    return { ok: response.ok, value: await response.json() };
  };

  before(async () => {
    assert.ok(TEST_BRIDGE && FAKE_CLOUD, 'SHOPDESK_TEST_BRIDGE and SHOPDESK_FAKE_CLOUD name the programs');
    run = new TestRun();
    // The test extension in the recommended version, packed under ext/
    // (first, so that the scripts below follow each other without a pause).
    const packing = join(run.root, 'packing');
    const extension = stampExtension('official', join(packing, 'ext'));
    const manifestPath = join(extension.dir, 'manifest.json');
    writeFileSync(manifestPath, JSON.stringify({ ...JSON.parse(readFileSync(manifestPath, 'utf8')), version: VERSION }));
    const archive = join(run.root, 'package.zip');
    const packed = spawnSync('python3', ['-m', 'zipfile', '-c', archive, 'ext'], { cwd: packing });
    assert.equal(packed.status, 0, String(packed.stderr));
    cloud = await startPeer(FAKE_CLOUD, run.env);
    const cloudOrigin = `http://127.0.0.1:${cloud.ready.port}`;
    const script = (method, path, reply) => fetch(`${cloudOrigin}/__fake/script`, {
      method: 'POST', body: JSON.stringify({ method, path, replies: [reply] }),
    });
    await script('POST', '/api/tool_api/user/login', { json: { code: 0, data: { token: 'tok-1' } } });
    await script('GET', '/api/tool_api/user/getUserInfo', { json: { code: 200, data: { userId: '42' } } });
    await script('POST', '/api/tool_api/data/getLatestPluginVersion', { json: { code: 0, data: { temu: VERSION } } });
    await script('GET', DOWNLOAD_PATH, { bodyFile: archive, contentType: 'application/zip' });

    // Discovery finds Debian's chromium under Edge's name; it loads the
    // package the desktop installed, from the package folder.
    const current = join(run.dataFolder, 'temu-extension-package', 'current');
    const hostPath = run.installHost({ folder: 'official-host', registration: origin('official') });
    const bin = join(run.root, 'bin');
    mkdirSync(bin, { recursive: true });
    writeFileSync(join(bin, 'microsoft-edge'), [
      '#!/bin/sh',
      `exec ${CHROMIUM} --headless=new --no-sandbox --no-first-run --disable-background-networking `
        + '--disable-component-update --disable-sync --disable-gpu --disable-quic --remote-debugging-port=0 '
        + `--disable-extensions-except=${current} --load-extension=${current} "$@"`,
      '',
    ].join('\n'));
    chmodSync(join(bin, 'microsoft-edge'), 0o755);

    bridge = await startPeer(TEST_BRIDGE, {
      ...run.env,
      PATH: `${bin}:${process.env.PATH}`,
      SHOPDESK_TEST_SERVICE_ORIGIN: cloudOrigin,
      SHOPDESK_TEST_DOWNLOAD_ORIGIN: cloudOrigin,
      SHOPDESK_TEST_NATIVE_HOST: hostPath,
    });
    const attach = await fetch(`http://127.0.0.1:${bridge.ready.port}/__test/attach`, {
      method: 'POST',
      headers: { 'x-shell-test-token': bridge.ready.token, 'Content-Type': 'application/json' },
      body: JSON.stringify({ label: 'main' }),
    });
    pageToken = (await attach.json()).pageToken;
    const login = await command('desktop_login', { environment: 'production', phone: '13800005678', password: 'pw' });
    assert.ok(login.ok, JSON.stringify(login.value));
  });

  after(async () => {
    await cdp?.close().catch(() => {});
    let browserLeft = [];
    if (folder) {
      for (const pid of browserProcesses(folder)) {
        try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
      }
      await run.until('the launched browser to end', () => browserProcesses(folder).length === 0).catch(() => {});
      browserLeft = browserProcesses(folder);
      await run.until('the host to end', () => run.hostProcesses().length === 0).catch(() => {});
      // The browser's helper processes (no user-data argument of their own)
      // may still write into the profile for a moment after it ended: the
      // folder is removed once they have gone too.
      await run.until('the profile folder to be removed', () => {
        try {
          rmSync(folder, { recursive: true, force: true });
          return true;
        } catch {
          return false;
        }
      }).catch(() => {});
    }
    await bridge?.stop().catch(() => {});
    await cloud?.stop().catch(() => {});
    await run?.cleanup();
    assert.deepEqual(browserLeft, [], 'the launched browser is gone');
  });

  test('the update installs the package and the opened profile runs it', async () => {
    const current = join(run.dataFolder, 'temu-extension-package', 'current');
    const updated = await command('update_extension_package', { browser: 'edge', version: VERSION });
    assert.deepEqual(updated, { ok: true, value: { directory: current, version: VERSION } });
    assert.ok(existsSync(join(current, 'worker.js')));

    const saved = await command('save_browser_profile', {
      input: { browser: 'edge', account: '13800138000', password: 'pw-1' },
    });
    assert.ok(saved.ok, JSON.stringify(saved.value));
    const opened = await command('open_browser_profile', { id: saved.value });
    assert.ok(opened.ok, JSON.stringify(opened.value));
    folder = join(run.dataFolder, 'browser-profiles', String(saved.value), '1');

    cdp = await connectToLaunchedBrowser(run, folder);
    const worker = await officialWorker(cdp);
    assert.equal(await worker.evaluate(() => chrome.runtime.getManifest().version), VERSION);
  });
});
