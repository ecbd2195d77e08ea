// Time from process start to a listening socket.
//
//   node bench/startup.mjs [runs]        (normally run through bench/startup.sh)
//
// Each run spawns the companion with a fresh temporary home on a free port
// and tries connect() on 127.0.0.1:<port> right away and then every 1 ms
// until one succeeds; the time from just before spawn() to that connect is
// the startup time (resolution about 1 ms). For comparison the same harness
// times spawning /bin/true up to its exit, which shows how much of the figure
// is the harness's own process-spawn overhead.
//
// Environment: NARV_BIN (companion binary), BENCH_TMP (where to put the
// temporary homes; default the system temp directory), STARTUP_TARGET_MS.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { freePort } from '../tests/lib/companion.mjs';

const BIN = process.env.NARV_BIN ?? path.resolve(import.meta.dirname, '../build/narv-companion');
const TMP = process.env.BENCH_TMP || os.tmpdir();
const RUNS = Number(process.argv[2] ?? 20);
const TARGET_MS = Number(process.env.STARTUP_TARGET_MS ?? 50);
const POLL_MS = 1;
const DEADLINE_MS = 10000;

let current = null; // { child, home } of the run in progress

function cleanupCurrent() {
  if (!current) return;
  if (current.child.exitCode === null && current.child.signalCode === null) {
    current.child.kill('SIGKILL');
  }
  rmSync(current.home, { recursive: true, force: true });
  current = null;
}

for (const sig of ['SIGINT', 'SIGTERM']) {
  process.on(sig, () => {
    cleanupCurrent();
    process.exit(128 + (sig === 'SIGINT' ? 2 : 15));
  });
}

const nowMs = () => Number(process.hrtime.bigint()) / 1e6;

function tryConnect(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => {
      s.destroy();
      resolve(true);
    });
    s.once('error', () => resolve(false));
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function waitExit(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((r) => child.once('exit', r));
}

// One companion start; resolves with milliseconds to the first accepted
// connection, or null if the port was taken by someone else meanwhile.
async function companionRun() {
  const port = await freePort();
  const home = mkdtempSync(path.join(TMP, 'startup-home-'));
  let stderr = '';
  const t0 = nowMs();
  const child = spawn(BIN, ['-home', home, '-port', String(port)], {
    env: { ...process.env, BROWSER: 'true' },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  current = { child, home };
  child.stderr.on('data', (d) => (stderr += d));
  const stderrClosed = new Promise((r) => child.stderr.once('close', r));
  let spawnError = null;
  child.once('error', (e) => (spawnError = e));
  try {
    for (;;) {
      if (spawnError) throw spawnError;
      if (await tryConnect(port)) {
        const ms = nowMs() - t0;
        if (child.exitCode !== null) return null; // someone else's listener
        return ms;
      }
      if (child.exitCode !== null || child.signalCode !== null) {
        await Promise.race([stderrClosed, sleep(1000)]);
        if (/address already in use/i.test(stderr)) return null;
        throw new Error(`companion exited (${child.exitCode ?? child.signalCode}) before listening:\n${stderr}`);
      }
      if (nowMs() - t0 > DEADLINE_MS) throw new Error(`companion did not listen within ${DEADLINE_MS} ms`);
      await sleep(POLL_MS);
    }
  } finally {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await waitExit(child);
    cleanupCurrent();
  }
}

// Spawn-to-exit of /bin/true with the same spawn() call.
async function trueRun() {
  const t0 = nowMs();
  const child = spawn('/bin/true', [], { stdio: ['ignore', 'ignore', 'ignore'] });
  await new Promise((resolve, reject) => {
    child.once('error', reject);
    child.once('exit', resolve);
  });
  return nowMs() - t0;
}

function stats(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const mid = s.length >> 1;
  const median = s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
  return { min: s[0], median, max: s[s.length - 1] };
}

const fmt = (x) => x.toFixed(1).padStart(6);

async function main() {
  process.exitCode = 1; // until the figures are printed
  // One unmeasured run of each, so the binary and libraries are in the page cache.
  while ((await companionRun()) === null);
  await trueRun();

  const companion = [];
  const baseline = [];
  let retries = 0;
  while (companion.length < RUNS) {
    const ms = await companionRun();
    if (ms === null) {
      if (++retries > 20) throw new Error('ports keep being taken; giving up');
      continue;
    }
    companion.push(ms);
    baseline.push(await trueRun());
  }

  const c = stats(companion);
  const b = stats(baseline);
  console.log(`runs: ${RUNS}, connect() polled every ${POLL_MS} ms`);
  console.log(`                              min  median     max  (ms)`);
  console.log(`companion start->listening ${fmt(c.min)}  ${fmt(c.median)}  ${fmt(c.max)}`);
  console.log(`/bin/true start->exit      ${fmt(b.min)}  ${fmt(b.median)}  ${fmt(b.max)}`);
  console.log(`all companion runs (ms): ${companion.map((x) => x.toFixed(1)).join(' ')}`);
  console.log('');
  const pass = c.median < TARGET_MS;
  console.log(`${pass ? 'PASS' : 'FAIL'} startup median ${c.median.toFixed(1)} ms < ${TARGET_MS} ms` +
    ` (max ${c.max.toFixed(1)} ms ${c.max < TARGET_MS ? 'also under' : 'over'} the target)`);
  console.log(`RATIO startup-median-ms ${c.median.toFixed(1)} < ${TARGET_MS}`);
  process.exitCode = 0;
}

main().catch((e) => {
  console.error(`error: ${e.message}`);
  cleanupCurrent();
  process.exit(1);
});
