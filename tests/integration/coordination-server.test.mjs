// The test coordination server itself, driven with plain fetch and
// node:crypto, so the checks the companion's tests rely on are known to work.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash, generateKeyPairSync, randomBytes, sign } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  NumberText, buildDemoCheckpoint, canonicalJSON, merkleRootHex, parseJSONKeepNumbers, startCoordinationServer,
} from './coordination-server.mjs';

const SERVER_SCRIPT = path.join(import.meta.dirname, 'coordination-server.mjs');
const sha256 = (data) => createHash('sha256').update(data).digest();
const sha256Hex = (data) => sha256(data).toString('hex');
const ISO = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/;

// One request with fetch. body: a string (sent as is) or a value (as JSON).
async function call(base, method, urlPath, { body, token, headers = {}, contentType = 'application/json' } = {}) {
  const h = { ...headers };
  if (body !== undefined && contentType) h['Content-Type'] = contentType;
  if (token) h.Authorization = `Bearer ${token}`;
  const res = await fetch(base + urlPath, {
    method, headers: h, body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
  });
  const text = await res.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    json = undefined;
  }
  return { status: res.status, headers: res.headers, text, json };
}

// A request with the path sent exactly as written (fetch would clean it).
function rawRequest(base, rawPath, method = 'GET') {
  const { hostname, port } = new URL(base);
  return new Promise((resolve, reject) => {
    const req = http.request({ hostname, port, path: rawPath, method, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('error', () => {});
      res.on('close', () => resolve({
        status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks), complete: res.complete,
      }));
    });
    req.on('error', reject);
    req.end();
  });
}

const tempDir = () => fs.mkdtempSync(path.join(os.tmpdir(), 'narv-cs-test-'));
const uniqueEmail = (tag) => `${tag}-${randomBytes(4).toString('hex')}@example.org`;

async function newAccount(base, tag = 'user') {
  const r = await call(base, 'POST', '/api/v1/auth/register', { body: { email: uniqueEmail(tag), password: 'correct horse battery' } });
  assert.equal(r.status, 200, r.text);
  return { token: r.json.token, id: r.json.user.ID };
}

// A node identity worked out here, independently of the server.
function newNode() {
  const { privateKey, publicKey } = generateKeyPairSync('ed25519');
  const der = publicKey.export({ type: 'spki', format: 'der' });
  return {
    privateKey,
    pem: publicKey.export({ type: 'spki', format: 'pem' }),
    nodeId: 'narv_' + sha256Hex(der.subarray(der.length - 32)).slice(0, 24),
  };
}

// JSON object text from [name, value] pairs, in the order given.
const objectText = (entries) => '{' + entries.map(([k, v]) => `${JSON.stringify(k)}:${JSON.stringify(v)}`).join(',') + '}';

function registrationEntries(node) {
  return [
    ['companion_version', '0.1.0B-node-unlimited-wide-ui'],
    ['desired_tier', 'COMPUTE'],
    ['display_name', 'test node'],
    ['inference_url', ''],
    ['node_id', node.nodeId],
    ['public_key_pem', node.pem],
    ['region', 'eu'],
    ['relay_enabled', true],
    ['relay_url', 'http://127.0.0.1:8791'],
    ['reward_address', 'orlu_' + 'ab12'.repeat(10)],
  ];
}
const withMember = (entries, name, value) => entries.map(([k, v]) => [k, k === name ? value : v]);

async function registeredNode(base, token) {
  const node = newNode();
  const r = await call(base, 'POST', '/api/v1/nodes/register', { token, body: objectText(registrationEntries(node)) });
  assert.equal(r.status, 200, r.text);
  return node;
}

// A signed heartbeat. Numbers are given as their literal text. The canonical
// text that is signed is written out here by hand (all names are ASCII, so a
// plain sort is the byte order); signedText replaces it to sign something else.
function heartbeat(node, {
  sequence, timestamp = '2026-05-01T10:20:30Z', version = '0.1.0B-node-unlimited-wide-ui',
  metrics = [['zeta', '1'], ['cpu_percent', '33.333333333333336'], ['alpha', '2']], signedText, key = node.privateKey,
  nodeId = node.nodeId,
}) {
  const metricsBody = '{' + metrics.map(([k, v]) => `"${k}":${v}`).join(',') + '}';
  const metricsCanon = '{' + [...metrics].sort(([a], [b]) => (a < b ? -1 : 1)).map(([k, v]) => `"${k}":${v}`).join(',') + '}';
  const canonical = `{"companion_version":${JSON.stringify(version)},"metrics":${metricsCanon},` +
    `"node_id":${JSON.stringify(nodeId)},"sequence":${sequence},"timestamp":${JSON.stringify(timestamp)}}`;
  const signature = sign(null, Buffer.from(signedText ?? canonical, 'utf8'), key).toString('base64');
  const body = `{"node_id":${JSON.stringify(nodeId)},"timestamp":${JSON.stringify(timestamp)},"sequence":${sequence},` +
    `"companion_version":${JSON.stringify(version)},"metrics":${metricsBody},"signature_b64":"${signature}"}`;
  return { body, canonical, signature };
}

// The same bytes spelled with non-zero padding bits (for a length of 3k+1 bytes,
// whose last Base64 digit before "==" carries four unused bits).
function nonCanonical(b64) {
  const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  const k = b64.length - 3;
  const spelled = b64.slice(0, k) + ALPHABET[ALPHABET.indexOf(b64[k]) ^ 1] + b64.slice(k + 1);
  assert.ok(Buffer.from(spelled, 'base64').equals(Buffer.from(b64, 'base64')));
  return spelled;
}

const sendHeartbeat = (base, text) => call(base, 'POST', '/api/v1/nodes/heartbeat', { body: text });

// ---------------------------------------------------------------------------

describe('canonical JSON', () => {
  test('the worked example, byte for byte', () => {
    const text = String.raw`{"name":"A<B & \"C\"","count":3,"ratio":0.25,"tiny":1e-7,"big":1e+21,"ok":true,"none":null,` +
      String.raw`"tags":["x","y"],"nested":{"b":"2","a":"1"},"list":[-5,"line\nfeed"]}`;
    const expected = String.raw`{"big":1e+21,"count":3,"list":[-5,"line\nfeed"],"name":"A\u003cB \u0026 \"C\"",` +
      String.raw`"nested":{"a":"1","b":"2"},"none":null,"ok":true,"ratio":0.25,"tags":["x","y"],"tiny":1e-7}`;
    assert.equal(canonicalJSON(parseJSONKeepNumbers(text)), expected);
  });

  test('escapes strings exactly and sorts members by their UTF-8 bytes', () => {
    const cases = [
      // [JSON text, canonical text]
      [String.raw`"\u0001\u001F\u007f"`, '"\\u0001\\u001f\u007f"'],
      [String.raw`"\b\f\n\r\t\"\\\/"`, String.raw`"\b\f\n\r\t\"\\/"`],
      [String.raw`"\u2028 \u2029"`, String.raw`"\u2028 \u2029"`],
      ['"<>&"', String.raw`"\u003c\u003e\u0026"`],
      [String.raw`"\ud800 \udc00x"`, String.raw`"\ufffd \ufffdx"`],
      [String.raw`"\ud83d\ude00 é"`, '"😀 é"'],
      ['"😀\u00e9"', '"😀é"'],
      ['{"z":1,"é":2,"a":3}', '{"a":3,"z":1,"é":2}'],
      // JS string order would put the emoji (a surrogate pair) first.
      ['{"😀":1,"～":2}', '{"～":2,"😀":1}'],
      ['{"b":1,"B":2,"_":3,"":4}', '{"":4,"B":2,"_":3,"b":1}'],
      ['{"a<":1}', String.raw`{"a\u003c":1}`],
      ['[{"b":1,"a":2},[3,2,1],{}]', '[{"a":2,"b":1},[3,2,1],{}]'],
      [' { "a" : [ 1 , true , false , null ] }\r\n\t', '{"a":[1,true,false,null]}'],
      ['[1E5,-0,0.10,12345678901234567890123,9007199254740993,33.333333333333336,1e-7]',
        '[1E5,-0,0.10,12345678901234567890123,9007199254740993,33.333333333333336,1e-7]'],
    ];
    for (const [text, canonical] of cases) {
      assert.equal(canonicalJSON(parseJSONKeepNumbers(text)), canonical, text);
    }
  });

  test('keeps numbers as written and members in document order', () => {
    const v = parseJSONKeepNumbers('{"seq":9007199254740993,"f":1.50,"b":1,"a":2}');
    assert.ok(v instanceof Map);
    assert.deepEqual([...v.keys()], ['seq', 'f', 'b', 'a']);
    assert.ok(v.get('seq') instanceof NumberText);
    assert.equal(v.get('seq').text, '9007199254740993');
    assert.equal(v.get('f').text, '1.50');
  });

  test('writes plain JS values too', () => {
    assert.equal(canonicalJSON({ b: 1.5, a: [true, null, 2n, 'x'] }), '{"a":[true,null,2,"x"],"b":1.5}');
    assert.throws(() => canonicalJSON(NaN));
  });

  test('refuses what is not strict JSON', () => {
    const bad = [
      '', ' ', '{"a":1,}', '[1,]', '[1 2]', '01', '1.', '.5', '+1', '-', '1e', '0x10', 'NaN', 'Infinity',
      "'a'", '"\\x"', '"\\u12"', '"\\u12G4"', '"a\u0001"', '"a\nb"', '"abc', '{"a":1}{}', '{"a":1} x',
      '{"a":1,"a":2}', '{a:1}', '{"a" 1}', 'tru', 'nul', '\ufeff{}', '[', '{"a":[}',
      '['.repeat(400) + ']'.repeat(400),
    ];
    for (const text of bad) {
      assert.throws(() => parseJSONKeepNumbers(text), SyntaxError, JSON.stringify(text.slice(0, 40)));
    }
  });
});

describe('accounts', { timeout: 10000 }, () => {
  let srv;
  before(async () => (srv = await startCoordinationServer()));
  after(() => srv.close());

  test('register, then log in with the e-mail as given; the server keeps its own form of it', async () => {
    const given = `  Ada.${randomBytes(3).toString('hex')}@Example.ORG `;
    const reg = await call(srv.url, 'POST', '/api/v1/auth/register', { body: { email: given, password: 'correct horse battery' } });
    assert.equal(reg.status, 200);
    assert.equal(reg.headers.get('content-type'), 'application/json');
    assert.deepEqual(Object.keys(reg.json), ['ok', 'user', 'token']);
    assert.equal(reg.json.ok, true);
    assert.match(reg.json.user.ID, /^usr_[0-9a-f]+$/);
    assert.equal(reg.json.user.Email, given.trim().toLowerCase());
    assert.equal(reg.json.user.Role, 'VOLUNTEER');
    assert.match(reg.json.token, /^tok_[0-9a-f]+$/);

    const login = await call(srv.url, 'POST', '/api/v1/auth/login', { body: { email: given, password: 'correct horse battery' } });
    assert.equal(login.status, 200);
    assert.deepEqual(login.json.user, reg.json.user);
    assert.notEqual(login.json.token, reg.json.token);

    const dup = await call(srv.url, 'POST', '/api/v1/auth/register', { body: { email: given, password: 'another password' } });
    assert.equal(dup.status, 409);
    assert.equal(dup.text, '{"error":"email already registered"}');

    for (const body of [
      { email: given, password: 'wrong password!' },
      { email: given.trim().toLowerCase(), password: 'correct horse battery' }, // not the e-mail as given
      { email: uniqueEmail('nobody'), password: 'correct horse battery' },
    ]) {
      const r = await call(srv.url, 'POST', '/api/v1/auth/login', { body });
      assert.equal(r.status, 401, JSON.stringify(body));
      assert.equal(r.text, '{"error":"invalid email or password"}');
    }
  });

  test('refuses a body that is not an object with the two strings', async () => {
    for (const urlPath of ['/api/v1/auth/register', '/api/v1/auth/login']) {
      for (const body of ['[]', '"x"', 'null', 'not json', '{"email":"a@b.c"}', '{"email":1,"password":"p"}',
        '{"email":"a@b.c","password":"p","extra":1}', '{"email":"","password":"p"}']) {
        const r = await call(srv.url, 'POST', urlPath, { body });
        assert.equal(r.status, 400, `${urlPath} ${body}`);
        assert.equal(typeof r.json.error, 'string');
      }
      const untyped = await call(srv.url, 'POST', urlPath, { body: '{"email":"a@b.c","password":"p"}', contentType: null });
      assert.equal(untyped.status, 415);
    }
  });
});

describe('nodes and heartbeats', { timeout: 10000 }, () => {
  let srv;
  let account;
  before(async () => {
    srv = await startCoordinationServer();
    account = await newAccount(srv.url, 'nodes');
  });
  after(() => srv.close());

  test('registers a node whose id matches its key', async () => {
    const node = newNode();
    const r = await call(srv.url, 'POST', '/api/v1/nodes/register', { token: account.token, body: objectText(registrationEntries(node)) });
    assert.equal(r.status, 200, r.text);
    assert.deepEqual(Object.keys(r.json), ['ok', 'node_id', 'status', 'registered_at']);
    assert.equal(r.json.ok, true);
    assert.equal(r.json.node_id, node.nodeId);
    assert.equal(r.json.status, 'REGISTERED');
    assert.match(r.json.registered_at, ISO);
    const stored = srv.state.nodes.get(node.nodeId);
    assert.equal(stored.account_id, account.id);
    assert.equal(stored.display_name, 'test node');
    assert.equal(stored.relay_enabled, true);
    assert.equal(stored.last_sequence, null);
  });

  test('refuses a registration that is wrong in any way that matters', async () => {
    const node = newNode();
    const good = registrationEntries(node);
    const ec = generateKeyPairSync('ec', { namedCurve: 'P-256' });
    const other = newNode();
    const cases = [
      // [what, entries, status, error pattern]
      ['members out of order', [good[1], good[0], ...good.slice(2)], 400, /in this order/],
      ['a member missing', good.slice(0, -1), 400, /in this order/],
      ['an extra member', [...good, ['zz_extra', 'x']], 400, /in this order/],
      ['node_id of another key', withMember(good, 'node_id', other.nodeId), 400, /node_id does not match/],
      ['node_id upper-case', withMember(good, 'node_id', node.nodeId.toUpperCase()), 400, /node_id/],
      ['unknown tier', withMember(good, 'desired_tier', 'MEGA'), 400, /desired_tier/],
      ['tier in lower case', withMember(good, 'desired_tier', 'light'), 400, /desired_tier/],
      ['an inference URL', withMember(good, 'inference_url', 'http://127.0.0.1:1'), 400, /inference_url/],
      ['reward address in upper case', withMember(good, 'reward_address', 'orlu_' + 'AB12'.repeat(10)), 400, /reward_address/],
      ['reward address too short', withMember(good, 'reward_address', 'orlu_' + 'ab'.repeat(19)), 400, /reward_address/],
      ['relay_enabled as a string', withMember(good, 'relay_enabled', 'true'), 400, /relay_enabled/],
      ['display_name as a number', withMember(good, 'display_name', 7), 400, /display_name/],
      ['a P-256 key', withMember(good, 'public_key_pem', ec.publicKey.export({ type: 'spki', format: 'pem' })), 400, /Ed25519/],
      ['a private key', withMember(good, 'public_key_pem', node.privateKey.export({ type: 'pkcs8', format: 'pem' })), 400, /public_key_pem/],
      ['a PEM that is not a key', withMember(good, 'public_key_pem', '-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n'), 400, /Ed25519/],
    ];
    for (const [what, entries, status, error] of cases) {
      const r = await call(srv.url, 'POST', '/api/v1/nodes/register', { token: account.token, body: objectText(entries) });
      assert.equal(r.status, status, what);
      assert.match(r.json.error, error, what);
    }
    for (const body of ['[]', 'not json', '{"node_id":"x","node_id":"y"}']) {
      const r = await call(srv.url, 'POST', '/api/v1/nodes/register', { token: account.token, body });
      assert.equal(r.status, 400, body);
    }
    for (const token of [undefined, 'tok_forged']) {
      const r = await call(srv.url, 'POST', '/api/v1/nodes/register', { token, body: objectText(good) });
      assert.equal(r.status, 401);
      assert.equal(r.text, '{"error":"unauthorized"}');
    }
    assert.equal(srv.state.nodes.has(node.nodeId), false);
    assert.ok(srv.state.violations.some((v) => v.path === '/api/v1/nodes/register' && v.status === 400));
  });

  test('accepts signed heartbeats with increasing sequences and records them', async () => {
    const node = await registeredNode(srv.url, account.token);
    for (const sequence of ['1', '2', '10']) {
      const hb = heartbeat(node, { sequence });
      const r = await sendHeartbeat(srv.url, hb.body);
      assert.equal(r.status, 200, r.text);
      assert.equal(r.text, `{"ok":true,"accepted_sequence":${sequence}}`);
    }
    const mine = srv.state.heartbeats.filter((h) => h.node_id === node.nodeId);
    assert.deepEqual(mine.map((h) => h.sequence), ['1', '2', '10']);
    assert.equal(mine[2].canonical, heartbeat(node, { sequence: '10' }).canonical);
    assert.deepEqual(mine[2].metrics_order, ['zeta', 'cpu_percent', 'alpha']);
    assert.equal(srv.state.nodes.get(node.nodeId).last_sequence, '10');

    const state = await call(srv.url, 'GET', '/__test/state');
    assert.deepEqual(Object.keys(state.json), ['accounts', 'nodes', 'vaults', 'heartbeats', 'violations']);
    assert.equal(state.json.nodes.find((n) => n.node_id === node.nodeId).last_sequence, '10');
    assert.equal(state.json.heartbeats.filter((h) => h.node_id === node.nodeId).length, 3);
  });

  test('verifies sequences above 2^53 and floats by their exact text', async () => {
    const node = await registeredNode(srv.url, account.token);
    const metrics = [['cpu_percent', '33.333333333333336'], ['load', '1.50'], ['tokens', '1E2']];
    // 9007199254740992 and ...993 are the same double; only exact integers tell them apart.
    const first = await sendHeartbeat(srv.url, heartbeat(node, { sequence: '9007199254740992', metrics }).body);
    assert.equal(first.status, 200, first.text);

    // What a client that went through doubles would have signed.
    const rounded = heartbeat(node, { sequence: '9007199254740992', metrics: [['cpu_percent', '33.333333333333336'], ['load', '1.5'], ['tokens', '100']] });
    const lossy = heartbeat(node, { sequence: '9007199254740993', metrics, signedText: rounded.canonical });
    assert.equal((await sendHeartbeat(srv.url, lossy.body)).status, 401);

    const hb = heartbeat(node, { sequence: '9007199254740993', metrics });
    const r = await sendHeartbeat(srv.url, hb.body);
    assert.equal(r.status, 200, r.text);
    assert.equal(r.text, '{"ok":true,"accepted_sequence":9007199254740993}');
    assert.equal(srv.state.nodes.get(node.nodeId).last_sequence, '9007199254740993');
    assert.equal(srv.state.heartbeats.at(-1).canonical, hb.canonical);
    assert.match(hb.canonical, /"cpu_percent":33\.333333333333336,"load":1\.50,"tokens":1E2/);

    const older = await sendHeartbeat(srv.url, heartbeat(node, { sequence: '9007199254740992', metrics }).body);
    assert.equal(older.status, 409);
    const top = await sendHeartbeat(srv.url, heartbeat(node, { sequence: '18446744073709551615' }).body);
    assert.equal(top.status, 200);
    const beyond = await sendHeartbeat(srv.url, heartbeat(node, { sequence: '18446744073709551616' }).body);
    assert.equal(beyond.status, 400);
  });

  test('refuses stale, badly signed, malformed and unknown-node heartbeats', async () => {
    const node = await registeredNode(srv.url, account.token);
    assert.equal((await sendHeartbeat(srv.url, heartbeat(node, { sequence: '5' }).body)).status, 200);

    const good = heartbeat(node, { sequence: '6' });
    const sig = Buffer.from(good.signature, 'base64');
    sig[10] ^= 1;
    const stranger = newNode();
    const cases = [
      // [what, body, status, error]
      ['the same sequence again', heartbeat(node, { sequence: '5' }).body, 409, 'stale heartbeat sequence'],
      ['an older sequence', heartbeat(node, { sequence: '4' }).body, 409, 'stale heartbeat sequence'],
      ['a flipped signature bit', good.body.replace(good.signature, sig.toString('base64')), 401, 'invalid heartbeat signature'],
      ['signed by another key', heartbeat(node, { sequence: '6', key: stranger.privateKey }).body, 401, 'invalid heartbeat signature'],
      ['a changed metric', good.body.replace('"alpha":2', '"alpha":3'), 401, 'invalid heartbeat signature'],
      ['an unknown node', heartbeat(stranger, { sequence: '6' }).body, 404, 'unknown node'],
      ['unpadded signature', good.body.replace(good.signature, good.signature.replace(/=+$/, '')), 400, /signature_b64/],
      ['a non-canonical Base64 spelling', good.body.replace(good.signature, nonCanonical(good.signature)), 400, /signature_b64/],
      ['URL-safe signature', good.body.replace(good.signature, good.signature.replace(/\+/g, '-').replace(/\//g, '_').replace(/^./, '-')), 400, /signature_b64/],
      ['members out of order', good.body.replace(/"timestamp":("[^"]*"),"sequence":6,/, '"sequence":6,"timestamp":$1,'), 400, /in this order/],
      ['a negative sequence', heartbeat(node, { sequence: '-7' }).body, 400, /sequence/],
      ['a fractional sequence', heartbeat(node, { sequence: '7.0' }).body, 400, /sequence/],
      ['a sequence in quotes', heartbeat(node, { sequence: '"7"' }).body, 400, /sequence/],
      ['metrics as a list', good.body.replace(/"metrics":\{[^}]*\}/, '"metrics":[]'), 400, /metrics/],
      ['a member missing', good.body.replace(/"companion_version":"[^"]*",/, ''), 400, /in this order/],
    ];
    for (const [what, body, status, error] of cases) {
      const r = await sendHeartbeat(srv.url, body);
      assert.equal(r.status, status, `${what}: ${r.text}`);
      if (typeof error === 'string') assert.equal(r.json.error, error, what);
      else assert.match(r.json.error, error, what);
    }
    assert.equal(srv.state.nodes.get(node.nodeId).last_sequence, '5');
    assert.equal((await sendHeartbeat(srv.url, good.body)).status, 200);
    assert.ok(srv.state.violations.some((v) => v.status === 401 && v.error === 'invalid heartbeat signature'));
  });
});

describe('vault backups', { timeout: 10000 }, () => {
  let srv;
  let account;
  before(async () => {
    srv = await startCoordinationServer();
    account = await newAccount(srv.url, 'vault');
  });
  after(() => srv.close());

  const vaultEntries = (accountId) => [
    ['format', 'NARV_ORLU_ENCRYPTED_VAULT_V1'],
    ['version', 1],
    ['account_id', accountId],
    ['email_hash', sha256Hex('someone@example.org')],
    ['wallet_address', 'orlu_' + '0123456789'.repeat(4)],
    ['kdf', 'scrypt'],
    ['n', 32768],
    ['r', 8],
    ['p', 1],
    ['salt_b64', randomBytes(16).toString('base64')],
    ['cipher', 'AES-256-GCM'],
    ['nonce_b64', randomBytes(12).toString('base64')],
    ['ciphertext_b64', randomBytes(17).toString('base64')],
    ['created_at', '2026-05-01T10:20:30Z'],
  ];
  const putVault = (body, token = account.token) => call(srv.url, 'PUT', '/api/v1/account/vault', { token, body });

  test('stores a well-formed vault for the signed-in account', async () => {
    const entries = vaultEntries(account.id);
    const r = await putVault(objectText(entries));
    assert.equal(r.status, 200, r.text);
    assert.equal(r.text, '{"ok":true}');
    const stored = srv.state.vaults.get(account.id);
    assert.equal(stored.raw_body, objectText(entries));
    assert.equal(stored.record.n, 32768);
    assert.equal(stored.record.salt_b64, entries[9][1]);
  });

  test('refuses a vault that is wrong in any way that matters', async () => {
    const good = vaultEntries(account.id);
    const cases = [
      ['members out of order', [good[1], good[0], ...good.slice(2)]],
      ['a member missing', good.slice(0, -1)],
      ['an extra member', [...good, ['note', 'x']]],
      ['another account', withMember(good, 'account_id', 'usr_someoneelse')],
      ['another format', withMember(good, 'format', 'NARV_ORLU_ENCRYPTED_VAULT_V2')],
      ['version as a string', withMember(good, 'version', '1')],
      ['weaker scrypt', withMember(good, 'n', 16384)],
      ['r of 16', withMember(good, 'r', 16)],
      ['another kdf', withMember(good, 'kdf', 'pbkdf2')],
      ['another cipher', withMember(good, 'cipher', 'AES-128-GCM')],
      ['a 15-byte salt', withMember(good, 'salt_b64', randomBytes(15).toString('base64'))],
      ['an unpadded salt', withMember(good, 'salt_b64', randomBytes(16).toString('base64').replace(/=+$/, ''))],
      ['a non-canonical salt', withMember(good, 'salt_b64', nonCanonical(randomBytes(16).toString('base64')))],
      ['a URL-safe salt', withMember(good, 'salt_b64', '-_' + randomBytes(16).toString('base64').slice(2))],
      ['a 16-byte nonce', withMember(good, 'nonce_b64', randomBytes(16).toString('base64'))],
      ['a 16-byte ciphertext', withMember(good, 'ciphertext_b64', randomBytes(16).toString('base64'))],
      ['an upper-case e-mail hash', withMember(good, 'email_hash', sha256Hex('x').toUpperCase())],
      ['a bad wallet address', withMember(good, 'wallet_address', 'orlu_xyz')],
      ['no timestamp', withMember(good, 'created_at', 'yesterday')],
    ];
    for (const [what, entries] of cases) {
      const r = await putVault(objectText(entries));
      assert.equal(r.status, 400, what);
      assert.equal(typeof r.json.error, 'string', what);
    }
    for (const token of [null, 'tok_forged']) { // null: no Authorization header
      assert.equal((await putVault(objectText(good), token)).status, 401);
    }
    assert.equal(srv.state.vaults.has('usr_someoneelse'), false);
  });
});

describe('relay', { timeout: 10000 }, () => {
  let srv;
  let dir;
  let shard;
  const shardPath = '/shards/ck-1/000000-0123456789abcdef.narvshard';
  before(async () => {
    dir = tempDir();
    fs.mkdirSync(path.join(dir, 'shards', 'ck-1'), { recursive: true });
    shard = randomBytes(200000);
    fs.writeFileSync(path.join(dir, 'shards', 'ck-1', '000000-0123456789abcdef.narvshard'), shard);
    fs.writeFileSync(path.join(dir, 'secret.narvshard'), 'SECRET');
    fs.writeFileSync(path.join(dir, 'shards', 'secret.narvshard'), 'SECRET');
    srv = await startCoordinationServer({ shardsDir: path.join(dir, 'shards') });
  });
  after(async () => {
    await srv.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  test('serves shard files with their length', async () => {
    const res = await fetch(srv.url + shardPath);
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'application/octet-stream');
    assert.equal(res.headers.get('content-length'), String(shard.length));
    assert.ok(Buffer.from(await res.arrayBuffer()).equals(shard));

    const head = await rawRequest(srv.url, shardPath, 'HEAD');
    assert.equal(head.status, 200);
    assert.equal(head.headers['content-length'], String(shard.length));
    assert.equal(head.body.length, 0);
  });

  test('answers 404 for what is not a shard and 405 for other methods', async () => {
    for (const p of ['/shards/ck-1/000000-ffffffffffffffff.narvshard', '/shards/ck-1/000000-0123456789abcdef.bin',
      '/shards/ck-1', '/shards/ck-1/a/b.narvshard', '/shards/secret.narvshard']) {
      assert.equal((await rawRequest(srv.url, p)).status, 404, p);
    }
    assert.equal((await rawRequest(srv.url, shardPath, 'POST')).status, 405);
  });

  test('refuses paths that climb out of the shard directory', async () => {
    for (const p of ['/shards/../secret.narvshard', '/shards/%2e%2e/secret.narvshard', '/shards/%2E%2E/secret.narvshard',
      '/shards/ck-1/../../secret.narvshard', '/shards/ck-1/..%2f..%2fsecret.narvshard', '/shards/ck-1/..%5c..%5csecret.narvshard',
      '/shards/./ck-1/000000-0123456789abcdef.narvshard', '/shards//ck-1/000000-0123456789abcdef.narvshard',
      '/shards/ck-1/%2e%2e', '/shards/%zz/x.narvshard', '/shards/ck-1/x%00.narvshard']) {
      const r = await rawRequest(srv.url, p);
      assert.equal(r.status, 400, p);
      assert.equal(r.body.toString(), '{"error":"bad shard path"}', p);
    }
  });

  test('lies and truncates when told to', async () => {
    srv.setOverride(shardPath, { lie: true, times: 1 });
    const lie = await rawRequest(srv.url, shardPath);
    assert.equal(lie.status, 200);
    assert.equal(lie.body.length, shard.length);
    assert.ok(lie.body.every((b, k) => b !== shard[k]));

    srv.setOverride(shardPath, { truncate: 1000, times: 1 });
    const cut = await rawRequest(srv.url, shardPath);
    assert.equal(cut.status, 200);
    assert.equal(cut.headers['content-length'], String(shard.length));
    assert.equal(cut.complete, false);
    assert.ok(cut.body.equals(shard.subarray(0, 1000)));
    srv.setOverride(shardPath, { truncate: 0, times: 1 });
    const res = await fetch(srv.url + shardPath);
    assert.equal(res.headers.get('content-length'), String(shard.length));
    await assert.rejects(res.arrayBuffer());

    const back = await rawRequest(srv.url, shardPath);
    assert.ok(back.body.equals(shard));
  });
});

describe('failure modes and test controls', { timeout: 10000 }, () => {
  let srv;
  before(async () => (srv = await startCoordinationServer({ relays: ['http://relay-a.test', { url: 'http://relay-b.test' }] })));
  after(() => srv.close());
  const RELAYS = '/api/v1/network/relays';

  test('serves the relays and the manifest it is given', async () => {
    const relays = await call(srv.url, 'GET', RELAYS);
    assert.equal(relays.text, '{"relays":[{"url":"http://relay-a.test"},{"url":"http://relay-b.test"}]}');
    const none = await call(srv.url, 'GET', '/api/v1/manifests/current');
    assert.equal(none.status, 404);
    assert.equal(none.text, '{"error":"no current manifest"}');

    const raw = '{ "schema" : "NARV_SHARD_MANIFEST_V1",\n"shards": [] }';
    assert.equal((await call(srv.url, 'POST', '/__test/manifest', { body: { manifest: raw } })).status, 200);
    const m = await call(srv.url, 'GET', '/api/v1/manifests/current');
    assert.equal(m.status, 200);
    assert.equal(m.headers.get('content-type'), 'application/json');
    assert.equal(m.text, raw);
    await call(srv.url, 'POST', '/__test/manifest', { body: { manifest: { schema: 'X' } } });
    assert.deepEqual((await call(srv.url, 'GET', '/api/v1/manifests/current')).json, { schema: 'X' });
    await call(srv.url, 'POST', '/__test/manifest', { body: { none: true } });
    assert.equal((await call(srv.url, 'GET', '/api/v1/manifests/current')).status, 404);

    await call(srv.url, 'POST', '/__test/relays', { body: { relays: [{ url: 'http://r.test' }, 'http://s.test'] } });
    assert.equal((await call(srv.url, 'GET', RELAYS)).text, '{"relays":[{"url":"http://r.test"},{"url":"http://s.test"}]}');
    srv.setRelays([]);
    assert.equal((await call(srv.url, 'GET', RELAYS)).text, '{"relays":[]}');
  });

  test('logs every request but its own controls', async () => {
    await call(srv.url, 'DELETE', '/__test/requests');
    await call(srv.url, 'POST', '/api/v1/nodes/heartbeat?x=1&y', { body: '{"not":"a heartbeat"}', headers: { 'X-Probe': 'yes' } });
    const log = await call(srv.url, 'GET', '/__test/requests');
    assert.equal(log.json.length, 1);
    const [entry] = log.json;
    assert.equal(entry.method, 'POST');
    assert.equal(entry.path, '/api/v1/nodes/heartbeat');
    assert.equal(entry.query, 'x=1&y');
    assert.equal(entry.headers['x-probe'], 'yes');
    assert.equal(entry.headers['content-type'], 'application/json');
    assert.equal(entry.rawBody, '{"not":"a heartbeat"}');
    assert.match(entry.receivedAt, ISO);
    assert.equal(srv.requests.at(-1).rawBody, entry.rawBody);
    await call(srv.url, 'DELETE', '/__test/requests');
    assert.equal(srv.requests.length, 0);
  });

  test('answers exactly the reply it is told to', async () => {
    const cases = [
      // [mode, status, content type, body]
      [{ status: 500, body: '{"error":"boom"}' }, 500, 'application/json', '{"error":"boom"}'],
      [{ status: 502, body: '<html><body>Bad Gateway</body></html>', contentType: 'text/html' }, 502, 'text/html', '<html><body>Bad Gateway</body></html>'],
      [{ status: 204 }, 204, 'application/json', ''],
      [{ status: 200, body: '' }, 200, 'application/json', ''],
      [{ status: 200, body: 'null' }, 200, 'application/json', 'null'],
      [{ status: 200, body: '[]' }, 200, 'application/json', '[]'],
      [{ status: 200, body: '{}', contentType: null }, 200, null, '{}'],
    ];
    for (const [mode, status, type, body] of cases) {
      srv.setOverride(RELAYS, mode);
      const r = await call(srv.url, 'GET', RELAYS);
      assert.equal(r.status, status, JSON.stringify(mode));
      assert.equal(r.headers.get('content-type'), type, JSON.stringify(mode));
      assert.equal(r.text, body, JSON.stringify(mode));
    }
    srv.clearOverrides();
    assert.equal((await call(srv.url, 'GET', RELAYS)).status, 200);
  });

  test('applies an override only so many times, set in code or over HTTP', async () => {
    srv.setOverride(RELAYS, { status: 503, body: '{"error":"busy"}', times: 2 });
    const statuses = [];
    for (let k = 0; k < 3; k++) statuses.push((await call(srv.url, 'GET', RELAYS)).status);
    assert.deepEqual(statuses, [503, 503, 200]);

    const set = await call(srv.url, 'POST', '/__test/override', { body: { path: RELAYS, mode: { status: 500, body: '{"error":"boom"}', times: 1 } } });
    assert.equal(set.status, 200);
    assert.equal((await call(srv.url, 'GET', RELAYS)).text, '{"error":"boom"}');
    assert.equal((await call(srv.url, 'GET', RELAYS)).status, 200);

    await call(srv.url, 'POST', '/__test/override', { body: { path: RELAYS, mode: { status: 500 } } });
    assert.equal((await call(srv.url, 'GET', RELAYS)).status, 500);
    await call(srv.url, 'DELETE', '/__test/override');
    assert.equal((await call(srv.url, 'GET', RELAYS)).status, 200);

    for (const mode of [{ sttus: 500 }, {}, { status: 'x' }, { status: 500, times: 0 }, { hugeBody: -1 }, { then: { status: 500 } }]) {
      const r = await call(srv.url, 'POST', '/__test/override', { body: { path: RELAYS, mode } });
      assert.equal(r.status, 400, JSON.stringify(mode));
    }
    assert.equal((await call(srv.url, 'GET', RELAYS)).status, 200);
  });

  test('delays, then answers as told or normally', async () => {
    srv.setOverride(RELAYS, { delayMs: 30, then: { status: 418, body: '{"error":"teapot"}' }, times: 1 });
    assert.equal((await call(srv.url, 'GET', RELAYS)).status, 418);
    srv.setOverride(RELAYS, { delayMs: 30, times: 1 });
    const normal = await call(srv.url, 'GET', RELAYS);
    assert.equal(normal.status, 200);
    assert.ok(Array.isArray(normal.json.relays));
  });

  test('redirects', async () => {
    srv.setOverride('/elsewhere', { redirect: RELAYS, status: 307 });
    const res = await fetch(srv.url + '/elsewhere', { redirect: 'manual' });
    assert.equal(res.status, 307);
    assert.equal(res.headers.get('location'), RELAYS);
    const followed = await fetch(srv.url + '/elsewhere');
    assert.equal(followed.status, 200);
    assert.ok(Array.isArray((await followed.json()).relays));
    srv.setOverride('/elsewhere', { redirect: 'http://127.0.0.1:1/x' });
    assert.equal((await fetch(srv.url + '/elsewhere', { redirect: 'manual' })).status, 302);
    srv.clearOverrides();
  });

  test('sends a huge body that never becomes JSON', async () => {
    const size = 3 * 1024 * 1024 + 5;
    for (const withLength of [false, true]) {
      srv.setOverride(RELAYS, { hugeBody: size, withLength, times: 1 });
      const res = await fetch(srv.url + RELAYS);
      assert.equal(res.status, 200);
      assert.equal(res.headers.get('content-type'), 'application/json');
      assert.equal(res.headers.get('content-length'), withLength ? String(size) : null);
      const text = await res.text();
      assert.equal(text.length, size);
      assert.ok(text.startsWith('{"a":"xxx'));
      assert.throws(() => JSON.parse(text));
    }
  });

  test('streams without end until the client goes away', async () => {
    srv.setOverride(RELAYS, { endless: true, times: 1 });
    const res = await fetch(srv.url + RELAYS);
    const reader = res.body.getReader();
    let got = 0;
    while (got < 4 * 1024 * 1024) {
      const { value, done } = await reader.read();
      assert.equal(done, false);
      got += value.length;
    }
    await reader.cancel();
    assert.equal((await call(srv.url, 'GET', RELAYS)).status, 200);
  });
});

describe('stopping the server', { timeout: 10000 }, () => {
  test('closes hanging, delayed and endless requests', async () => {
    const srv = await startCoordinationServer();
    srv.setOverride('/api/v1/nodes/heartbeat', { hang: true });
    srv.setOverride('/forever', { endless: true });
    srv.setOverride('/slow', { delayMs: 60000 });
    // Aborted at the end whatever happens, so a server that fails to close
    // its sockets makes this test fail instead of keeping the process alive.
    const clients = new AbortController();
    const { signal } = clients;
    try {
      const hanging = fetch(srv.url + '/api/v1/nodes/heartbeat', { method: 'POST', body: '{}', signal });
      const slow = fetch(srv.url + '/slow', { signal });
      const endless = await fetch(srv.url + '/forever', { signal });
      const reader = endless.body.getReader();
      await reader.read();
      while (srv.requests.length < 3) await new Promise((r) => setTimeout(r, 5));
      let deadline;
      const stuck = new Promise((_, reject) => {
        deadline = setTimeout(() => reject(new Error('close() left requests open')), 5000);
      });
      try {
        await Promise.race([srv.close(), stuck]);
        await Promise.race([assert.rejects(hanging), stuck]);
        await Promise.race([assert.rejects(slow), stuck]);
        await Promise.race([assert.rejects(async () => {
          for (;;) if ((await reader.read()).done) return;
        }), stuck]);
      } finally {
        clearTimeout(deadline);
      }
      await assert.rejects(fetch(srv.url + '/api/v1/network/relays'));
    } finally {
      clients.abort();
    }
  });
});

describe('demo checkpoint', () => {
  // Computed here the long way, as a check on the server's helper.
  const h = (s) => sha256Hex(s);
  const pair = (a, b) => sha256Hex(Buffer.concat([Buffer.from(a, 'hex'), Buffer.from(b, 'hex')]));

  test('Merkle roots of small trees', () => {
    const [a, b, c, d, e] = ['a', 'b', 'c', 'd', 'e'].map(h);
    const cases = [
      [[], 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855'],
      [[a], a],
      [[a, b], pair(a, b)],
      [[a, b, c], pair(pair(a, b), pair(c, c))],
      [[a, b, c, d], pair(pair(a, b), pair(c, d))],
      [[a, b, c, d, e], pair(pair(pair(a, b), pair(c, d)), pair(pair(e, e), pair(e, e)))],
    ];
    for (const [leaves, root] of cases) assert.equal(merkleRootHex(leaves), root, `${leaves.length} leaves`);
  });

  test('shard files, ids, offsets and the root agree with the manifest', () => {
    const dir = tempDir();
    try {
      const files = [
        { path: 'b/two.bin', size: 2500 },
        { path: 'a.bin', size: 1000 },
        { path: 'b/one.bin', size: 2048 },
        { path: 'Z.bin', size: 10 },
      ];
      const { manifest, manifestText, shardsDir, sourceDir } = buildDemoCheckpoint(dir, {
        files, chunkSize: 1024, checkpointId: 'ck-test', urlBase: 'http://127.0.0.1:9',
      });
      assert.equal(manifestText, JSON.stringify(manifest, null, 2) + '\n');
      assert.deepEqual(Object.keys(manifest), ['schema', 'model_id', 'checkpoint_id', 'state', 'hash_algorithm',
        'chunk_size', 'total_bytes', 'shard_count', 'merkle_root_sha256', 'created_at', 'shards']);
      assert.equal(manifest.schema, 'NARV_SHARD_MANIFEST_V1');
      assert.equal(manifest.hash_algorithm, 'sha256');
      assert.equal(manifest.checkpoint_id, 'ck-test');
      assert.equal(manifest.chunk_size, 1024);
      assert.match(manifest.created_at, ISO);

      // Byte order of the paths: upper case first.
      const expected = [
        ['Z.bin', 0, 10], ['a.bin', 0, 1000], ['b/one.bin', 0, 1024], ['b/one.bin', 1024, 1024],
        ['b/two.bin', 0, 1024], ['b/two.bin', 1024, 1024], ['b/two.bin', 2048, 452],
      ];
      assert.deepEqual(manifest.shards.map((s) => [s.source_file, s.source_offset, s.size]), expected);
      assert.equal(manifest.shard_count, expected.length);
      assert.equal(manifest.total_bytes, 10 + 1000 + 2048 + 2500);

      for (const [index, s] of manifest.shards.entries()) {
        const data = fs.readFileSync(path.join(shardsDir, 'ck-test', `${s.id}.narvshard`));
        const source = fs.readFileSync(path.join(sourceDir, s.source_file));
        assert.ok(data.equals(source.subarray(s.source_offset, s.source_offset + s.size)), s.id);
        assert.equal(s.index, index);
        assert.equal(s.sha256, sha256Hex(data));
        assert.equal(s.id, `${String(index).padStart(6, '0')}-${s.sha256.slice(0, 16)}`);
        assert.deepEqual(Object.keys(s), ['index', 'id', 'source_file', 'source_offset', 'size', 'sha256',
          ...(s.urls ? ['urls'] : [])]);
        if (s.urls) assert.deepEqual(s.urls, [`http://127.0.0.1:9/shards/ck-test/${s.id}.narvshard`]);
      }
      assert.ok(manifest.shards.some((s) => s.urls) && manifest.shards.some((s) => !s.urls));
      assert.equal(fs.readdirSync(path.join(shardsDir, 'ck-test')).length, expected.length);

      const digests = manifest.shards.map((s) => s.sha256);
      const four = pair(pair(digests[0], digests[1]), pair(digests[2], digests[3]));
      const three = pair(pair(digests[4], digests[5]), pair(digests[6], digests[6]));
      assert.equal(manifest.merkle_root_sha256, pair(four, three));
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe('command line', { timeout: 10000 }, () => {
  // Children still running after a failed test are stopped here.
  const children = [];
  after(() => {
    for (const child of children) if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
  });

  // Starts the server script; `ready` resolves once it prints its line.
  function startScript(args) {
    const child = spawn(process.execPath, [SERVER_SCRIPT, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    children.push(child);
    let stdout = '';
    let stderr = '';
    child.stderr.on('data', (d) => (stderr += d));
    const ready = new Promise((resolve, reject) => {
      child.stdout.on('data', (d) => {
        stdout += d;
        if (stdout.includes('\n')) resolve(stdout);
      });
      child.on('exit', (code) => reject(new Error(`exited with ${code}: ${stderr}`)));
    });
    const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
    return { child, ready, exited, stderr: () => stderr, stdout: () => stdout };
  }

  test('--demo serves its own checkpoint as a relay, and cleans up on SIGTERM', async () => {
    const s = startScript(['--demo']);
    const line = await s.ready;
    const m = /^coordination server listening on (http:\/\/127\.0\.0\.1:(\d+))\n$/.exec(line);
    assert.ok(m, line);
    const base = m[1];

    const relays = await call(base, 'GET', '/api/v1/network/relays');
    assert.deepEqual(relays.json, { relays: [{ url: base }] });
    const manifest = (await call(base, 'GET', '/api/v1/manifests/current')).json;
    assert.equal(manifest.schema, 'NARV_SHARD_MANIFEST_V1');
    assert.ok(manifest.total_bytes > 4 * 1024 * 1024);
    assert.equal(manifest.merkle_root_sha256, merkleRootHex(manifest.shards.map((x) => x.sha256)));
    const withUrl = manifest.shards.find((x) => x.urls);
    assert.deepEqual(withUrl.urls, [`${base}/shards/${manifest.checkpoint_id}/${withUrl.id}.narvshard`]);
    for (const url of [withUrl.urls[0], `${base}/shards/${manifest.checkpoint_id}/${manifest.shards[0].id}.narvshard`]) {
      const res = await fetch(url);
      assert.equal(res.status, 200);
      const data = Buffer.from(await res.arrayBuffer());
      assert.equal(sha256Hex(data), manifest.shards.find((x) => url.includes(x.id)).sha256);
    }

    s.child.kill('SIGTERM');
    assert.equal(await s.exited, 0);
    assert.match(s.stderr(), /GET \/api\/v1\/network\/relays -> 200/);
    const demoDir = /in (\S+)\n/.exec(s.stderr())[1];
    assert.equal(fs.existsSync(demoDir), false);
    assert.equal(s.stdout(), line);
  });

  test('takes a port, a manifest file, relays and a shard directory', async () => {
    const dir = tempDir();
    try {
      const manifestFile = path.join(dir, 'manifest.json');
      fs.writeFileSync(manifestFile, '{"schema":"NARV_SHARD_MANIFEST_V1","shards":[]}\n');
      fs.mkdirSync(path.join(dir, 'ck'));
      fs.writeFileSync(path.join(dir, 'ck', 'x.narvshard'), 'shard bytes');
      const probe = await startCoordinationServer();
      const port = probe.port;
      await probe.close();
      const s = startScript(['--port', String(port), '--manifest', manifestFile, '--relay', 'http://r1.test',
        '--relay', 'http://r2.test', '--shards', dir]);
      assert.equal(await s.ready, `coordination server listening on http://127.0.0.1:${port}\n`);
      const base = `http://127.0.0.1:${port}`;
      assert.equal((await call(base, 'GET', '/api/v1/manifests/current')).text, fs.readFileSync(manifestFile, 'utf8'));
      assert.deepEqual((await call(base, 'GET', '/api/v1/network/relays')).json.relays, [{ url: 'http://r1.test' }, { url: 'http://r2.test' }]);
      assert.equal((await call(base, 'GET', '/shards/ck/x.narvshard')).text, 'shard bytes');
      s.child.kill('SIGINT');
      assert.equal(await s.exited, 0);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test('refuses unknown arguments', async () => {
    for (const args of [['--nope'], ['--port'], ['--port', 'abc']]) {
      const s = startScript(args);
      assert.equal(await s.exited, 2, args.join(' '));
      s.ready.catch(() => {});
      assert.match(s.stderr(), /usage:/);
    }
  });
});
