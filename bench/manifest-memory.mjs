// Peak memory of a companion over one shard sync cycle against manifests of
// up to 64 MiB (the reply limit), served by the coordination server of the
// integration tests on loopback. For each shape: a fresh companion and home,
// the first (initial) sync cycle run to its end, then VmHWM from
// /proc/PID/status. See bench/manifest-memory.sh.
import { createHash, generateKeyPairSync } from 'node:crypto';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { request, startCompanion, tempHome } from '../tests/lib/companion.mjs';
import { startCoordinationServer } from '../tests/integration/coordination-server.mjs';

const LIMIT = 64 * 1024 * 1024;
const TARGET_MIB = 256;
const wait = (ms) => new Promise((r) => setTimeout(r, ms));

// `head` + items joined by "," + `tail`, padded with spaces before the final
// brace up to exactly the limit (items stop before the limit is passed).
function fill(head, item, tail, maxItems = Infinity) {
  const parts = [head];
  let size = head.length + tail.length;
  let n = 0;
  for (; n < maxItems; n++) {
    const next = item(n);
    if (size + next.length + 1 > LIMIT) break;
    parts.push(n === 0 ? next : ',' + next);
    size += next.length + (n === 0 ? 0 : 1);
  }
  parts.push(tail.slice(0, -1) + ' '.repeat(LIMIT - size) + '}');
  return { text: parts.join(''), count: n };
}

const hex = (i) => createHash('sha256').update(String(i)).digest('hex');
const head = '{"schema":"NARV_SHARD_MANIFEST_V1","checkpoint_id":"ck-bench","shards":[';
const shapes = [
  { name: 'empty objects {} (over 1,000,000: refused)', tier: 'FULL_WEIGHT',
    make: () => fill(head, () => '{}', ']}') },
  { name: '1,000,000 empty objects {} (all left out)', tier: 'FULL_WEIGHT',
    make: () => fill(head, () => '{}', ']}', 1000000) },
  { name: '1,000,000 distinct minimal entries, FULL_WEIGHT', tier: 'FULL_WEIGHT',
    make: () => fill(head, (i) => `{"id":"${String(i).padStart(7, '0')}","size":1}`, ']}', 1000000) },
  { name: '1,000,000 distinct minimal entries, LIGHT', tier: 'LIGHT',
    make: () => fill(head, (i) => `{"id":"${String(i).padStart(7, '0')}","size":1}`, ']}', 1000000) },
  { name: 'distinct builder-style entries up to 64 MiB, FULL_WEIGHT', tier: 'FULL_WEIGHT',
    make: () => fill(head, (i) => JSON.stringify({
      index: i, id: `${String(i).padStart(6, '0')}-${hex(i).slice(0, 16)}`,
      source_file: `model/layers-${String(i >> 8).padStart(4, '0')}.safetensors`,
      source_offset: (i & 255) * 268435456, size: 268435456, sha256: hex(i),
    }), ']}') },
  // Empty URLs fail at once (no name to resolve), so the cycle ends quickly.
  { name: 'one entry with 22 million empty URLs', tier: 'FULL_WEIGHT',
    make: () => {
      const prefix = head + '{"id":"000000-0000000000000000","size":1,"urls":[';
      const n = Math.floor((LIMIT - prefix.length - 10) / 3);
      return { text: prefix + '"",'.repeat(n - 1) + '""]}]}', count: 1 };
    } },
  { name: 'a 60 MiB string of invalid UTF-8 in source_file', tier: 'FULL_WEIGHT',
    make: () => {
      const prefix = Buffer.from(head + '{"id":"000000-0000000000000000","size":1,"source_file":"');
      const tail = Buffer.from('"}]}');
      const body = Buffer.alloc(LIMIT - prefix.length - tail.length, 0xff);
      return { text: Buffer.concat([prefix, body, tail]), count: 1 };
    } },
];

function configuredHome(serverURL, tier) {
  const home = tempHome();
  const { privateKey } = generateKeyPairSync('ed25519');
  writeFileSync(path.join(home, 'node-private.pem'), privateKey.export({ type: 'pkcs8', format: 'pem' }));
  writeFileSync(path.join(home, 'config.json'), JSON.stringify({
    server_url: serverURL, node_id: 'narv_000000000000000000000001', desired_tier: tier,
    data_dir: path.join(home, 'data'), max_storage_bytes: tier === 'LIGHT' ? 1000 : 0, auto_sync: true,
  }));
  return home;
}

const memory = (pid) => {
  const text = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (key) => Number(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm').exec(text)[1]);
  return { hwm: kib('VmHWM') / 1024, rss: kib('VmRSS') / 1024 };
};

// Bytes that are not UTF-8 cannot go through the coordination server (it
// holds manifests as text); this one serves them as they are.
function startRawServer() {
  let bytes = null;
  const srv = http.createServer((req, res) => {
    if (req.url === '/api/v1/manifests/current' && bytes) {
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': bytes.length });
      res.end(bytes);
    } else {
      res.writeHead(404, { 'Content-Type': 'application/json' });
      res.end('{"error":"not found"}');
    }
  });
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve({
    url: `http://127.0.0.1:${srv.address().port}`,
    set(b) { bytes = b; },
    close: () => new Promise((r) => { srv.closeAllConnections(); srv.close(r); }),
  })));
}

const only = process.argv[2];
const server = await startCoordinationServer({ relays: [] });
const raw = await startRawServer();
const rows = [];
try {
  // Baseline: a cycle that finds no manifest.
  const list = [{ name: 'no manifest (404): baseline', tier: 'FULL_WEIGHT', make: () => null }, ...shapes]
    .filter((s) => !only || s.name.includes(only));
  for (const shape of list) {
    let made = shape.make();
    const isRaw = made !== null && Buffer.isBuffer(made.text);
    server.setManifest(made && !isRaw ? made.text : null);
    raw.set(isRaw ? made.text : null);
    const bytes = made ? made.text.length : 0;
    const count = made ? made.count : 0;
    const none = made === null;
    made = null;
    const home = configuredHome(isRaw ? raw.url : server.url, shape.tier);
    const begun = Date.now();
    const c = await startCompanion({ home });
    try {
      const deadline = Date.now() + 300000;
      let outcome = 'timeout';
      for (;;) {
        const s = JSON.parse((await request(c.base, '/api/status')).body);
        if (s.last_sync) { outcome = `synced, total_shards ${s.metrics.total_shards}`; break; }
        const m = /initial shard sync: (.*)/.exec(c.stderr);
        if (m) { outcome = `error: ${m[1].slice(0, 60)}`; break; }
        if (none && server.requests.some((r) => r.path === '/api/v1/manifests/current')) {
          await wait(500);
          outcome = 'no manifest';
          break;
        }
        if (Date.now() > deadline) break;
        await wait(100);
      }
      const seconds = (Date.now() - begun) / 1000;
      const { hwm } = memory(c.child.pid);
      rows.push({ name: shape.name, bytes, count, hwm, seconds, outcome });
      console.log(`${shape.name}: body ${(bytes / 1048576).toFixed(1)} MiB, ${count} entries -> ` +
        `peak RSS ${hwm.toFixed(1)} MiB in ${seconds.toFixed(1)} s (${outcome})`);
    } finally {
      await c.stop();
      rmSync(home, { recursive: true, force: true });
    }
  }
} finally {
  await server.close();
  await raw.close();
}
console.log('\n| manifest | body MiB | entries | peak RSS MiB | cycle s | outcome |');
console.log('|---|---|---|---|---|---|');
for (const r of rows) {
  console.log(`| ${r.name} | ${(r.bytes / 1048576).toFixed(1)} | ${r.count} | ${r.hwm.toFixed(1)} | ${r.seconds.toFixed(1)} | ${r.outcome} |`);
}
const worst = Math.max(...rows.map((r) => r.hwm));
console.log(`\nworst peak RSS ${worst.toFixed(1)} MiB (target < ${TARGET_MIB} MiB): ${worst < TARGET_MIB ? 'met' : 'NOT met'}`);
