// Takes the screenshots of docs/USER-GUIDE.md from the real page: the
// companion binary with a fresh temporary home, the test coordination server
// (with a small generated checkpoint that it also relays) on loopback, and
// headless Chromium walking the page as a volunteer would:
//
//   01-first-start.png     the whole page before setup
//   02-setup-form.png      the setup card, filled in
//   03-recovery-phrase.png the setup card with the reply (shown once)
//   04-running.png         the whole page after a reload: configured, running,
//                          every selected shard verified
//   05-reveal.png          the reveal card after unlocking with the vault password
//
//   node scripts/screenshots.mjs [OUT_DIR]      (OUT_DIR: docs/images)
//
// Run through `make screenshots`, which builds the binary and installs
// playwright-core into tests/node_modules first. NARV_BIN picks another
// binary. The account is made up and exists only in the test server's memory.
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import os from 'node:os';
import path from 'node:path';
import { LAUNCH_OPTIONS } from '../tests/lib/browser.mjs';
import { BIN, request, startCompanion } from '../tests/lib/companion.mjs';
import { buildDemoCheckpoint, startCoordinationServer } from '../tests/integration/coordination-server.mjs';
import { chromium } from '../tests/node_modules/playwright-core/index.mjs';

const ROOT = path.resolve(import.meta.dirname, '..');
const OUT = path.resolve(process.argv[2] ?? path.join(ROOT, 'docs/images'));
// 1100 CSS pixels at scale 1: the page's 900 px column with room on both sides.
const VIEWPORT = { width: 1100, height: 900 };
// Fixed when free, so that the server address in the pictures stays the same
// from one run to the next.
const SERVER_PORT = 38790;

const ACCOUNT = {
  email: 'mei.volunteer@example.org',
  password: 'account password 2026',
  vaultPassword: 'my separate vault password',
};

function fail(message) {
  process.stderr.write(`screenshots: ${message}\n`);
  process.exit(1);
}

if (!existsSync(BIN)) fail(`no program at ${BIN}: run make build first`);
// The page is in Traditional Chinese; without a CJK font every label would
// be drawn as empty boxes.
let cjk = '';
try {
  cjk = execFileSync('fc-list', [':lang=zh-tw', 'family'], { encoding: 'utf8' }).trim();
} catch { /* fc-list missing: treated as no font */ }
if (!cjk) fail('no font for Traditional Chinese: apt-get install fonts-wqy-microhei');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, check, timeoutMs) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

async function startServer(dir) {
  const shardsDir = path.join(dir, 'shards');
  let srv;
  try {
    srv = await startCoordinationServer({ port: SERVER_PORT, shardsDir });
  } catch {
    srv = await startCoordinationServer({ shardsDir });
  }
  const cp = buildDemoCheckpoint(dir, { urlBase: srv.url });
  srv.setManifest(cp.manifestText);
  srv.setRelays([srv.url]);
  return srv;
}

// The card holding `selector`, across the whole width of the window.
async function shootCard(page, selector, file) {
  // Page coordinates (a full-page clip), whatever the page is scrolled to.
  const box = await page.locator(selector).evaluate((e) => {
    const r = e.closest('section').getBoundingClientRect();
    return { y: r.top + window.scrollY, height: r.height };
  });
  const y = Math.max(0, Math.floor(box.y) - 12);
  await page.screenshot({
    path: path.join(OUT, file),
    clip: { x: 0, y, width: VIEWPORT.width, height: Math.ceil(box.height) + 24 },
    fullPage: true,
  });
  console.log(`wrote ${path.join(OUT, file)}`);
}

async function shootPage(page, file) {
  await page.screenshot({ path: path.join(OUT, file), fullPage: true });
  console.log(`wrote ${path.join(OUT, file)}`);
}

const statusText = async (page) => {
  try {
    return JSON.parse(await page.locator('#status').textContent());
  } catch {
    return null;
  }
};

async function main() {
  mkdirSync(OUT, { recursive: true });
  const work = mkdtempSync(path.join(os.tmpdir(), 'narv-screenshots-'));
  const home = path.join(work, 'home');
  let server;
  let companion;
  let browser;
  try {
    server = await startServer(path.join(work, 'server'));
    companion = await startCompanion({ home });
    browser = await chromium.launch({ ...LAUNCH_OPTIONS, timeout: 120_000 });
    const context = await browser.newContext({ viewport: VIEWPORT, deviceScaleFactor: 1 });
    context.setDefaultTimeout(30_000);
    const page = await context.newPage();
    page.on('dialog', (d) => d.dismiss().catch(() => {}));

    // 1. First start: nothing configured yet.
    await page.goto(companion.base + '/');
    await until('the first status', async () => (await statusText(page))?.configured === false, 15_000);
    await shootPage(page, '01-first-start.png');

    // 2. The setup form, filled in.
    await page.fill('#server', server.url);
    await page.fill('#email', ACCOUNT.email);
    await page.fill('#password', ACCOUNT.password);
    await page.fill('#vaultPassword', ACCOUNT.vaultPassword);
    await page.evaluate(() => document.activeElement?.blur());
    await shootCard(page, '#setupButton', '02-setup-form.png');

    // 3. The reply with the recovery phrase, shown this once.
    const reply = page.waitForResponse((r) => r.url() === companion.base + '/api/setup', { timeout: 60_000 });
    await page.click('#setupButton');
    const setup = await reply;
    if (setup.status() !== 200) throw new Error(`setup failed: ${await setup.text()}`);
    await until('the recovery phrase in the page',
      async () => (await page.locator('#result').textContent()).includes('recovery_phrase'), 15_000);
    await shootCard(page, '#setupButton', '03-recovery-phrase.png');

    // 4. Running, with every selected shard verified, after a reload (the
    // phrase is gone from the page).
    await until('the first sync cycle', async () => {
      const r = await request(companion.base, '/api/status');
      const s = JSON.parse(r.body);
      return s.last_sync !== '' && s.last_heartbeat !== '' && s.metrics.total_shards > 0 &&
        s.metrics.verified_shards === s.metrics.total_shards;
    }, 90_000);
    await page.reload();
    await until('the synced status in the page', async () => {
      const s = await statusText(page);
      return s?.running && s.metrics.verified_shards > 0 && s.metrics.verified_shards === s.metrics.total_shards;
    }, 15_000);
    await shootPage(page, '04-running.png');

    // 5. The recovery phrase shown again with the vault password.
    await page.fill('#revealPassword', ACCOUNT.vaultPassword);
    await page.click('#revealButton');
    await page.evaluate(() => document.activeElement?.blur());
    await until('the revealed phrase',
      async () => (await page.locator('#reveal').textContent()).includes('recovery_phrase'), 30_000);
    await shootCard(page, '#revealButton', '05-reveal.png');
    await context.close();
  } finally {
    await browser?.close().catch(() => {});
    await companion?.stop().catch(() => {});
    await server?.close().catch(() => {});
    rmSync(work, { recursive: true, force: true });
  }
}

main().catch((e) => fail(e.stack || String(e)));
