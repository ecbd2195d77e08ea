// Every operation of a running companion at the same time: setups and
// re-setups, reveals, heartbeats (its own run loop's and requested ones),
// the sync cycle that follows a setup and a start, status reads and shard
// serving, all against the coordination server and its relay.
//
// Bounded: a fixed number of requests per round, each round waits for all of
// them. Under ThreadSanitizer (`make tsan-test`) the binary reports any data
// race on its standard error, and every round fails on such a report.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { request, startCompanion, tempHome } from '../lib/companion.mjs';
import { buildDemoCheckpoint, startCoordinationServer } from './coordination-server.mjs';

const post = (c, p, body) =>
  request(c.base, p, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });

const PASSWORD = 'correct horse battery';
const EMAIL = 'many-threads@example.org';

// The race reports of ThreadSanitizer, and any other sanitizer's, in the
// companion's standard error.
function sanitizerReports(c) {
  return c.stderr.split('\n').filter((l) => /WARNING: ThreadSanitizer|ERROR: \w+Sanitizer/.test(l));
}
function assertNoReports(c) {
  assert.deepEqual(sanitizerReports(c), [], c.stderr);
}

// A request that got no reply, told with its cause and what became of the
// companion: whether it still runs (a sanitizer ends it on its first
// report) and its standard error.
async function noReply(c, what, e) {
  await new Promise((r) => setTimeout(r, 200)); // the exit arrives after the sockets close
  const ended = c.child.exitCode ?? c.child.signalCode;
  const state = ended === null ? 'the companion still runs' : `the companion ended (${ended})`;
  return new Error(`${what}: ${e.cause?.code ?? ''} ${e.cause?.message ?? e.message}; ${state}\n${c.stderr}`, {
    cause: e,
  });
}

let server;
let checkpoint;
let work;
before(async () => {
  work = mkdtempSync(path.join(os.tmpdir(), 'narv-concurrency-'));
  checkpoint = buildDemoCheckpoint(work, {
    checkpointId: 'ckpt-threads',
    chunkSize: 32 * 1024,
    files: [{ path: 'a.bin', size: 200 * 1024 }, { path: 'b.bin', size: 90 * 1024 }],
  });
  server = await startCoordinationServer({ shardsDir: checkpoint.shardsDir });
  server.setManifest(checkpoint.manifestText);
  server.setRelays([server.url]);
});
after(async () => {
  await server.close();
  rmSync(work, { recursive: true, force: true });
});

// A shard from the companion's /shards/, its body as bytes.
async function getShard(c, shard, headers = {}) {
  const r = await fetch(`${c.base}/shards/ckpt-threads/${shard.id}.narvshard`, { headers });
  return { status: r.status, body: Buffer.from(await r.arrayBuffer()), shard };
}

const shardBytes = (id) => readFileSync(path.join(checkpoint.shardsDir, 'ckpt-threads', `${id}.narvshard`));

// One request of each kind, `n` times over, all at once; resolves with the
// replies by kind. Setups are `setups` in number (none when 0).
async function storm(c, { n, setups, setupBody }) {
  const shards = checkpoint.manifest.shards;
  const kinds = { setup: [], reveal: [], heartbeat: [], status: [], shard: [], range: [] };
  const jobs = [];
  const add = (kind, promise) =>
    jobs.push(
      promise.then(
        (r) => kinds[kind].push(r),
        async (e) => {
          throw await noReply(c, kind, e);
        },
      ),
    );
  for (let i = 0; i < setups; i++) add('setup', post(c, '/api/setup', setupBody()));
  for (let i = 0; i < n; i++) {
    const shard = shards[i % shards.length];
    // Reveals start one at a time (each derives a key): fewer of them.
    if (i % 2 === 0) add('reveal', post(c, '/api/vault/reveal', { password: PASSWORD }));
    add('heartbeat', post(c, '/api/heartbeat', {}));
    add('status', request(c.base, '/api/status'));
    add('status', request(c.base, '/api/status'));
    add('shard', getShard(c, shard));
    add('range', getShard(c, shard, { range: 'bytes=5-9' }));
  }
  await Promise.all(jobs);
  return kinds;
}

// What every reply of a storm may be, whichever order the threads ran in.
function checkReplies(kinds, { phrases }) {
  for (const r of kinds.setup) assert.equal(r.status, 200, r.body);
  for (const r of kinds.status) {
    assert.equal(r.status, 200, r.body);
    const s = JSON.parse(r.body);
    assert.equal(typeof s.configured, 'boolean');
    if (s.configured) assert.match(s.node_id, /^narv_[0-9a-f]{24}$/);
  }
  for (const r of kinds.reveal) {
    // Before the first setup there is no vault (400); after it, the phrase of
    // one of the setups, whole.
    if (r.status === 400) continue;
    assert.equal(r.status, 200, r.body);
    const phrase = JSON.parse(r.body).recovery_phrase;
    assert.ok(phrases().includes(phrase), `revealed a phrase no setup made: ${phrase}`);
  }
  for (const r of kinds.heartbeat) {
    // Heartbeats that overlap reach the server in any order, and one that
    // arrives after a later sequence is refused as stale; an unconfigured node
    // has nothing to send.
    if (r.status === 200) continue;
    assert.equal(r.status, 400, r.body);
    assert.match(JSON.parse(r.body).error, /stale heartbeat sequence|not configured/);
  }
  for (const r of [...kinds.shard, ...kinds.range]) {
    if (r.status === 404) continue; // not downloaded yet
    const whole = shardBytes(r.shard.id);
    if (r.status === 206) {
      assert.deepEqual(r.body, whole.subarray(5, 10));
    } else {
      assert.equal(r.status, 200, r.body.toString());
      assert.deepEqual(r.body, whole);
    }
  }
}

// The server saw only what concurrency explains: stale sequences, never a
// bad signature, an unknown node or a malformed record.
// The home holds one configured node: the status names the node of
// config.json, the server accepts its heartbeat and the vault opens. Gives
// the revealed phrase.
async function oneWorkingNode(c, home) {
  const cfg = JSON.parse(readFileSync(path.join(home, 'config.json'), 'utf8'));
  const s = JSON.parse((await request(c.base, '/api/status')).body);
  assert.equal(s.configured, true);
  assert.equal(s.node_id, cfg.node_id);
  // The run loop's own first heartbeat may be in flight with the same
  // sequence; one more request settles it.
  let beat = await post(c, '/api/heartbeat', {});
  if (beat.status !== 200) beat = await post(c, '/api/heartbeat', {});
  assert.equal(beat.status, 200, beat.body);
  const reveal = await post(c, '/api/vault/reveal', { password: PASSWORD });
  assert.equal(reveal.status, 200, reveal.body);
  return JSON.parse(reveal.body).recovery_phrase;
}

function assertServerSawNoFault() {
  const faults = server.state.violations.filter((v) => !/stale heartbeat sequence/.test(v.error));
  assert.deepEqual(faults, []);
}

describe('every operation at once', () => {
  const home = tempHome();
  const phrases = [];
  let c;
  const setupBody = (register = false) => () => ({
    serverURL: server.url,
    email: EMAIL,
    password: PASSWORD,
    vaultPassword: '',
    register,
    cloudBackup: false,
    desiredTier: 'LIGHT',
    displayName: 'threads',
    region: '',
    dataDir: '',
    maxStorageGB: 0,
    autoSync: true,
  });
  const phrasesNow = () => phrases;
  const keepPhrases = (kinds) => {
    for (const r of kinds.setup) if (r.status === 200) phrases.push(JSON.parse(r.body).recovery_phrase);
  };

  before(async () => {
    c = await startCompanion({ home });
  });
  after(async () => {
    await c?.stop();
    rmSync(home, { recursive: true, force: true });
  });

  test('a first setup among reveals, heartbeats, status reads and shard requests', async () => {
    const kinds = await storm(c, { n: 6, setups: 1, setupBody: setupBody(true) });
    keepPhrases(kinds);
    checkReplies(kinds, { phrases: phrasesNow });
    assertNoReports(c);
    assertServerSawNoFault();
  });

  test('re-setups while the run loop beats and syncs', async () => {
    // The first setup started the run loop: its heartbeat and sync cycle run
    // beside this round's requests.
    const kinds = await storm(c, { n: 6, setups: 2, setupBody: setupBody(false) });
    keepPhrases(kinds);
    checkReplies(kinds, { phrases: phrasesNow });
    assertNoReports(c);
    assertServerSawNoFault();
  });

  test('a restart syncs and beats at once while every request comes in', async () => {
    await c.stop();
    c = await startCompanion({ home });
    const kinds = await storm(c, { n: 8, setups: 1, setupBody: setupBody(false) });
    keepPhrases(kinds);
    checkReplies(kinds, { phrases: phrasesNow });
    // The sync cycle of the start ends with the shards served whole.
    const end = Date.now() + 60000;
    for (;;) {
      const s = JSON.parse((await request(c.base, '/api/status')).body);
      if (s.last_sync && s.metrics.verified_shards === s.metrics.total_shards) break;
      assert.ok(Date.now() < end, `no complete sync: ${JSON.stringify(s)}`);
      await new Promise((r) => setTimeout(r, 100));
    }
    const shard = checkpoint.manifest.shards[0];
    const served = await getShard(c, shard);
    assert.equal(served.status, 200);
    assert.deepEqual(served.body, shardBytes(shard.id));
    assertNoReports(c);
    assertServerSawNoFault();
  });

  test('after it all, the home holds one node whose heartbeat the server accepts', async () => {
    await c.stop();
    c = await startCompanion({ home });
    assert.equal(await oneWorkingNode(c, home), phrases.at(-1));
    assertNoReports(c);
    assertServerSawNoFault();
  });
});

// SIGKILL in the middle of re-setups that run beside reveals and status
// reads, at three points of the round (the first status reply, the first
// reveal reply, the first setup reply): after a restart the home holds one
// whole node, the old or a new one, whose key the server knows, whose vault
// opens and whose configuration the status reports.
describe('a kill among setups, reveals and status reads', () => {
  const home = tempHome();
  const phrases = [];
  let c;
  const setupBody = (register) => ({
    serverURL: server.url,
    email: 'killed-midway@example.org',
    password: PASSWORD,
    vaultPassword: '',
    register,
    cloudBackup: false,
    desiredTier: 'LIGHT',
    displayName: 'killed midway',
    region: '',
    dataDir: '',
    maxStorageGB: 0,
    autoSync: false,
  });

  before(async () => {
    c = await startCompanion({ home });
    const first = await post(c, '/api/setup', setupBody(true));
    assert.equal(first.status, 200, first.body);
    phrases.push(JSON.parse(first.body).recovery_phrase);
  });
  after(async () => {
    await c?.stop();
    rmSync(home, { recursive: true, force: true });
  });

  for (const killAfter of ['status', 'reveal', 'setup']) {
    test(`killed at the first ${killAfter} reply, the restart finds one whole node`, async (t) => {
      let answered = 0;
      let unanswered = 0;
      let killed;
      const kill = () => (killed ??= c.stop());
      const jobs = [];
      const add = (kind, promise) =>
        jobs.push(
          promise.then(
            (r) => {
              if (kind === 'setup' && r.status === 200) {
                phrases.push(JSON.parse(r.body).recovery_phrase);
                answered++;
              } else if (kind === 'setup') {
                unanswered++;
              }
              if (kind === killAfter) kill();
            },
            () => { if (kind === 'setup') unanswered++; }, // cut by the kill
          ),
        );
      for (let i = 0; i < 2; i++) add('setup', post(c, '/api/setup', setupBody(false)));
      for (let i = 0; i < 3; i++) {
        add('reveal', post(c, '/api/vault/reveal', { password: PASSWORD }));
        add('status', request(c.base, '/api/status'));
      }
      await Promise.all(jobs);
      await kill();
      // What the killed process wrote before its end holds no race report.
      assertNoReports(c);

      c = await startCompanion({ home });
      const phrase = await oneWorkingNode(c, home);
      if (unanswered === 0) {
        assert.ok(phrases.includes(phrase), `revealed a phrase no setup made: ${phrase}`);
      } else {
        // A setup cut by the kill may have committed: its phrase is new here.
        assert.equal(phrase.split(' ').length, phrases[0].split(' ').length, phrase);
      }
      assert.equal(answered + unanswered, 2);
      t.diagnostic(`re-setups answered before the kill: ${answered}, cut: ${unanswered}`);
      assertNoReports(c);
      assertServerSawNoFault();
    });
  }
});
