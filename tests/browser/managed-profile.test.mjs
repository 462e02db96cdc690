// Chromium started on a managed profile folder, as the desktop starts it:
// the host on the registered route walks up to that real browser process and
// maps its user-data folder to the profile row.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { TestRun, skipUnlessTestIds } from './harness.mjs';

const skip = skipUnlessTestIds('managed-profile');

describe('the registered host finds its managed browser', { skip }, () => {
  let run;
  let managed;

  before(async () => {
    run = new TestRun();
    await run.startDesktop();
    managed = await run.launchManagedBrowser();
    await managed.browser.connect();
  });
  after(() => run?.cleanup());

  test('the browser resolved is the Chromium that started the host, on the profile row', async () => {
    const { browser, profileId } = managed;
    assert.ok(browser.process.args.includes(`--user-data-dir=${managed.userDataDir}`));
    const line = await run.untilLog('browser resolved', /^.*event=native_browser_resolved browser_pid=(\d+)$/m);
    assert.equal(Number(line[1]), browser.process.pid, line[0]);
    assert.match(line[0], new RegExp(`profile=${profileId} connection="\\d+-SystemTime \\{ intervals: \\d+ \\}" browser=chrome `));
    assert.match(run.logText(), /event=native_host_started protocol=1\.0/);
    assert.doesNotMatch(run.logText(), /native_host_rejected/);
  });
});
