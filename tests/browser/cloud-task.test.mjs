// A cloud task on the whole road, each program the real one: the fake cloud
// hands out a daily-sales task; the desktop program (over the test bridge)
// reports the live profile ready, claims the task and queues it; the host
// that the desktop's own browser launch registered delivers it to the test
// extension in headless Chromium; the extension's answer travels back
// through the host and the desktop's next pass, which builds the report, to
// the fake cloud's completion.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { after, before, describe, test } from 'node:test';

import {
  DEVICE_API, DesktopProgram, PATIENCE_MS, TestRun, skipUnlessTestIds,
} from './harness.mjs';

const skip = skipUnlessTestIds('cloud-task');
const TOKEN = 'tok-5e0c9a71';
const PAIRINGS = `${DEVICE_API}/pairings`;
const OVERVIEW = '/api/plugin/overview/getPage';
// A pass every 5 seconds: the claim's pass, then the one that forwards.
const PASSES_MS = 2 * PATIENCE_MS;

describe('a cloud task through the desktop, the host and Chromium', { skip }, () => {
  let run;
  let desktop;

  before(async () => {
    run = new TestRun();
    desktop = new DesktopProgram(run);
    await desktop.start({ token: TOKEN });
  });

  after(async () => {
    const { browserLeft, hostsLeft } = await desktop.stop();
    assert.deepEqual(browserLeft, [], 'the launched browser is gone');
    assert.deepEqual(hostsLeft, [], 'its host is gone');
  });

  test('a claimed daily-sales task is answered by the extension and completed with its report', async () => {
    const { id, profileId } = await desktop.saveProfile();
    const now = Math.floor(Date.now() / 1000);
    const taskId = randomUUID();
    const task = {
      id: taskId,
      attemptId: 'att-1',
      profileId,
      platform: 1,
      mallId: 'M1',
      subjectId: 'S1',
      action: 'SYNC_DAILY_SALES',
      scopeJson: JSON.stringify({ businessDate: '2024-05-01', metrics: ['todaySales', 'todayRevenue'] }),
      deadline: now + 3600,
      leaseUntil: now + 600,
    };
    const ok = (data) => ({ code: 0, data });
    await desktop.script('POST', PAIRINGS, ok({ pairingCode: 'p'.repeat(43) }));
    await desktop.script('POST', `${PAIRINGS}/exchange`,
      ok({ deviceToken: 'd'.repeat(43), deviceId: '7f1c2a3e-8d4b-4c7a-9e21-0b5d3f6a7c88' }));
    await desktop.script('GET', `${DEVICE_API}/shops`, ok({
      expiresAt: now + 10_000_000,
      withinAccountQuota: true,
      shops: [{ platform: 1, mallId: 'M1', name: '一号店' }],
      targets: [{ profileId, platform: 1, mallId: 'M1', subjectId: 'S1' }],
    }));
    await desktop.script('POST', `${DEVICE_API}/tasks/readiness`, ok(null));
    await desktop.script('POST', `${DEVICE_API}/tasks/claim`, ok(task), ok(null));
    await desktop.script('POST', `${DEVICE_API}/tasks/heartbeat`, ok(false));
    await desktop.script('POST', `${DEVICE_API}/tasks/complete`, ok(null));
    await desktop.script('POST', OVERVIEW, ok({
      businessDate: '2024-05-01',
      page: { list: [{ mallId: 'M1', metrics: { sales: { today: { quantity: '+15', salesAmount: '12.50' } } } }] },
    }));

    const paired = await desktop.command('cloud_connect', {});
    assert.ok(paired.ok, JSON.stringify(paired.value));
    assert.deepEqual(await desktop.command('open_browser_profile', { id }), { ok: true, value: 'setup' });
    const worker = await desktop.launchedWorker(desktop.profileFolder(id));
    const port = await worker.evaluate(() => self.peer.connect());
    const [{ connection }] = await run.until('the profile\'s plug-in port', () => run.sql(
      `SELECT connection FROM desktop_plugin_query_port WHERE profile_id='${profileId}'`,
    ).then((rows) => rows.length === 1 && rows));

    const readiness = await run.until('a readiness report with the route', async () => (
      await desktop.requestsTo(`${DEVICE_API}/tasks/readiness`))
      .map((r) => JSON.parse(r.body)).find((body) => body.targets.length > 0), PASSES_MS);
    assert.deepEqual(readiness.targets, [{
      profileId, platform: 1, mallId: 'M1', subjectId: 'S1', connectionId: connection,
      capabilities: ['SYNC_DAILY_SALES', 'SYNC_DAILY_SALES_PERIODS', 'SYNC_DAILY_SALES_AMOUNTS'],
    }]);

    // The extension gets the overview question with the toolbox token the
    // host put in; the protected token and the report's context stay home.
    const question = await run.until('the overview question at the extension', async () => {
      const state = await worker.evaluate((p) => self.peer.state(p), port);
      return state.received.find((m) => m?.action === 'SYNC_OVERVIEW');
    }, PASSES_MS);
    assert.deepEqual(question, {
      type: 'query_request', requestId: taskId, action: 'SYNC_OVERVIEW',
      data: { subjectId: 'S1', mallId: 'M1', token: TOKEN },
    });

    const [completion] = await run.until('the completion at the cloud', () => desktop
      .requestsTo(`${DEVICE_API}/tasks/complete`).then((list) => list.length > 0 && list), PASSES_MS);
    assert.deepEqual(JSON.parse(completion.body), {
      taskId,
      attemptId: 'att-1',
      status: 'SUCCEEDED',
      reportData: { businessDate: '2024-05-01', todaySales: 15, amounts: { todayRevenue: '12.50' } },
    });
    const header = (request, name) => request.headers.find(([k]) => k.toLowerCase() === name)?.[1];
    assert.equal(header(completion, 'authorization'), `Bearer ${'d'.repeat(43)}`);
    const overview = await desktop.requestsTo(OVERVIEW);
    assert.equal(overview.length, 1, 'the report is built once');
    assert.equal(overview[0].body, '{"mallIds":["M1"],"pageNo":1,"pageSize":10}');
    assert.equal(header(overview[0], 'token'), TOKEN);

    // Acknowledged: the row is gone and the task is not completed again.
    await run.until('the acknowledged row to go', () => run.sql('SELECT task_id FROM desktop_dispatch_task')
      .then((rows) => rows.length === 0));
    assert.equal((await desktop.requestsTo(`${DEVICE_API}/tasks/complete`)).length, 1);
  });
});
