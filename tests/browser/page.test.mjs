// Drives the embedded page in headless Chromium against the real companion.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, newContext, stepsOf, WARM_UP_TIMEOUT_MS } from '../lib/browser.mjs';
import { freePort, request, startCompanion, VERSION } from '../lib/companion.mjs';

let browser;
before(async () => { browser = await launchBrowser(); }, { timeout: WARM_UP_TIMEOUT_MS });
after(async () => { await browser?.close(); });

// Runs `body` with a running companion and a fresh browser context, and
// always tears both down. Every request the page makes is recorded, and at
// the end all of them must have gone to the companion itself: the page is
// self-contained and must not talk to any other origin on its own. The body
// gets `step` (see stepsOf) for the test `t`.
async function withPage(t, { clock = false } = {}, body) {
  const step = stepsOf(t);
  const companion = await step('the companion to start', () => startCompanion());
  // stop() waits for an exit that already happened when called a second
  // time (a killed child keeps exitCode null), so make it run only once.
  const stopCompanion = companion.stop.bind(companion);
  let stopping;
  companion.stop = () => (stopping ??= stopCompanion());
  const context = await step('a browser context', () => newContext(browser, { viewport: { width: 1100, height: 900 } }));
  try {
    if (clock) {
      // Freeze time so the 10 s refresh only happens when a test moves the clock.
      await context.clock.install({ time: new Date('2026-01-01T00:00:00Z') });
      await context.clock.pauseAt(new Date('2026-01-01T00:00:01Z'));
    }
    // Counts fetch() calls for /api/status synchronously inside the page, so
    // "no refresh yet" can be checked without racing request events.
    await context.addInitScript(() => {
      const realFetch = window.fetch.bind(window);
      window.__statusFetches = 0;
      window.fetch = (input, init) => {
        if (String(input).endsWith('/api/status')) window.__statusFetches++;
        return realFetch(input, init);
      };
    });
    // Anything aimed elsewhere is refused at once, so a stray request fails
    // the origin check below instead of hanging the page load.
    await context.route((url) => !url.href.startsWith(companion.base + '/'), (r) => r.abort());
    const page = await step('a new page', () => context.newPage());
    const requests = [];
    const pageErrors = [];
    page.on('request', (r) => requests.push(r.url()));
    page.on('pageerror', (e) => pageErrors.push(e));
    await body({ page, companion, requests, step });
    const foreign = requests.filter((u) => !u.startsWith(companion.base + '/'));
    assert.deepEqual(foreign, [], 'page contacted another origin');
    assert.deepEqual(pageErrors, [], 'uncaught errors in the page');
  } finally {
    try {
      await step('the browser context to close', () => context.close());
      await step('the companion to stop', () => companion.stop());
    } finally {
      step.end();
    }
  }
}

const text = (page, sel) => page.locator(sel).textContent();

// Waits until `sel` holds non-blank text different from `previous`. Polls
// from here rather than with waitForFunction, whose in-page polling stalls
// while the page's clock is paused.
async function waitForText(page, sel, previous = '') {
  const end = Date.now() + 10000;
  for (;;) {
    const t = await text(page, sel);
    if (t.trim() !== '' && t !== previous) return t;
    if (Date.now() > end) throw new Error(`${sel} still shows ${JSON.stringify(t)}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

test('page loads with its headings and setup defaults', { timeout: 30000 }, async (t) => {
  await withPage(t, {}, async ({ page, companion, requests, step }) => {
    const reply = await step('the page to load', () => page.goto(companion.base + '/'));
    assert.equal(reply.status(), 200);
    assert.equal(await page.title(), 'NARV Companion');
    assert.equal(await page.locator('html').getAttribute('lang'), 'zh-Hant');
    assert.deepEqual(
      (await page.locator('h2').allTextContents()).map((s) => s.trim()),
      ['節點狀態', '首次設定', '顯示24詞'],
    );

    // The built-in server URL is substituted at build time; an unreplaced
    // placeholder or an empty value would slip through here otherwise.
    const server = await page.inputValue('#server');
    assert.match(server, /^https:\/\/[^\s/@]+/);
    assert.doesNotThrow(() => new URL(server));
    assert.ok(!server.includes('@'), `placeholder left in server URL: ${server}`);

    assert.equal(await page.inputValue('#displayName'), '我的NARV節點');
    assert.equal(await page.inputValue('#region'), 'Spain');
    assert.equal(await page.inputValue('#maxGB'), '50');
    for (const id of ['email', 'password', 'vaultPassword', 'dataDir', 'revealPassword']) {
      assert.equal(await page.inputValue(`#${id}`), '', id);
    }
    for (const id of ['register', 'cloud', 'autosync']) {
      assert.equal(await page.isChecked(`#${id}`), true, id);
    }
    assert.deepEqual(
      await page.locator('#tier option').evaluateAll((os) => os.map((o) => o.value)),
      ['LIGHT', 'COMPUTE', 'FULL_WEIGHT'],
    );
    assert.equal(await page.inputValue('#tier'), 'LIGHT');

    // Let the first status load finish so its request is in the record too.
    await step('the first status', () => waitForText(page, '#status', '載入中…'));
    assert.ok(requests.some((u) => u === companion.base + '/api/status'));
  });
});

test('status box shows the status JSON, refreshes every 10 s, and shows fetch failures',
  { timeout: 30000 }, async (t) => {
    await withPage(t, { clock: true }, async ({ page, companion, step }) => {
      await step('the page to load', () => page.goto(companion.base + '/'));
      const status = await step('the first status', () => waitForText(page, '#status', '載入中…'));

      const direct = await request(companion.base, '/api/status');
      assert.equal(direct.status, 200);
      const expected = JSON.parse(direct.body);
      assert.equal(expected.configured, false);
      assert.equal(expected.version, VERSION);
      // Pretty-printed with two-space indentation, same content and key order.
      assert.equal(status, JSON.stringify(expected, null, 2));
      assert.equal(await page.evaluate(() => window.__statusFetches), 1);

      // Nothing polls before the interval is up...
      await page.clock.runFor(9000);
      assert.equal(await page.evaluate(() => window.__statusFetches), 1);
      // ...and exactly at 10 s the page asks again, over the network.
      const again = page.waitForRequest((r) => r.url() === companion.base + '/api/status');
      await page.clock.runFor(1000);
      const refresh = await step('the status request at 10 s', () => again);
      assert.equal(refresh.method(), 'GET');
      assert.equal((await refresh.response()).status(), 200);
      assert.equal(await page.evaluate(() => window.__statusFetches), 2);
      assert.equal(await text(page, '#status'), JSON.stringify(expected, null, 2));

      // With the companion gone the next refresh shows the browser's error.
      await step('the companion to stop', () => companion.stop());
      await page.clock.runFor(10000);
      const failed = await step('the failed refresh to show', () => waitForText(page, '#status', status));
      assert.ok(failed.trim().length > 0);
      assert.throws(() => JSON.parse(failed), SyntaxError, `status still looks like JSON: ${failed}`);
      assert.equal(await page.evaluate(() => window.__statusFetches), 3);
    });
  });

test('setup, reveal and connection check report whatever the server answers',
  { timeout: 30000 }, async (t) => {
    await withPage(t, {}, async ({ page, companion, step }) => {
      await step('the page to load', () => page.goto(companion.base + '/'));
      await step('the first status', () => waitForText(page, '#status', '載入中…'));

      // Point setup at a local port nobody listens on, so no version of the
      // server can reach out to the real network because of this test.
      const deadServer = `http://127.0.0.1:${await freePort()}`;
      await step('filling in the setup form', async () => {
        await page.fill('#server', deadServer);
        await page.fill('#email', 'tester@example.invalid');
        await page.fill('#password', 'pw-one');
        await page.uncheck('#cloud');
        await page.selectOption('#tier', 'COMPUTE');
        await page.fill('#maxGB', '12');
      });

      const setupReq = page.waitForRequest((r) => r.url() === companion.base + '/api/setup');
      await step('the click on the setup button', () => page.click('#setupButton'));
      const sent = await step('the setup request', () => setupReq);
      assert.equal(sent.method(), 'POST');
      assert.match(sent.headers()['content-type'], /^application\/json/);
      assert.deepEqual(sent.postDataJSON(), {
        serverURL: deadServer,
        email: 'tester@example.invalid',
        password: 'pw-one',
        vaultPassword: '',
        register: true,
        cloudBackup: false,
        desiredTier: 'COMPUTE',
        displayName: '我的NARV節點',
        region: 'Spain',
        dataDir: '',
        maxStorageGB: 12,
        autoSync: true,
      });
      await step('the setup result to show', () => waitForText(page, '#result'));

      await step('filling in the reveal password', () => page.fill('#revealPassword', 'wrong-vault-password'));
      const revealReq = page.waitForRequest((r) => r.url() === companion.base + '/api/vault/reveal');
      await step('the click on the reveal button', () => page.click('#revealButton'));
      const revealSent = await step('the reveal request', () => revealReq);
      assert.equal(revealSent.method(), 'POST');
      assert.deepEqual(revealSent.postDataJSON(), { password: 'wrong-vault-password' });
      await step('the reveal result to show', () => waitForText(page, '#reveal'));

      // The alert is modal: until it is closed the page runs no script, and
      // the click that opened it cannot finish either (Playwright looks into
      // the page for navigations the click started). So it is closed the
      // moment it opens, not after the click returns; whether the alert or
      // that look comes first depends only on timing.
      const dialog = new Promise((resolve) => {
        page.once('dialog', (d) => {
          resolve({ type: d.type(), message: d.message() });
          d.dismiss().catch(() => {});
        });
      });
      const beatReq = page.waitForRequest((r) => r.url() === companion.base + '/api/heartbeat');
      await step('the click on the connection check button', () => page.click('#beatButton'));
      assert.equal((await step('the heartbeat request', () => beatReq)).method(), 'POST');
      const shown = await step('the alert of the connection check', () => dialog);
      assert.equal(shown.type, 'alert');
      assert.ok(shown.message.trim().length > 0, 'empty alert');
    });
  });
