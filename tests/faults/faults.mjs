// A coordination server that fails in every way we know of, during the run
// loop's first heartbeat, the initial sync cycle (manifest, relay list, a
// shard download) and heartbeats asked for through /api/heartbeat: down, a
// peer that does not speak HTTP, a certificate nobody trusts, plain HTTP
// behind an https URL, 500, garbage, 70 MB bodies (with and without a
// length), no answer at all; and a relay that fails one shard.
// For each: /api/status, /shards/ and reveals keep answering; the status
// tells what happened (the heartbeat's error, a sync error only when the
// manifest request failed in transport, the last good heartbeat kept);
// config.json keeps its bytes while heartbeats fail and the stored shards
// keep theirs; and once the server is well again a heartbeat is accepted.
//
//   node tests/faults/faults.mjs
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, unlinkSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { request, startCompanion, tempHome } from '../lib/companion.mjs';
import { buildDemoCheckpoint, startCoordinationServer } from '../integration/coordination-server.mjs';
import { check, post, statusOf, until, wait } from './lib.mjs';

const started = Date.now();
const sha = (b) => createHash('sha256').update(b).digest('hex');
const TLS_DIR = path.resolve(import.meta.dirname, '../fixtures/tls');
const PASSWORD = 'fault test password';
const MB70 = 70 * 1000 * 1000;

const work = mkdtempSync(path.join(os.tmpdir(), 'narv-faults-'));
const cp = buildDemoCheckpoint(work, {
  checkpointId: 'ckpt-faults', chunkSize: 64 * 1024, files: [{ path: 'w.bin', size: 6 * 64 * 1024 }],
});
const SHARDS = cp.manifest.shards;
const server = await startCoordinationServer({ shardsDir: cp.shardsDir, manifest: cp.manifestText });
server.setRelays([server.url]);
const tlsServer = await startCoordinationServer({
  tls: { key: readFileSync(path.join(TLS_DIR, 'key.pem')), cert: readFileSync(path.join(TLS_DIR, 'cert.pem')) },
});
// Peers that are no coordination server: a port nothing listens on, and one
// that answers every connection with bytes that are not HTTP.
const downPort = await new Promise((resolve) => {
  const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
});
const noise = net.createServer((sock) => { sock.on('error', () => {}); sock.end(Buffer.from('\x00\xffSSH-2.0-x\r\n\x16\x03\x01 garbage\r\n\r\n')); });
await new Promise((r) => noise.listen(0, '127.0.0.1', r));

const API = ['/api/v1/nodes/heartbeat', '/api/v1/manifests/current', '/api/v1/network/relays'];
const victim = SHARDS[0];
const victimPath = `/shards/ckpt-faults/${victim.id}.narvshard`;
const GARBAGE = '\u0000\u00ff<html>not json at all {"ok":tru';
// kind: transport (another server URL, nothing answers in HTTP), answer (the
// server answers badly), hang (it never answers), shard (only the relay fails
// the one missing shard).
const ROWS = [
  { name: 'down (connection refused)', kind: 'transport', url: `http://127.0.0.1:${downPort}` },
  { name: 'not HTTP', kind: 'transport', url: `http://127.0.0.1:${noise.address().port}` },
  { name: 'TLS, untrusted certificate', kind: 'transport', url: tlsServer.url },
  { name: 'TLS to a plain HTTP server', kind: 'transport', url: `https://127.0.0.1:${server.port}` },
  // Not a fault of the server: a URL that cannot become a request is no sync error.
  { name: 'a server URL of another scheme', kind: 'transport', url: `ftp://127.0.0.1:${downPort}`, urlUnusable: true },
  { name: '500', kind: 'answer', paths: API, mode: { status: 500, body: '{"error":"internal"}' } },
  { name: 'garbage with 200', kind: 'answer', paths: API, mode: { status: 200, body: GARBAGE } },
  { name: '70 MB body, Content-Length', kind: 'answer', paths: API, mode: { hugeBody: MB70, withLength: true } },
  { name: '70 MB body, chunked', kind: 'answer', paths: API, mode: { hugeBody: MB70 } },
  { name: 'no answer (hangs)', kind: 'hang', paths: API, mode: { hang: true } },
  { name: 'relay: 500 for a shard', kind: 'shard', paths: [victimPath], mode: { status: 500, body: '' } },
  { name: 'relay: 70 MB for a shard', kind: 'shard', paths: [victimPath], mode: { hugeBody: MB70, contentType: 'application/octet-stream' } },
  { name: 'relay: wrong bytes', kind: 'shard', paths: [victimPath], mode: { lie: true } },
  { name: 'relay: cut short', kind: 'shard', paths: [victimPath], mode: { truncate: 1000 } },
  { name: 'relay: no answer', kind: 'shard', paths: [victimPath], mode: { hang: true } },
];

const home = tempHome();
let c = null;
const results = [];
const killC = async () => { if (c) { await c.stop(); c = null; } };
try {
  // A node set up, synced, with an accepted heartbeat.
  c = await startCompanion({ home });
  const setup = await post(c.base, '/api/setup', {
    serverURL: server.url, email: 'faults@example.org', password: PASSWORD, register: true, desiredTier: 'FULL_WEIGHT', autoSync: true,
  });
  check(setup.status === 200, `setup: ${setup.body}`);
  await until(async () => (await statusOf(c.base)).metrics.verified_shards === SHARDS.length, 'the first sync');
  await until(async () => (await statusOf(c.base)).last_heartbeat !== '', 'the first heartbeat');
  await killC();
  const cfgFile = path.join(home, 'config.json');
  const good = JSON.parse(readFileSync(cfgFile, 'utf8'));
  const shardDir = path.join(good.data_dir, 'shards', 'ckpt-faults');
  const shardFile = (s) => path.join(shardDir, `${s.id}.narvshard`);
  const served = SHARDS[1];

  for (const row of ROWS) {
    const at = row.name;
    // The run's own config with this row's server URL; the shard the cycle
    // has to fetch is missing.
    const cfg = JSON.parse(readFileSync(cfgFile, 'utf8'));
    if (row.url) writeFileSync(cfgFile, JSON.stringify({ ...cfg, server_url: row.url }, null, 2) + '\n');
    if (existsSync(shardFile(victim))) unlinkSync(shardFile(victim));
    for (const p of row.paths ?? []) server.setOverride(p, row.mode);
    const before = readFileSync(cfgFile);
    const requestsBefore = server.requests.length;

    c = await startCompanion({ home });
    // The run loop's heartbeat and the initial sync run into the fault.
    const outcome = {};
    if (row.kind === 'hang') {
      // The initial sync follows the run loop's first heartbeat, which now
      // waits for the client's time limit (600 s): the cycle does not begin.
      await until(() => server.requests.slice(requestsBefore).some((q) => q.path === API[0]), 'the heartbeat request');
      await wait(2000);
    } else if (row.kind === 'shard' && row.mode.hang) {
      await until(() => server.requests.slice(requestsBefore).some((q) => q.path === victimPath), 'the shard request');
      await wait(1000);
    } else if (row.kind === 'shard') {
      await until(async () => (await statusOf(c.base)).last_sync !== '', 'the sync cycle');
    } else {
      await until(() => /initial shard sync: /.test(c.stderr), 'the sync cycle to fail');
    }
    // Serving goes on: status, a stored shard, a reveal, timed.
    let slowest = 0;
    for (let i = 0; i < 3; i++) {
      const t = Date.now();
      const st = await statusOf(c.base);
      const sh = await request(c.base, `/shards/ckpt-faults/${served.id}.narvshard`);
      check(sh.status === 200, `${at}: /shards/ answered ${sh.status}`);
      const rv = await post(c.base, '/api/vault/reveal', { password: PASSWORD });
      check(rv.status === 200, `${at}: reveal answered ${rv.status}`);
      slowest = Math.max(slowest, Date.now() - t);
      check(st.configured && st.running, `${at}: the status says configured ${st.configured}, running ${st.running}`);
    }
    // A heartbeat asked for now fails too (or waits, when nothing answers).
    if (row.kind === 'transport' || row.kind === 'answer') {
      const hb = await post(c.base, '/api/heartbeat', {});
      check(hb.status === 400, `${at}: /api/heartbeat answered ${hb.status} ${hb.body}`);
      outcome.heartbeat = JSON.parse(hb.body).error;
    } else if (row.kind === 'hang') {
      const hb = await Promise.race([post(c.base, '/api/heartbeat', {}), wait(1500).then(() => null)]);
      check(hb === null, `${at}: a heartbeat answered although the server did not`);
    }
    const st = await statusOf(c.base);
    if (row.kind === 'shard') {
      check(st.last_heartbeat !== '' && st.last_heartbeat_error === '', `${at}: heartbeat status ${st.last_heartbeat_error}`);
      if (row.mode.hang) {
        check(st.last_sync === '' && st.last_sync_error === '', `${at}: a sync reported while its download hangs`);
      } else {
        check(st.last_sync_error === '' && st.metrics.verified_shards === SHARDS.length - 1 && st.metrics.total_shards === SHARDS.length,
          `${at}: the sync status: ${JSON.stringify(st.metrics)} "${st.last_sync_error}"`);
      }
    } else if (row.kind === 'hang') {
      check(st.last_heartbeat === '' && st.last_heartbeat_error === '', `${at}: a heartbeat outcome while none came`);
      check(st.last_sync === '' && st.last_sync_error === '', `${at}: a sync outcome while none came`);
    } else {
      check(st.last_heartbeat === '' && st.last_heartbeat_error !== '', `${at}: heartbeat status "${st.last_heartbeat}" "${st.last_heartbeat_error}"`);
      check(st.last_sync === '', `${at}: a failed sync reported as done`);
      // Only a manifest request that failed before any answer is a sync error.
      check((st.last_sync_error !== '') === (row.kind === 'transport' && !row.urlUnusable), `${at}: last_sync_error "${st.last_sync_error}"`);
      outcome.sync = st.last_sync_error || (/initial shard sync: (.*)/.exec(c.stderr)?.[1] ?? '');
    }
    outcome.errorShown = st.last_heartbeat_error;
    if (row.kind === 'shard') {
      // Heartbeats succeed here and save their sequence; nothing else changes.
      const { sequence, updated_at: u1, ...rest } = JSON.parse(readFileSync(cfgFile, 'utf8'));
      const { sequence: s0, updated_at: u0, ...rest0 } = JSON.parse(before.toString('utf8'));
      check(JSON.stringify(rest) === JSON.stringify(rest0) && sequence > s0, `${at}: config.json changed beyond its sequence`);
    } else {
      check(readFileSync(cfgFile).equals(before), `${at}: config.json changed while no heartbeat succeeded`);
    }
    for (const s of SHARDS.slice(1)) check(sha(readFileSync(shardFile(s))) === s.sha256, `${at}: shard ${s.id} changed`);
    const stray = readdirSync(shardDir).filter((n) => !SHARDS.some((s) => n === `${s.id}.narvshard`));
    if (!row.mode?.hang) check(stray.length === 0, `${at}: left in the shard directory: ${stray.join(', ')}`);
    check(!existsSync(shardFile(victim)), `${at}: the failed shard was stored`);

    // The server well again (same process where it can): a heartbeat goes
    // through; failing once more keeps that heartbeat's time in the status.
    if (row.kind === 'answer' || row.kind === 'shard') {
      for (const p of row.paths) server.setOverride(p, null);
      const ok = await post(c.base, '/api/heartbeat', {});
      check(ok.body === '{"ok":true}\n', `${at}: heartbeat after the fault: ${ok.body}`);
      const good1 = await statusOf(c.base);
      check(good1.last_heartbeat !== '' && good1.last_heartbeat_error === '', `${at}: the status after a good heartbeat`);
      if (row.kind === 'answer') {
        server.setOverride(API[0], row.mode);
        const bad = await post(c.base, '/api/heartbeat', {});
        check(bad.status === 400, `${at}: second failing heartbeat answered ${bad.status}`);
        const st2 = await statusOf(c.base);
        check(st2.last_heartbeat === good1.last_heartbeat && st2.last_heartbeat_error !== '', `${at}: the last good heartbeat was not kept`);
        server.setOverride(API[0], null);
      }
    }
    for (const p of row.paths ?? []) server.setOverride(p, null);
    await killC();
    JSON.parse(readFileSync(cfgFile, 'utf8'));
    if (row.url) {
      const now = JSON.parse(readFileSync(cfgFile, 'utf8'));
      writeFileSync(cfgFile, JSON.stringify({ ...now, server_url: server.url }, null, 2) + '\n');
    }
    results.push({ row: row.name, slowestMs: slowest, ...outcome });
    console.log(`${row.name}: served (status+shard+reveal) in at most ${slowest} ms; heartbeat error: ${JSON.stringify(outcome.errorShown ?? '')}` +
      (outcome.sync !== undefined ? `; sync: ${JSON.stringify(outcome.sync)}` : ''));
  }

  // All well: the node syncs back to every shard and heartbeats.
  c = await startCompanion({ home });
  await until(async () => (await statusOf(c.base)).metrics.verified_shards === SHARDS.length, 'the sync after the faults');
  const ok = await post(c.base, '/api/heartbeat', {});
  check(ok.body === '{"ok":true}\n', `heartbeat at the end: ${ok.body}`);
  const violations = server.snapshot().violations.filter((v) => v.path === API[0]);
  check(violations.length === 0, `the server refused heartbeats: ${JSON.stringify(violations)}`);
  await killC();
  console.log(`fault-test passed: ${ROWS.length} faults in ${((Date.now() - started) / 1000).toFixed(0)} s`);
} catch (err) {
  console.error(err.stack ?? err);
  if (c) console.error(`companion log:\n${c.stderr}`);
  process.exitCode = 1;
} finally {
  await killC().catch(() => {});
  // A server whose last connections never end must not hold the exit: once
  // nothing else is pending, node would stop with the close still awaited
  // (status 13) although every check passed.
  let timer;
  await Promise.race([
    Promise.all([server.close(), tlsServer.close(), new Promise((r) => noise.close(r))]),
    new Promise((r) => { timer = setTimeout(r, 5000); }),
  ]);
  clearTimeout(timer);
  rmSync(home, { recursive: true, force: true });
  rmSync(work, { recursive: true, force: true });
}
