// The registered route as a real Chromium drives it: the desktop starts
// Chromium on a managed profile folder, the host finds that browser as its
// parent, and the desktop's question and a queued overview task reach the
// extension, whose answers are stored.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  TestRun, assertDriverCommands, origin, probeHost, skipUnlessTestIds,
} from './harness.mjs';

const skip = skipUnlessTestIds('official');

describe('registered route through Chromium on a managed profile', { skip }, () => {
  let run;
  let profileId;
  let browser;
  let port;
  let host;
  let connection;

  before(async () => {
    await assertDriverCommands('create-query', 'read-query', 'enqueue-plugin-task');
    // Started outside any browser, a host with a valid registration file
    // takes the registered route and looks for its managed browser.
    const probe = await probeHost(origin('official'), { registration: origin('official') });
    assert.equal(probe.code, 1, probe.stderr);
    assert.match(probe.stderr, /missing managed browser process \(browser_user_data_dir_missing\)/);

    run = new TestRun();
    await run.startDesktop();
    const managed = await run.launchManagedBrowser();
    ({ profileId, browser } = managed);
    port = await browser.connect();
    await run.untilLog('the port or the end of the session', /event=native_port_opened|event=native_host_exited/);
  });
  after(() => run?.cleanup());

  test('the host Chromium started opens the port of the profile', async () => {
    host = await port.hostProcess();
    assert.equal(host.args[1], origin('official'));
    assert.equal(host.ppid, browser.process.pid);
    const row = await run.until('the plug-in query port', () => run.sql(
      `SELECT connection FROM desktop_plugin_query_port WHERE profile_id='${profileId}'`,
    ).then((rows) => rows[0]));
    connection = row.connection;
    assert.ok(connection.startsWith(`${host.pid}-`), connection);
    await run.untilLog('port opened', /event=native_port_opened/);
  });

  test('a desktop question reaches the extension and its answer is stored', async () => {
    assert.deepEqual(await run.driver('create-query', profileId, 'q-1', JSON.stringify({ action: 'CHECK_TEMU_LOGIN' })), { ok: true });
    const question = await port.delivery('the question', (m) => m?.requestId === 'q-1');
    assert.deepEqual(question, { type: 'query_request', requestId: 'q-1', action: 'CHECK_TEMU_LOGIN' });
    const answer = await run.until('the stored answer', () => run.driver('read-query', profileId, 'q-1'));
    assert.deepEqual(answer, { type: 'query_result', requestId: 'q-1', ok: true, data: { loggedIn: true } });
  });

  test('a queued overview task reaches the extension with its token and the result is stored', async () => {
    const payload = {
      type: 'query_request',
      requestId: 'T1',
      action: 'SYNC_OVERVIEW',
      data: { subjectId: '100', mallId: '200' },
      overviewContext: { profileId, scope: {} },
    };
    const deadline = Math.floor(Date.now() / 1000) + 600;
    assert.deepEqual(await run.driver(
      'enqueue-plugin-task', profileId, 'acct-1', connection, 'T1', 'A1', JSON.stringify(payload), deadline, 'tok-1',
    ), { ok: true });

    const task = await port.delivery('the overview task', (m) => m?.requestId === 'T1');
    assert.deepEqual(task, {
      type: 'query_request', requestId: 'T1', action: 'SYNC_OVERVIEW', data: { subjectId: '100', mallId: '200', token: 'tok-1' },
    });

    const row = await run.until('the stored result', () => run.sql(
      "SELECT result, payload FROM desktop_dispatch_task WHERE task_id='T1' AND result IS NOT NULL",
    ).then((rows) => rows[0]));
    assert.equal(row.result, JSON.stringify({
      attemptId: 'A1', overviewContext: { mallId: '200', profileId, scope: {} }, status: 'SUCCEEDED', taskId: 'T1',
    }));
    const stored = JSON.parse(row.payload);
    assert.equal('protectedToken' in stored, false);
    assert.deepEqual(stored.overviewContext, payload.overviewContext);
  });

  test('when Chromium closes, the host removes its rows and exits', async () => {
    await browser.close();
    await run.until('the host to exit', () => !run.hostProcesses().some((p) => p.pid === host.pid));
    assert.deepEqual(await run.sql('SELECT count(*) AS n FROM desktop_plugin_query_port'), [{ n: 0 }]);
    await run.untilLog('host exited', /event=native_host_exited ok=true/);
  });
});
