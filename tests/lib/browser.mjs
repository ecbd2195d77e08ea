// Headless Chromium for the browser tests: one launch per test file, warmed
// up before the first test, and steps that each have their own deadline and
// say what they were waiting for when they run out of time.
import { chromium } from 'playwright-core';

export const LAUNCH_OPTIONS = {
  executablePath: '/usr/bin/chromium',
  args: [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic',
  ],
};

// The first start of Chromium on a machine is much slower than the next
// ones: its files are not in the page cache yet, and the first page it lays
// out builds font and shaping caches. All of that is paid here, under the
// hook's own deadline, rather than inside the first test's.
export const WARM_UP_TIMEOUT_MS = 120_000;

// The longest any single step of a test may take: well under a test's own
// deadline, so that a stall is reported as the step that stalled.
export const STEP_TIMEOUT_MS = 10_000;

// Text in the scripts and elements that the page uses, so that the warm-up
// lays out the same kinds of glyphs and controls.
const WARM_UP_PAGE = `<!doctype html><html lang="zh-Hant"><meta charset="utf-8">
<h2>節點狀態 首次設定</h2><pre id="out">{"a": 1}</pre>
<input id="in" value="我的NARV節點"><select><option>LIGHT</option></select>
<input type="checkbox" id="box" checked>
<button id="go" onclick="document.getElementById('out').textContent = 'ok'; alert('warm')">立即檢查連線</button>`;

// Launches the browser and takes it once through what the tests do: a
// context, a page, layout, typing, a click and an alert.
export async function launchBrowser() {
  const browser = await chromium.launch({ ...LAUNCH_OPTIONS, timeout: WARM_UP_TIMEOUT_MS });
  try {
    const context = await browser.newContext();
    context.setDefaultTimeout(WARM_UP_TIMEOUT_MS);
    const page = await context.newPage();
    page.on('dialog', (d) => d.dismiss().catch(() => {}));
    await page.setContent(WARM_UP_PAGE);
    await page.fill('#in', '瀏覽器節點');
    await page.uncheck('#box');
    await page.click('#go');
    await page.locator('#out', { hasText: 'ok' }).waitFor();
    await context.close();
  } catch (e) {
    await browser.close().catch(() => {});
    throw e;
  }
  return browser;
}

// A new context whose actions and waits give up after STEP_TIMEOUT_MS, with
// Playwright's log of what it was waiting for.
export async function newContext(browser, options) {
  const context = await browser.newContext(options);
  context.setDefaultTimeout(STEP_TIMEOUT_MS);
  context.setDefaultNavigationTimeout(STEP_TIMEOUT_MS);
  return context;
}

// The steps of one test (`t` is its TestContext). step(what, fn) runs fn and
// fails with "timed out after N ms waiting for: <what>" when it takes longer
// than `timeoutMs` and a little (so that a Playwright wait given the same
// `timeoutMs` fails first, with its log; its message then starts with
// "<what>: "). Should the whole test run out of time all the same, the
// step it was in is printed. step.end() marks the test's body as finished:
// the test's signal is aborted after every test, timed out or not.
export function stepsOf(t) {
  let current = 'the test to start';
  let ended = false;
  t.signal.addEventListener('abort', () => {
    if (!ended) process.stderr.write(`"${t.name}" stopped while waiting for: ${current}\n`);
  });
  const step = async (what, fn, timeoutMs = STEP_TIMEOUT_MS) => {
    current = what;
    let timer;
    const deadlineMs = timeoutMs + 1000;
    const deadline = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`timed out after ${deadlineMs} ms waiting for: ${what}`)), deadlineMs);
    });
    try {
      return await Promise.race([fn(), deadline]);
    } catch (e) {
      // Playwright's own timeouts name its internal wait; add the step.
      if (e instanceof Error && !e.message.includes(what)) e.message = `${what}: ${e.message}`;
      throw e;
    } finally {
      clearTimeout(timer);
      current = `what follows "${what}"`;
    }
  };
  step.end = () => { ended = true; };
  return step;
}
