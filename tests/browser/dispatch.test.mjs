// The unregistered dispatcher as a real Chromium drives it: the extension
// reports its session, registers as a dispatch port, and answers the shop
// context probe that the desktop queues for it.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  TestRun, assertDriverCommands, origin, probeHost, skipUnlessTestIds,
} from './harness.mjs';

const skip = skipUnlessTestIds('dispatch');

const session = { accountId: 'acct-1', accountLabel: '测试账号', subjectId: '100', shopId: '200' };

describe('unregistered dispatcher through Chromium', { skip }, () => {
  let run;
  let browser;
  let port;
  let connection;

  before(async () => {
    await assertDriverCommands('request-shop-context', 'read-shop-context');
    // Started directly with closed input, a served origin ends quietly.
    assert.deepEqual(await probeHost(origin('dispatch')), { code: 0, stderr: '' }, 'the host refuses the dispatcher origin');
    run = new TestRun();
    ({ browser, port } = await run.openRoute('dispatch'));
  });
  after(() => run?.cleanup());

  test('the session is stored under the connection of the host Chromium started', async () => {
    assert.deepEqual(await port.request({ version: 2, type: 'session', ...session }), { version: 2, ok: true, pairing: null });
    const host = await port.hostProcess();
    assert.equal(host.args[1], origin('dispatch'));
    assert.equal(host.ppid, browser.process.pid);

    const rows = await run.sql('SELECT id, account_id, account_label, subject_id, shop_id FROM desktop_connection');
    assert.equal(rows.length, 1);
    connection = rows[0].id;
    assert.ok(connection.startsWith(`${host.pid}-SystemTime { intervals: `), connection);
    assert.deepEqual(rows[0], {
      id: connection, account_id: 'acct-1', account_label: '测试账号', subject_id: '100', shop_id: '200',
    });
  });

  test('dispatch_ready registers the port', async () => {
    const ready = { version: 4, type: 'dispatch_ready', capabilities: ['READ_SHOP_CONTEXT'] };
    assert.deepEqual(await port.request(ready), { version: 4, type: 'dispatch_ack', ok: true });
    assert.deepEqual(await run.sql('SELECT connection, capabilities FROM desktop_dispatch_port'), [
      { connection, capabilities: 'READ_SHOP_CONTEXT' },
    ]);
  });

  test('a shop-context probe queued by the desktop is answered by the extension', async () => {
    const chosen = await run.driver('request-shop-context', JSON.stringify(session), 'task-1', 'attempt-1');
    assert.equal(chosen.connection, connection, JSON.stringify(chosen));

    const dispatch = await port.delivery('the task_dispatch', (m) => m?.type === 'task_dispatch');
    const [row] = await run.sql("SELECT deadline FROM desktop_dispatch_task WHERE task_id='task-1'");
    assert.deepEqual(dispatch, {
      version: 4,
      type: 'task_dispatch',
      task: {
        taskId: 'task-1',
        attemptId: 'attempt-1',
        platform: 1,
        accountId: session.accountId,
        subjectId: session.subjectId,
        shopId: session.shopId,
        action: 'READ_SHOP_CONTEXT',
        deadline: row.deadline,
        leaseUntil: row.deadline,
        scope: {},
      },
    });

    // The worker answered with its session; the host acknowledged it.
    assert.deepEqual(await port.nextReply('the ack of the probe_result'), { version: 4, type: 'dispatch_ack', ok: true });
    assert.deepEqual(await run.driver('read-shop-context', connection, 'task-1', 'attempt-1'), session);
    assert.deepEqual(await run.sql("SELECT result FROM desktop_dispatch_task WHERE task_id='task-1'"), [
      { result: JSON.stringify(session) },
    ]);
  });

  test('when Chromium closes, the host removes the connection and exits', async () => {
    const host = await port.hostProcess();
    await browser.close();
    await run.until('the host to exit', () => !run.hostProcesses().some((p) => p.pid === host.pid));
    for (const table of ['desktop_connection', 'desktop_dispatch_port', 'desktop_dispatch_context']) {
      assert.deepEqual(await run.sql(`SELECT count(*) AS n FROM ${table}`), [{ n: 0 }], table);
    }
  });
});
