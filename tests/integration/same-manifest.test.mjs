// One checkpoint cut by the Linux program and by the Windows program (under
// Wine): the manifests, their Merkle roots and the shard files must be the
// same bytes, and each program must verify what the other wrote. Runs when
// the suites run against the Windows program (NARV_BIN_WINDOWS=1), which it
// compares with NARV_LINUX_BIN.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { BIN, LINUX_BIN, WINDOWS_BIN, binPath, runBinary } from '../lib/companion.mjs';

const skip = WINDOWS_BIN
  ? (!existsSync(LINUX_BIN) && `no Linux program at ${LINUX_BIN} to compare with`)
  : 'compares the Windows program (NARV_BIN_WINDOWS=1) with the Linux one';

// The only member that may differ: the time of the run.
const withoutTime = (text) => text.replace(/\n {2}"created_at": "[^"]*",\n/, '\n  "created_at": "",\n');

const CHUNK = 4096;
// Nested directories, names outside ASCII and names that sort differently
// with "/" and "\", an empty file, a file of exactly two chunks, one of a
// single byte.
const TREE = {
  'model/layers/00.bin': randomBytes(3 * CHUNK + 17),
  'model/layers/01.bin': randomBytes(2 * CHUNK),
  'model/empty.bin': Buffer.alloc(0),
  'model-b/x.bin': randomBytes(1),
  'model0.bin': randomBytes(CHUNK - 1),
  '權重/José-é.bin': randomBytes(CHUNK + 5),
  'config.json': '{"layers": 2}\n',
};

function listShards(dir) {
  return existsSync(dir) ? readdirSync(dir).sort() : [];
}

test('the Linux and the Windows program cut a checkpoint into the same bytes', { skip }, async (t) => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'narv-same-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const source = path.join(dir, 'source');
  for (const [rel, data] of Object.entries(TREE)) {
    mkdirSync(path.dirname(path.join(source, rel)), { recursive: true });
    writeFileSync(path.join(source, rel), data);
  }

  const programs = [
    { name: 'linux', bin: LINUX_BIN, p: (x) => x },
    { name: 'windows', bin: BIN, p: binPath },
  ];
  const runs = {};
  for (const { name, bin, p } of programs) {
    const out = path.join(dir, name);
    const r = await runBinary(['build-manifest', '-source', p(source), '-output', p(out), '-checkpoint', 'ck-1',
      '-model', 'm-1', '-chunk-size', String(CHUNK), '-state', 'STABLE'], { bin, timeoutMs: 30000 });
    assert.equal(r.code, 0, `${name}: ${r.stderr}`);
    const summary = /^manifest=.* (shards=\d+ bytes=\d+ merkle=[0-9a-f]{64})\n$/.exec(r.stdout);
    assert.ok(summary, `${name}: ${r.stdout}`);
    runs[name] = {
      out,
      summary: summary[1],
      text: readFileSync(path.join(out, 'manifest-ck-1.json'), 'utf8'),
      shardDir: path.join(out, 'shards', 'ck-1'),
    };
  }
  const { linux, windows } = runs;
  assert.equal(windows.summary, linux.summary);
  assert.equal(withoutTime(windows.text), withoutTime(linux.text));
  const manifest = JSON.parse(linux.text);
  assert.equal(manifest.shard_count, 11);
  assert.ok(manifest.shards.some((s) => s.source_file === '權重/José-é.bin'), linux.text);
  assert.deepEqual(listShards(windows.shardDir), listShards(linux.shardDir));
  for (const f of listShards(linux.shardDir)) {
    assert.ok(readFileSync(path.join(windows.shardDir, f)).equals(readFileSync(path.join(linux.shardDir, f))), f);
  }

  // Each program verifies the other's manifest against the other's shards.
  for (const [{ bin, p, name }, from] of [[programs[0], windows], [programs[1], linux]]) {
    const r = await runBinary(['verify-manifest', '-manifest', p(path.join(from.out, 'manifest-ck-1.json')),
      '-shard-root', p(path.join(from.out, 'shards'))], { bin, timeoutMs: 30000 });
    assert.equal(r.code, 0, `${name}: ${r.stderr}`);
    assert.equal(r.stdout, `verified checkpoint=ck-1 shards=11 bytes=${manifest.total_bytes}\n`, name);
  }
});
