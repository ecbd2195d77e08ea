// Writes that fail for lack of space:
//   1. a heartbeat's config.json save on a full home: the heartbeat still
//      succeeds, config.json keeps its old bytes, no temporary stays, and the
//      next heartbeat once there is room saves again;
//   2. a sync cycle whose data directory fills up: each failed download
//      removes its .partial, the cycle goes on to its end and reports the
//      shards it holds, all of them whole;
//   3. build-manifest into a full output: it reports the error with a
//      non-zero exit, every file under a final name is whole, and the
//      manifest of an earlier build stays true to its shards.
// A real ENOSPC on a small tmpfs when this process may mount one (run it
// under `unshare -m` so the mounts go with it); otherwise RLIMIT_FSIZE with
// SIGXFSZ ignored, where a write past the limit fails with EFBIG.
//
//   unshare -m --propagation private node tests/faults/fulldisk.mjs   (as root)
//   FULLDISK_MODE=fsize node tests/faults/fulldisk.mjs                 (anyone)
import { spawn, spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readdirSync, readFileSync, rmSync, writeFileSync, writeSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { BIN, request, startCompanion } from '../lib/companion.mjs';
import { buildDemoCheckpoint, startCoordinationServer } from '../integration/coordination-server.mjs';
import { check, post, statusOf, until } from './lib.mjs';

const started = Date.now();
const sha = (b) => createHash('sha256').update(b).digest('hex');
const work = mkdtempSync(path.join(os.tmpdir(), 'narv-fulldisk-'));
const mounts = [];

function tryMount(dir, kib) {
  mkdirSync(dir, { recursive: true });
  const r = spawnSync('mount', ['-t', 'tmpfs', '-o', `size=${kib}k,mode=0700`, 'tmpfs', dir]);
  if (r.status === 0) mounts.push(dir);
  return r.status === 0;
}
let mode = process.env.FULLDISK_MODE;
if (!mode) mode = tryMount(path.join(work, 'probe'), 64) ? 'tmpfs' : 'fsize';
console.log(mode === 'tmpfs' ? 'mode: tmpfs (writes fail with ENOSPC)' : 'mode: RLIMIT_FSIZE, SIGXFSZ ignored (writes fail with EFBIG)');

// A directory whose writes fail beyond about `kib` KiB: a tmpfs of that
// size, or (fsize) a plain directory; the limit is then applied per file to
// the process started with `fsizeEnv`.
function smallDir(name, kib) {
  const dir = path.join(work, name);
  if (mode === 'tmpfs') check(tryMount(dir, kib), `mount a tmpfs on ${dir}`);
  else mkdirSync(dir, { recursive: true });
  return dir;
}
// The companion or a tool with RLIMIT_FSIZE of `kib` KiB and SIGXFSZ
// ignored (an ignored disposition survives exec).
const limited = (kib) => (mode === 'fsize' ? { launcher: ['bash', '-c', `trap '' XFSZ; ulimit -f ${kib}; exec "$@"`, 'limited'] } : { launcher: [] });

// Fills a file system until a write fails; returns the filler's path.
function fill(dir) {
  const file = path.join(dir, 'filler');
  const fd = openSync(file, 'w');
  const block = Buffer.alloc(64 * 1024, 1);
  try {
    for (;;) writeSync(fd, block);
  } catch (e) {
    check(e.code === 'ENOSPC', `filling ${dir}: ${e.code}`);
    for (const size of [4096, 512, 1]) {
      try { for (;;) writeSync(fd, block.subarray(0, size)); } catch { /* full at this size */ }
    }
  } finally {
    closeSync(fd);
  }
  return file;
}

async function startLimited(home, kib) {
  if (mode === 'tmpfs') return startCompanion({ home });
  // startCompanion runs BIN itself; here a wrapper sets the limit and execs it.
  const wrapper = path.join(work, `limited-${kib}.sh`);
  writeFileSync(wrapper, `#!/bin/bash\ntrap '' XFSZ\nulimit -f ${kib}\nexec "${BIN}" "$@"\n`, { mode: 0o755 });
  return startCompanionWith(wrapper, home);
}

// startCompanion with another program in place of BIN.
async function startCompanionWith(program, home) {
  const { freePort } = await import('../lib/companion.mjs');
  const port = await freePort();
  const child = spawn(program, ['-home', home, '-port', String(port)], { env: { ...process.env, BROWSER: 'true' }, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const base = `http://127.0.0.1:${port}`;
  await until(async () => request(base, '/api/status').then(() => true, () => false), 'the companion to listen');
  return {
    base, home, child, get stderr() { return stderr; },
    async stop() { if (child.exitCode === null && child.signalCode === null) { const done = new Promise((r) => child.once('close', r)); child.kill('SIGKILL'); await done; } },
  };
}

const server = await startCoordinationServer();
const figures = [];
let c;
try {
  // 1. The config save of a heartbeat.
  {
    const home = smallDir('home', 2048);
    c = await startCompanion({ home });
    const setup = await post(c.base, '/api/setup', { serverURL: server.url, email: 'full@example.org', password: 'full disk password', register: true, autoSync: false });
    check(setup.status === 200, `setup: ${setup.body}`);
    await until(async () => (await statusOf(c.base)).last_heartbeat !== '', 'the first heartbeat');
    await c.stop();
    const cfgFile = path.join(home, 'config.json');
    const old = readFileSync(cfgFile);
    const filler = mode === 'tmpfs' ? fill(home) : null;
    // fsize: a limit below config.json's size makes its save fail.
    c = mode === 'tmpfs' ? await startCompanion({ home }) : await startLimited(home, 0);
    await until(async () => (await statusOf(c.base)).last_heartbeat !== '', 'the run loop heartbeat');
    const beat = await post(c.base, '/api/heartbeat', {});
    check(beat.body === '{"ok":true}\n', `heartbeat on a full home: ${beat.body}`);
    check(readFileSync(cfgFile).equals(old), 'config.json changed on a full home');
    const stray = readdirSync(home).filter((n) => n !== 'filler' && !['config.json', 'node-private.pem', 'narv-orlu-vault.json', 'companion.lock', 'data'].includes(n));
    check(stray.length === 0, `left in the home: ${stray.join(', ')}`);
    check((await statusOf(c.base)).last_heartbeat_error === '', 'the status blames the heartbeat for the save');
    // Room again, the same process: its next heartbeat saves (a restart
    // instead would reuse the unsaved numbers, which the server refuses once).
    if (filler) rmSync(filler);
    else {
      await c.stop();
      c = await startCompanion({ home });
      await post(c.base, '/api/heartbeat', {});
    }
    const again = await post(c.base, '/api/heartbeat', {});
    check(again.body === '{"ok":true}\n', `heartbeat with room again: ${again.body}`);
    const seq = JSON.parse(readFileSync(cfgFile, 'utf8')).sequence;
    check(seq > JSON.parse(old.toString('utf8')).sequence, 'config.json not saved once there was room');
    await c.stop();
    c = null;
    figures.push(`config save on a full home: heartbeat ok, config.json kept its ${old.length} bytes, saved (sequence ${seq}) once there was room`);
  }

  // 2. A sync cycle into a data directory with room for three of six shards.
  {
    const cp = buildDemoCheckpoint(path.join(work, 'relay'), { checkpointId: 'ckpt-full', chunkSize: 256 * 1024, files: [{ path: 'w.bin', size: 6 * 256 * 1024 }] });
    server.setManifest(cp.manifestText);
    server.setShardsDir(cp.shardsDir);
    server.setRelays([server.url]);
    const home = path.join(work, 'home2');
    mkdirSync(home);
    const data = smallDir('data', 900);
    const { generateKeyPairSync } = await import('node:crypto');
    const { privateKey } = generateKeyPairSync('ed25519');
    writeFileSync(path.join(home, 'node-private.pem'), privateKey.export({ type: 'pkcs8', format: 'pem' }));
    writeFileSync(path.join(home, 'config.json'), JSON.stringify({
      server_url: server.url, node_id: 'narv_000000000000000000000002', desired_tier: 'FULL_WEIGHT', data_dir: data, max_storage_bytes: 0, auto_sync: true,
    }));
    // fsize: files up to 200 KiB, so every 256 KiB shard fails part way.
    c = await startLimited(home, 200);
    const st = await until(async () => { const s = await statusOf(c.base); return s.last_sync !== '' && s; }, 'the sync cycle');
    const dir = path.join(data, 'shards', 'ckpt-full');
    const names = readdirSync(dir);
    check(names.every((n) => !n.endsWith('.partial')), `a .partial was left: ${names.join(', ')}`);
    for (const n of names) {
      const s = cp.manifest.shards.find((x) => `${x.id}.narvshard` === n);
      check(s && sha(readFileSync(path.join(dir, n))) === s.sha256, `${n} is not whole`);
    }
    check(st.last_sync_error === '' && st.metrics.verified_shards === names.length && st.metrics.total_shards === 6,
      `the status after the cycle: ${JSON.stringify(st.metrics)}`);
    check(names.length < 6, 'every shard fit: the disk was not full');
    const failed = (c.stderr.match(/download shard /g) ?? []).length;
    check(failed === 6 - names.length, `${failed} downloads reported failing, ${6 - names.length} missing`);
    const shard = await request(c.base, `/api/status`);
    check(shard.status === 200, 'status after the cycle');
    await c.stop();
    c = null;
    figures.push(`sync into a full data directory: ${names.length} of 6 shards stored whole, ${failed} downloads failed and left no .partial, the cycle ended with last_sync set`);
  }

  // 3. build-manifest into a full output, over an earlier build.
  {
    const out = smallDir('out', 2048);
    const src1 = path.join(work, 'src1');
    const src2 = path.join(work, 'src2');
    mkdirSync(src1);
    mkdirSync(src2);
    writeFileSync(path.join(src1, 'a.bin'), randomBytes(768 * 1024));
    writeFileSync(path.join(src2, 'b.bin'), randomBytes(3 * 1024 * 1024));
    const run = (src, kib) => new Promise((resolve) => {
      const args = ['build-manifest', '-source', src, '-output', out, '-checkpoint', 'ck', '-chunk-size', '262144'];
      const { launcher } = kib === undefined ? { launcher: [] } : limited(kib);
      const child = launcher.length ? spawn(launcher[0], [...launcher.slice(1), BIN, ...args]) : spawn(BIN, args);
      let stderr = '';
      child.stderr.on('data', (d) => (stderr += d));
      child.stdout.resume();
      child.on('close', (code, signal) => resolve({ code, signal, stderr }));
    });
    const first = await run(src1);
    check(first.code === 0, `the first build: ${first.stderr}`);
    const manifestFile = path.join(out, 'manifest-ck.json');
    const before = readFileSync(manifestFile);
    const r = await run(src2, mode === 'fsize' ? 128 : undefined);
    check(r.code !== 0 && r.signal === null, `build-manifest on a full disk ended with ${r.code} ${r.signal}`);
    check(/space|too large/i.test(r.stderr), `the error does not say why: ${r.stderr}`);
    check(readFileSync(manifestFile).equals(before), 'the earlier manifest changed');
    const shardDir = path.join(out, 'shards', 'ck');
    const names = readdirSync(shardDir);
    for (const n of names) {
      const m = /^\d{6}-([0-9a-f]{16})\.narvshard$/.exec(n);
      check(m, `not a shard name: ${n} (a temporary left behind?)`);
      check(sha(readFileSync(path.join(shardDir, n))).startsWith(m[1]), `${n} is not whole`);
    }
    for (const s of JSON.parse(before.toString('utf8')).shards) {
      check(existsSync(path.join(shardDir, `${s.id}.narvshard`)), `the earlier manifest's ${s.id} is gone`);
    }
    const outStray = readdirSync(out).filter((n) => n !== 'manifest-ck.json' && n !== 'shards');
    check(outStray.length === 0, `left in the output: ${outStray.join(', ')}`);
    figures.push(`build-manifest into a full output: exit ${r.code}, "${r.stderr.trim().split('\n').at(-1)}", ${names.length} whole shard files, the earlier manifest kept`);
  }
  for (const f of figures) console.log(f);
  console.log(`fulldisk-test passed (${mode}) in ${((Date.now() - started) / 1000).toFixed(0)} s`);
} catch (err) {
  console.error(err.stack ?? err);
  if (c) console.error(`companion log:\n${c.stderr}`);
  process.exitCode = 1;
} finally {
  if (c) await c.stop().catch(() => {});
  await server.close();
  for (const m of mounts.reverse()) spawnSync('umount', [m]);
  rmSync(work, { recursive: true, force: true });
}
