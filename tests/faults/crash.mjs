// SIGKILL at seeded random moments during a first setup, a re-setup,
// heartbeat saves, a shard download and build-manifest; after each kill the
// home (or the output) is checked after a plain restart:
//   - every file under a final name is whole (config.json and the vault
//     parse, the key loads, each shard file holds the bytes its id names);
//   - the home holds the old node or the new one, never a mix: the key's
//     node id, config.json and the vault's wallet agree, and the coordination
//     server accepts the node's heartbeats (it checks them against the key it
//     registered);
//   - no staging file is left once the companion started again.
//
//   node tests/faults/crash.mjs          (SEED=n to repeat a run, ROUNDS=n per part)
//
// PARTS=setup,resetup,heartbeat,download,build (all by default) picks parts.
// With NARV_BIN=scripts/wine-narv.sh NARV_BIN_WINDOWS=1 the program is the
// .exe under Wine, killed the same way (scripts/wine-crash-test.sh).
import { createHash, createPrivateKey, createPublicKey, generateKeyPairSync, randomBytes } from 'node:crypto';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, unlinkSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { BIN, WINDOWS_BIN, binPath, startCompanion, tempHome } from '../lib/companion.mjs';
import { buildDemoCheckpoint, nodeIdFor, startCoordinationServer } from '../integration/coordination-server.mjs';
import { check, post, seeded, seedFromEnv, statusOf, until, wait } from './lib.mjs';

const SEED = seedFromEnv();
const ROUNDS = Number(process.env.ROUNDS ?? 20);
const rnd = seeded(SEED);
const ALL_PARTS = ['setup', 'resetup', 'heartbeat', 'download', 'build'];
const PARTS = new Set((process.env.PARTS || ALL_PARTS.join(',')).split(','));
for (const p of PARTS) if (!ALL_PARTS.includes(p)) throw new Error(`unknown part ${p} (PARTS takes ${ALL_PARTS.join(',')})`);
console.log(`seed ${SEED}  (repeat with SEED=${SEED} make ${WINDOWS_BIN ? 'windows-' : ''}crash-test), ${ROUNDS} rounds per part`);

const PASSWORD = 'crash test password';
const sha = (b) => createHash('sha256').update(b).digest('hex');
const started = Date.now();
const server = await startCoordinationServer();
const work = mkdtempSync(path.join(os.tmpdir(), 'narv-crash-'));
const summary = [];

const kill = async (c) => {
  const closed = new Promise((r) => c.child.once('close', r));
  c.child.kill('SIGKILL');
  await closed;
};

// What a home holds, each file under a final name read whole: null for a
// home without config.json.
function readHome(home) {
  const names = readdirSync(home);
  const cfgFile = path.join(home, 'config.json');
  if (!existsSync(cfgFile)) return { names, cfg: null };
  const cfg = JSON.parse(readFileSync(cfgFile, 'utf8')); // throws on a damaged file
  const pem = readFileSync(path.join(home, 'node-private.pem'), 'utf8');
  const pub = createPublicKey(createPrivateKey(pem));
  const vaultText = readFileSync(path.join(home, 'narv-orlu-vault.json'), 'utf8');
  JSON.parse(vaultText);
  for (const bak of names.filter((n) => n.endsWith('.bak'))) {
    const text = readFileSync(path.join(home, bak), 'utf8');
    if (bak.startsWith('node-private.pem.')) createPrivateKey(text);
    else JSON.parse(text);
  }
  return { names, cfg, pem, vaultText, keyNode: nodeIdFor(pub), keyPublic: pub.export({ type: 'spki', format: 'pem' }) };
}

// A restart of `home`, checked: whole files, no staging left, and a
// configured node whose key, config and vault agree and which heartbeats.
// Returns the node id, or '' for an unconfigured home.
async function restartAndCheck(home, at) {
  const c = await startCompanion({ home });
  try {
    const st = await statusOf(c.base);
    const h = readHome(home);
    const staging = h.names.filter((n) => n.endsWith('.setup') || n.endsWith('.tmp') || n === 'setup-commit.json');
    check(staging.length === 0, `${at}: staging files left after the restart: ${staging.join(', ')}`);
    if (!st.configured) {
      check(h.cfg === null, `${at}: config.json present but the companion is not configured`);
      return '';
    }
    check(h.cfg !== null, `${at}: configured without config.json`);
    check(h.keyNode === h.cfg.node_id, `${at}: the key names ${h.keyNode}, config.json ${h.cfg.node_id}`);
    check(h.keyPublic === h.cfg.node_public_pem, `${at}: the key and config.json's public key differ`);
    check(st.node_id === h.cfg.node_id, `${at}: the status names another node than config.json`);
    const reveal = await post(c.base, '/api/vault/reveal', { password: PASSWORD });
    check(reveal.status === 200, `${at}: reveal answered ${reveal.status} ${reveal.body}`);
    check(JSON.parse(reveal.body).reward_address === h.cfg.reward_address, `${at}: the vault's wallet is not config.json's`);
    // A kill after the server accepted a heartbeat and before config.json
    // took its sequence makes the next number a repeat, which the server
    // refuses; each attempt takes a new number, so the next one passes.
    let beat;
    for (let i = 0; i < 3; i++) {
      beat = await post(c.base, '/api/heartbeat', {});
      if (beat.body === '{"ok":true}\n') break;
    }
    check(beat.body === '{"ok":true}\n', `${at}: heartbeat refused: ${beat.body}`);
    return h.cfg.node_id;
  } finally {
    await kill(c).catch(() => {});
  }
}

function tally(part, outcomes, ms) {
  const counts = {};
  for (const o of outcomes) counts[o] = (counts[o] ?? 0) + 1;
  const line = `${part}: ${outcomes.length} kills, ${Object.entries(counts).map(([k, v]) => `${v} ${k}`).join(', ')} (${(ms / 1000).toFixed(1)} s)`;
  console.log(line);
  summary.push(line);
}

// Starts the companion, begins `action` and kills the process `delay` ms
// later (or once the action ended, whichever is first). true if it was
// killed before the action answered.
async function killDuring(home, action, delay) {
  const c = await startCompanion({ home });
  let answered = false;
  const done = action(c).then(() => { answered = true; }, () => {});
  await Promise.race([done, wait(delay)]);
  await kill(c);
  await done;
  return !answered;
}

// How long an action takes when nothing kills it, so that kills are spread over it.
async function measure(home, action) {
  const c = await startCompanion({ home });
  const t = Date.now();
  try {
    await action(c);
    return Date.now() - t;
  } finally {
    await kill(c);
  }
}

// A setup spends most of its time on the key derivation and the server
// before it replaces any file: kills fall from 30 % of a measured setup to
// 10 % past its end, so that more of them land among its writes.
const setupDelay = (span) => Math.floor(span * (0.3 + 0.8 * rnd()));

let emails = 0;
const setupBody = (register, email) => ({ serverURL: server.url, email, password: PASSWORD, register, desiredTier: 'LIGHT', autoSync: false });
const doSetup = (register, email) => async (c) => {
  const r = await post(c.base, '/api/setup', setupBody(register, email));
  if (r.status !== 200) throw new Error(`setup ${r.status} ${r.body}`);
};

try {
  // 1. A first setup.
  if (PARTS.has('setup')) {
    const t0 = Date.now();
    // The shortest of three: a busy machine makes single runs vary widely.
    let span = Infinity;
    for (let k = 0; k < 3; k++) {
      const home0 = tempHome();
      span = Math.min(span, await measure(home0, doSetup(true, `crash-${++emails}@example.org`)));
      rmSync(home0, { recursive: true, force: true });
    }
    const outcomes = [];
    for (let i = 0; i < ROUNDS; i++) {
      const home = tempHome();
      const delay = setupDelay(span);
      const killed = await killDuring(home, doSetup(true, `crash-${++emails}@example.org`), delay);
      const node = await restartAndCheck(home, `first setup, kill at ${delay} ms`);
      outcomes.push(node ? (killed ? 'configured' : 'finished') : 'unconfigured');
      rmSync(home, { recursive: true, force: true });
    }
    tally(`first setup (${span} ms each)`, outcomes, Date.now() - t0);
  }

  // 2. A re-setup of a configured home (the same account, a new node).
  const home = tempHome();
  const email = `crash-${++emails}@example.org`;
  if (PARTS.has('resetup') || PARTS.has('heartbeat')) await measure(home, doSetup(true, email));
  if (PARTS.has('resetup')) {
    const t0 = Date.now();
    let span = Infinity;
    for (let k = 0; k < 3; k++) span = Math.min(span, await measure(home, doSetup(false, email)));
    const outcomes = [];
    for (let i = 0; i < ROUNDS; i++) {
      const before = JSON.parse(readFileSync(path.join(home, 'config.json'), 'utf8')).node_id;
      const delay = setupDelay(span);
      const killed = await killDuring(home, doSetup(false, email), delay);
      const node = await restartAndCheck(home, `re-setup, kill at ${delay} ms`);
      check(node !== '', `re-setup, kill at ${delay} ms: the home lost its node`);
      outcomes.push(node === before ? 'old node' : killed ? 'new node' : 'finished');
    }
    tally(`re-setup (${span} ms each)`, outcomes, Date.now() - t0);
  }

  // 3. Heartbeats one after another, each saving config.json.
  if (PARTS.has('heartbeat')) {
    const t0 = Date.now();
    const outcomes = [];
    for (let i = 0; i < ROUNDS; i++) {
      const before = JSON.parse(readFileSync(path.join(home, 'config.json'), 'utf8')).sequence;
      const delay = 100 + Math.floor(rnd() * 900);
      await killDuring(home, async (c) => { for (;;) await post(c.base, '/api/heartbeat', {}); }, delay);
      const cfg = JSON.parse(readFileSync(path.join(home, 'config.json'), 'utf8'));
      check(cfg.sequence >= before, `heartbeats, kill at ${delay} ms: the saved sequence went back`);
      outcomes.push(`${cfg.sequence - before} saved`);
      await restartAndCheck(home, `heartbeats, kill at ${delay} ms`);
    }
    const saves = outcomes.map((o) => Number.parseInt(o, 10));
    const line = `heartbeat saves: ${ROUNDS} kills after ${Math.min(...saves)}–${Math.max(...saves)} saved heartbeats (${((Date.now() - t0) / 1000).toFixed(1)} s)`;
    console.log(line);
    summary.push(line);
  }
  rmSync(home, { recursive: true, force: true });

  // 4. A shard download: the sync cycle fetching 24 shards of 512 KiB.
  if (PARTS.has('download')) {
    const t0 = Date.now();
    const cp = buildDemoCheckpoint(path.join(work, 'relay'), {
      checkpointId: 'ckpt-crash', chunkSize: 512 * 1024, files: [{ path: 'w.bin', size: 12 * 1024 * 1024 }],
    });
    const byName = new Map(cp.manifest.shards.map((s) => [`${s.id}.narvshard`, s]));
    server.setManifest(cp.manifestText);
    server.setShardsDir(cp.shardsDir);
    server.setRelays([server.url]);
    const dhome = tempHome();
    const { privateKey } = generateKeyPairSync('ed25519');
    writeFileSync(path.join(dhome, 'node-private.pem'), privateKey.export({ type: 'pkcs8', format: 'pem' }));
    writeFileSync(path.join(dhome, 'config.json'), JSON.stringify({
      server_url: server.url, node_id: 'narv_000000000000000000000001', desired_tier: 'FULL_WEIGHT',
      data_dir: binPath(path.join(dhome, 'data')), max_storage_bytes: 0, auto_sync: true,
    }));
    const dir = path.join(dhome, 'data', 'shards', 'ckpt-crash');
    const synced = async (c) => until(async () => (await statusOf(c.base)).metrics.verified_shards === byName.size, 'a full sync');
    const span = await measure(dhome, synced);
    const outcomes = [];
    for (let i = 0; i < ROUNDS; i++) {
      // Half of the shards go, so that every round downloads.
      for (const name of readdirSync(dir)) if (rnd() < 0.5) unlinkSync(path.join(dir, name));
      const delay = Math.floor(rnd() * span);
      await killDuring(dhome, synced, delay);
      const at = `download, kill at ${delay} ms`;
      let partial = 0;
      for (const name of readdirSync(dir)) {
        if (name.endsWith('.partial')) { partial++; continue; }
        const shard = byName.get(name);
        check(shard, `${at}: unexpected file ${name}`);
        check(sha(readFileSync(path.join(dir, name))) === shard.sha256, `${at}: ${name} is not the shard its name says`);
      }
      outcomes.push(partial ? 'left a .partial' : 'no .partial');
      // The next start completes the sync and consumes what was left.
      const c = await startCompanion({ home: dhome });
      try {
        await synced(c);
      } finally {
        await kill(c);
      }
      const left = readdirSync(dir).filter((n) => !byName.has(n));
      check(left.length === 0, `${at}: after the next sync: ${left.join(', ')}`);
    }
    tally(`shard download (${span} ms for 24 shards)`, outcomes, Date.now() - t0);
    rmSync(dhome, { recursive: true, force: true });
  }

  // 5. build-manifest over an output that already holds a build, from two
  //    sources in turn that share one file.
  if (PARTS.has('build')) {
    const t0 = Date.now();
    const shared = randomBytes(3 * 1024 * 1024);
    const sources = [0, 1].map((k) => {
      const dir = path.join(work, `src${k}`);
      mkdirSync(dir, { recursive: true });
      writeFileSync(path.join(dir, 'a.bin'), shared);
      writeFileSync(path.join(dir, 'b.bin'), randomBytes(3 * 1024 * 1024));
      return dir;
    });
    const out = path.join(work, 'out');
    const args = (k) => ['build-manifest', '-source', sources[k], '-output', out, '-checkpoint', 'ck', '-chunk-size', '262144'];
    const runBuild = (k, delay) => new Promise((resolve) => {
      const child = spawn(BIN, args(k), { stdio: 'ignore' });
      const timer = delay === undefined ? null : setTimeout(() => child.kill('SIGKILL'), delay);
      const t = Date.now();
      child.on('close', (code, signal) => { clearTimeout(timer); resolve({ code, signal, ms: Date.now() - t }); });
    });
    const first = await runBuild(0);
    check(first.code === 0, 'build-manifest without a kill');
    const span = (await runBuild(1)).ms;
    const manifestFile = path.join(out, 'manifest-ck.json');
    const shardDir = path.join(out, 'shards', 'ck');
    const outcomes = [];
    for (let i = 0; i < ROUNDS; i++) {
      const delay = Math.floor(rnd() * span * 1.1);
      const r = await runBuild(i % 2, delay);
      const at = `build-manifest, kill at ${delay} ms`;
      for (const name of readdirSync(shardDir)) {
        if (name.endsWith('.tmp')) continue;
        const m = /^\d{6}-([0-9a-f]{16})\.narvshard$/.exec(name);
        check(m, `${at}: unexpected file ${name}`);
        check(sha(readFileSync(path.join(shardDir, name))).startsWith(m[1]), `${at}: ${name} does not hold its bytes`);
      }
      const manifest = JSON.parse(readFileSync(manifestFile, 'utf8')); // whole, and always present
      for (const s of manifest.shards) {
        const file = path.join(shardDir, `${s.id}.narvshard`);
        check(existsSync(file) && sha(readFileSync(file)) === s.sha256, `${at}: the manifest lists ${s.id}, not on disk whole`);
      }
      outcomes.push(r.signal ? 'killed' : 'finished');
    }
    const last = await runBuild(0);
    check(last.code === 0, 'build-manifest after the kills');
    const tmps = readdirSync(shardDir).concat(readdirSync(out)).filter((n) => n.endsWith('.tmp'));
    check(tmps.length === 0, `temporaries left after a complete build: ${tmps.join(', ')}`);
    tally(`build-manifest (${span} ms for 6 MiB in 24 shards)`, outcomes, Date.now() - t0);
  }
  console.log(`crash-test passed: ${summary.length} parts, ${((Date.now() - started) / 1000).toFixed(0)} s, seed ${SEED}`);
} catch (err) {
  console.error(`${err.stack ?? err}\nseed ${SEED}`);
  process.exitCode = 1;
} finally {
  await server.close();
  rmSync(work, { recursive: true, force: true });
}
