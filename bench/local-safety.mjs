// Figures of the local server under hostile load, for docs/RELIABILITY.md:
//
//   node bench/local-safety.mjs        (NARV_BIN=... for another binary)
//
// 1. Reveal latency (median of 5) on an idle node and with 20 heartbeats
//    hanging on a coordination server that never answers.
// 2. The reveal throttle: when each of five wrong guesses in a row, sent one
//    after another, was answered, and the gaps between them.
// 3. Stalled clients: when a body that stalls is closed; RSS, threads and
//    descriptors with 100 stalled bodies and with 1,024 idle connections
//    held, and whether a further client is served at the cap.
// Starts the test coordination server and companions with fresh homes, all
// on loopback. Exits 0 whatever the figures.
import { readdirSync, readFileSync } from 'node:fs';
import net from 'node:net';

import { request, startCompanion } from '../tests/lib/companion.mjs';
import { startCoordinationServer } from '../tests/integration/coordination-server.mjs';

const VAULT_PASSWORD = 'vault password of the bench';
const wait = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const post = (c, p, body) => request(c.base, p, { method: 'POST', body: JSON.stringify(body) });
const proc = (pid) => {
  const s = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (k) => Number(new RegExp(`^${k}:\\s+(\\d+)`, 'm').exec(s)[1]);
  return { rssKiB: field('VmRSS'), threads: field('Threads'), fds: readdirSync(`/proc/${pid}/fd`).length };
};
const show = (label, p) => console.log(`${label}: RSS ${(p.rssKiB / 1024).toFixed(1)} MiB, ${p.threads} threads, ${p.fds} descriptors`);

function hold(port, bytes) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1');
    s.on('error', () => {});
    s.once('connect', () => {
      s.write(bytes);
      resolve(s);
    });
    s.once('error', reject);
  });
}

const server = await startCoordinationServer();
let n = 0;
async function configured() {
  const c = await startCompanion();
  const r = await post(c, '/api/setup', {
    serverURL: server.url, email: `bench-${process.pid}-${++n}@example.org`, password: 'account password',
    vaultPassword: VAULT_PASSWORD, register: true, desiredTier: 'LIGHT', autoSync: false,
  });
  if (r.status !== 200) throw new Error(`setup: ${r.body}`);
  return c;
}
// A reveal's time in ms; Infinity past 30 s.
async function revealMs(c) {
  const t = process.hrtime.bigint();
  const r = await Promise.race([post(c, '/api/vault/reveal', { password: VAULT_PASSWORD }), wait(30000)]);
  if (!r) return Infinity;
  if (r.status !== 200) throw new Error(`reveal: ${r.body}`);
  return Number(process.hrtime.bigint() - t) / 1e6;
}

console.log(`load average: ${readFileSync('/proc/loadavg', 'utf8').trim()}`);
try {
  // 1. Reveal with hanging heartbeats.
  {
    const c = await configured();
    await wait(500); // the run loop's first heartbeat and sync
    const idle = [];
    for (let i = 0; i < 5; i++) idle.push(await revealMs(c));
    server.setOverride('/api/v1/nodes/heartbeat', { hang: true });
    const before = server.requests.length;
    const hanging = Array.from({ length: 20 }, () => post(c, '/api/heartbeat', {}).catch(() => null));
    // A fixed pool lets fewer through; 5 s is enough for any that will come.
    for (let i = 0; i < 250 && server.requests.length < before + 20; i++) await wait(20);
    console.log(`heartbeats waiting at the server: ${server.requests.length - before}`);
    const loaded = [];
    for (let i = 0; i < 5 && loaded.at(-1) !== Infinity; i++) loaded.push(await revealMs(c));
    show('with 20 hanging heartbeats', proc(c.child.pid));
    console.log(`reveal, idle: median ${median(idle).toFixed(0)} ms (${idle.map((x) => x.toFixed(0)).join(', ')})`);
    console.log(`reveal, 20 heartbeats hanging: median ${median(loaded).toFixed(0)} ms (${loaded.map((x) => x.toFixed(0)).join(', ')})`);
    await c.stop();
    server.clearOverrides();
    void hanging;
  }

  // 2. The throttle.
  {
    const c = await configured();
    const t0 = Date.now();
    const at = [];
    for (let i = 0; i < 5; i++) {
      await post(c, '/api/vault/reveal', { password: `wrong ${i}` });
      at.push(Date.now() - t0);
    }
    const gaps = at.slice(1).map((x, i) => x - at[i]);
    console.log(`wrong guesses answered at ${at.join(', ')} ms; gaps ${gaps.join(', ')} ms`);
    await c.stop();
  }

  // 3. Stalled and idle clients.
  {
    const c = await startCompanion();
    const base = proc(c.child.pid);
    show('idle', base);
    const stalled = await hold(c.port, `POST /api/vault/reveal HTTP/1.1\r\nHost: 127.0.0.1:${c.port}\r\nContent-Length: 100\r\n\r\n{`);
    const t = Date.now();
    const closed = await Promise.race([new Promise((r) => stalled.once('close', () => r(true))), wait(20000)]);
    console.log(closed ? `stalled body closed after ${Date.now() - t} ms` : 'stalled body still open after 20 s');
    stalled.destroy();

    const head = `POST /api/setup HTTP/1.1\r\nHost: 127.0.0.1:${c.port}\r\nContent-Length: 2000000\r\n\r\n{"email":"`;
    const bodies = await Promise.all(Array.from({ length: 100 }, () => hold(c.port, head + 'a'.repeat(1 << 20))));
    await wait(1000);
    show('100 stalled bodies of 1 MiB each', proc(c.child.pid));
    let s = Date.now();
    const status = await request(c.base, '/api/status');
    console.log(`status with 100 stalled bodies: ${status.status} in ${Date.now() - s} ms`);
    for (const b of bodies) b.destroy();
    await wait(500);

    const idle = [];
    for (let i = 0; i < 1100; i += 100) {
      idle.push(...(await Promise.all(Array.from({ length: 100 }, () => hold(c.port, 'GET / HTTP/1.1\r\n')))));
    }
    // Until the companion holds what it will take (or 5 s pass).
    for (let i = 0; i < 50 && proc(c.child.pid).fds < base.fds + 1024; i++) await wait(100);
    show(`${idle.length} idle connections opened`, proc(c.child.pid));
    s = Date.now();
    let answered = false;
    const next = request(c.base, '/api/status').then(() => (answered = true));
    await wait(1000);
    console.log(`a further client served while at the cap: ${answered}`);
    for (const x of idle.splice(0, 100)) x.destroy();
    await next;
    console.log(`served ${Date.now() - s} ms after it connected (100 idle clients left after 1000 ms)`);
    for (const x of idle) x.destroy();
    await c.stop();
  }
} finally {
  await server.close();
}
