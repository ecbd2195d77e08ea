// A volunteer whose home path holds names outside ASCII (a Spanish and a
// Traditional-Chinese user name): setup, heartbeat and a sync cycle against
// the coordination server, a restart, a reveal, and the stored shards served
// back. The first start finds its home through LOCALAPPDATA (the
// environment), the restart through -home (the command line); every path the
// program writes into config.json must name the same directories.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { binPath, request, startCompanion, useLocalAppData } from '../lib/companion.mjs';
import { buildDemoCheckpoint, startCoordinationServer } from './coordination-server.mjs';

const wait = (ms) => new Promise((r) => setTimeout(r, ms));
const post = (c, p, body) =>
  request(c.base, p, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
const status = async (c) => JSON.parse((await request(c.base, '/api/status')).body);

async function until(fn, what, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await wait(100);
  }
}

let work;
let server;
let checkpoint;
before(async () => {
  work = mkdtempSync(path.join(os.tmpdir(), 'narv-unicode-'));
  checkpoint = buildDemoCheckpoint(path.join(work, 'checkpoint'), {
    checkpointId: 'ckpt-unicode',
    chunkSize: 64 * 1024,
    files: [{ path: 'a.bin', size: 150 * 1024 }, { path: 'b.bin', size: 64 * 1024 }],
  });
  server = await startCoordinationServer({ shardsDir: checkpoint.shardsDir, manifest: checkpoint.manifestText });
  server.setRelays([server.url]);
});
after(async () => {
  await server?.close();
  rmSync(work, { recursive: true, force: true });
});

test('setup, heartbeat, sync, restart and reveal with a home under José/陳小明', async (t) => {
  const appData = path.join(work, 'Users', 'José', '陳小明', 'AppData', 'Local');
  mkdirSync(appData, { recursive: true });
  const home = path.join(appData, 'NARV');
  const password = 'contraseña 密碼 correcta';

  const localAppData = useLocalAppData(appData);
  t.after(() => localAppData.restore());
  let c = await startCompanion({ home, homeFlag: false, env: localAppData.env });
  localAppData.restore();
  let reply;
  try {
    await until(async () => c.stderr.includes('home='), 'the start-up line');
    assert.ok(c.stderr.includes(` home=${binPath(home)}\n`), c.stderr);
    const r = await post(c, '/api/setup', {
      serverURL: server.url, email: 'jose.chen@example.org', password, vaultPassword: '', register: true,
      cloudBackup: true, desiredTier: 'LIGHT', displayName: 'José 陳', region: 'Taiwan', dataDir: '',
      maxStorageGB: 0, autoSync: true,
    });
    assert.equal(r.status, 200, r.body);
    reply = JSON.parse(r.body);
    assert.equal(reply.vault_path, binPath(path.join(home, 'narv-orlu-vault.json')));

    // The files are where the host sees the home, under its real names.
    for (const f of ['config.json', 'node-private.pem', 'narv-orlu-vault.json']) {
      assert.ok(existsSync(path.join(home, f)), f);
    }
    const configText = readFileSync(path.join(home, 'config.json'), 'utf8');
    assert.ok(!configText.includes('\ufffd') && !configText.includes('Ã'), configText);
    const cfg = JSON.parse(configText);
    assert.equal(cfg.node_private_path, binPath(path.join(home, 'node-private.pem')));
    assert.equal(cfg.vault_path, binPath(path.join(home, 'narv-orlu-vault.json')));
    assert.equal(cfg.data_dir, binPath(path.join(home, 'data')));
    assert.equal(cfg.display_name, 'José 陳');

    // The run loop's heartbeat, then the sync cycle into the data directory.
    const s = await until(async () => { const s = await status(c); return s.last_sync && s.last_heartbeat ? s : null; },
      'heartbeat and sync');
    assert.equal(s.last_heartbeat_error, '');
    assert.equal(s.last_sync_error, '');
    assert.equal(s.metrics.checkpoint_id, 'ckpt-unicode');
    assert.equal(s.metrics.verified_shards, checkpoint.manifest.shards.length);
    assert.equal(s.metrics.sync_percent, 100);
    assert.ok(server.state.heartbeats.some((h) => h.node_id === reply.node_id));
  } finally {
    await c.stop();
  }
  const stored = path.join(home, 'data', 'shards', 'ckpt-unicode');
  assert.deepEqual(readdirSync(stored).sort(), checkpoint.manifest.shards.map((x) => `${x.id}.narvshard`).sort());
  for (const x of checkpoint.manifest.shards) {
    assert.ok(readFileSync(path.join(stored, `${x.id}.narvshard`))
      .equals(readFileSync(path.join(checkpoint.shardsDir, 'ckpt-unicode', `${x.id}.narvshard`))), x.id);
  }

  // A restart, given the home on the command line this time.
  const beats = server.state.heartbeats.length;
  server.requests.length = 0;
  c = await startCompanion({ home });
  try {
    const s = await until(async () => { const s = await status(c); return s.running && s.last_sync ? s : null; },
      'running again and synced');
    assert.equal(s.configured, true);
    assert.equal(s.node_id, reply.node_id);
    assert.equal(s.reward_address, reply.reward_address);
    assert.equal(s.data_dir, binPath(path.join(home, 'data')));
    assert.equal(s.metrics.verified_shards, checkpoint.manifest.shards.length);
    // The stored bytes are counted under the same home.
    assert.equal(s.metrics.storage_bytes, checkpoint.manifest.shards.reduce((n, x) => n + x.size, 0));
    // What was stored is verified, not fetched again.
    assert.equal(server.requests.filter((r) => r.path.startsWith('/shards/')).length, 0);
    assert.equal((await post(c, '/api/heartbeat', {})).body, '{"ok":true}\n');
    assert.ok(server.state.heartbeats.length > beats);

    const revealed = await post(c, '/api/vault/reveal', { password });
    assert.equal(revealed.status, 200, revealed.body);
    assert.equal(JSON.parse(revealed.body).recovery_phrase, reply.recovery_phrase);

    // The shard endpoint reads the stored files from under the same home.
    const first = checkpoint.manifest.shards[0];
    const got = await fetch(`${c.base}/shards/ckpt-unicode/${first.id}.narvshard`);
    assert.equal(got.status, 200);
    assert.ok(Buffer.from(await got.arrayBuffer()).equals(readFileSync(path.join(stored, `${first.id}.narvshard`))));
  } finally {
    await c.stop();
  }
});
