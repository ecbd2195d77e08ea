// Helpers shared by the load, fault, crash and full-disk runs: requests,
// waiting, a seeded random source and process figures from /proc.
import { readdirSync, readFileSync } from 'node:fs';

import { request } from '../lib/companion.mjs';

export const wait = (ms) => new Promise((r) => setTimeout(r, ms));

export const post = (base, p, body) =>
  request(base, p, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });

export async function statusOf(base) {
  const r = await request(base, '/api/status');
  if (r.status !== 200) throw new Error(`/api/status answered ${r.status}`);
  return JSON.parse(r.body);
}

export async function until(fn, what, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await wait(25);
  }
}

// mulberry32: a small seeded generator, so that a failing round can be run
// again with the seed it printed.
export function seeded(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export function seedFromEnv(name = 'SEED') {
  const given = process.env[name];
  return given !== undefined && given !== '' ? Number(given) >>> 0 : (Date.now() ^ (process.pid << 8)) >>> 0;
}

// RSS, peak RSS (VmHWM), threads and open descriptors of a process.
export function procFigures(pid) {
  const s = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (k) => Number(new RegExp(`^${k}:\\s+(\\d+)`, 'm').exec(s)[1]);
  return { rssKiB: field('VmRSS'), hwmKiB: field('VmHWM'), threads: field('Threads'), fds: readdirSync(`/proc/${pid}/fd`).length };
}

export const mib = (kib) => `${(kib / 1024).toFixed(1)} MiB`;

export function check(cond, what) {
  if (!cond) throw new Error(`FAILED: ${what}`);
}
