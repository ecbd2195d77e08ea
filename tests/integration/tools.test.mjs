// The operator tools of the real binary: build-manifest cuts a weight
// directory into shard files and writes the manifest, verify-manifest checks
// shard files against one.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import {
  chmodSync,
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  rmSync,
  statSync,
  symlinkSync,
  writeFileSync,
} from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { BIN, WINDOWS_BIN, runBinary } from '../lib/companion.mjs';

// A path given with "/" as the Windows program writes it back, cleaned: with
// its own separator.
const native = (p) => (WINDOWS_BIN ? p.replaceAll('/', '\\') : p);
// Symbolic links made here are no Windows links to the Windows program:
// Wine follows them for it as if they were the files they lead to.
const NO_LINKS = WINDOWS_BIN && 'symbolic links made on the host are not links to a Windows program under Wine';

const LOG_PREFIX = /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d /;
const EMPTY_ROOT = 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855';
const DEFAULT_CHECKPOINT = 'narv-primorn-grok1-314b';

const BUILD_USAGE =
  'Usage of build-manifest:\n' +
  '  -checkpoint string\n' +
  '    \tcheckpoint id (default "narv-primorn-grok1-314b")\n' +
  '  -chunk-size int\n' +
  '    \tchunk size bytes (default 268435456)\n' +
  '  -model string\n' +
  '    \tmodel id (default "grok-1-314b")\n' +
  '  -output string\n' +
  '    \toutput directory (default "./narv-manifest-output")\n' +
  '  -source string\n' +
  '    \tsource weight directory\n' +
  '  -state string\n' +
  '    \tPRIMORN, STABLE or CANDIDATE (default "PRIMORN")\n';

const VERIFY_USAGE =
  'Usage of verify-manifest:\n' +
  '  -manifest string\n' +
  '    \tmanifest JSON\n' +
  '  -shard-root string\n' +
  '    \tshards root\n';

const sha = (data) => createHash('sha256').update(data).digest('hex');

// The Merkle root as the manifest defines it, computed here on its own.
function merkleRoot(hexes) {
  if (hexes.length === 0) return sha(Buffer.alloc(0));
  let level = hexes.map((h) => Buffer.from(h, 'hex'));
  while (level.length > 1) {
    const next = [];
    for (let i = 0; i < level.length; i += 2) {
      const right = i + 1 < level.length ? level[i + 1] : level[i];
      next.push(createHash('sha256').update(Buffer.concat([level[i], right])).digest());
    }
    level = next;
  }
  return level[0].toString('hex');
}

const run = (args, { cwd } = {}) => runBinary(args, { cwd, timeoutMs: 30000 });

// Checks that a run ended through the logger with `message` and exit 1.
function assertFatal(r, message) {
  assert.equal(r.code, 1, r.stderr);
  assert.equal(r.stdout, '');
  assert.match(r.stderr, LOG_PREFIX);
  assert.equal(r.stderr.replace(LOG_PREFIX, ''), `${message}\n`);
}

// A temporary directory for one test, removed afterwards.
function scratch(t) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'narv-tools-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Creates the files of `tree` ({ "rel/path": Buffer | string }) under `dir`.
function writeTree(dir, tree) {
  mkdirSync(dir, { recursive: true });
  for (const [rel, data] of Object.entries(tree)) {
    const file = path.join(dir, rel);
    mkdirSync(path.dirname(file), { recursive: true });
    writeFileSync(file, data);
  }
}

// Runs build-manifest and returns the run, the manifest text and its parsed
// form (when it was written).
async function build(dir, source, extra = [], checkpoint = 'ck') {
  const out = path.join(dir, 'out');
  const r = await run(['build-manifest', '-source', source, '-output', out, '-checkpoint', checkpoint, ...extra]);
  const file = path.join(out, `manifest-${checkpoint}.json`);
  const text = existsSync(file) ? readFileSync(file, 'utf8') : null;
  return { r, out, file, text, manifest: text === null ? null : JSON.parse(text) };
}

const shardFile = (out, checkpoint, id) => path.join(out, 'shards', checkpoint, `${id}.narvshard`);

test('files are cut into chunks with sizes and offsets', async (t) => {
  const cases = [
    { name: '600 bytes, chunk 256', length: 600, sizes: [256, 256, 88] },
    { name: 'an exact multiple makes no empty shard', length: 512, sizes: [256, 256] },
    { name: 'one byte under the chunk', length: 255, sizes: [255] },
    { name: 'one byte over the chunk', length: 257, sizes: [256, 1] },
    { name: 'one byte', length: 1, sizes: [1] },
  ];
  for (const c of cases) {
    const dir = scratch(t);
    const data = randomBytes(c.length);
    writeTree(path.join(dir, 'src'), { 'w.bin': data });
    const { r, out, manifest } = await build(dir, path.join(dir, 'src'), ['-chunk-size', '256']);
    assert.equal(r.code, 0, `${c.name}: ${r.stderr}`);
    assert.deepEqual(manifest.shards.map((s) => s.size), c.sizes, c.name);
    let offset = 0;
    manifest.shards.forEach((s, i) => {
      const piece = data.subarray(offset, offset + s.size);
      assert.equal(s.index, i, c.name);
      assert.equal(s.source_file, 'w.bin', c.name);
      assert.equal(s.source_offset, offset, c.name);
      assert.equal(s.sha256, sha(piece), c.name);
      assert.equal(s.id, `${String(i).padStart(6, '0')}-${sha(piece).slice(0, 16)}`, c.name);
      assert.ok(readFileSync(shardFile(out, 'ck', s.id)).equals(piece), c.name);
      offset += s.size;
    });
    assert.equal(manifest.total_bytes, c.length, c.name);
    assert.equal(manifest.shard_count, c.sizes.length, c.name);
    assert.equal(manifest.chunk_size, 256, c.name);
    assert.deepEqual(readdirSync(path.join(out, 'shards', 'ck')).sort(),
      manifest.shards.map((s) => `${s.id}.narvshard`).sort(), c.name);
  }
});

test('the manifest matches one computed independently', async (t) => {
  const dir = scratch(t);
  const tree = {
    'model/layer0.bin': randomBytes(1000),
    'model/layer1.bin': randomBytes(300),
    'model/empty.bin': Buffer.alloc(0),
    'config.json': '{"layers": 2}\n',
    'tokenizer/vocab.txt': randomBytes(301),
  };
  writeTree(path.join(dir, 'src'), tree);
  const { r, manifest, text } = await build(dir, path.join(dir, 'src'),
    ['-chunk-size', '100', '-model', 'm-1', '-state', 'STABLE'], 'cp-1');
  assert.equal(r.code, 0, r.stderr);

  const names = Object.keys(tree).sort((a, b) => {
    const ka = Buffer.from(a.replaceAll('/', '\\'));
    const kb = Buffer.from(b.replaceAll('/', '\\'));
    return Buffer.compare(ka, kb);
  });
  const expected = [];
  for (const name of names) {
    const data = Buffer.from(tree[name]);
    for (let off = 0; off < data.length; off += 100) {
      const piece = data.subarray(off, off + 100);
      const index = expected.length;
      expected.push({
        index,
        id: `${String(index).padStart(6, '0')}-${sha(piece).slice(0, 16)}`,
        source_file: name,
        source_offset: off,
        size: piece.length,
        sha256: sha(piece),
      });
    }
  }
  assert.deepEqual(manifest.shards, expected);
  const total = names.reduce((n, name) => n + Buffer.from(tree[name]).length, 0);
  assert.equal(manifest.merkle_root_sha256, merkleRoot(expected.map((s) => s.sha256)));
  assert.deepEqual(Object.keys(manifest), [
    'schema', 'model_id', 'checkpoint_id', 'state', 'hash_algorithm', 'chunk_size',
    'total_bytes', 'shard_count', 'merkle_root_sha256', 'created_at', 'shards',
  ]);
  assert.equal(manifest.schema, 'NARV_SHARD_MANIFEST_V1');
  assert.equal(manifest.model_id, 'm-1');
  assert.equal(manifest.checkpoint_id, 'cp-1');
  assert.equal(manifest.state, 'STABLE');
  assert.equal(manifest.hash_algorithm, 'sha256');
  assert.equal(manifest.chunk_size, 100);
  assert.equal(manifest.total_bytes, total);
  assert.equal(manifest.shard_count, expected.length);
  assert.match(manifest.created_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z$/);
  // Two-space indentation, no trailing newline, no "urls" member.
  assert.ok(text.startsWith('{\n  "schema": "NARV_SHARD_MANIFEST_V1",\n'), text.slice(0, 80));
  assert.ok(text.endsWith('\n    }\n  ]\n}'));
  assert.ok(!text.includes('"urls"'));
});

test('sources without content give an empty manifest', async (t) => {
  const dir = scratch(t);
  writeTree(path.join(dir, 'src'), { 'a.bin': '', 'sub/b.bin': '' });
  mkdirSync(path.join(dir, 'src', 'empty-dir'));
  const { r, out, text, manifest } = await build(dir, path.join(dir, 'src'));
  assert.equal(r.code, 0, r.stderr);
  assert.equal(r.stdout, `manifest=${native(path.join(out, 'manifest-ck.json'))} shards=0 bytes=0 merkle=${EMPTY_ROOT}\n`);
  assert.ok(text.endsWith('\n  "shards": null\n}'), text);
  assert.equal(manifest.shard_count, 0);
  assert.equal(manifest.total_bytes, 0);
  assert.equal(manifest.merkle_root_sha256, EMPTY_ROOT);
  assert.deepEqual(readdirSync(path.join(out, 'shards', 'ck')), []);
});

test('-chunk-size values', async (t) => {
  const cases = [
    { value: '0', recorded: 268435456, sizes: [2000] },
    { value: '-1', recorded: 268435456, sizes: [2000] },
    { value: '0x400', recorded: 1024, sizes: [1024, 976] },
    { value: '1_000', recorded: 1000, sizes: [1000, 1000] },
    { value: '1k', error: 'invalid value "1k" for flag -chunk-size: parse error' },
    { value: '', error: 'invalid value "" for flag -chunk-size: parse error' },
    { value: '9223372036854775808', error: 'invalid value "9223372036854775808" for flag -chunk-size: value out of range' },
  ];
  for (const c of cases) {
    const dir = scratch(t);
    writeTree(path.join(dir, 'src'), { 'a.bin': randomBytes(2000) });
    const { r, out, manifest } = await build(dir, path.join(dir, 'src'), ['-chunk-size', c.value]);
    if (c.error) {
      assert.equal(r.code, 2, c.value);
      assert.equal(r.stderr, `${c.error}\n${BUILD_USAGE}`, c.value);
      assert.equal(r.stdout, '');
      assert.ok(!existsSync(out), c.value);
    } else {
      assert.equal(r.code, 0, `${c.value}: ${r.stderr}`);
      assert.equal(manifest.chunk_size, c.recorded, c.value);
      assert.deepEqual(manifest.shards.map((s) => s.size), c.sizes, c.value);
    }
  }
});

test('help and a missing -source', async (t) => {
  for (const [tool, usage] of [['build-manifest', BUILD_USAGE], ['verify-manifest', VERIFY_USAGE]]) {
    for (const flag of ['-h', '--help']) {
      const r = await run([tool, flag]);
      assert.equal(r.code, 0);
      assert.equal(r.stderr, usage);
      assert.equal(r.stdout, '');
    }
    const r = await run([tool, '-bogus']);
    assert.equal(r.code, 2);
    assert.equal(r.stderr, `flag provided but not defined: -bogus\n${usage}`);
  }

  const dir = scratch(t);
  for (const args of [[], ['-source', ''], ['-output', 'x', '-chunk-size', '64']]) {
    const r = await run(['build-manifest', ...args], { cwd: dir });
    assertFatal(r, '--source is required');
    assert.deepEqual(readdirSync(dir), [], args.join(' '));
  }
});

test('the summary line names the cleaned manifest path', async (t) => {
  const dir = scratch(t);
  writeTree(path.join(dir, 'src'), { 'a.bin': 'abc' });
  const cases = [
    { args: [], file: `narv-manifest-output/manifest-${DEFAULT_CHECKPOINT}.json` },
    { args: ['-output', './x//y/../z/'], file: 'x/z/manifest-c2.json', checkpoint: 'c2' },
    { args: ['-output', path.join(dir, 'abs') + '/'], file: path.join(dir, 'abs', 'manifest-c3.json'), checkpoint: 'c3' },
  ];
  const root = 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad';
  for (const c of cases) {
    const args = ['build-manifest', '-source', 'src', ...c.args];
    if (c.checkpoint) args.push('-checkpoint', c.checkpoint);
    const r = await run(args, { cwd: dir });
    assert.equal(r.code, 0, r.stderr);
    assert.equal(r.stderr, '');
    assert.equal(r.stdout, `manifest=${native(c.file)} shards=1 bytes=3 merkle=${root}\n`);
    assert.ok(existsSync(path.resolve(dir, c.file)), c.file);
  }
  const m = JSON.parse(readFileSync(path.join(dir, 'narv-manifest-output', `manifest-${DEFAULT_CHECKPOINT}.json`), 'utf8'));
  assert.equal(m.model_id, 'grok-1-314b');
  assert.equal(m.checkpoint_id, DEFAULT_CHECKPOINT);
  assert.equal(m.state, 'PRIMORN');
  assert.equal(m.chunk_size, 268435456);
  assert.ok(existsSync(path.join(dir, 'narv-manifest-output', 'shards', DEFAULT_CHECKPOINT, '000000-ba7816bf8f01cfea.narvshard')));
});

test('indexes run on across files and equal chunks share a hash but not an id', async (t) => {
  const dir = scratch(t);
  const half = randomBytes(256);
  writeTree(path.join(dir, 'src'), { '1.bin': randomBytes(300), '2.bin': Buffer.concat([half, half]) });
  const { r, out, manifest } = await build(dir, path.join(dir, 'src'), ['-chunk-size', '256']);
  assert.equal(r.code, 0, r.stderr);
  assert.deepEqual(manifest.shards.map((s) => [s.index, s.source_file, s.source_offset]), [
    [0, '1.bin', 0], [1, '1.bin', 256], [2, '2.bin', 0], [3, '2.bin', 256],
  ]);
  const [, , a, b] = manifest.shards;
  assert.equal(a.sha256, sha(half));
  assert.equal(b.sha256, a.sha256);
  assert.equal(a.id, `000002-${sha(half).slice(0, 16)}`);
  assert.equal(b.id, `000003-${sha(half).slice(0, 16)}`);
  assert.ok(readFileSync(shardFile(out, 'ck', a.id)).equals(half));
  assert.ok(readFileSync(shardFile(out, 'ck', b.id)).equals(half));
});

test('files are ordered by their paths written with backslashes', async (t) => {
  const dir = scratch(t);
  const names = ['a_b/z.bin', 'a/x.bin', 'aZ.bin', 'a0.bin', 'a.bin', 'a-b/y.bin', 'B.bin', 'a/b/c/d.bin'];
  writeTree(path.join(dir, 'src'), Object.fromEntries(names.map((n) => [n, n])));
  const { r, manifest } = await build(dir, path.join(dir, 'src'));
  assert.equal(r.code, 0, r.stderr);
  // "/" would put "a/x.bin" before "a0.bin"; "\" sorts after digits and
  // capitals.
  assert.deepEqual(manifest.shards.map((s) => s.source_file),
    ['B.bin', 'a-b/y.bin', 'a.bin', 'a0.bin', 'aZ.bin', 'a/b/c/d.bin', 'a/x.bin', 'a_b/z.bin']);
  for (const s of manifest.shards) assert.equal(s.sha256, sha(s.source_file));
});

test('a single file as the source, and links to files', async (t) => {
  const dir = scratch(t);
  writeTree(path.join(dir, 'src'), { 'real.bin': 'hello' });
  symlinkSync('real.bin', path.join(dir, 'src', 'link.bin'));
  let { r, manifest } = await build(dir, path.join(dir, 'src', 'real.bin'));
  assert.equal(r.code, 0, r.stderr);
  assert.deepEqual(manifest.shards.map((s) => [s.source_file, s.size]), [['.', 5]]);

  // A link to a file is an entry like any file; its target's bytes are read.
  ({ r, manifest } = await build(dir, path.join(dir, 'src')));
  assert.equal(r.code, 0, r.stderr);
  assert.deepEqual(manifest.shards.map((s) => [s.source_file, s.sha256]),
    [['link.bin', sha('hello')], ['real.bin', sha('hello')]]);
});

test('the output directory may not lie inside the source', async (t) => {
  const cases = [
    { output: 'src/out', refused: true },
    { output: 'src/a/b/c', refused: true },
    { output: './src/../src/x', refused: true },
    { output: 'src//deep/', refused: true },
    { output: 'src', refused: false },
    { output: 'src/', refused: false },
    { output: './src/.', refused: false },
    { output: 'src-out', refused: false },
    { output: 'srcx', refused: false },
    { output: '.', refused: false },
    // Letter case counts, except where file names do not: SRC is src on Windows.
    { output: 'SRC/inner', refused: WINDOWS_BIN },
  ];
  for (const c of cases) {
    const dir = scratch(t);
    writeTree(path.join(dir, 'src'), { 'a.bin': 'abc' });
    const r = await run(['build-manifest', '-source', 'src', '-output', c.output, '-checkpoint', 'ck'], { cwd: dir });
    if (c.refused) {
      assertFatal(r, 'output directory must not be inside source directory');
      assert.deepEqual(readdirSync(path.join(dir, 'src')), ['a.bin'], c.output);
    } else {
      assert.equal(r.code, 0, `${c.output}: ${r.stderr}`);
      const m = JSON.parse(readFileSync(path.join(dir, c.output, 'manifest-ck.json'), 'utf8'));
      assert.deepEqual(m.shards.map((s) => s.source_file), ['a.bin'], c.output);
    }
  }
  // Absolute paths are compared the same way.
  const dir = scratch(t);
  writeTree(path.join(dir, 'src'), { 'a.bin': 'abc' });
  const r = await run(['build-manifest', '-source', path.join(dir, 'src'), '-output', 'src/o'], { cwd: dir });
  assertFatal(r, 'output directory must not be inside source directory');
});

test('a checkpoint id that is not one plain name is refused before anything is written', async (t) => {
  const refused = [
    '', '.', '..', '...', '. .', '../../x', '../x', 'a/b', '/abs', 'x/', 'a\\b', '..\\x', 'c:', 'x:y',
    'CON', 'nul.json', 'Com1', 'lpt9.', 'AUX ', 'con .txt', 'CONOUT$',
  ];
  for (const id of refused) {
    const dir = scratch(t);
    const cwd = path.join(dir, 'a', 'b');
    writeTree(path.join(cwd, 'src'), { 'w.bin': 'abc' });
    const r = await run(['build-manifest', '-source', 'src', '-output', 'out', '-checkpoint', id], { cwd });
    // Shown as logged text: a backslash is written doubled.
    assertFatal(r, `invalid checkpoint id "${id.replaceAll('\\', '\\\\')}": it must be a single file name ` +
      '(not empty, "." or "..", without /, \\, : or NUL, not a device name such as CON or NUL)');
    // Nothing new anywhere, inside the output or outside it.
    assert.deepEqual(readdirSync(dir, { recursive: true }).sort(),
      ['a', path.join('a', 'b'), path.join('a', 'b', 'src'), path.join('a', 'b', 'src', 'w.bin')], id);
  }
  // The model id is only recorded, never part of a path.
  const dir = scratch(t);
  writeTree(path.join(dir, 'src'), { 'w.bin': 'abc' });
  const { r, out, manifest } = await build(dir, path.join(dir, 'src'), ['-model', '../../m:CON']);
  assert.equal(r.code, 0, r.stderr);
  assert.equal(manifest.model_id, '../../m:CON');
  assert.deepEqual(readdirSync(dir).sort(), ['out', 'src']);
  assert.deepEqual(readdirSync(out).sort(), ['manifest-ck.json', 'shards']);
});

// Runs `argv` to its end; resolves with the exit code and the signal.
function runUntilEnd(argv, { killAfterMs } = {}) {
  return new Promise((resolve, reject) => {
    // LeakSanitizer cannot work under strace's ptrace; sanitizer builds then
    // run without the leak check.
    const env = { ...process.env, ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'detect_leaks=0'].filter(Boolean).join(':') };
    const child = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'ignore', 'pipe'], env });
    let stderr = '';
    child.stderr.on('data', (d) => (stderr += d));
    const limit = setTimeout(() => child.kill('SIGKILL'), 60000);
    const kill = killAfterMs === undefined ? null : setTimeout(() => child.kill('SIGKILL'), killAfterMs);
    child.on('error', reject);
    child.on('close', (code, signal) => {
      clearTimeout(limit);
      if (kill) clearTimeout(kill);
      resolve({ code, signal, stderr });
    });
  });
}

const killed = (r) => r.signal === 'SIGKILL' || r.code === 128 + 9;
const TEMPORARY = /\.[0-9a-f]{16}\.tmp$/;

// What a build killed at any moment may leave: every file under a shard name
// holds the bytes its id names, and a manifest there is whole and lists files
// that are all in place with its sizes and hashes.
function assertNothingHalfDone(out, what) {
  const shardDir = path.join(out, 'shards', 'ck');
  for (const name of existsSync(shardDir) ? readdirSync(shardDir) : []) {
    if (TEMPORARY.test(name)) continue;
    const m = /^\d{6,}-([0-9a-f]{16})\.narvshard$/.exec(name);
    assert.ok(m, `${what}: unexpected file ${name}`);
    assert.equal(sha(readFileSync(path.join(shardDir, name))).slice(0, 16), m[1], `${what}: ${name} is cut`);
  }
  const file = path.join(out, 'manifest-ck.json');
  if (!existsSync(file)) return;
  const manifest = JSON.parse(readFileSync(file, 'utf8'));
  for (const s of manifest.shards) {
    const data = readFileSync(shardFile(out, 'ck', s.id));
    assert.equal(data.length, s.size, `${what}: ${s.id}`);
    assert.equal(sha(data), s.sha256, `${what}: ${s.id}`);
  }
  assert.equal(manifest.merkle_root_sha256, merkleRoot(manifest.shards.map((s) => s.sha256)), what);
}

test('a build killed at any moment leaves no cut file and no manifest that disagrees', async (t) => {
  const dir = scratch(t);
  // Two sources of the same shape: a rerun of either into the output of the
  // other writes files of the same names (the second file's shards) and of
  // new names (the first file's).
  const second = randomBytes(1 << 20);
  const sources = ['src-a', 'src-b'].map((name) => {
    writeTree(path.join(dir, name), { 'a.bin': randomBytes((2 << 20) + 5), 'b.bin': second });
    return path.join(dir, name);
  });
  const out = path.join(dir, 'out');
  const args = (i) => ['build-manifest', '-source', sources[i % 2], '-output', out, '-checkpoint', 'ck',
    '-chunk-size', String(1 << 20)];
  const whole = async (i) => {
    const started = Date.now();
    const r = await runUntilEnd([BIN, ...args(i)]);
    assert.equal(r.code, 0, r.stderr);
    return Date.now() - started;
  };
  let round = 0;
  const took = await whole(round++);
  assertNothingHalfDone(out, 'first build');

  // Kills at moments spread over a run.
  for (const share of [0.25, 0.5, 0.75]) {
    const r = await runUntilEnd([BIN, ...args(round++)], { killAfterMs: Math.max(1, Math.round(took * share)) });
    assertNothingHalfDone(out, `killed after ${share} of a run (${r.signal ?? r.code})`);
  }

  // Kills on entering each write, flush and rename in turn, when strace can
  // stop the program there.
  // Under Wine the calls strace sees are Wine's, not the program's.
  const strace = !WINDOWS_BIN && spawnSync('strace', ['-V']).status === 0;
  if (!strace) {
    t.diagnostic(WINDOWS_BIN ? 'the Windows program: only the timed kills ran' : 'strace not found: only the timed kills ran');
  } else {
    for (const call of ['write', 'fsync', 'rename']) {
      for (let n = 1; ; n++) {
        assert.ok(n <= 20, `${call}: the build never ended`);
        const r = await runUntilEnd(['strace', '-f', '-qq', '-o', '/dev/null', '-e', `trace=${call}`,
          '-e', `inject=${call}:signal=SIGKILL:when=${n}`, BIN, ...args(round++)]);
        if (!killed(r)) {
          assert.equal(r.code, 0, `${call} ${n}: ${r.stderr}`);
          assert.ok(n > 2, `${call}: too few calls to kill at`);
          break;
        }
        assertNothingHalfDone(out, `killed at ${call} ${n}`);
      }
    }
  }

  // A whole run afterwards verifies and clears the temporaries killed runs
  // left, and only those.
  writeFileSync(path.join(out, 'keep.0123456789abcdef.tmp'), 'not ours');
  await whole(round++);
  assertNothingHalfDone(out, 'last build');
  const left = [...readdirSync(out), ...readdirSync(path.join(out, 'shards', 'ck'))].filter((n) => TEMPORARY.test(n));
  assert.deepEqual(left, ['keep.0123456789abcdef.tmp']);
});

test('modes of what is written', { skip: WINDOWS_BIN && 'Windows files have access lists, not POSIX modes' }, async (t) => {
  const dir = scratch(t);
  writeTree(path.join(dir, 'src'), { 'a.bin': randomBytes(300) });
  const out = path.join(dir, 'new', 'out');
  const r = await run(['build-manifest', '-source', path.join(dir, 'src'), '-output', out, '-checkpoint', 'ck',
    '-chunk-size', '256']);
  assert.equal(r.code, 0, r.stderr);
  const mode = (p) => statSync(p).mode & 0o777;
  for (const d of [path.join(dir, 'new'), out, path.join(out, 'shards'), path.join(out, 'shards', 'ck')]) {
    assert.equal(mode(d), 0o750, d);
  }
  const shardDir = path.join(out, 'shards', 'ck');
  const files = readdirSync(shardDir);
  assert.equal(files.length, 2);
  for (const f of files) assert.equal(mode(path.join(shardDir, f)), 0o640, f);
  assert.equal(mode(path.join(out, 'manifest-ck.json')), 0o640);
});

test('errors while reading the source end the build', async (t) => {
  const dir = scratch(t);
  const missing = path.join(dir, 'nope');
  assertFatal(await run(['build-manifest', '-source', missing, '-output', path.join(dir, 'o')]),
    `lstat ${missing}: no such file or directory`);

  // A file in the way of the shard directory.
  writeTree(path.join(dir, 'src'), { 'sub/a.bin': 'a' });
  writeFileSync(path.join(dir, 'blocked'), '');
  const r = await run(['build-manifest', '-source', path.join(dir, 'src'), '-output', path.join(dir, 'blocked')]);
  assert.equal(r.code, 1);
  assert.match(r.stderr.replace(LOG_PREFIX, ''), /^mkdir .*blocked.*: not a directory\n$/);
});

test('links in the source that lead nowhere readable end the build', { skip: NO_LINKS }, async (t) => {
  const dir = scratch(t);
  // A link to a directory is not followed: reading it fails.
  writeTree(path.join(dir, 'src'), { 'sub/a.bin': 'a' });
  symlinkSync('sub', path.join(dir, 'src', 'link'));
  assertFatal(await run(['build-manifest', '-source', path.join(dir, 'src'), '-output', path.join(dir, 'o')]),
    `read ${path.join(dir, 'src', 'link')}: is a directory`);
  rmSync(path.join(dir, 'src', 'link'));

  symlinkSync('gone', path.join(dir, 'src', 'dangling'));
  assertFatal(await run(['build-manifest', '-source', path.join(dir, 'src'), '-output', path.join(dir, 'o')]),
    `open ${path.join(dir, 'src', 'dangling')}: no such file or directory`);
});

test('unreadable files and directories end the build', {
  skip: WINDOWS_BIN ? 'Windows denies access through access lists, not the POSIX modes set here'
    : process.getuid?.() === 0 && 'permissions do not bind root',
}, async (t) => {
  const dir = scratch(t);
  writeTree(path.join(dir, 'src'), { 'sub/a.bin': 'a', 'z.bin': 'z' });
  const buildFrom = (source) => run(['build-manifest', '-source', source, '-output', path.join(dir, 'o')]);
  chmodSync(path.join(dir, 'src', 'sub'), 0);
  try {
    assertFatal(await buildFrom(path.join(dir, 'src')), `open ${path.join(dir, 'src', 'sub')}: permission denied`);
  } finally {
    chmodSync(path.join(dir, 'src', 'sub'), 0o755);
  }
  chmodSync(path.join(dir, 'src', 'z.bin'), 0);
  assertFatal(await buildFrom(path.join(dir, 'src')), `open ${path.join(dir, 'src', 'z.bin')}: permission denied`);
  // The same for a shard verify-manifest cannot read: missing.
  writeFileSync(path.join(dir, 'm.json'), JSON.stringify({
    merkle_root_sha256: sha('z'), shards: [{ id: 'z', size: 1, sha256: sha('z') }],
  }));
  writeFileSync(path.join(dir, 'src', 'z.narvshard'), 'z');
  chmodSync(path.join(dir, 'src', 'z.narvshard'), 0);
  assertFatal(await run(['verify-manifest', '-manifest', path.join(dir, 'm.json'), '-shard-root', path.join(dir, 'src')]),
    'missing shard z');
});

// ---------------------------------------------------------------------------
// verify-manifest

// A built checkpoint of three files to verify against.
async function built(t, checkpoint = 'ck') {
  const dir = scratch(t);
  writeTree(path.join(dir, 'src'), { 'a.bin': randomBytes(600), 'b.bin': randomBytes(100) });
  const b = await build(dir, path.join(dir, 'src'), ['-chunk-size', '256'], checkpoint);
  assert.equal(b.r.code, 0, b.r.stderr);
  return { dir, ...b, root: path.join(b.out, 'shards') };
}

const verify = (manifest, root) => run(['verify-manifest', '-manifest', manifest, '-shard-root', root]);

function rewrite(file, change) {
  const m = JSON.parse(readFileSync(file, 'utf8'));
  change(m);
  writeFileSync(file, JSON.stringify(m, null, 2));
  return m;
}

test('verifies what build-manifest wrote', async (t) => {
  const b = await built(t);
  const r = await verify(b.file, b.root);
  assert.equal(r.code, 0, r.stderr);
  assert.equal(r.stderr, '');
  assert.equal(r.stdout, 'verified checkpoint=ck shards=4 bytes=700\n');
  // The root may be written with a trailing separator.
  assert.equal((await verify(b.file, `${b.root}/`)).stdout, r.stdout);
});

test('the checkpoint directory is looked at before the flat one', async (t) => {
  const b = await built(t);
  const [first, second] = b.manifest.shards;
  const nested = (s) => shardFile(b.out, 'ck', s.id);
  const flat = (s) => path.join(b.root, `${s.id}.narvshard`);
  // A wrong flat copy (same size, one bit off) next to the right nested one
  // is never read.
  const wrong = readFileSync(nested(first));
  wrong[0] ^= 1;
  writeFileSync(flat(first), wrong);
  let r = await verify(b.file, b.root);
  assert.equal(r.code, 0, r.stderr);

  // Only in the flat place: found there.
  copyFileSync(nested(second), flat(second));
  rmSync(nested(second));
  r = await verify(b.file, b.root);
  assert.equal(r.code, 0, r.stderr);

  // A directory in the nested place means the flat one (still wrong) is tried.
  rmSync(nested(first));
  mkdirSync(nested(first));
  assertFatal(await verify(b.file, b.root), `hash mismatch ${first.id}`);
  writeFileSync(flat(first), readFileSync(path.join(b.dir, 'src', 'a.bin')).subarray(0, 256));
  r = await verify(b.file, b.root);
  assert.equal(r.code, 0, r.stderr);

  // Neither place.
  rmSync(flat(second));
  assertFatal(await verify(b.file, b.root), `missing shard ${second.id}`);
});

test('sizes, hashes and the root are checked in that order', async (t) => {
  const b = await built(t);
  const shards = b.manifest.shards;
  const file = (s) => shardFile(b.out, 'ck', s.id);
  const original = (s) => readFileSync(file(s));

  const cases = [
    {
      name: 'one byte short',
      change: () => writeFileSync(file(shards[1]), original(shards[1]).subarray(1)),
      error: `size mismatch ${shards[1].id}`,
    },
    {
      name: 'one byte long',
      change: () => writeFileSync(file(shards[2]), Buffer.concat([original(shards[2]), Buffer.from('x')])),
      error: `size mismatch ${shards[2].id}`,
    },
    {
      name: 'much longer than recorded',
      change: () => writeFileSync(file(shards[0]), Buffer.alloc(3 << 20)),
      error: `size mismatch ${shards[0].id}`,
    },
    {
      name: 'same size, other bytes',
      change: () => {
        const data = original(shards[3]);
        data[data.length - 1] ^= 1;
        writeFileSync(file(shards[3]), data);
      },
      error: `hash mismatch ${shards[3].id}`,
    },
    {
      name: 'upper-case hashes in the manifest',
      manifest: (m) => m.shards.forEach((s) => (s.sha256 = s.sha256.toUpperCase())),
      error: `hash mismatch ${shards[0].id}`,
    },
    {
      name: 'a wrong size is reported before a wrong hash of the same shard',
      manifest: (m) => {
        m.shards[1].size += 1;
        m.shards[1].sha256 = '00';
      },
      error: `size mismatch ${shards[1].id}`,
    },
    {
      name: 'the first shard that fails in manifest order is reported',
      manifest: (m) => {
        m.shards[1].sha256 = '00';
        m.shards[2].size += 1;
      },
      error: `hash mismatch ${shards[1].id}`,
    },
    {
      name: 'negative recorded size',
      manifest: (m) => (m.shards[0].size = -1),
      error: `size mismatch ${shards[0].id}`,
    },
    {
      name: 'a shard missing',
      change: () => rmSync(file(shards[2])),
      error: `missing shard ${shards[2].id}`,
    },
  ];
  for (const c of cases) {
    const saved = shards.map((s) => original(s));
    const text = readFileSync(b.file);
    if (c.change) c.change();
    if (c.manifest) rewrite(b.file, c.manifest);
    assertFatal(await verify(b.file, b.root), c.error);
    shards.forEach((s, i) => writeFileSync(file(s), saved[i]));
    writeFileSync(b.file, text);
  }

  const want = 'ab'.repeat(32);
  rewrite(b.file, (m) => (m.merkle_root_sha256 = want));
  assertFatal(await verify(b.file, b.root), `merkle mismatch got=${b.manifest.merkle_root_sha256} want=${want}`);
  // The recorded root must match exactly, letter case included.
  rewrite(b.file, (m) => (m.merkle_root_sha256 = b.manifest.merkle_root_sha256.toUpperCase()));
  assertFatal(await verify(b.file, b.root),
    `merkle mismatch got=${b.manifest.merkle_root_sha256} want=${b.manifest.merkle_root_sha256.toUpperCase()}`);
});

test('recorded counts are printed, not checked', async (t) => {
  const b = await built(t);
  rewrite(b.file, (m) => {
    m.shard_count = 99;
    m.total_bytes = 12345;
  });
  const r = await verify(b.file, b.root);
  assert.equal(r.code, 0, r.stderr);
  assert.equal(r.stdout, 'verified checkpoint=ck shards=4 bytes=12345\n');
});

test('a manifest without shards verifies only with the empty-input root', async (t) => {
  const dir = scratch(t);
  const file = path.join(dir, 'm.json');
  const cases = [
    { shards: null, root: EMPTY_ROOT, ok: true },
    { shards: [], root: EMPTY_ROOT, ok: true },
    { shards: null, root: '', ok: false },
    { shards: null, root: sha('x'), ok: false },
  ];
  for (const c of cases) {
    writeFileSync(file, JSON.stringify({ checkpoint_id: 'c0', total_bytes: 7, merkle_root_sha256: c.root, shards: c.shards }));
    const r = await verify(file, dir);
    if (c.ok) {
      assert.equal(r.code, 0, r.stderr);
      assert.equal(r.stdout, 'verified checkpoint=c0 shards=0 bytes=7\n');
    } else {
      assertFatal(r, `merkle mismatch got=${EMPTY_ROOT} want=${c.root}`);
    }
  }
});

test('a manifest over 64 MiB is read whole', async (t) => {
  const b = await built(t);
  // The builder's manifest with blanks after its first brace: 64 MiB + 1.
  const text = readFileSync(b.file);
  const pad = (64 << 20) + 1 - text.length;
  writeFileSync(b.file, Buffer.concat([text.subarray(0, 1), Buffer.alloc(pad, ' '), text.subarray(1)]));
  assert.equal(statSync(b.file).size, (64 << 20) + 1);
  const r = await verify(b.file, b.root);
  assert.equal(r.code, 0, r.stderr);
  assert.equal(r.stdout, 'verified checkpoint=ck shards=4 bytes=700\n');
});

test('flags and unreadable manifests', async (t) => {
  const dir = scratch(t);
  for (const args of [[], ['-manifest', 'm.json'], ['-shard-root', dir], ['-manifest', '', '-shard-root', dir]]) {
    assertFatal(await run(['verify-manifest', ...args]), '--manifest and --shard-root are required');
  }
  const missing = path.join(dir, 'none.json');
  assertFatal(await verify(missing, dir), `open ${missing}: no such file or directory`);
  const cases = [
    { text: '{"shards": [', error: 'unexpected end of JSON input' },
    { text: '{"shards": {}}', error: 'json: cannot unmarshal object into field Manifest.shards of type array' },
    { text: '{"shards": [{"size": "1"}]}', error: 'json: cannot unmarshal string into field Shard.size of type int64' },
  ];
  for (const c of cases) {
    writeFileSync(path.join(dir, 'bad.json'), c.text);
    assertFatal(await verify(path.join(dir, 'bad.json'), dir), c.error);
  }
});

test('hostile ids cannot reach outside the shard root', async (t) => {
  const dir = scratch(t);
  const root = path.join(dir, 'root');
  mkdirSync(path.join(root, 'ck'), { recursive: true });
  const secret = Buffer.from('secret bytes');
  // Files outside the root that would verify if they were read.
  writeFileSync(path.join(dir, 'x.narvshard'), secret);
  writeFileSync(path.join(root, 'x.narvshard'), 'inside-wrong'); // same length
  const file = path.join(dir, 'm.json');
  const manifest = (checkpoint, id) => ({
    checkpoint_id: checkpoint,
    merkle_root_sha256: sha(secret),
    shards: [{ index: 0, id, size: secret.length, sha256: sha(secret) }],
  });

  const missing = ['../x', '..\\x', 'ck/../../x', '/x', 'C:x', '..', '.', `${dir}/x`];
  for (const id of missing) {
    writeFileSync(file, JSON.stringify(manifest('ck', id)));
    assertFatal(await verify(file, root), `missing shard ${id}`);
  }
  // A checkpoint id that leaves the root is not used: only the flat place
  // (here with the wrong bytes) is looked at.
  for (const checkpoint of ['..', '../root/..', 'a/..', 'a\\b', 'c:']) {
    writeFileSync(file, JSON.stringify(manifest(checkpoint, 'x')));
    assertFatal(await verify(file, root), 'hash mismatch x');
  }
  // The same with usable names verifies, so the refusals above come from the
  // names and not from the files.
  writeFileSync(path.join(root, 'ck', 'x.narvshard'), secret);
  writeFileSync(file, JSON.stringify(manifest('ck', 'x')));
  const r = await verify(file, root);
  assert.equal(r.code, 0, r.stderr);
  assert.equal(r.stdout, 'verified checkpoint=ck shards=1 bytes=0\n');
});
