// The local server of the real binary: status reply, routing, redirects,
// loopback checks and hostile clients.
import assert from 'node:assert/strict';
import { generateKeyPairSync } from 'node:crypto';
import net from 'node:net';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { VERSION, rawRequest, request, startCompanion, tempHome } from '../lib/companion.mjs';

const UNCONFIGURED =
  '{"configured":false,"running":false,"node_id":"","reward_address":"","tier":"","server_url":"",' +
  '"data_dir":"","last_heartbeat":"","last_heartbeat_error":"","last_sync":"","last_sync_error":"",' +
  '"metrics":{"storage_bytes":0,"verified_shards":0,"total_shards":0,"bytes_served":0,"relay_bytes":0,' +
  '"inference_tokens":0,"training_tokens":0,"accepted_training_steps":0,"validation_jobs":0,' +
  '"sync_percent":0,"checkpoint_id":"","full_weight":false,"shard_balance_contribution":0,' +
  '"cpu_cores":0,"ram_bytes":0,"gpu_name":"","vram_bytes":0,"down_mbps":0,"up_mbps":0,"latency_ms":0},' +
  `"version":"${VERSION}"}\n`;

describe('an unconfigured companion', () => {
  let c;
  before(async () => (c = await startCompanion()));
  after(async () => c.stop());

  test('answers the status byte for byte, whatever the method', async () => {
    for (const method of ['GET', 'POST', 'PUT', 'DELETE']) {
      const r = await request(c.base, '/api/status?ignored=1', { method, body: method === 'GET' ? undefined : '{"x":1}' });
      assert.equal(r.status, 200, method);
      assert.equal(r.headers['content-type'], 'application/json');
      assert.equal(r.body, UNCONFIGURED, method);
    }
    const head = await request(c.base, '/api/status', { method: 'HEAD' });
    assert.equal(head.status, 200);
    assert.equal(head.headers['content-length'], String(Buffer.byteLength(UNCONFIGURED)));
    assert.equal(head.body, '');
  });

  test('dates every reply in IMF-fixdate, at the current second', async () => {
    for (const p of ['/api/status', '/', '/shards/missing']) {
      const before = Math.floor(Date.now() / 1000);
      const r = await request(c.base, p);
      const after = Math.ceil(Date.now() / 1000);
      const date = r.headers.date;
      assert.match(date, /^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT$/, p);
      const t = Date.parse(date) / 1000;
      assert.ok(t >= before - 1 && t <= after, `${p}: ${date}`);
      assert.equal(new Date(t * 1000).toUTCString(), date, p);
    }
  });

  test('redirects unclean paths and keeps the query', async () => {
    const cases = [
      ['//api/status', '/api/status'],
      ['/api/./status', '/api/status'],
      ['/api/x/../status?a=1&b', '/api/status?a=1&b'],
      ['/a//b/', '/a/b/'],
    ];
    for (const [from, to] of cases) {
      const r = await request(c.base, from);
      assert.equal(r.status, 301, from);
      assert.equal(r.headers.location, to, from);
    }
  });

  test('answers every other path with the page', async () => {
    for (const [method, p] of [['GET', '/'], ['GET', '/does-not-exist'], ['GET', '/favicon.ico'],
      ['GET', '/api/status/'], ['POST', '/'], ['GET', '/api/%73tatus/x']]) {
      const r = await request(c.base, p, { method, body: method === 'POST' ? 'some body' : undefined });
      assert.equal(r.status, 200, p);
      assert.equal(r.headers['content-type'], 'text/html; charset=utf-8', p);
      assert.equal(r.headers['x-frame-options'], 'DENY');
      assert.match(r.headers['content-security-policy'], /frame-ancestors 'none'/);
      assert.match(r.body, /^<!doctype html>/);
      assert.match(r.body, /<html lang="zh-Hant">/);
      assert.doesNotMatch(r.body, /@NARV_DEFAULT_SERVER_URL@/);
      assert.match(r.body, /id="server" type="text" value="https:\/\/[^"]+"/);
    }
  });

  test('refuses foreign hosts and origins', async () => {
    const ok = [
      { path: '/api/status', headers: { host: `localhost:${c.port}` } },
      { path: '/api/status', headers: { host: `[::1]:${c.port}` } },
      { path: '/api/status', headers: { host: `LOCALHOST:${c.port}` } },
      { path: '/api/status', headers: { origin: `http://127.0.0.1:${c.port}` } },
      { path: '/', headers: { origin: 'http://elsewhere.example' } },
      { path: '/api/status', headers: { host: `LocalHost:${c.port}`, origin: `HTTP://localHOST:${c.port}` } },
      { path: '/api/status', headers: { 'sec-fetch-site': 'Same-Origin' } },
      { path: '/api/status', headers: { 'sec-fetch-site': 'NONE' } },
    ];
    for (const o of ok) {
      const r = await request(c.base, o.path, { headers: o.headers });
      assert.equal(r.status, 200, JSON.stringify(o));
    }
    const refused = [
      { path: '/api/status', headers: { host: `attacker.example:${c.port}` }, error: 'host not allowed' },
      { path: '/', headers: { host: `attacker.example:${c.port}` }, error: 'host not allowed' },
      { path: '/api/status', headers: { host: '127.0.0.1:1' }, error: 'host not allowed' },
      { path: '/api/status', headers: { origin: 'http://attacker.example' }, error: 'cross-origin request refused' },
      { path: '/api/status', headers: { origin: 'null' }, error: 'cross-origin request refused' },
      { path: '/api/status', headers: { origin: `http://localhost:${c.port}` }, error: 'cross-origin request refused' },
      { path: '/api/status', headers: { origin: `http://127.0.0.1:${c.port}0` }, error: 'cross-origin request refused' },
      { path: '/api/status', headers: { origin: `http://127.0.0.1:${String(c.port).slice(0, -1)}` }, error: 'cross-origin request refused' },
      { path: '/api/status', headers: { origin: `https://127.0.0.1:${c.port}` }, error: 'cross-origin request refused' },
      { path: '/api/status', headers: { 'sec-fetch-site': 'cross-site' }, error: 'cross-site request refused' },
      { path: '/api/status', headers: { 'sec-fetch-site': 'same-site' }, error: 'cross-site request refused' },
    ];
    for (const o of refused) {
      const r = await request(c.base, o.path, { headers: o.headers });
      assert.equal(r.status, 403, JSON.stringify(o));
      assert.equal(r.headers['content-type'], 'application/json');
      assert.equal(r.body, `{"error":"${o.error}"}\n`);
    }
    // A request without any Host header (HTTP/1.0) is refused too.
    const raw = await rawRequest(c.port, 'GET /api/status HTTP/1.0\r\n\r\n');
    assert.match(raw, /^HTTP\/1\.0 403 /);
  });

  test('writes reply headers byte for byte: status line, fields in their order, one body', async () => {
    const status = await request(c.base, '/api/status');
    const body = status.body;
    const refusal = '{"error":"host not allowed"}\n';
    const date = 'Date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT';
    const esc = (t) => t.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    const cases = [
      [`GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:${c.port}\r\n\r\n`,
        `HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n${date}\r\nContent-Length: ${body.length}\r\n\r\n${esc(body)}`],
      [`HEAD /api/status HTTP/1.1\r\nHost: 127.0.0.1:${c.port}\r\nConnection: close\r\n\r\n`,
        `HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n${date}\r\nContent-Length: ${body.length}\r\nConnection: close\r\n\r\n`],
      [`GET /api/status HTTP/1.0\r\nHost: 127.0.0.1:${c.port}\r\nConnection: keep-alive\r\n\r\n`,
        `HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n${date}\r\nContent-Length: ${body.length}\r\n\r\n${esc(body)}`],
      [`GET /api/status HTTP/1.0\r\nHost: attacker.example\r\n\r\n`,
        `HTTP/1.0 403 Forbidden\r\nContent-Type: application/json\r\n${date}\r\nContent-Length: ${refusal.length}\r\n\r\n${esc(refusal)}`],
    ];
    for (const [req, want] of cases) {
      const raw = await rawRequest(c.port, req);
      assert.match(raw, new RegExp(`^${want}$`), req);
    }
  });

  test('keeps connections alive across requests, bodies included', async () => {
    const one = `POST /api/status HTTP/1.1\r\nHost: 127.0.0.1:${c.port}\r\nContent-Length: 5\r\n\r\nhello`;
    const two = `GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:${c.port}\r\n\r\n`;
    const raw = await rawRequest(c.port, one + two);
    assert.equal(raw.match(/HTTP\/1\.1 200 OK/g)?.length, 2, raw);
  });

  test('refuses malformed requests and oversized headers without harm', async () => {
    const bad = await rawRequest(c.port, 'THIS IS NOT HTTP\r\n\r\n');
    assert.match(bad, /^HTTP\/1\.1 400 /);
    const badEscape = await rawRequest(c.port, `GET /%zz HTTP/1.1\r\nHost: 127.0.0.1:${c.port}\r\n\r\n`);
    assert.match(badEscape, /^HTTP\/1\.1 400 /);
    const big = `GET / HTTP/1.1\r\nHost: 127.0.0.1:${c.port}\r\nX-Big: ${'a'.repeat(100 * 1024)}\r\n\r\n`;
    const tooBig = await rawRequest(c.port, big);
    assert.match(tooBig, /^HTTP\/1\.1 431 /);
    const binary = await rawRequest(c.port, Buffer.from([0, 1, 2, 255, 254, 13, 10, 13, 10]));
    assert.match(binary, /^HTTP\/1\.1 400 /);
    const r = await request(c.base, '/api/status');
    assert.equal(r.body, UNCONFIGURED);
  });

  test('a slow client neither stalls others nor keeps its connection past the header deadline', async () => {
    const slow = net.connect(c.port, '127.0.0.1');
    await new Promise((r) => slow.once('connect', r));
    slow.write('GET /api/status HTTP/1.1\r\nHost: 127.0.0.1');
    const closed = new Promise((r) => slow.once('close', () => r(Date.now())));
    slow.on('error', () => {});
    const started = Date.now();
    // Others are served at once meanwhile.
    for (let i = 0; i < 5; i++) {
      const r = await request(c.base, '/api/status');
      assert.equal(r.status, 200);
    }
    assert.ok(Date.now() - started < 2000);
    const closedAt = await closed;
    const waited = closedAt - started;
    assert.ok(waited >= 9000 && waited < 13000, `closed after ${waited} ms`);
  });
});

test('a configured companion reports the copies of its configuration', async () => {
  const home = tempHome();
  const { privateKey } = generateKeyPairSync('ed25519');
  writeFileSync(path.join(home, 'node-private.pem'), privateKey.export({ type: 'pkcs8', format: 'pem' }));
  writeFileSync(
    path.join(home, 'config.json'),
    JSON.stringify({ node_id: 'narv_0123', reward_address: 'orlu_<&>', desired_tier: 'LIGHT', server_url: 'http://s', data_dir: '/d' }),
  );
  const c = await startCompanion({ home });
  try {
    const r = await request(c.base, '/api/status');
    const s = JSON.parse(r.body);
    assert.equal(s.configured, true);
    assert.equal(s.node_id, 'narv_0123');
    assert.equal(s.tier, 'LIGHT');
    assert.equal(s.server_url, 'http://s');
    assert.equal(s.data_dir, '/d');
    assert.ok(r.body.includes('"reward_address":"orlu_\\u003c\\u0026\\u003e"'), r.body);
  } finally {
    await c.stop();
  }
});
