// The local server under load, all on loopback:
//   1. 100 clients that send their request header a byte a second and 100
//      that stall a 2 MB setup body after 64 KiB, then 1,000 keep-alive
//      clients that each ask for /api/status or a shard under /shards/ every
//      2 to 3 s for 25 s: every answer right, the slow clients cut at about
//      10 s, peak RSS, threads and descriptors reported. 1,200 connections
//      exceed the cap of 1,024: the last keep-alive clients wait in the
//      listen queue until the slow ones are cut.
//   2. 200 reveals at once: each answers the vault's wallet; how many key
//      derivations run at once is read from the process's memory map (each
//      holds a 32 MiB scrypt block of its own), sampled every 10 ms, and must
//      not exceed the number of processors; peak RSS reported.
//
//   node tests/faults/load.mjs
import { readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { mkdtempSync, rmSync } from 'node:fs';

import { request, startCompanion } from '../lib/companion.mjs';
import { buildDemoCheckpoint, startCoordinationServer } from '../integration/coordination-server.mjs';
import { check, mib, post, procFigures, statusOf, until, wait } from './lib.mjs';

const KEEP_ALIVE = Number(process.env.KEEP_ALIVE ?? 1000);
const SLOW = Number(process.env.SLOW ?? 100);
const REVEALS = Number(process.env.REVEALS ?? 200);
const RUN_MS = 25000;
const PASSWORD = 'load test password';
const started = Date.now();
const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s.length ? s[Math.min(s.length - 1, Math.floor(s.length * p))] : NaN; };
const processors = os.availableParallelism();

const work = mkdtempSync(path.join(os.tmpdir(), 'narv-load-'));
const cp = buildDemoCheckpoint(work, { checkpointId: 'ckpt-load', chunkSize: 64 * 1024, files: [{ path: 'w.bin', size: 3 * 64 * 1024 }] });
const server = await startCoordinationServer({ shardsDir: cp.shardsDir, manifest: cp.manifestText });
server.setRelays([server.url]);

// A connection that sends `head` and then one byte of `trickle` a second
// (slow header), or `head` and nothing more (stalled body); resolves with
// the seconds until the server closed it.
function slowClient(port, head, trickle) {
  return new Promise((resolve) => {
    const t = Date.now();
    const s = net.connect(port, '127.0.0.1');
    let timer;
    s.on('error', () => {});
    s.on('connect', () => {
      s.write(head);
      if (trickle) {
        let k = 0;
        timer = setInterval(() => { if (!s.destroyed) s.write(trickle[k++ % trickle.length]); }, 1000);
      }
    });
    s.on('data', () => {});
    s.on('close', () => { clearInterval(timer); resolve((Date.now() - t) / 1000); });
  });
}

let c;
try {
  c = await startCompanion();
  const setup = await post(c.base, '/api/setup', {
    serverURL: server.url, email: 'load@example.org', password: PASSWORD, register: true, desiredTier: 'FULL_WEIGHT', autoSync: true,
  });
  check(setup.status === 200, `setup: ${setup.body}`);
  await until(async () => (await statusOf(c.base)).metrics.verified_shards === 3, 'the sync');
  const pid = c.child.pid;
  const shards = cp.manifest.shards.map((s) => ({ path: `/shards/ckpt-load/${s.id}.narvshard`, size: s.size }));
  const idle = procFigures(pid);
  console.log(`load average ${readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}, ${processors} processors`);
  console.log(`idle: RSS ${mib(idle.rssKiB)}, ${idle.threads} threads, ${idle.fds} descriptors`);

  // VmHWM from here on (clear_refs 5 resets it; the setup's key derivation
  // set it before).
  const resetPeak = () => { try { writeFileSync(`/proc/${pid}/clear_refs`, '5'); } catch { /* then since start */ } };

  // 1. Connections.
  {
    resetPeak();
    const t0 = Date.now();
    const slowHeaders = Array.from({ length: SLOW }, () =>
      slowClient(c.port, `GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:${c.port}\r\n`, 'X-Slow: abcdefghijklmnopqrstuvwxyz\r\n'));
    const stalledBodies = Array.from({ length: SLOW }, () =>
      slowClient(c.port, `POST /api/setup HTTP/1.1\r\nHost: 127.0.0.1:${c.port}\r\nContent-Type: application/json\r\n` +
        `Content-Length: 2000000\r\n\r\n{"serverURL":"${'x'.repeat(64 * 1024)}`));
    await wait(500);

    const latencies = [];
    const firstAnswer = [];
    let answers = 0;
    let wrong = 0;
    let reused = 0;
    let peak = idle;
    const sampler = setInterval(() => {
      try { const f = procFigures(pid); if (f.fds > peak.fds) peak = { ...f, fds: f.fds }; } catch { /* gone */ }
    }, 200);
    const until0 = Date.now() + RUN_MS;
    const clients = Array.from({ length: KEEP_ALIVE }, async (_, k) => {
      const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
      const born = Date.now();
      let n = 0;
      while (Date.now() < until0) {
        const shard = k % 2 === 1 ? shards[(k + n) % shards.length] : null;
        const t = Date.now();
        const r = await new Promise((resolve) => {
          const req = http.get({ host: '127.0.0.1', port: c.port, path: shard ? shard.path : '/api/status', agent }, (res) => {
            let size = 0;
            res.on('data', (d) => (size += d.length));
            res.on('end', () => resolve({ status: res.statusCode, size, reused: req.reusedSocket }));
          });
          req.on('error', (e) => resolve({ status: 0, error: e.code }));
        });
        if (n === 0) firstAnswer.push(Date.now() - born);
        else latencies.push(Date.now() - t);
        answers++;
        if (r.status !== 200 || (shard && r.size !== shard.size)) wrong++;
        if (r.reused) reused++;
        n++;
        await wait(2000 + Math.random() * 1000);
      }
      agent.destroy();
    });
    await Promise.all(clients);
    clearInterval(sampler);
    const cut = [...(await Promise.all(slowHeaders)), ...(await Promise.all(stalledBodies))];
    const after = procFigures(pid);
    check(wrong === 0, `${wrong} of ${answers} answers were wrong or failed`);
    const headerCuts = cut.slice(0, SLOW);
    const bodyCuts = cut.slice(SLOW);
    check(Math.min(...cut) >= 9 && Math.max(...cut) <= 16, `slow clients cut after ${Math.min(...cut)}–${Math.max(...cut)} s: headers ${headerCuts.map((x) => x.toFixed(1))} bodies ${bodyCuts.map((x) => x.toFixed(1))}`);
    const delayed = firstAnswer.filter((ms) => ms > 5000).length;
    console.log(`connections: ${KEEP_ALIVE} keep-alive clients, ${answers} answers in ${RUN_MS / 1000} s, all right; ` +
      `${reused} on a reused connection; latency p50 ${pct(latencies, 0.5)} ms, p99 ${pct(latencies, 0.99)} ms, max ${Math.max(...latencies)} ms`);
    console.log(`  first answers: ${KEEP_ALIVE - delayed} within ${pct(firstAnswer.filter((ms) => ms <= 5000), 1)} ms` + (delayed === 0 ? '' :
      `, ${delayed} after ${pct(firstAnswer.filter((ms) => ms > 5000), 0)}–${Math.max(...firstAnswer)} ms (past the 1,024 cap until the slow clients were cut)`));
    console.log(`  slow headers cut after ${Math.min(...headerCuts).toFixed(1)}–${Math.max(...headerCuts).toFixed(1)} s, ` +
      `stalled bodies after ${Math.min(...bodyCuts).toFixed(1)}–${Math.max(...bodyCuts).toFixed(1)} s`);
    console.log(`  peak: RSS ${mib(after.hwmKiB)} (VmHWM), ${peak.fds} descriptors, ${peak.threads} threads; after: RSS ${mib(after.rssKiB)}; ${((Date.now() - t0) / 1000).toFixed(0)} s`);
  }

  // 2. Reveals.
  {
    const base = procFigures(pid);
    const BLOCK = 32 * 1024 * 1024;
    // scrypt blocks live in anonymous read-write mappings; neighbours may
    // merge, so a mapping counts as many blocks as it holds whole.
    const blocks = () => {
      let n = 0;
      for (const line of readFileSync(`/proc/${pid}/maps`, 'utf8').split('\n')) {
        const m = /^([0-9a-f]+)-([0-9a-f]+) rw-p \S+ \S+ 0\s*$/.exec(line);
        if (m) n += Math.floor((parseInt(m[2], 16) - parseInt(m[1], 16)) / BLOCK);
      }
      return n;
    };
    const baseline = blocks();
    resetPeak();
    const expected = JSON.parse((await post(c.base, '/api/vault/reveal', { password: PASSWORD })).body);
    check(expected.reward_address, 'a reveal answers the wallet');
    const seen = new Map();
    let most = 0;
    let samples = 0;
    let sampling = true;
    const sampleLoop = (async () => {
      while (sampling) {
        const k = Math.max(0, blocks() - baseline);
        seen.set(k, (seen.get(k) ?? 0) + 1);
        most = Math.max(most, k);
        samples++;
        await wait(10);
      }
    })();
    const t0 = Date.now();
    const replies = await Promise.all(Array.from({ length: REVEALS }, () => post(c.base, '/api/vault/reveal', { password: PASSWORD })));
    const ms = Date.now() - t0;
    sampling = false;
    await sampleLoop;
    const bad = replies.filter((r) => r.status !== 200 || JSON.parse(r.body).reward_address !== expected.reward_address ||
      r.body !== JSON.stringify(expected) + '\n' && JSON.parse(r.body).mnemonic !== expected.mnemonic);
    check(bad.length === 0, `${bad.length} reveals answered wrongly: ${bad[0]?.status} ${bad[0]?.body}`);
    const f = procFigures(pid);
    check(most <= processors, `${most} derivations at once on ${processors} processors`);
    check(most >= 1, 'no derivation was ever seen: the sampling does not work');
    console.log(`reveals: ${REVEALS} at once, all right, in ${(ms / 1000).toFixed(1)} s; derivations at once (of ${samples} samples): ` +
      `${[...seen].sort((a, b) => a[0] - b[0]).map(([k, v]) => `${k}: ${v}`).join(', ')}; at most ${most} on ${processors} processors`);
    console.log(`  peak RSS ${mib(f.hwmKiB)} (before ${mib(base.rssKiB)}), ${f.threads} threads after`);
  }
  console.log(`load-test passed in ${((Date.now() - started) / 1000).toFixed(0)} s`);
} catch (err) {
  console.error(err.stack ?? err);
  process.exitCode = 1;
} finally {
  if (c) await c.stop().catch(() => {});
  await server.close();
  rmSync(work, { recursive: true, force: true });
}
