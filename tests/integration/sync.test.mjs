// Shard sync cycles of a configured companion against the coordination
// server and its relay.
import assert from 'node:assert/strict';
import { createHash, generateKeyPairSync } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { request, startCompanion, tempHome } from '../lib/companion.mjs';
import { buildDemoCheckpoint, startCoordinationServer } from './coordination-server.mjs';

const wait = (ms) => new Promise((r) => setTimeout(r, ms));

// A home that loads as configured, pointing at `serverURL`.
function configuredHome(serverURL, over = {}) {
  const home = tempHome();
  const { privateKey } = generateKeyPairSync('ed25519');
  writeFileSync(path.join(home, 'node-private.pem'), privateKey.export({ type: 'pkcs8', format: 'pem' }));
  const cfg = {
    server_url: serverURL,
    node_id: 'narv_000000000000000000000001',
    desired_tier: 'LIGHT',
    data_dir: path.join(home, 'data'),
    max_storage_bytes: 0,
    auto_sync: true,
    ...over,
  };
  writeFileSync(path.join(home, 'config.json'), JSON.stringify(cfg, null, 2));
  return home;
}

async function status(c) {
  return JSON.parse((await request(c.base, '/api/status')).body);
}

async function until(fn, what, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await wait(50);
  }
}

let server;
let checkpoint;
let work;
before(async () => {
  work = mkdtempSync(path.join(os.tmpdir(), 'narv-sync-'));
  checkpoint = buildDemoCheckpoint(work, {
    checkpointId: 'ckpt-test',
    chunkSize: 64 * 1024,
    files: [{ path: 'a.bin', size: 150 * 1024 }, { path: 'b.bin', size: 100 * 1024 }],
  });
  server = await startCoordinationServer({ shardsDir: checkpoint.shardsDir });
  server.setRelays([`${server.url}///`]);
});
after(async () => {
  await server.close();
  rmSync(work, { recursive: true, force: true });
});

describe('a sync cycle', () => {
  test('stores the selected shards from the relay after the first heartbeat', async () => {
    server.setManifest(checkpoint.manifestText);
    server.requests.length = 0;
    const home = configuredHome(server.url);
    const c = await startCompanion({ home });
    try {
      const s = await until(async () => { const s = await status(c); return s.last_sync ? s : null; }, 'last_sync');
      const total = checkpoint.manifest.shards.length;
      assert.equal(s.metrics.total_shards, total);
      assert.equal(s.metrics.verified_shards, total);
      assert.equal(s.metrics.sync_percent, 100);
      assert.equal(s.metrics.checkpoint_id, 'ckpt-test');
      assert.equal(s.last_sync_error, '');
      const dir = path.join(home, 'data', 'shards', 'ckpt-test');
      for (const shard of checkpoint.manifest.shards) {
        const stored = readFileSync(path.join(dir, `${shard.id}.narvshard`));
        assert.deepEqual(stored, readFileSync(path.join(checkpoint.shardsDir, 'ckpt-test', `${shard.id}.narvshard`)));
      }
      assert.equal(readdirSync(dir).filter((f) => f.endsWith('.partial')).length, 0);
      // The first heartbeat went out before the manifest was asked for; the
      // relay path lost the trailing slashes of the relay URL.
      const paths = server.requests.map((r) => r.path);
      assert.ok(paths.indexOf('/api/v1/nodes/heartbeat') < paths.indexOf('/api/v1/manifests/current'), paths.join(' '));
      assert.ok(paths.some((p) => p.startsWith('/shards/ckpt-test/')), paths.join(' '));
      assert.ok(!paths.some((p) => p.includes('//')));
    } finally {
      await c.stop();
      rmSync(home, { recursive: true, force: true });
    }
  });

  test('a storage cap takes a share; shards already present are verified, not fetched again', async () => {
    server.setManifest(checkpoint.manifestText);
    const home = configuredHome(server.url, { max_storage_bytes: 2 * 64 * 1024 });
    let c = await startCompanion({ home });
    let first;
    try {
      first = await until(async () => { const s = await status(c); return s.last_sync ? s : null; }, 'first sync');
      assert.ok(first.metrics.total_shards > 0 && first.metrics.total_shards < checkpoint.manifest.shards.length);
      assert.equal(first.metrics.verified_shards, first.metrics.total_shards);
      assert.ok(first.metrics.storage_bytes <= 2 * 64 * 1024);
    } finally {
      await c.stop();
    }
    server.requests.length = 0;
    c = await startCompanion({ home });
    try {
      const again = await until(async () => { const s = await status(c); return s.last_sync ? s : null; }, 'second sync');
      assert.equal(again.metrics.verified_shards, first.metrics.verified_shards);
      assert.equal(server.requests.filter((r) => r.path.startsWith('/shards/')).length, 0);
    } finally {
      await c.stop();
      rmSync(home, { recursive: true, force: true });
    }
  });

  test('a missing, failing or unreachable manifest', async () => {
    const cases = [
      { setup: () => server.setManifest(null), url: () => server.url, log: null },
      { setup: () => server.setOverride('/api/v1/manifests/current', { status: 500, body: '{"error":"x"}' }),
        url: () => server.url, log: 'initial shard sync: manifest HTTP 500' },
      { setup: () => {}, url: () => 'http://127.0.0.1:1', log: 'initial shard sync: GET "http://127.0.0.1:1/api/v1/manifests/current": ',
        syncError: /^GET "http:\/\/127\.0\.0\.1:1\/api\/v1\/manifests\/current": / },
    ];
    for (const k of cases) {
      server.clearOverrides();
      k.setup();
      const home = configuredHome(k.url());
      const c = await startCompanion({ home });
      try {
        if (k.syncError) {
          const s = await until(async () => { const s = await status(c); return s.last_sync_error ? s : null; }, 'sync error');
          assert.match(s.last_sync_error, k.syncError);
        }
        if (k.log) await until(async () => c.stderr.includes(k.log), `log line ${k.log}`);
        else await wait(1000);
        const s = await status(c);
        assert.equal(s.last_sync, '');
        assert.equal(existsSync(path.join(home, 'data', 'shards')), false);
      } finally {
        await c.stop();
        rmSync(home, { recursive: true, force: true });
      }
    }
    server.clearOverrides();
  });

  test('hostile checkpoint and shard ids create nothing outside the shard directory', async () => {
    const hostile = JSON.parse(checkpoint.manifestText);
    for (const id of ['..', '../escape', 'a\\..\\b', 'C:evil']) {
      server.setManifest({ ...hostile, checkpoint_id: id });
      const home = configuredHome(server.url);
      const c = await startCompanion({ home });
      try {
        await until(async () => c.stderr.includes('initial shard sync: '), `refusal of ${id}`);
        assert.deepEqual(readdirSync(home).sort(), ['companion.lock', 'config.json', 'node-private.pem']);
      } finally {
        await c.stop();
        rmSync(home, { recursive: true, force: true });
      }
    }
    const badShards = hostile.shards.map((s, i) => ({ ...s, id: ['../../x', 'a/b', 'c\\d', 'e:f'][i % 4], urls: [`${server.url}/x`] }));
    server.setManifest({ ...hostile, shards: badShards });
    const home = configuredHome(server.url);
    const c = await startCompanion({ home });
    try {
      const s = await until(async () => { const s = await status(c); return s.last_sync ? s : null; }, 'last_sync');
      assert.equal(s.metrics.verified_shards, 0);
      assert.deepEqual(readdirSync(path.join(home, 'data', 'shards')), ['ckpt-test']);
      assert.deepEqual(readdirSync(path.join(home, 'data', 'shards', 'ckpt-test')), []);
      assert.deepEqual(readdirSync(home).sort(), ['companion.lock', 'config.json', 'data', 'node-private.pem']);
    } finally {
      await c.stop();
      rmSync(home, { recursive: true, force: true });
    }
  });

  test('an unsafe checkpoint id is escaped once in the log line', async () => {
    const base = JSON.parse(checkpoint.manifestText);
    server.setManifest({ ...base, checkpoint_id: 'ck\u0000pt\\x' });
    const home = configuredHome(server.url);
    const c = await startCompanion({ home });
    try {
      const line = 'initial shard sync: refusing manifest with unsafe checkpoint id ck\\x00pt\\\\x\n';
      await until(async () => c.stderr.includes(line), line);
    } finally {
      await c.stop();
      rmSync(home, { recursive: true, force: true });
    }
  });

  test('ids that name a device on Windows are refused or skipped on every platform', async () => {
    const base = JSON.parse(checkpoint.manifestText);
    for (const id of ['CON', 'nul.txt', 'com1.', 'Aux .x']) {
      server.setManifest({ ...base, checkpoint_id: id });
      const home = configuredHome(server.url);
      const c = await startCompanion({ home });
      try {
        const line = `initial shard sync: refusing manifest with unsafe checkpoint id ${id}`;
        await until(async () => c.stderr.includes(line), line);
        assert.deepEqual(readdirSync(home).sort(), ['companion.lock', 'config.json', 'node-private.pem']);
      } finally {
        await c.stop();
        rmSync(home, { recursive: true, force: true });
      }
    }
    // The relay could serve these shards under their device names (a file
    // like any other here); they are still never fetched nor stored.
    const devices = ['CON', 'nul.txt'];
    const relayDir = path.join(checkpoint.shardsDir, 'ckpt-test');
    const shards = base.shards.map((s, i) => (i < devices.length ? { ...s, id: devices[i] } : s));
    devices.forEach((id, i) => writeFileSync(path.join(relayDir, `${id}.narvshard`),
      readFileSync(path.join(relayDir, `${base.shards[i].id}.narvshard`))));
    server.setManifest({ ...base, shards });
    server.requests.length = 0;
    const home = configuredHome(server.url);
    const c = await startCompanion({ home });
    try {
      const s = await until(async () => { const s = await status(c); return s.last_sync ? s : null; }, 'last_sync');
      assert.equal(s.metrics.total_shards, shards.length);
      assert.equal(s.metrics.verified_shards, shards.length - devices.length);
      const stored = readdirSync(path.join(home, 'data', 'shards', 'ckpt-test')).sort();
      assert.deepEqual(stored, shards.slice(devices.length).map((x) => `${x.id}.narvshard`).sort());
      const paths = server.requests.map((r) => r.path);
      for (const id of devices) assert.ok(!paths.some((p) => p.includes(id)), paths.join(' '));
    } finally {
      await c.stop();
      rmSync(home, { recursive: true, force: true });
      for (const id of devices) rmSync(path.join(relayDir, `${id}.narvshard`), { force: true });
    }
  });

  test('auto_sync off makes no request', async () => {
    server.setManifest(checkpoint.manifestText);
    server.requests.length = 0;
    const home = configuredHome(server.url, { auto_sync: false });
    const c = await startCompanion({ home });
    try {
      await until(async () => server.requests.some((r) => r.path === '/api/v1/nodes/heartbeat'), 'heartbeat');
      await wait(500);
      assert.equal(server.requests.filter((r) => r.path === '/api/v1/manifests/current').length, 0);
      assert.equal((await status(c)).last_sync, '');
    } finally {
      await c.stop();
      rmSync(home, { recursive: true, force: true });
    }
  });

  test('a reply that breaks after its status, and a URL that is no URL, leave the sync status alone', async () => {
    const manifestPath = '/api/v1/manifests/current';
    const cases = [
      { name: 'a 200 whose body is cut short',
        setup: () => server.setOverride(manifestPath, { status: 200, body: checkpoint.manifestText, truncate: 100 }),
        url: () => server.url, log: 'initial shard sync: ' },
      { name: 'a 404 whose body is cut short',
        setup: () => server.setOverride(manifestPath, { status: 404, body: '{"error":"no current manifest"}', truncate: 5 }),
        url: () => server.url, log: null },
      { name: 'a URL the client cannot use',
        setup: () => {}, url: () => 'http://127.0.0.1:99999',
        log: 'initial shard sync: GET "http://127.0.0.1:99999/api/v1/manifests/current": ' },
    ];
    for (const k of cases) {
      server.clearOverrides();
      server.setManifest(checkpoint.manifestText);
      server.requests.length = 0;
      k.setup();
      const home = configuredHome(k.url());
      const c = await startCompanion({ home });
      try {
        if (k.log) {
          await until(async () => c.stderr.includes(k.log), `${k.name}: log line ${k.log}`);
        } else {
          await until(async () => server.requests.some((r) => r.path === manifestPath), `${k.name}: manifest request`);
          await wait(1000);
          assert.ok(!c.stderr.includes('shard sync'), `${k.name}: ${c.stderr}`);
        }
        const s = await status(c);
        assert.equal(s.last_sync_error, '', k.name);
        assert.equal(s.last_sync, '', k.name);
        assert.equal(existsSync(path.join(home, 'data', 'shards')), false, k.name);
      } finally {
        await c.stop();
        rmSync(home, { recursive: true, force: true });
      }
    }
    server.clearOverrides();
  });

  test('entries with a negative size or a repeated id are skipped with one log line each', async () => {
    const nodeId = 'narv_000000000000000000000001';
    const rank = (id) => createHash('sha256').update(`${nodeId}|${id}`).digest('hex');
    const real = checkpoint.manifest.shards;
    const firstRank = real.map((sh) => rank(sh.id)).sort()[0];
    // An id that ranks before every real shard, so the old walk met its
    // negative size first and had room for everything after it.
    let negId;
    for (let i = 0; ; i++) {
      negId = `neg-${i}\nforged line`;
      if (rank(negId) < firstRank) break;
    }
    const hostile = JSON.parse(checkpoint.manifestText);
    hostile.shards = [
      ...real,
      { ...real[0], id: negId, size: -(2 ** 40), urls: [`${server.url}/never`] },
      { ...real[1], size: 1 }, // the same id again
      { ...real[1] },
    ];
    server.clearOverrides();
    server.setManifest(hostile);

    // Under a cap of one shard, the negative entry makes no room.
    const cap = real[0].size;
    let home = configuredHome(server.url, { max_storage_bytes: cap });
    let c = await startCompanion({ home });
    try {
      const s = await until(async () => { const s = await status(c); return s.last_sync ? s : null; }, 'last_sync');
      assert.ok(s.metrics.storage_bytes <= cap, `${s.metrics.storage_bytes} > ${cap}`);
      const lines = c.stderr.split('\n');
      assert.equal(lines.filter((l) => l.includes(`skipping shard neg-`)).length, 1, c.stderr);
      assert.ok(lines.some((l) => l.endsWith(`skipping shard ${negId.replace('\n', '\\n')}: negative size ${-(2 ** 40)}`)), c.stderr);
      assert.ok(!lines.some((l) => l.startsWith('forged line')), c.stderr);
      assert.equal(lines.filter((l) => l.endsWith(`skipping shard ${real[1].id}: listed before in the manifest`)).length, 2, c.stderr);
    } finally {
      await c.stop();
      rmSync(home, { recursive: true, force: true });
    }

    // Every shard for a full-weight node: the repeated one is fetched once.
    server.requests.length = 0;
    home = configuredHome(server.url, { desired_tier: 'FULL_WEIGHT' });
    c = await startCompanion({ home });
    try {
      const s = await until(async () => { const s = await status(c); return s.last_sync ? s : null; }, 'last_sync');
      assert.equal(s.metrics.total_shards, real.length);
      assert.equal(s.metrics.verified_shards, real.length);
      assert.equal(s.metrics.full_weight, true);
      const fetched = server.requests.filter((r) => r.path === `/shards/ckpt-test/${real[1].id}.narvshard`);
      assert.equal(fetched.length, 1);
      assert.equal(server.requests.filter((r) => r.path === '/never').length, 0);
    } finally {
      await c.stop();
      rmSync(home, { recursive: true, force: true });
    }
  });

  test('a manifest listing more than 1,000,000 shards is refused before anything is created', async () => {
    server.clearOverrides();
    for (const [count, refused] of [[1000001, true], [1000000, false]]) {
      server.setManifest(`{"checkpoint_id":"ckpt-big","shards":[${'{},'.repeat(count - 1)}{}]}`);
      const home = configuredHome(server.url);
      const c = await startCompanion({ home });
      try {
        if (refused) {
          await until(async () => c.stderr.includes('initial shard sync: manifest lists more than 1000000 shards'), 'refusal', 20000);
          const s = await status(c);
          assert.equal(s.last_sync, '');
          assert.equal(s.last_sync_error, '');
          assert.equal(existsSync(path.join(home, 'data', 'shards')), false);
        } else {
          // A million entries without an id: read, all left out.
          const s = await until(async () => { const s = await status(c); return s.last_sync ? s : null; }, 'last_sync', 20000);
          assert.equal(s.metrics.total_shards, 0);
          assert.equal(s.metrics.checkpoint_id, 'ckpt-big');
        }
      } finally {
        await c.stop();
        rmSync(home, { recursive: true, force: true });
      }
    }
  });
});
