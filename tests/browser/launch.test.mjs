// The whole road of a managed profile launch in real Chromium: the desktop's
// own command (through the test bridge) saves a profile, finds the browser by
// discovery and starts it on the profile's folder with the host manifest it
// wrote there; the extension reaches the host through that manifest; a log-in
// launch stores the pre-fill request, which the host's session of that
// profile consumes and asks the extension to fill. Nothing is written by hand.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  DesktopProgram, HOST_NAME, TestRun, origin, skipUnlessTestIds,
} from './harness.mjs';

const skip = skipUnlessTestIds('launch');

describe('a managed profile opened by the desktop reaches the host', { skip }, () => {
  let run;
  let desktop;
  let folder;
  let id;
  let profileId;

  before(async () => {
    run = new TestRun();
    desktop = new DesktopProgram(run);
    await desktop.start();
  });

  after(async () => {
    const { browserLeft, hostsLeft } = await desktop.stop();
    assert.deepEqual(browserLeft, [], 'the launched browser is gone');
    assert.deepEqual(hostsLeft, [], 'its host is gone');
  });

  test('opening a new profile starts the discovered browser on the setup page with the host manifest', async () => {
    ({ id, profileId } = await desktop.saveProfile());
    const opened = await desktop.command('open_browser_profile', { id });
    assert.deepEqual(opened, { ok: true, value: 'setup' });
    folder = desktop.profileFolder(id);
    const manifest = JSON.parse(readFileSync(join(folder, 'NativeMessagingHosts', `${HOST_NAME}.json`), 'utf8'));
    assert.equal(manifest.path, desktop.hostPath);
    assert.deepEqual(manifest.allowed_origins, [origin('official')]);
    await run.untilLog('the launch line', /event=browser_open_requested profile=Some\([0-9a-f-]+\) browser=edge intent=Open mode=Setup/);
  });

  test('the extension connects through that manifest and a log-in launch is pre-filled by the host', async () => {
    const worker = await desktop.launchedWorker(folder);
    const port = await worker.evaluate(() => self.peer.connect());
    await run.until('the profile\'s plug-in port', () => run.sql(
      `SELECT connection FROM desktop_plugin_query_port WHERE profile_id='${profileId}'`,
    ).then((rows) => rows.length === 1));

    // A mobile account: pre-fill. Whether the launch starts the browser again
    // ("prefill") or only stores the request for the connected extension
    // ("prefillConnected") depends on whether Chromium has flushed the
    // extension into the profile's preferences yet; the host consumes the
    // request either way.
    const opened = await desktop.command('open_browser_profile', { id, intent: 'login' });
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
