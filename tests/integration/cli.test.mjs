// The command line of the real binary: dispatch, flag errors, start-up line,
// fatal ends.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import {
  chmodSync, existsSync, readFileSync, readdirSync, rmSync, statSync, symlinkSync, writeFileSync,
} from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import {
  BIN, VERSION, WINDOWS_BIN, binPath, freePort, runBinary, startCompanion, tempHome, useLocalAppData,
} from '../lib/companion.mjs';

const NO_POSIX_MODES = WINDOWS_BIN && 'Windows files have access lists, not POSIX modes';

const LOG_PREFIX = /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d /;

// The default is quoted as a string literal: a backslash is written doubled.
const usage = (home) =>
  'Usage of serve:\n' +
  '  -home string\n' +
  `    \tcompanion home directory (default "${binPath(home).replaceAll('\\', '\\\\')}")\n` +
  '  -port string\n' +
  '    \tlocal UI port (default "8791")\n';

test('version prints the version line and ignores further words', async () => {
  const r = await runBinary(['version', '--bogus', 'words']);
  assert.equal(r.code, 0);
  assert.equal(r.stdout, `${VERSION}\n`);
  assert.equal(r.stderr, '');
});

test('flag errors and help', async (t) => {
  // The default home comes from LOCALAPPDATA, so the listing is predictable.
  const appData = useLocalAppData('/nonexistent/appdata');
  t.after(() => appData.restore());
  const { env } = appData;
  const home = '/nonexistent/appdata/NARV';
  const cases = [
    { args: ['-port'], code: 2, stderr: 'flag needs an argument: -port\n' + usage(home) },
    { args: ['--verbose'], code: 2, stderr: 'flag provided but not defined: -verbose\n' + usage(home) },
    { args: ['---port=1'], code: 2, stderr: 'bad flag syntax: ---port=1\n' + usage(home) },
    { args: ['-h'], code: 0, stderr: usage(home) },
    { args: ['--help'], code: 0, stderr: usage(home) },
  ];
  for (const c of cases) {
    const r = await runBinary(c.args, { env });
    assert.equal(r.code, c.code, c.args.join(' '));
    assert.equal(r.stderr, c.stderr, c.args.join(' '));
    assert.equal(r.stdout, '');
  }
});

// Starts the binary and resolves once its start-up line is out.
function startupLine(args, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(BIN, args, { env: { ...process.env, BROWSER: 'true', ...env } });
    let err = '';
    child.stderr.on('data', (d) => {
      err += d;
      const line = err.split('\n')[0];
      if (err.includes('\n')) {
        child.kill('SIGKILL');
        resolve(line);
      }
    });
    child.on('error', reject);
  });
}

test('a first argument that is no sub-command means serve with the defaults', async () => {
  const appdata = tempHome();
  const appData = useLocalAppData(appdata);
  try {
    for (const first of ['serve', 'Version', 'VERSION']) {
      const line = await startupLine([first, '-port', '9000'], appData.env);
      assert.match(line, LOG_PREFIX);
      assert.ok(
        line.endsWith(`NARV Companion ${VERSION} UI: http://127.0.0.1:8791 home=${binPath(path.join(appdata, 'NARV'))}`),
        line,
      );
    }
  } finally {
    appData.restore();
    rmSync(appdata, { recursive: true, force: true });
  }
});

test('a port already in use ends with status 1 after the start-up line', async () => {
  const first = await startCompanion();
  // A home of its own: a second companion on the same home stops earlier.
  const home = tempHome();
  try {
    const r = await runBinary(['-home', home, '-port', String(first.port)]);
    assert.equal(r.code, 1);
    const lines = r.stderr.trimEnd().split('\n');
    assert.equal(lines.length, 2, r.stderr);
    assert.match(lines[0], /UI: http:\/\/127\.0\.0\.1:\d+ home=/);
    assert.match(lines[1], LOG_PREFIX);
    assert.ok(lines[1].endsWith(`listen tcp 127.0.0.1:${first.port}: bind: address already in use`), lines[1]);
    // The first instance still answers.
    const res = await fetch(`${first.base}/api/status`);
    assert.equal(res.status, 200);
  } finally {
    await first.stop();
    rmSync(home, { recursive: true, force: true });
  }
});

test('a second companion on the same home ends with status 1 and leaves the first alone', async () => {
  const first = await startCompanion();
  try {
    // Written by the first companion: the second must not remove it.
    const inFlight = path.join(first.home, 'config.json.tmp-0123456789abcdef');
    writeFileSync(inFlight, '{');
    const r = await runBinary(['-home', first.home, '-port', String(await freePort())]);
    assert.equal(r.code, 1);
    const lines = r.stderr.trimEnd().split('\n');
    assert.equal(lines.length, 1, r.stderr);
    assert.match(lines[0], LOG_PREFIX);
    assert.ok(lines[0].endsWith(`another companion is using ${first.home}`), lines[0]);
    assert.ok(existsSync(inFlight));
    assert.equal((await fetch(`${first.base}/api/status`)).status, 200);
  } finally {
    await first.stop();
  }
  // Once the first has ended, the home is free again.
  const again = await startCompanion();
  await again.stop();
});

test('start-up tightens an open home and removes leftover temporaries', { skip: NO_POSIX_MODES }, async () => {
  const home = tempHome();
  const elsewhere = tempHome();
  try {
    const victim = path.join(elsewhere, 'unrelated.txt');
    writeFileSync(victim, 'unrelated');
    symlinkSync(victim, path.join(home, 'config.json.tmp'));
    writeFileSync(path.join(home, 'config.json.tmp-0123456789abcdef'), '{');
    writeFileSync(path.join(home, 'notes.txt'), 'mine');
    chmodSync(home, 0o755);
    const c = await startCompanion({ home });
    try {
      assert.equal(statSync(home).mode & 0o777, 0o700);
      const lines = c.stderr.trimEnd().split('\n');
      assert.match(lines[0], LOG_PREFIX);
      assert.ok(lines[0].endsWith(`home ${home} was accessible to other users; now owner-only`), c.stderr);
      assert.match(lines[1], /UI: http:\/\/127\.0\.0\.1:\d+ home=/);
      assert.deepEqual(readdirSync(home).sort(), ['companion.lock', 'notes.txt']);
      assert.equal(readFileSync(victim, 'utf8'), 'unrelated');
    } finally {
      await c.stop();
    }
    // An owner-only home gets no such line.
    const quiet = await startCompanion({ home });
    try {
      assert.ok(!quiet.stderr.includes('accessible to other users'), quiet.stderr);
    } finally {
      await quiet.stop();
    }
  } finally {
    rmSync(home, { recursive: true, force: true });
    rmSync(elsewhere, { recursive: true, force: true });
  }
});

test('a home that does not exist yet is made owner-only', async () => {
  const parent = tempHome();
  const home = path.join(parent, 'new', 'home');
  try {
    const c = await startCompanion({ home });
    try {
      // On Windows the new directory keeps the access list it inherits.
      if (!NO_POSIX_MODES) assert.equal(statSync(home).mode & 0o777, 0o700);
      assert.ok(existsSync(path.join(home, 'companion.lock')));
    } finally {
      await c.stop();
    }
  } finally {
    rmSync(parent, { recursive: true, force: true });
  }
});

test('serve mode writes no core dump', {
  skip: WINDOWS_BIN ? 'Windows writes no core files (the program only turns off the crash dialog)'
    : !existsSync('/proc/self/limits'),
}, async () => {
  const c = await startCompanion();
  try {
    const limits = readFileSync(`/proc/${c.child.pid}/limits`, 'utf8');
    const core = limits.split('\n').find((l) => l.startsWith('Max core file size'));
    assert.match(core, /^Max core file size\s+0\s+0\s+bytes/, core);
    // Not dumpable: the kernel hands the process's /proc entries to root.
    if (process.getuid() !== 0) assert.equal(statSync(`/proc/${c.child.pid}/status`).uid, 0);
  } finally {
    await c.stop();
  }
});

test('a port that is not a number ends with status 1 after the start-up line', async () => {
  const home = tempHome();
  try {
    const r = await runBinary(['-home', home, '-port', 'abc']);
    assert.equal(r.code, 1);
    const lines = r.stderr.trimEnd().split('\n');
    assert.match(lines[0], /UI: http:\/\/127\.0\.0\.1:abc home=/);
    assert.ok(lines[1].endsWith('listen tcp 127.0.0.1:abc: invalid port'), lines[1]);
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

test('a broken configuration ends the start-up before anything is served', async () => {
  const home = tempHome();
  try {
    const cases = [
      { config: '{"server_url": ', message: 'unexpected end of JSON input' },
      { config: '[]', message: 'json: cannot unmarshal array into value of type Config' },
      { config: '{}', message: `open ${binPath(path.join(home, 'node-private.pem'))}: no such file or directory` },
    ];
    for (const c of cases) {
      writeFileSync(path.join(home, 'config.json'), c.config);
      const r = await runBinary(['-home', binPath(home), '-port', String(await freePort())]);
      assert.equal(r.code, 1, c.config);
      const lines = r.stderr.trimEnd().split('\n');
      assert.equal(lines.length, 1, r.stderr);
      assert.match(lines[0], LOG_PREFIX);
      assert.ok(lines[0].endsWith(c.message), `${lines[0]} / ${c.message}`);
      assert.equal(readFileSync(path.join(home, 'config.json'), 'utf8'), c.config);
    }
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

test('the browser is opened on the page after start-up', { skip: !existsSync('/usr/bin/xdg-open') }, async () => {
  const dir = tempHome();
  const script = path.join(dir, 'browser.sh');
  const out = path.join(dir, 'opened.txt');
  const ended = path.join(dir, 'ended');
  // A browser that stays open: the companion's end must not wait for it
  // (under Wine it holds the standard error it was given; see wine-narv.sh).
  writeFileSync(script, `#!/bin/sh\necho "$@" > '${out}'\nsleep 30\ntouch '${ended}'\n`);
  chmodSync(script, 0o755);
  const c = await startCompanion({ env: { BROWSER: script, DISPLAY: '' } });
  try {
    const deadline = Date.now() + 5000;
    while (!existsSync(out) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    // On Windows the URL goes to url.dll; Wine's hands it on to the host's
    // browser in its canonical form, with the path "/".
    assert.equal(readFileSync(out, 'utf8').trim(), `http://127.0.0.1:${c.port}${WINDOWS_BIN ? '/' : ''}`);
    await c.stop();
    assert.ok(!existsSync(ended), 'the companion ended only when the browser did');
  } finally {
    await c.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
