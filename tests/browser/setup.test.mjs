// First-time setup, reveal and connection check through the page, in headless
// Chromium, against the real companion and the test coordination server.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import {
  launchBrowser, newContext, STEP_TIMEOUT_MS, stepsOf, WARM_UP_TIMEOUT_MS,
} from '../lib/browser.mjs';
import { startCompanion } from '../lib/companion.mjs';
import { startCoordinationServer } from '../integration/coordination-server.mjs';

const WRONG_VAULT = 'incorrect vault password or damaged vault';
const GiB = 2 ** 30;

let browser;
let server;
before(async () => {
  server = await startCoordinationServer();
  browser = await launchBrowser();
}, { timeout: WARM_UP_TIMEOUT_MS });
after(async () => {
  await browser?.close();
  await server?.close();
});

let accounts = 0;
const newEmail = () => `browser-${process.pid}-${++accounts}@example.org`;

// Runs `body` with a fresh companion and browser context and always tears
// both down. Every request the page makes is recorded; all of them must go to
// the companion (the coordination server is the companion's business, never
// the page's). Every dialog is recorded and dismissed at once (an open alert
// would stall the click that opened it). The body gets `step` (see stepsOf)
// for the test `t`.
async function withPage(t, body) {
  const step = stepsOf(t);
  const companion = await step('the companion to start', () => startCompanion());
  const context = await step('a browser context', () => newContext(browser, { viewport: { width: 1100, height: 900 } }));
  try {
    // The page's timers are frozen, so its 10 s status refresh never runs and
    // a changed status box can only come from the reload after an action.
    await context.clock.install();
    await context.clock.pauseAt(new Date(Date.now() + 1000));
    // Anything aimed elsewhere is refused at once, so a stray request fails
    // the origin check below instead of hanging.
    await context.route((url) => !url.href.startsWith(companion.base + '/'), (r) => r.abort());
    const page = await step('a new page', () => context.newPage());
    const requests = [];
    const dialogs = [];
    const pageErrors = [];
    page.on('request', (r) => requests.push(r.url()));
    page.on('pageerror', (e) => pageErrors.push(e));
    page.on('dialog', (d) => {
      dialogs.push({ type: d.type(), message: d.message() });
      d.dismiss().catch(() => {});
    });
    await body({ page, companion, dialogs, step });
    assert.ok(requests.length > 0);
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

// Polls until `check(text of sel)` returns a truthy value, which is returned.
async function waitFor(page, sel, check, what) {
  const end = Date.now() + 10000;
  for (;;) {
    const t = await text(page, sel);
    const v = check(t);
    if (v) return v;
    if (Date.now() > end) throw new Error(`${sel}: ${what}; shows ${JSON.stringify(t)}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

const parseOrNull = (t) => {
  try {
    return JSON.parse(t);
  } catch {
    return null;
  }
};

// The status box once it holds status JSON that satisfies `check`.
const statusWhere = (page, check, what) =>
  waitFor(page, '#status', (t) => {
    const s = parseOrNull(t);
    return s && check(s) ? s : null;
  }, what);

async function openPage(page, companion) {
  const reply = await page.goto(companion.base + '/');
  assert.equal(reply.status(), 200);
  return statusWhere(page, () => true, 'status never loaded');
}

// Clicks a button and waits for the reply to the API call it makes, at most
// `timeout` ms.
async function clickFor(page, button, url, timeout = STEP_TIMEOUT_MS) {
  const reply = page.waitForResponse((r) => r.url() === url, { timeout });
  await page.click(button);
  return reply;
}

// Setup runs two key derivations and several server calls.
const SETUP_TIMEOUT_MS = 20_000;

async function reveal(page, companion, password) {
  await page.fill('#revealPassword', password);
  await page.locator('#reveal').evaluate((e) => (e.textContent = ''));
  await clickFor(page, '#revealButton', companion.base + '/api/vault/reveal');
  return waitFor(page, '#reveal', (t) => t.trim() !== '' && t, 'reveal box stayed empty');
}

test('before setup the connection check alerts "not configured"', { timeout: 20000 }, async (t) => {
  await withPage(t, async ({ page, companion, dialogs, step }) => {
    const status = await step('the page and its status', () => openPage(page, companion));
    assert.equal(status.configured, false);
    const dialog = page.waitForEvent('dialog');
    await step('the click on the connection check button', () => page.click('#beatButton'));
    await step('the alert of the connection check', () => dialog);
    assert.deepEqual(dialogs, [{ type: 'alert', message: 'not configured' }]);
  });
});

test('setup through the form, reload, reveal and connection checks', { timeout: 30000 }, async (t) => {
  await withPage(t, async ({ page, companion, dialogs, step }) => {
    await step('the page and its status', () => openPage(page, companion));
    const email = newEmail();
    const password = 'account pass 4 browser';
    const vaultPassword = 'a separate vault password';
    const dataDir = path.join(companion.home, 'disk with spaces');
    await page.fill('#server', server.url);
    await page.fill('#email', email);
    await page.fill('#password', password);
    await page.fill('#vaultPassword', vaultPassword);
    await page.check('#register');
    await page.check('#cloud');
    await page.fill('#displayName', '瀏覽器節點');
    await page.fill('#region', 'Portugal');
    await page.selectOption('#tier', 'FULL_WEIGHT');
    await page.fill('#dataDir', dataDir);
    await page.fill('#maxGB', '7');
    await page.uncheck('#autosync');
    const requestsBefore = server.requests.length;

    const setupReply = await step('the setup reply',
      () => clickFor(page, '#setupButton', companion.base + '/api/setup', SETUP_TIMEOUT_MS), SETUP_TIMEOUT_MS);
    const replyText = await setupReply.text();
    assert.equal(setupReply.status(), 200, replyText);
    const shown = await waitFor(page, '#result', (t) => t.trim() !== '' && t, 'result box stayed empty');
    const reply = JSON.parse(replyText);
    // The reply itself, indented by two spaces, members in the order sent.
    assert.equal(shown, JSON.stringify(reply, null, 2));
    assert.match(shown, /^\{\n {2}"[a-z_]+": /);
    assert.equal(reply.ok, true);
    const phrase = reply.recovery_phrase;
    const words = phrase.split(' ');
    assert.equal(words.length, 24, phrase);
    for (const w of words) assert.match(w, /^[a-z]+$/, phrase);
    assert.match(reply.reward_address, /^orlu_[0-9a-f]{40}$/);
    assert.match(reply.node_id, /^narv_[0-9a-f]{24}$/);
    assert.equal(reply.vault_path, path.join(companion.home, 'narv-orlu-vault.json'));

    // The page asks for the status again after setup.
    const status = await statusWhere(page, (s) => s.configured === true, 'status not reloaded after setup');
    assert.equal(status.node_id, reply.node_id);
    assert.equal(status.reward_address, reply.reward_address);
    assert.equal(status.data_dir, dataDir);

    // The server has the account, the node and the vault backup, all tied
    // together, and refused nothing.
    assert.deepEqual(server.state.violations, []);
    const account = server.state.accounts.get(email);
    assert.ok(account, `no account for ${email}`);
    const node = server.state.nodes.get(reply.node_id);
    assert.ok(node, 'node not registered');
    assert.equal(node.account_id, account.ID);
    assert.equal(node.reward_address, reply.reward_address);
    assert.equal(node.desired_tier, 'FULL_WEIGHT');
    assert.equal(node.display_name, '瀏覽器節點');
    assert.equal(node.region, 'Portugal');
    const backup = server.state.vaults.get(account.ID);
    assert.ok(backup, 'no vault backup');
    assert.equal(backup.record.wallet_address, reply.reward_address);
    assert.deepEqual(JSON.parse(backup.raw_body), JSON.parse(readFileSync(reply.vault_path, 'utf8')));
    // Neither the phrase nor the vault password ever left the machine.
    for (const r of server.requests.slice(requestsBefore)) {
      for (let k = 0; k + 3 <= words.length; k++) {
        assert.ok(!r.rawBody.includes(words.slice(k, k + 3).join(' ')), `phrase sent in ${r.method} ${r.path}`);
      }
      assert.ok(!r.rawBody.includes(vaultPassword), `vault password sent in ${r.method} ${r.path}`);
    }

    // The form's choices are the configuration.
    const cfg = JSON.parse(readFileSync(path.join(companion.home, 'config.json'), 'utf8'));
    assert.equal(cfg.server_url, server.url);
    assert.equal(cfg.desired_tier, 'FULL_WEIGHT');
    assert.equal(cfg.data_dir, dataDir);
    assert.equal(cfg.max_storage_bytes, 7 * GiB);
    assert.equal(cfg.auto_sync, false);

    // After a reload the phrase is nowhere on the page.
    await step('the page to reload', () => page.reload());
    const reloaded = await statusWhere(page, (s) => s.configured === true, 'status after reload');
    assert.equal(await text(page, '#result'), '');
    assert.equal(await text(page, '#reveal'), '');
    const html = await page.content();
    const visible = await page.locator('body').innerText();
    for (const where of [html, visible, JSON.stringify(reloaded)]) {
      assert.ok(!where.includes(phrase), 'phrase still on the page');
      assert.ok(!where.includes(words.slice(0, 3).join(' ')), 'part of the phrase still on the page');
    }

    // The reveal card: the account password is not the vault password here.
    assert.equal(await step('the reveal with a wrong password', () => reveal(page, companion, password)),
      WRONG_VAULT);
    const opened = await step('the reveal', () => reveal(page, companion, vaultPassword));
    const revealed = JSON.parse(opened);
    assert.equal(opened, JSON.stringify(revealed, null, 2));
    assert.equal(revealed.ok, true);
    assert.equal(revealed.recovery_phrase, phrase);
    assert.equal(revealed.reward_address, reply.reward_address);

    // Connection check that succeeds: no alert, a new heartbeat at the
    // server, and the status box shows its time.
    const beats = () => server.state.heartbeats.filter((h) => h.node_id === reply.node_id).length;
    // The run loop's own first heartbeat, sent right after setup, is in.
    for (const end = Date.now() + 10000; beats() === 0;) {
      if (Date.now() > end) throw new Error('the run loop sent no heartbeat');
      await new Promise((r) => setTimeout(r, 20));
    }
    const before = await statusWhere(page, () => true, 'status');
    const beatsBefore = beats();
    const clickedAt = Date.now();
    const statusReload = page.waitForResponse((r) => r.url() === companion.base + '/api/status');
    const beat = await step('the connection check reply',
      () => clickFor(page, '#beatButton', companion.base + '/api/heartbeat'));
    assert.equal(beat.status(), 200, await beat.text());
    await step('the status reload after the check', () => statusReload);
    const after = await statusWhere(page, (s) => s.last_heartbeat !== before.last_heartbeat,
      'last_heartbeat unchanged after the check');
    assert.notEqual(after.last_heartbeat, '');
    assert.ok(Date.parse(after.last_heartbeat) >= clickedAt, `${after.last_heartbeat} is before the click`);
    assert.equal(after.last_heartbeat_error, '');
    assert.equal(beats(), beatsBefore + 1);
    assert.deepEqual(dialogs, [], 'alert after a successful check');

    // Connection check that the server refuses: its message in an alert.
    server.setOverride('/api/v1/nodes/heartbeat', { status: 500, body: '{"error":"boom"}', times: 1 });
    const dialog = page.waitForEvent('dialog');
    await step('the click on the connection check button', () => page.click('#beatButton'));
    await step('the alert of the refused check', () => dialog);
    assert.deepEqual(dialogs, [{ type: 'alert', message: 'boom' }]);
    assert.equal(beats(), beatsBefore + 1);
  });
});

test('setup with an empty storage field and no vault password', { timeout: 30000 }, async (t) => {
  await withPage(t, async ({ page, companion, step }) => {
    await step('the page and its status', () => openPage(page, companion));
    const password = 'only one password here';
    await page.fill('#server', server.url);
    await page.fill('#email', newEmail());
    await page.fill('#password', password);
    await page.fill('#vaultPassword', '');
    await page.fill('#maxGB', '');
    assert.equal(await page.inputValue('#tier'), 'LIGHT');

    const setupReply = await step('the setup reply',
      () => clickFor(page, '#setupButton', companion.base + '/api/setup', SETUP_TIMEOUT_MS), SETUP_TIMEOUT_MS);
    assert.equal(setupReply.status(), 200, await setupReply.text());
    const reply = JSON.parse(await waitFor(page, '#result', (t) => t.trim() !== '' && t, 'result box stayed empty'));
    assert.equal(reply.recovery_phrase.split(' ').length, 24);
    await statusWhere(page, (s) => s.configured === true, 'status not reloaded after setup');

    // The light tier's own cap, 50 GiB.
    const cfg = JSON.parse(readFileSync(path.join(companion.home, 'config.json'), 'utf8'));
    assert.equal(cfg.desired_tier, 'LIGHT');
    assert.equal(cfg.max_storage_bytes, 53687091200);

    // The vault is locked with the account password, not with an empty one.
    assert.equal(await step('the reveal with an empty password', () => reveal(page, companion, '')), WRONG_VAULT);
    const revealed = JSON.parse(await step('the reveal', () => reveal(page, companion, password)));
    assert.equal(revealed.recovery_phrase, reply.recovery_phrase);
    assert.equal(revealed.reward_address, reply.reward_address);
  });
});
