// The public shard files under /shards/ of the real binary: whole files,
// ranges, conditional requests, directories, refused paths, connection
// handling around file replies, and a companion that is not set up yet.
import assert from 'node:assert/strict';
import { generateKeyPairSync, randomBytes } from 'node:crypto';
import {
  mkdirSync, mkdtempSync, renameSync, rmSync, statSync, symlinkSync, truncateSync, utimesSync,
  writeFileSync,
} from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { WINDOWS_BIN, startCompanion, tempHome } from '../lib/companion.mjs';

// A file name with characters that need escaping in a listing. Windows file
// names cannot hold "<" or ">" (Wine hides host files with them).
const ODD = WINDOWS_BIN
  ? { name: 'a b&c.narvshard', href: 'a%20b&amp;c.narvshard', text: 'a b&amp;c.narvshard', url: 'a%20b&c.narvshard' }
  : { name: 'a b&<c>.narvshard', href: 'a%20b&amp;%3Cc%3E.narvshard', text: 'a b&amp;&lt;c&gt;.narvshard',
    url: 'a%20b&%3Cc%3E.narvshard' };

// One request; the body as a Buffer.
function get(base, pathname, { method = 'GET', headers = {} } = {}) {
  const url = new URL(base);
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: url.hostname, port: url.port, path: pathname, method, headers, agent: false },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
        res.on('error', reject);
      },
    );
    req.on('error', reject);
    req.end();
  });
}

// A raw connection that reads whole responses (header and Content-Length
// bytes) one at a time.
class RawConnection {
  constructor(port) {
    this.socket = net.connect(port, '127.0.0.1');
    this.chunks = [];
    this.length = 0;  // bytes received and not yet taken
    this.ended = false;
    this.waiters = [];
    this.socket.on('data', (d) => { this.chunks.push(d); this.length += d.length; this.wake(); });
    this.socket.on('end', () => { this.ended = true; this.wake(); });
    this.socket.on('close', () => { this.ended = true; this.wake(); });
    this.socket.on('error', () => { this.ended = true; this.wake(); });
  }

  get data() {
    if (this.chunks.length !== 1) this.chunks = [Buffer.concat(this.chunks)];
    return this.chunks[0];
  }

  set data(b) {
    this.chunks = [b];
    this.length = b.length;
  }

  wake() { for (const w of this.waiters.splice(0)) w(); }

  async until(ready) {
    while (!ready()) {
      if (this.ended) return false;
      await new Promise((r) => this.waiters.push(r));
    }
    return true;
  }

  send(text) { this.socket.write(text); }

  // The next response; null when the connection ended first.
  async response() {
    if (!(await this.until(() => this.data.indexOf('\r\n\r\n') >= 0))) return null;
    const end = this.data.indexOf('\r\n\r\n');
    const head = this.data.subarray(0, end).toString('latin1');
    const length = Number(/\r\ncontent-length: *(\d+)/i.exec(head)?.[1] ?? 0);
    if (!(await this.until(() => this.length >= end + 4 + length))) return null;
    const body = this.data.subarray(end + 4, end + 4 + length);
    this.data = this.data.subarray(end + 4 + length);
    return { status: Number(head.split(' ')[1]), head, body };
  }

  close() { this.socket.destroy(); }
}

function shardBytes(n) {
  const b = randomBytes(n);
  b[0] = 0x00;  // certainly binary to the sniffer
  return b;
}

// Parses a multipart/byteranges body into its parts.
function parseMultipart(body, boundary) {
  const text = body.toString('latin1');
  const pieces = text.split(`--${boundary}`);
  assert.equal(pieces[0], '', 'nothing before the first boundary');
  assert.equal(pieces.at(-1), '--\r\n', 'closing boundary');
  return pieces.slice(1, -1).map((piece) => {
    assert.ok(piece.startsWith('\r\n'));
    const headEnd = piece.indexOf('\r\n\r\n');
    const headers = Object.fromEntries(
      piece.slice(2, headEnd).split('\r\n').map((l) => {
        const i = l.indexOf(':');
        return [l.slice(0, i).toLowerCase(), l.slice(i + 1).trim()];
      }),
    );
    assert.ok(piece.endsWith('\r\n'));
    return { headers, bytes: Buffer.from(piece.slice(headEnd + 4, -2), 'latin1') };
  });
}

const NOT_FOUND = '404 page not found\n';

function assertTextReply(r, status, text) {
  assert.equal(r.status, status);
  assert.equal(r.headers['content-type'], 'text/plain; charset=utf-8');
  assert.equal(r.headers['x-content-type-options'], 'nosniff');
  assert.equal(r.body.toString(), text);
}

describe('a configured companion serving its shard directory', () => {
  let c;
  let tmp;
  let shards;
  const ckpt = 'ckpt_0001';
  const shard = shardBytes(100_000);
  const big = shardBytes(48 << 20);
  let lastModified;

  before(async () => {
    tmp = mkdtempSync(path.join(os.tmpdir(), 'narv-shards-'));
    const data = path.join(tmp, 'data');
    shards = path.join(data, 'shards');
    mkdirSync(path.join(shards, ckpt), { recursive: true });
    writeFileSync(path.join(shards, ckpt, 'shard_000.narvshard'), shard);
    writeFileSync(path.join(shards, ckpt, 'shard_001.narvshard.partial'), shard.subarray(0, 1000));
    writeFileSync(path.join(shards, ckpt, ODD.name), 'x');
    mkdirSync(path.join(shards, ckpt, 'sub'));
    writeFileSync(path.join(shards, 'x.narvshard'), 'root shard');
    writeFileSync(path.join(shards, '..hidden'), 'hidden');
    writeFileSync(path.join(shards, 'big.narvshard'), big);
    // Files next to the shard directory that no URL may reach.
    writeFileSync(path.join(data, 'config.json'), '{"secret":"data"}');

    const home = tempHome();
    const { privateKey } = generateKeyPairSync('ed25519');
    writeFileSync(path.join(home, 'node-private.pem'), privateKey.export({ type: 'pkcs8', format: 'pem' }));
    writeFileSync(path.join(home, 'config.json'), JSON.stringify({ data_dir: data }));
    c = await startCompanion({ home });
    lastModified = new Date(statSync(path.join(shards, ckpt, 'shard_000.narvshard')).mtimeMs).toUTCString();
  });

  after(async () => {
    await c.stop();
    rmSync(c.home, { recursive: true, force: true });
    rmSync(tmp, { recursive: true, force: true });
  });

  const shardPath = () => `/shards/${ckpt}/shard_000.narvshard`;

  test('the shards root is not listed', async () => {
    assertTextReply(await get(c.base, '/shards/'), 404, NOT_FOUND);
    // Neither through a backslash.
    assertTextReply(await get(c.base, '/shards/%5C/'), 404, NOT_FOUND);
  });

  test('serves a stored shard whole', async () => {
    const r = await get(c.base, shardPath());
    assert.equal(r.status, 200);
    assert.ok(r.body.equals(shard));
    assert.equal(r.headers['content-length'], String(shard.length));
    assert.equal(r.headers['accept-ranges'], 'bytes');
    assert.equal(r.headers['content-type'], 'application/octet-stream');
    assert.equal(r.headers['last-modified'], lastModified);
    assert.ok(r.headers.date);
  });

  test('answers HEAD with the headers of GET only', async () => {
    const r = await get(c.base, shardPath(), { method: 'HEAD' });
    assert.equal(r.status, 200);
    assert.equal(r.headers['content-length'], String(shard.length));
    assert.equal(r.headers['content-type'], 'application/octet-stream');
    assert.equal(r.body.length, 0);
  });

  test('serves single ranges', async () => {
    const cases = [
      ['bytes=0-99', 0, 100],
      ['bytes=-100', shard.length - 100, 100],
      ['bytes=99990-', 99990, 10],
      ['bytes=99990-200000', 99990, 10],
    ];
    for (const [range, from, length] of cases) {
      const r = await get(c.base, shardPath(), { headers: { range } });
      assert.equal(r.status, 206, range);
      assert.equal(r.headers['content-range'], `bytes ${from}-${from + length - 1}/${shard.length}`, range);
      assert.equal(r.headers['content-length'], String(length), range);
      assert.ok(r.body.equals(shard.subarray(from, from + length)), range);
    }
  });

  test('serves several ranges as multipart/byteranges', async () => {
    const r = await get(c.base, shardPath(), { headers: { range: 'bytes=0-9, 500-599, -7' } });
    assert.equal(r.status, 206);
    const m = /^multipart\/byteranges; boundary=(\S+)$/.exec(r.headers['content-type']);
    assert.ok(m, r.headers['content-type']);
    assert.equal(r.headers['content-length'], String(r.body.length));
    const parts = parseMultipart(r.body, m[1]);
    const want = [[0, 10], [500, 100], [shard.length - 7, 7]];
    assert.equal(parts.length, want.length);
    parts.forEach((p, i) => {
      const [from, length] = want[i];
      assert.equal(p.headers['content-type'], 'application/octet-stream');
      assert.equal(p.headers['content-range'], `bytes ${from}-${from + length - 1}/${shard.length}`);
      assert.ok(p.bytes.equals(shard.subarray(from, from + length)), `part ${i}`);
    });
  });

  test('refuses ranges it cannot satisfy', async () => {
    const r = await get(c.base, shardPath(), { headers: { range: `bytes=${shard.length}-` } });
    assertTextReply(r, 416, 'invalid range: failed to overlap\n');
    assert.equal(r.headers['content-range'], `bytes */${shard.length}`);
    const bad = await get(c.base, shardPath(), { headers: { range: 'bytes=9-1' } });
    assert.equal(bad.status, 416);
    assert.equal(bad.headers['content-range'], `bytes */${shard.length}`);
  });

  test('answers conditional requests', async () => {
    const notModified = await get(c.base, shardPath(), { headers: { 'if-modified-since': lastModified } });
    assert.equal(notModified.status, 304);
    assert.equal(notModified.body.length, 0);
    assert.equal(notModified.headers['last-modified'], lastModified);
    assert.equal(notModified.headers['content-type'], undefined);
    assert.equal(notModified.headers['content-length'], undefined);

    const anyTag = await get(c.base, shardPath(), { headers: { 'if-none-match': '*' } });
    assert.equal(anyTag.status, 304);

    const older = await get(c.base, shardPath(), { headers: { 'if-modified-since': 'Thu, 01 Jan 1970 00:00:01 GMT' } });
    assert.equal(older.status, 200);
    assert.ok(older.body.equals(shard));

    const mismatch = await get(c.base, shardPath(), { headers: { 'if-match': '"v1"' } });
    assert.equal(mismatch.status, 412);
    assert.equal(mismatch.body.length, 0);

    const staleRange = await get(c.base, shardPath(), {
      headers: { range: 'bytes=0-99', 'if-range': 'Thu, 01 Jan 1970 00:00:01 GMT' },
    });
    assert.equal(staleRange.status, 200);
    assert.ok(staleRange.body.equals(shard));

    const currentRange = await get(c.base, shardPath(), { headers: { range: 'bytes=0-99', 'if-range': lastModified } });
    assert.equal(currentRange.status, 206);
  });

  test('answers missing files with the 404 reply', async () => {
    assertTextReply(await get(c.base, `/shards/${ckpt}/shard_999.narvshard`), 404, NOT_FOUND);
    assertTextReply(await get(c.base, '/shards/nothing/here'), 404, NOT_FOUND);
  });

  test('serves a partial download like any file', async () => {
    const r = await get(c.base, `/shards/${ckpt}/shard_001.narvshard.partial`);
    assert.equal(r.status, 200);
    assert.ok(r.body.equals(shard.subarray(0, 1000)));
  });

  test('redirects a directory to its slash form and lists it', async () => {
    const r = await get(c.base, `/shards/${ckpt}?v=1`);
    assert.equal(r.status, 301);
    assert.equal(r.headers.location, `/shards/${ckpt}/?v=1`);

    const list = await get(c.base, `/shards/${ckpt}/`);
    assert.equal(list.status, 200);
    assert.equal(list.headers['content-type'], 'text/html; charset=utf-8');
    assert.equal(
      list.body.toString(),
      '<!doctype html>\n<meta name="viewport" content="width=device-width">\n<pre>\n' +
        `<a href="${ODD.href}">${ODD.text}</a>\n` +
        '<a href="shard_000.narvshard">shard_000.narvshard</a>\n' +
        '<a href="shard_001.narvshard.partial">shard_001.narvshard.partial</a>\n' +
        '<a href="sub/">sub/</a>\n' +
        '</pre>\n',
    );
    // The links lead to the files.
    const linked = await get(c.base, `/shards/${ckpt}/${ODD.url}`);
    assert.equal(linked.body.toString(), 'x');
  });

  test('keeps every path inside the shard directory', async () => {
    const cases = [
      ['/shards/..%5Cconfig.json', 404, NOT_FOUND],
      ['/shards/..%5C..%5Cdata%5Cconfig.json', 404, NOT_FOUND],
      ['/shards/C:%5Cx', 404, NOT_FOUND],
      ['/shards/x.narvshard:stream', 404, NOT_FOUND],
      ['/shards/..hidden', 404, NOT_FOUND],
      // The cleaned path names a file, but the URL path holds "..".
      ['/shards/a%5C..%5Cx.narvshard', 400, 'invalid URL path\n'],
    ];
    for (const [p, status, text] of cases) {
      const r = await get(c.base, p);
      assertTextReply(r, status, text);
    }
    // A backslash is a separator.
    const r = await get(c.base, `/shards/${ckpt}%5Cshard_000.narvshard`);
    assert.equal(r.status, 200);
    assert.ok(r.body.equals(shard));
  });

  test('links inside the shard directory serve only what lies inside it', async () => {
    const links = path.join(shards, 'links');
    mkdirSync(links);
    // Leading out: to the configuration next to the shard directory, to the
    // data directory itself, and to an absolute place elsewhere.
    symlinkSync('../../config.json', path.join(links, 'config.narvshard'));
    symlinkSync('../..', path.join(links, 'data'));
    symlinkSync(tmp, path.join(links, 'tmp'));
    // Staying in.
    symlinkSync(`../${ckpt}/shard_000.narvshard`, path.join(links, 'in.narvshard'));
    symlinkSync(`../${ckpt}`, path.join(links, 'ckpt'));
    for (const p of [
      '/shards/links/config.narvshard', '/shards/links/data/config.json', '/shards/links/data/',
      '/shards/links/data', '/shards/links/tmp/data/config.json', '/shards/links/tmp/',
    ]) {
      const r = await get(c.base, p);
      assertTextReply(r, 404, NOT_FOUND);
      assert.equal(r.headers.location, undefined, p);
      const head = await get(c.base, p, { method: 'HEAD' });
      assert.equal(head.status, 404, p);
    }
    for (const p of ['/shards/links/in.narvshard', '/shards/links/ckpt/shard_000.narvshard']) {
      const r = await get(c.base, p);
      assert.equal(r.status, 200, p);
      assert.ok(r.body.equals(shard), p);
    }
    const list = await get(c.base, '/shards/links/');
    assert.equal(list.status, 200);
    // Under Wine a host link to a file is no Windows link: a listing shows it
    // as a plain file (what it leads to is still never served, as above).
    // Real Windows links can only be made with administrator rights.
    if (WINDOWS_BIN) {
      for (const kept of ['ckpt/', 'in.narvshard']) assert.ok(list.body.includes(`<a href="${kept}">`), kept);
      for (const hidden of ['data/', 'tmp/']) assert.ok(!list.body.includes(`<a href="${hidden}">`), hidden);
    } else assert.equal(
      list.body.toString(),
      '<!doctype html>\n<meta name="viewport" content="width=device-width">\n<pre>\n' +
        '<a href="ckpt/">ckpt/</a>\n' +
        '<a href="in.narvshard">in.narvshard</a>\n' +
        '</pre>\n',
    );
  });

  test('reads If-Modified-Since in every HTTP date form', async () => {
    const dir = path.join(shards, 'dated');
    mkdirSync(dir);
    const file = path.join(dir, 'old.narvshard');
    writeFileSync(file, shard);
    const changed = new Date('2023-01-02T03:04:05Z');
    utimesSync(file, changed, changed);
    const cases = [
      ['Mon, 02 Jan 2023 03:04:05 GMT', 304],
      ['Monday, 02-Jan-23 03:04:05 UTC', 304],
      ['Monday, 02-Jan-23 03:04:05 GMT', 304],
      ['Mon Jan  2 03:04:05 2023', 304],
      ['Monday, 02-Jan-23 03:04:04 UTC', 200],
      ['Mon Jan  2 03:04:04 2023', 200],
    ];
    for (const [date, status] of cases) {
      const r = await get(c.base, '/shards/dated/old.narvshard', { headers: { 'if-modified-since': date } });
      assert.equal(r.status, status, date);
      assert.equal(r.headers['last-modified'], 'Mon, 02 Jan 2023 03:04:05 GMT', date);
    }
  });

  test('serves files whatever the Host, unlike the API', async () => {
    const headers = { host: 'attacker.example' };
    const file = await get(c.base, shardPath(), { headers });
    assert.equal(file.status, 200);
    assert.ok(file.body.equals(shard));
    const api = await get(c.base, '/api/status', { headers });
    assert.equal(api.status, 403);
  });

  test('answers any method', async () => {
    const r = await get(c.base, shardPath(), { method: 'POST', headers: { range: 'bytes=0-9' } });
    assert.equal(r.status, 200);
    assert.ok(r.body.equals(shard));
  });

  test('keeps the connection alive across file replies', async () => {
    const conn = new RawConnection(c.port);
    try {
      const host = `Host: 127.0.0.1:${c.port}\r\n`;
      conn.send(`GET ${shardPath()} HTTP/1.1\r\n${host}\r\n`);
      const first = await conn.response();
      assert.equal(first.status, 200);
      assert.ok(first.body.equals(shard));
      conn.send(`GET /api/status HTTP/1.1\r\n${host}\r\n`);
      const second = await conn.response();
      assert.equal(second.status, 200);
      assert.equal(JSON.parse(second.body.toString()).configured, true);
      // Pipelined: a range, a HEAD, a 304 and a file again.
      conn.send(
        `GET ${shardPath()} HTTP/1.1\r\n${host}Range: bytes=5-9\r\n\r\n` +
          `HEAD ${shardPath()} HTTP/1.1\r\n${host}\r\n` +
          `GET ${shardPath()} HTTP/1.1\r\n${host}If-None-Match: *\r\n\r\n` +
          `GET /shards/x.narvshard HTTP/1.1\r\n${host}\r\n`,
      );
      const range = await conn.response();
      assert.equal(range.status, 206);
      assert.ok(range.body.equals(shard.subarray(5, 10)));
      // A HEAD reply has no body: read its header alone.
      assert.ok(await conn.until(() => conn.data.indexOf('\r\n\r\n') >= 0));
      const headEnd = conn.data.indexOf('\r\n\r\n');
      assert.match(conn.data.subarray(0, headEnd).toString(), /^HTTP\/1\.1 200 /);
      conn.data = conn.data.subarray(headEnd + 4);
      const notModified = await conn.response();
      assert.equal(notModified.status, 304);
      const last = await conn.response();
      assert.equal(last.status, 200);
      assert.equal(last.body.toString(), 'root shard');
    } finally {
      conn.close();
    }
  });

  test('a client leaving mid-transfer does not disturb the server', async () => {
    for (let i = 0; i < 3; i++) {
      const conn = new RawConnection(c.port);
      conn.send(`GET /shards/big.narvshard HTTP/1.1\r\nHost: x\r\n\r\n`);
      await conn.until(() => conn.length > 0);
      conn.close();
    }
    const r = await get(c.base, '/shards/big.narvshard', { headers: { range: 'bytes=-1000' } });
    assert.equal(r.status, 206);
    assert.ok(r.body.equals(big.subarray(big.length - 1000)));
    const whole = await get(c.base, '/shards/big.narvshard');
    assert.ok(whole.body.equals(big));
  });

  test('a file replaced during its transfer is sent as it was opened', async () => {
    const name = path.join(shards, 'moving.narvshard');
    writeFileSync(name, big);
    const conn = new RawConnection(c.port);
    try {
      conn.send('GET /shards/moving.narvshard HTTP/1.1\r\nHost: x\r\n\r\n');
      // Stop reading once the transfer has begun: the server waits for the
      // client with most of the file still to send.
      await conn.until(() => conn.length > 0);
      conn.socket.pause();
      writeFileSync(`${name}.tmp`, Buffer.alloc(big.length, 0x55));
      renameSync(`${name}.tmp`, name);
      conn.socket.resume();
      const r = await conn.response();
      assert.equal(r.status, 200);
      assert.ok(r.body.equals(big));
    } finally {
      conn.close();
    }
  });

  test('a file cut short during its transfer ends the connection', async () => {
    const name = path.join(shards, 'shrinking.narvshard');
    writeFileSync(name, big);
    const conn = new RawConnection(c.port);
    try {
      conn.send('GET /shards/shrinking.narvshard HTTP/1.1\r\nHost: x\r\n\r\n');
      await conn.until(() => conn.length > 0);
      conn.socket.pause();
      truncateSync(name, 1 << 20);
      conn.socket.resume();
      assert.equal(await conn.response(), null);
      assert.ok(conn.length < big.length);
      assert.match(conn.data.subarray(0, 20).toString('latin1'), /^HTTP\/1\.1 200 /);
    } finally {
      conn.close();
    }
    const r = await get(c.base, '/shards/x.narvshard');
    assert.equal(r.body.toString(), 'root shard');
  });
});

test('before setup, shards are looked for under ./shards of the working directory', async () => {
  const cwd = mkdtempSync(path.join(os.tmpdir(), 'narv-cwd-'));
  mkdirSync(path.join(cwd, 'shards', 'ckpt'), { recursive: true });
  writeFileSync(path.join(cwd, 'shards', 'ckpt', 'a.narvshard'), 'from the working directory');
  const c = await startCompanion({ cwd });
  try {
    const status = await get(c.base, '/api/status');
    assert.equal(JSON.parse(status.body.toString()).configured, false);
    const r = await get(c.base, '/shards/ckpt/a.narvshard');
    assert.equal(r.status, 200);
    assert.equal(r.body.toString(), 'from the working directory');
    assert.equal(r.headers['content-type'], 'text/plain; charset=utf-8');
    assertTextReply(await get(c.base, '/shards/'), 404, NOT_FOUND);
  } finally {
    await c.stop();
    rmSync(cwd, { recursive: true, force: true });
  }
});
