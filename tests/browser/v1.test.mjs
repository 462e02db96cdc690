// The local task queue (version 1) as a real Chromium drives it: the browser
// starts our host for the test extension, and the extension pings, claims and
// completes a task the desktop created.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { TestRun, origin, skipUnlessTestIds } from './harness.mjs';

const skip = skipUnlessTestIds('v1');

describe('v1 local task queue through Chromium', { skip }, () => {
  let run;
  let browser;
  let port;

  before(async () => {
    run = new TestRun();
    ({ browser, port } = await run.openRoute('v1'));
  });
  after(() => run?.cleanup());

  test('Chromium starts the host itself, with the extension origin', async () => {
    assert.deepEqual(await port.request({ version: 1, type: 'ping', subjectId: 'A' }), { version: 1, ok: true, data: null });
    const host = await port.hostProcess();
    assert.equal(host.args[1], origin('v1'));
    assert.equal(host.ppid, browser.process.pid);
    const [subject] = await run.sql("SELECT last_seen FROM subject WHERE id='A'");
    assert.notEqual(subject.last_seen, null);
  });

  test('a task the desktop created is claimed and completed', async () => {
    const taskId = await run.driver('create-task', 'A');
    const [row] = await run.sql(`SELECT subject_id, shop_id, created_at FROM task WHERE id=${Number(taskId)}`);

    const claim = await port.request({ version: 1, type: 'claim', subjectId: 'A' });
    assert.deepEqual(claim, {
      version: 1,
      ok: true,
      data: { id: taskId, subjectId: 'A', shopId: row.shop_id, status: 'running', attempt: 1, createdAt: row.created_at },
    });
    const [running] = await run.sql(`SELECT status, lease_until FROM task WHERE id=${taskId}`);
    assert.equal(running.status, 'running');
    assert.ok(running.lease_until > row.created_at);

    // The lease is held: nothing more to claim for this subject.
    assert.deepEqual(await port.request({ version: 1, type: 'claim', subjectId: 'A' }), { version: 1, ok: true, data: null });

    const done = { version: 1, type: 'complete', subjectId: 'A', taskId, attempt: 1, outcome: 'succeeded' };
    assert.deepEqual(await port.request(done), { version: 1, ok: true, data: null });
    assert.deepEqual(await run.sql(`SELECT status, attempt, lease_until FROM task WHERE id=${taskId}`), [
      { status: 'succeeded', attempt: 1, lease_until: null },
    ]);
    assert.deepEqual(await port.request({ ...done, outcome: 'failed' }), {
      version: 1, ok: false, error: '任务不存在、归属不符或领取已失效',
    });
  });

  test('with the desktop stopped every operation is refused', async () => {
    await run.stopDesktop();
    for (const message of [
      { version: 1, type: 'ping', subjectId: 'A' },
      { version: 1, type: 'claim', subjectId: 'A' },
    ]) {
      assert.deepEqual(await port.request(message), { version: 1, ok: false, error: '请先启动桌面客户端' });
    }
  });

  test('closing the browser ends the host', async () => {
    const host = await port.hostProcess();
    await browser.close();
    await run.until('the host to exit', () => !run.hostProcesses().some((p) => p.pid === host.pid));
  });
});
