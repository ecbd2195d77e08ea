// The local server against hostile web content and hostile local clients:
// the headers that keep shard bytes from acting as a page, the refusal of
// cross-site API calls, the throttle on vault passwords, slow server calls
// that must not hold up a reveal, and stalled or crowding connections.
import assert from 'node:assert/strict';
import { closeSync, mkdirSync, openSync, readFileSync, readSync, readdirSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { spawn } from 'node:child_process';

import { BIN, freePort, rawRequest, request, startCompanion, tempHome } from '../lib/companion.mjs';
import { startCoordinationServer } from './coordination-server.mjs';

const VAULT_PASSWORD = 'vault password of the test';
const WRONG = '{"error":"incorrect vault password or damaged vault"}\n';
const post = (c, p, body, headers = {}) =>
  request(c.base, p, { method: 'POST', headers: { 'content-type': 'application/json', ...headers }, body: JSON.stringify(body) });
const wait = (ms) => new Promise((r) => setTimeout(r, ms));

let server;
before(async () => (server = await startCoordinationServer()));
after(async () => server.close());

let accounts = 0;
// A companion enrolled at the test server, with a vault under VAULT_PASSWORD.
async function configuredCompanion() {
  const c = await startCompanion();
  const r = await post(c, '/api/setup', {
    serverURL: server.url, email: `safety-${process.pid}-${++accounts}@example.org`, password: 'account password',
    vaultPassword: VAULT_PASSWORD, register: true, desiredTier: 'LIGHT', autoSync: false,
  });
  assert.equal(r.status, 200, r.body);
  return { c, setup: JSON.parse(r.body) };
}

const threadsOf = (pid) => Number(/^Threads:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
const rssKiB = (pid) => Number(/^VmRSS:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);

// How often each of `needles` occurs in the readable memory of process
// `pid`; null when its memory cannot be read here.
function memoryCounts(pid, needles) {
  let fd;
  try {
    fd = openSync(`/proc/${pid}/mem`, 'r');
  } catch {
    return null;
  }
  const counts = needles.map(() => 0);
  try {
    for (const line of readFileSync(`/proc/${pid}/maps`, 'utf8').trim().split('\n')) {
      const [range, perms, , , , name] = line.split(/\s+/);
      if (!perms.startsWith('r') || name?.startsWith('[v')) continue;
      const [from, to] = range.split('-').map((h) => BigInt('0x' + h));
      // Reservations of many GiB (a sanitizer's shadow memory) hold no data
      // of the program.
      if (to - from > 1n << 32n) continue;
      // In pieces that overlap by a needle's length less one, so that none is
      // cut apart; a hit that starts in the overlap is left to the next piece.
      const keep = Math.max(...needles.map((x) => x.length)) - 1;
      const piece = Buffer.alloc(16 << 20);
      for (let at = from; at < to;) {
        const len = Number(to - at < BigInt(piece.length) ? to - at : BigInt(piece.length));
        let n;
        try {
          n = readSync(fd, piece, 0, len, at);
        } catch {
          break;
        }
        const last = at + BigInt(n) >= to || n < len;
        const view = piece.subarray(0, n);
        needles.forEach((needle, i) => {
          for (let k = view.indexOf(needle); k >= 0; k = view.indexOf(needle, k + 1)) {
            if (last || k < n - keep) counts[i]++;
          }
        });
        if (last || n <= keep) break;
        at += BigInt(n - keep);
      }
    }
  } finally {
    closeSync(fd);
  }
  return counts;
}

// Opens a connection and sends `bytes`; resolves once connected.
function openHeld(port, bytes) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1');
    s.on('error', () => {});
    s.once('connect', () => {
      if (bytes) s.write(bytes);
      resolve(s);
    });
    s.once('error', reject);
  });
}

describe('replies under /shards and of the secret endpoints', () => {
  let c;
  let setup;
  before(async () => {
    ({ c, setup } = await configuredCompanion());
    const dir = path.join(c.home, 'data', 'shards', 'ckpt');
    mkdirSync(dir, { recursive: true });
    writeFileSync(path.join(dir, 'page.narvshard'), '<html><script>fetch("/api/status")</script></html>');
  });
  after(async () => c.stop());

  test('every reply to a /shards path is sandboxed and never sniffed', async () => {
    const cases = [
      ['GET', '/shards/ckpt/page.narvshard', 200],
      ['HEAD', '/shards/ckpt/page.narvshard', 200],
      ['GET', '/shards/ckpt/', 200],
      ['GET', '/shards/ckpt/missing', 404],
      ['GET', '/shards/', 404],
      ['POST', '/shards/ckpt/page.narvshard', 200],
      ['GET', '/shards', 301],
      ['GET', '/shards/ckpt', 301],
      ['GET', '//shards/ckpt/page.narvshard', 301],
      ['GET', '/shards/x/../ckpt/page.narvshard', 301],
      ['GET', '/%73hards/ckpt/page.narvshard', 200],
    ];
    for (const [method, p, status] of cases) {
      const r = await request(c.base, p, { method });
      assert.equal(r.status, status, `${method} ${p}`);
      assert.equal(r.headers['content-security-policy'], 'sandbox', `${method} ${p}`);
      assert.equal(r.headers['x-content-type-options'], 'nosniff', `${method} ${p}`);
    }
    // The sniffed type and the bytes stay as they were.
    const page = await request(c.base, '/shards/ckpt/page.narvshard');
    assert.equal(page.headers['content-type'], 'text/html; charset=utf-8');
    assert.match(page.body, /^<html><script>/);
    const range = await request(c.base, '/shards/ckpt/page.narvshard', { headers: { range: 'bytes=0-5' } });
    assert.equal(range.status, 206);
    assert.equal(range.headers['content-security-policy'], 'sandbox');
    const badEscape = await rawRequest(c.port, `GET /shards/%zz HTTP/1.1\r\nHost: 127.0.0.1:${c.port}\r\n\r\n`);
    assert.match(badEscape, /^HTTP\/1\.1 400 [^]*\r\nContent-Security-Policy: sandbox\r\n/i);
    assert.match(badEscape, /\r\nX-Content-Type-Options: nosniff\r\n/i);
    // The page itself is not sandboxed: it must run its script.
    const root = await request(c.base, '/');
    assert.equal(root.headers['content-security-policy'], "frame-ancestors 'none'");
  });

  test('setup and reveal replies are never stored and never sniffed, whatever the outcome', async () => {
    const cases = [
      ['/api/vault/reveal', { password: VAULT_PASSWORD }, 200],
      ['/api/vault/reveal', 'not json', 400],
      ['/api/setup', { email: 'x@y', password: 'short' }, 400],
      ['/api/setup', 'not json', 400],
    ];
    for (const [p, body, status] of cases) {
      const r = await request(c.base, p, { method: 'POST', body: typeof body === 'string' ? body : JSON.stringify(body) });
      assert.equal(r.status, status, `${p} ${r.body}`);
      assert.equal(r.headers['cache-control'], 'no-store', p);
      assert.equal(r.headers['x-content-type-options'], 'nosniff', p);
      assert.equal(r.headers['content-type'], 'application/json', p);
    }
    const get = await request(c.base, '/api/setup');
    assert.equal(get.body, '{"error":"POST required"}\n');
    assert.equal(get.headers['cache-control'], 'no-store');
    const right = await post(c, '/api/vault/reveal', { password: VAULT_PASSWORD });
    assert.equal(JSON.parse(right.body).recovery_phrase, setup.recovery_phrase);
  });

  test('the API refuses requests a browser marks as cross-site', async () => {
    const beats = () => server.requests.filter((r) => r.path === '/api/v1/nodes/heartbeat').length;
    const before = beats();
    for (const site of ['cross-site', 'same-site', 'Cross-Site', 'bogus', '']) {
      for (const p of ['/api/heartbeat', '/api/status', '/api/vault/reveal', '/api/setup']) {
        const r = await request(c.base, p, { method: 'POST', headers: { 'sec-fetch-site': site }, body: '{}' });
        assert.equal(r.status, 403, `${site} ${p}`);
        assert.equal(r.body, '{"error":"cross-site request refused"}\n');
      }
    }
    assert.equal(beats(), before, 'a refused request reached the server');
    for (const site of ['same-origin', 'none', 'None']) {
      const r = await request(c.base, '/api/status', { headers: { 'sec-fetch-site': site } });
      assert.equal(r.status, 200, site);
    }
    // The page and the shard files are not the API's business.
    assert.equal((await request(c.base, '/', { headers: { 'sec-fetch-site': 'cross-site' } })).status, 200);
    assert.equal((await request(c.base, '/shards/ckpt/page.narvshard', { headers: { 'sec-fetch-site': 'cross-site' } })).status, 200);
    // A foreign Origin is still refused with its own message.
    const origin = await request(c.base, '/api/status', { headers: { origin: 'http://attacker.example', 'sec-fetch-site': 'cross-site' } });
    assert.equal(origin.body, '{"error":"cross-origin request refused"}\n');
  });
});

describe('wrong vault passwords', () => {
  let c;
  before(async () => ({ c } = await configuredCompanion()));
  after(async () => c.stop());

  // Sends a reveal and returns when its reply came, in ms since `t0`.
  const reveal = async (password, t0) => {
    const r = await post(c, '/api/vault/reveal', { password });
    return { r, at: Date.now() - t0 };
  };

  test('are throttled: 1 s after a failure, doubling, reset by a success', async () => {
    const t0 = Date.now();
    const a = await reveal('wrong 1', t0);
    assert.equal(a.r.body, WRONG);
    const b = await reveal('wrong 2', t0);
    assert.equal(b.r.body, WRONG);
    assert.ok(b.at - a.at >= 1000, `second guess ${b.at - a.at} ms after the first failure`);
    const ok = await reveal(VAULT_PASSWORD, t0);
    assert.equal(ok.r.status, 200);
    assert.ok(ok.at - b.at >= 2000, `third guess ${ok.at - b.at} ms after the second failure`);
    // The success ended the delay: the next guess starts at once, and the
    // one after it waits 1 s again, not 4.
    const d = await reveal('wrong 3', t0);
    assert.equal(d.r.body, WRONG);
    const e = await reveal('wrong 4', t0);
    assert.ok(e.at - d.at >= 1000 && e.at - d.at < 4000, `after a success: ${e.at - d.at} ms`);
  });

  test('waiting guesses hold no thread and hold up nothing else', async () => {
    const baseline = threadsOf(c.child.pid);
    // The last failure asks for 2 s; twenty guesses queue behind it.
    const pending = Array.from({ length: 20 }, (_, i) => post(c, '/api/vault/reveal', { password: `guess ${i}` }).catch(() => null));
    await wait(500);
    assert.ok(threadsOf(c.child.pid) <= baseline + 1, `${threadsOf(c.child.pid)} threads, ${baseline} before`);
    const status = await request(c.base, '/api/status');
    assert.equal(status.status, 200);
    const beat = await post(c, '/api/heartbeat', {});
    assert.equal(beat.body, '{"ok":true}\n');
    void pending; // answered one by one long after; the companion stops first
  });
});

test('passwords sent to setup and reveal do not stay in memory, nor copies of the phrase', async (t) => {
  const c = await startCompanion();
  try {
    // Random, and long enough to live outside the string objects themselves.
    const vaultPassword = `vault-${Math.random().toString(36).slice(2)}-password`;
    const accountPassword = `account-${Math.random().toString(36).slice(2)}-password`;
    const r = await post(c, '/api/setup', {
      serverURL: server.url, email: `memory-${process.pid}@example.org`, password: accountPassword,
      vaultPassword, register: true, desiredTier: 'LIGHT', autoSync: false,
    });
    assert.equal(r.status, 200, r.body);
    const phrase = JSON.parse(r.body).recovery_phrase;
    await wait(200);
    const afterSetup = memoryCounts(c.child.pid, [vaultPassword, accountPassword, phrase]);
    if (!afterSetup) return t.skip('the memory of the companion cannot be read here');
    // The account password also goes out in setup's server calls, whose
    // buffers are the HTTP client's business; the vault password never
    // leaves this process.
    assert.equal(afterSetup[0], 0, 'the vault password stayed in memory after setup');
    for (let i = 0; i < 2; i++) assert.equal((await post(c, '/api/vault/reveal', { password: vaultPassword })).status, 200);
    await wait(200);
    const afterReveal = memoryCounts(c.child.pid, [vaultPassword, accountPassword, phrase]);
    assert.deepEqual([afterReveal[0], afterReveal[2]], [0, afterSetup[2]], 'reveals left copies behind');
  } finally {
    await c.stop();
  }
});

describe('slow coordination server calls', () => {
  let c;
  before(async () => ({ c } = await configuredCompanion()));
  after(async () => {
    server.clearOverrides();
    await c.stop();
  });

  test('twenty hanging heartbeats keep neither a reveal nor the status waiting', { timeout: 60000 }, async () => {
    const beats = () => server.requests.filter((r) => r.path === '/api/v1/nodes/heartbeat').length;
    const before = beats();
    server.setOverride('/api/v1/nodes/heartbeat', { hang: true });
    let answered = 0;
    const hanging = Array.from({ length: 20 }, () =>
      post(c, '/api/heartbeat', {}).then(() => answered++, () => answered++));
    for (let i = 0; i < 200 && beats() < before + 20; i++) await wait(50);
    assert.ok(beats() - before >= 20, 'not every heartbeat reached the server');

    const t = Date.now();
    const status = await request(c.base, '/api/status');
    assert.equal(status.status, 200);
    const r = await post(c, '/api/vault/reveal', { password: VAULT_PASSWORD });
    assert.equal(r.status, 200, r.body);
    assert.equal(answered, 0, 'a heartbeat came back: the test proves nothing');
    console.log(`# reveal under 20 hanging heartbeats: ${Date.now() - t} ms`);
    void hanging;
  });
});

describe('stalled and crowding clients', () => {
  let c;
  before(async () => (c = await startCompanion()));
  after(async () => c.stop());

  test('a request body that stalls for 10 s closes its connection', { timeout: 30000 }, async () => {
    const s = await openHeld(c.port,
      `POST /api/vault/reveal HTTP/1.1\r\nHost: 127.0.0.1:${c.port}\r\nContent-Length: 100\r\n\r\n{"password":`);
    const started = Date.now();
    let reply = '';
    s.on('data', (d) => (reply += d));
    await new Promise((r) => s.once('close', r));
    const waited = Date.now() - started;
    assert.ok(waited >= 9000 && waited < 15000, `closed after ${waited} ms`);
    assert.equal(reply, '');
  });

  test('a hundred stalled bodies leave the page and the status answering', { timeout: 30000 }, async () => {
    const head = `POST /api/setup HTTP/1.1\r\nHost: 127.0.0.1:${c.port}\r\nContent-Length: 1000000\r\n\r\n{"email":"`;
    const held = await Promise.all(Array.from({ length: 100 }, () => openHeld(c.port, head + 'a'.repeat(10000))));
    try {
      await wait(200);
      const page = await request(c.base, '/');
      assert.equal(page.status, 200);
      const status = await request(c.base, '/api/status');
      assert.equal(status.status, 200);
      console.log(`# RSS with 100 stalled bodies: ${rssKiB(c.child.pid)} KiB`);
    } finally {
      for (const s of held) s.destroy();
    }
  });

  test('at 1,024 connections accepting pauses until one closes', { timeout: 30000 }, async () => {
    const partial = `GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:${c.port}\r\n`;
    const held = [];
    try {
      for (let i = 0; i < 1024; i += 64) {
        held.push(...(await Promise.all(Array.from({ length: 64 }, () => openHeld(c.port, partial)))));
      }
      await wait(300);
      let answer = null;
      const next = request(c.base, '/api/status').then((r) => (answer = r));
      await wait(1000);
      assert.equal(answer, null, 'a connection past the cap was served');
      const fds = (await import('node:fs')).readdirSync(`/proc/${c.child.pid}/fd`).length;
      console.log(`# descriptors at the cap: ${fds}, RSS ${rssKiB(c.child.pid)} KiB`);
      held.pop().destroy();
      const r = await next;
      assert.equal(r.status, 200);
    } finally {
      for (const s of held) s.destroy();
    }
    // Serving as before once the crowd is gone.
    await wait(200);
    assert.equal((await request(c.base, '/api/status')).status, 200);
  });
});

test('a descriptor limit of 1,024 leaves room for the connection cap and the node\'s own files', { timeout: 60000 }, async () => {
  const home = tempHome();
  const port = await freePort();
  // The soft limit many systems start programs with.
  const child = spawn('sh', ['-c', 'ulimit -Sn 1024 && exec "$0" "$@"', BIN, '-home', home, '-port', String(port)],
    { env: { ...process.env, BROWSER: 'true' }, stdio: ['ignore', 'ignore', 'ignore'] });
  const held = [];
  try {
    let up = false;
    for (let i = 0; i < 200 && !up; i++) {
      up = await request(`http://127.0.0.1:${port}`, '/api/status').then(() => true, () => false);
      if (!up) await wait(25);
    }
    assert.ok(up, 'the companion did not start');
    // Open sockets of the companion besides its listening one.
    const connections = () => readdirSync(`/proc/${child.pid}/fd`)
      .filter((fd) => { try { return readlinkSync(`/proc/${child.pid}/fd/${fd}`).startsWith('socket:'); } catch { return false; } })
      .length - 1;
    const partial = `GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`;
    for (let i = 0; i < 1024; i += 64) {
      held.push(...(await Promise.all(Array.from({ length: 64 }, () => openHeld(port, partial)))));
    }
    let n = 0;
    for (let i = 0; i < 100 && n < 1024; i++) {
      await wait(50);
      n = connections();
    }
    assert.equal(n, 1024, 'the companion could not take all 1,024 connections');
  } finally {
    for (const s of held) s.destroy();
    child.kill('SIGKILL');
    rmSync(home, { recursive: true, force: true });
  }
});
