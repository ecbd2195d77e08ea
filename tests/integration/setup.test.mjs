// First-time setup, reveal and heartbeats through the companion's local
// endpoints, against the coordination server.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { rawRequest, request, startCompanion } from '../lib/companion.mjs';
import { startCoordinationServer } from './coordination-server.mjs';

const post = (c, p, body) =>
  request(c.base, p, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
const json = (r) => JSON.parse(r.body);
const mode = (p) => statSync(p).mode & 0o777;
const wait = (ms) => new Promise((r) => setTimeout(r, ms));

let server;
before(async () => (server = await startCoordinationServer()));
after(async () => server.close());

let accounts = 0;
const setupBody = (over = {}) => ({
  serverURL: `  ${server.url}//  `,
  email: `Volunteer${++accounts}@Example.ORG`,
  password: 'correct horse battery',
  vaultPassword: '',
  register: true,
  cloudBackup: true,
  desiredTier: ' compute ',
  displayName: ' My node ',
  region: 'Spain',
  dataDir: '',
  maxStorageGB: 0,
  autoSync: true,
  ...over,
});

describe('a successful setup', () => {
  let c;
  let reply;
  before(async () => {
    c = await startCompanion();
    server.requests.length = 0;
    const r = await post(c, '/api/setup', setupBody());
    assert.equal(r.status, 200, r.body);
    reply = json(r);
  });
  after(async () => c.stop());

  test('answers with the node, the address and the phrase', () => {
    assert.deepEqual(Object.keys(reply), ['node_id', 'ok', 'recovery_phrase', 'registration', 'reward_address', 'vault_path', 'warning']);
    assert.match(reply.node_id, /^narv_[0-9a-f]{24}$/);
    assert.match(reply.reward_address, /^orlu_[0-9a-f]{40}$/);
    assert.equal(reply.recovery_phrase.split(' ').length, 24);
    assert.equal(reply.registration.status, 'REGISTERED');
    assert.equal(reply.vault_path, path.join(c.home, 'narv-orlu-vault.json'));
  });

  test('writes its files with their modes and the configuration byte for byte', () => {
    assert.equal(mode(c.home), 0o700);
    for (const f of ['config.json', 'node-private.pem', 'narv-orlu-vault.json']) assert.equal(mode(path.join(c.home, f)), 0o600, f);
    assert.equal(mode(path.join(c.home, 'data', 'shards')), 0o750);
    assert.deepEqual(readdirSync(c.home).sort(), ['companion.lock', 'config.json', 'data', 'narv-orlu-vault.json', 'node-private.pem']);

    const text = readFileSync(path.join(c.home, 'config.json'), 'utf8');
    const cfg = JSON.parse(text);
    const account = server.state.accounts.get(`Volunteer${accounts}@Example.ORG`) ?? [...server.state.accounts.values()].at(-1);
    const node = server.state.nodes.get(reply.node_id);
    const want = [
      ['format', 'NARV_COMPANION_CONFIG_V1'],
      ['server_url', server.url],
      ['account_id', account.ID],
      ['email', account.Email],
      ['auth_token', cfg.auth_token],
      ['node_id', reply.node_id],
      ['node_public_pem', node.public_key_pem],
      ['node_private_path', path.join(c.home, 'node-private.pem')],
      ['reward_address', reply.reward_address],
      ['vault_path', reply.vault_path],
      ['desired_tier', 'COMPUTE'],
      ['display_name', ' My node '],
      ['region', 'Spain'],
      ['data_dir', path.join(c.home, 'data')],
      ['max_storage_bytes', 214748364800],
      ['relay_enabled', false],
      ['relay_url', ''],
      ['auto_sync', true],
      ['created_at', cfg.created_at],
      ['updated_at', cfg.updated_at],
      ['sequence', cfg.sequence],
    ];
    const expected = '{\n' + want.map(([k, v]) => `  ${JSON.stringify(k)}: ${JSON.stringify(v)}`).join(',\n') + '\n}';
    assert.equal(text, expected);
    assert.equal(account.Email, account.Email.trim().toLowerCase()); // the server's form is stored
    assert.match(cfg.auth_token, /^tok_/);
    assert.match(cfg.created_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$/);
  });

  test('sends the registration and the vault backup the server expects', () => {
    const calls = server.requests.filter((r) => r.path.startsWith('/api/'));
    assert.deepEqual(calls.slice(0, 3).map((r) => `${r.method} ${r.path}`), [
      'POST /api/v1/auth/register',
      'POST /api/v1/nodes/register',
      'PUT /api/v1/account/vault',
    ]);
    assert.equal(calls[1].headers.authorization, `Bearer ${JSON.parse(readFileSync(path.join(c.home, 'config.json'))).auth_token}`);
    const registration = JSON.parse(calls[1].rawBody);
    assert.deepEqual(Object.keys(registration), ['companion_version', 'desired_tier', 'display_name', 'inference_url',
      'node_id', 'public_key_pem', 'region', 'relay_enabled', 'relay_url', 'reward_address']);
    assert.equal(registration.desired_tier, 'COMPUTE');
    assert.equal(registration.display_name, ' My node ');
    const vault = JSON.parse(readFileSync(reply.vault_path, 'utf8'));
    assert.deepEqual(JSON.parse(calls[2].rawBody), vault);
    assert.equal(server.state.violations.length, 0, JSON.stringify(server.state.violations));
  });

  test('reveals the phrase with the right password only', async () => {
    const wrong = await post(c, '/api/vault/reveal', { password: 'not the password' });
    assert.equal(wrong.status, 401);
    assert.equal(wrong.body, '{"error":"incorrect vault password or damaged vault"}\n');
    const body = JSON.stringify({ PASSWORD: 'correct horse battery' });
    const right = await request(c.base, '/api/vault/reveal', { method: 'GET', body, headers: { 'content-length': Buffer.byteLength(body) } });
    assert.equal(right.status, 200);
    assert.deepEqual(json(right), { ok: true, recovery_phrase: reply.recovery_phrase, reward_address: reply.reward_address, warning: 'Do not share these 24 words.' });
  });

  test('the run loop sends a signed heartbeat with sequence 1, saved after success', async () => {
    const first = server.state.heartbeats.find((h) => h.node_id === reply.node_id);
    assert.ok(first, 'no heartbeat reached the server');
    assert.equal(String(first.sequence), '1');
    const status = json(await request(c.base, '/api/status'));
    assert.equal(status.running, true);
    assert.equal(status.configured, true);
    assert.notEqual(status.last_heartbeat, '');
    assert.equal(JSON.parse(readFileSync(path.join(c.home, 'config.json'))).sequence >= 1, true);
  });

  test('a failed heartbeat is reported and its sequence is not saved; the next one follows on', async () => {
    const saved = JSON.parse(readFileSync(path.join(c.home, 'config.json'))).sequence;
    server.setOverride('/api/v1/nodes/heartbeat', { status: 503, body: '{"error":"coordinator busy"}', times: 1 });
    const failed = await post(c, '/api/heartbeat', {});
    assert.equal(failed.status, 400);
    assert.equal(failed.body, '{"error":"coordinator busy"}\n');
    assert.equal(json(await request(c.base, '/api/status')).last_heartbeat_error, 'coordinator busy');
    assert.equal(JSON.parse(readFileSync(path.join(c.home, 'config.json'))).sequence, saved);

    const ok = await post(c, '/api/heartbeat', {});
    assert.equal(ok.body, '{"ok":true}\n');
    assert.equal(json(await request(c.base, '/api/status')).last_heartbeat_error, '');
    assert.equal(JSON.parse(readFileSync(path.join(c.home, 'config.json'))).sequence, saved + 2);
    const last = server.state.heartbeats.filter((h) => h.node_id === reply.node_id).at(-1);
    assert.equal(String(last.sequence), String(saved + 2));
  });

  test('a failed re-setup leaves the configured node exactly as it was', async () => {
    const files = ['config.json', 'node-private.pem', 'narv-orlu-vault.json'];
    const before = Object.fromEntries(files.map((f) => [f, readFileSync(path.join(c.home, f), 'utf8')]));
    const statusBefore = json(await request(c.base, '/api/status'));
    const cases = [
      { body: { desiredTier: 'GOLD' }, error: 'invalid node tier' },
      { body: { register: false, password: 'wrong password!' }, error: 'invalid email or password' },
      { body: {}, override: ['/api/v1/nodes/register', { status: 500, body: '{"error":"registry down"}', times: 1 }], error: 'registry down' },
      { body: {}, override: ['/api/v1/account/vault', { status: 500, body: '{"error":"disk full"}', times: 1 }],
        error: 'node registered but encrypted vault backup failed: disk full' },
      { body: { vaultPassword: 'short' }, error: 'vault password must contain at least 10 characters' },
      { body: { mnemonic: 'able '.repeat(23) }, error: 'recovery phrase must contain exactly 24 ORLU words' },
    ];
    for (const k of cases) {
      if (k.override) server.setOverride(...k.override);
      const r = await post(c, '/api/setup', setupBody(k.body));
      assert.equal(r.status, 400, JSON.stringify(k));
      assert.equal(json(r).error, k.error);
      for (const f of files) assert.equal(readFileSync(path.join(c.home, f), 'utf8'), before[f], `${k.error}: ${f}`);
      assert.equal(readdirSync(c.home).filter((f) => f.endsWith('.setup') || /\.tmp(-[0-9a-f]{16})?$/.test(f)).length, 0);
    }
    const statusAfter = json(await request(c.base, '/api/status'));
    assert.equal(statusAfter.node_id, statusBefore.node_id);
    assert.equal(statusAfter.reward_address, statusBefore.reward_address);
  });

  test('a re-setup with the same phrase keeps the address, makes a new node and does not start a second loop', async () => {
    const beats = server.state.heartbeats.length;
    const r = await post(c, '/api/setup', setupBody({ mnemonic: `  ${reply.recovery_phrase.toUpperCase().replaceAll(' ', '  ')}\n`, cloudBackup: false }));
    assert.equal(r.status, 200, r.body);
    const again = json(r);
    assert.equal(again.reward_address, reply.reward_address);
    assert.notEqual(again.node_id, reply.node_id);
    assert.equal(again.recovery_phrase, reply.recovery_phrase.toUpperCase().replaceAll(' ', '  '));
    const cfg = JSON.parse(readFileSync(path.join(c.home, 'config.json')));
    assert.equal(cfg.node_id, again.node_id);
    assert.equal(cfg.sequence, 0);
    await wait(500);
    assert.equal(server.state.heartbeats.length, beats, 'a second run loop sent a heartbeat');
    assert.equal(json(await request(c.base, '/api/status')).running, true);
  });
});

describe('the local endpoints refuse bad requests', () => {
  let c;
  before(async () => (c = await startCompanion()));
  after(async () => c.stop());

  test('setup', async () => {
    const huge = `{"email":"${'a'.repeat(3 * 1024 * 1024)}"}`;
    const cases = [
      { method: 'GET', body: undefined, status: 405, error: 'POST required' },
      { method: 'POST', body: '', status: 400, error: 'EOF' },
      { method: 'POST', body: '{"email":', status: 400, error: 'unexpected EOF' },
      { method: 'POST', body: huge, status: 400, error: 'http: request body too large' },
      { method: 'POST', body: '{"maxStorageGB":"50"}', status: 400, error: /^json: cannot unmarshal string/ },
      { method: 'POST', body: '{"maxStorageGB":1.5}', status: 400, error: /^json: cannot unmarshal number 1.5/ },
      { method: 'POST', body: '{"EMAIL":"x@y","password":"short"} trailing garbage', status: 400,
        error: 'email and a password of at least 10 characters are required' },
      { method: 'POST', body: '[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[', status: 400, error: 'unexpected EOF' },
      { method: 'POST', body: '{"email":"\xff\xfe","password":"0123456789","serverURL":"http://127.0.0.1:1"}', status: 400,
        error: /^POST "http:\/\/127\.0\.0\.1:1\/api\/v1\/auth\/login": / },
    ];
    for (const k of cases) {
      const r = await request(c.base, '/api/setup', { method: k.method, body: k.body, headers: { 'content-type': 'application/json' } });
      assert.equal(r.status, k.status, `${k.method} ${String(k.body).slice(0, 40)}: ${r.body}`);
      const error = json(r).error;
      if (k.error instanceof RegExp) assert.match(error, k.error);
      else assert.equal(error, k.error);
    }
    const lower = await rawRequest(c.port, `post /api/setup HTTP/1.1\r\nHost: 127.0.0.1:${c.port}\r\nContent-Length: 2\r\n\r\n{}`);
    assert.match(lower, /^HTTP\/1\.1 405 /);
    assert.ok(lower.endsWith('{"error":"POST required"}\n'), lower);
    // A declared length no memory could hold: the body is cut at the limit
    // like any longer one (this killed the companion once).
    for (const declared of ['1000000000000000', '000000000000000000001000000008739143']) {
      const cut = await rawRequest(c.port, `POST /api/setup HTTP/1.1\r\nHost: 127.0.0.1:${c.port}\r\n` +
        `Content-Type: application/json\r\nContent-Length: ${declared}\r\n\r\n${huge}`);
      assert.match(cut, /^HTTP\/1\.1 400 /, declared);
      assert.ok(cut.endsWith('{"error":"http: request body too large"}\n'), cut.slice(0, 300));
    }
    assert.equal(existsSync(path.join(c.home, 'config.json')), false);
    // Still serving.
    assert.equal((await request(c.base, '/api/status')).status, 200);
  });

  test('a server that answers garbage, sends a huge body or never answers', async () => {
    const cases = [
      { mode: { status: 200, body: 'garbage', contentType: 'text/plain' }, error: "invalid character 'g' looking for beginning of value" },
      { mode: { hugeBody: 70 * 1024 * 1024 }, error: 'unexpected end of JSON input' },
      { mode: { status: 200, body: '{"ok":true,"user":[],"token":"t"}' }, error: /^json: cannot unmarshal array/ },
    ];
    for (const k of cases) {
      server.setOverride('/api/v1/auth/register', { ...k.mode, times: 1 });
      const r = await post(c, '/api/setup', setupBody());
      assert.equal(r.status, 400);
      if (k.error instanceof RegExp) assert.match(json(r).error, k.error);
      else assert.equal(json(r).error, k.error);
    }
    // A server that never answers holds only its own setup: the companion
    // keeps serving everything else meanwhile.
    server.setOverride('/api/v1/auth/register', { hang: true, times: 1 });
    const pending = post(c, '/api/setup', setupBody()).catch(() => null);
    await wait(300);
    for (let i = 0; i < 3; i++) assert.equal((await request(c.base, '/api/status')).status, 200);
    assert.equal((await post(c, '/api/heartbeat', {})).body, '{"error":"not configured"}\n');
    assert.equal(existsSync(path.join(c.home, 'config.json')), false);
    void pending;
  });

  test('reveal and heartbeat before setup', async () => {
    const reveal = await post(c, '/api/vault/reveal', { password: 'whatever password' });
    assert.equal(reveal.status, 400);
    assert.match(json(reveal).error, /^open : no such file or directory$/);
    const notJson = await request(c.base, '/api/vault/reveal', { method: 'POST', body: 'nope' });
    assert.equal(notJson.status, 400);
    const beat = await post(c, '/api/heartbeat', {});
    assert.equal(beat.status, 400);
    assert.equal(beat.body, '{"error":"not configured"}\n');
  });
});
