// A small coordination server and shard relay for the integration tests and
// for `make demo`. Built-in Node.js modules only.
//
// As a module:
//   const srv = await startCoordinationServer({ shardsDir, manifest, relays });
//   ... srv.url, srv.requests, srv.state, srv.setOverride(path, mode) ...
//   await srv.close();
//
// From the command line:
//   node tests/integration/coordination-server.mjs [--port N] [--shards DIR]
//        [--manifest FILE] [--relay URL ...] [--demo]
//
// It checks what the companion sends the way a real coordination server
// would: member order of the records, key and node id agreement, heartbeat
// signatures over canonical JSON, strictly increasing heartbeat sequences.
// Every refusal is answered 4xx {"error": "..."} and kept in state.violations.
import { createHash, createPublicKey, randomBytes, timingSafeEqual, verify } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// ---------------------------------------------------------------------------
// Strict JSON that keeps numbers as written and members in document order.

// A JSON number kept exactly as it was written ("9007199254740993", "1e+21").
export class NumberText {
  constructor(text) {
    this.text = text;
  }

  toString() {
    return this.text;
  }
}

const MAX_DEPTH = 256;
const NUMBER = /-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?/y;
const HEX4 = /^[0-9a-fA-F]{4}$/;
const SIMPLE_ESCAPES = { '"': '"', '\\': '\\', '/': '/', b: '\b', f: '\f', n: '\n', r: '\r', t: '\t' };

// Parses JSON text (RFC 8259, nothing more). Objects become Maps in document
// order, numbers NumberText, strings JS strings. Duplicate member names, a
// trailing comma, leading zeros, a byte order mark and trailing content are
// all refused with a SyntaxError.
export function parseJSONKeepNumbers(text) {
  let i = 0;
  const fail = (what) => {
    throw new SyntaxError(`${what} at offset ${i}`);
  };
  const skipSpace = () => {
    for (;;) {
      const c = text.charCodeAt(i);
      if (c === 0x20 || c === 0x09 || c === 0x0a || c === 0x0d) i++;
      else return;
    }
  };
  const expect = (ch) => {
    skipSpace();
    if (text[i] !== ch) fail(i >= text.length ? `expected ${ch}, found the end` : `expected ${ch}`);
    i++;
  };

  const parseString = () => {
    i++; // the opening quote
    let out = '';
    let start = i;
    for (;;) {
      if (i >= text.length) fail('unterminated string');
      const c = text.charCodeAt(i);
      if (c === 0x22) {
        out += text.slice(start, i);
        i++;
        return out;
      }
      if (c < 0x20) fail('control character in string');
      if (c !== 0x5c) {
        i++;
        continue;
      }
      out += text.slice(start, i);
      const e = text[i + 1];
      if (e === 'u') {
        const hex = text.slice(i + 2, i + 6);
        if (!HEX4.test(hex)) fail('bad \\u escape');
        out += String.fromCharCode(parseInt(hex, 16));
        i += 6;
      } else if (e !== undefined && Object.hasOwn(SIMPLE_ESCAPES, e)) {
        out += SIMPLE_ESCAPES[e];
        i += 2;
      } else {
        fail('bad escape');
      }
      start = i;
    }
  };

  const parseValue = (depth) => {
    if (depth > MAX_DEPTH) fail('nesting too deep');
    skipSpace();
    const c = text[i];
    if (c === '"') return parseString();
    if (c === '{') {
      i++;
      const map = new Map();
      skipSpace();
      if (text[i] === '}') {
        i++;
        return map;
      }
      for (;;) {
        skipSpace();
        if (text[i] !== '"') fail('expected a member name');
        const key = parseString();
        if (map.has(key)) fail(`duplicate member ${JSON.stringify(key)}`);
        expect(':');
        map.set(key, parseValue(depth + 1));
        skipSpace();
        if (text[i] === ',') i++;
        else if (text[i] === '}') {
          i++;
          return map;
        } else fail('expected , or }');
      }
    }
    if (c === '[') {
      i++;
      const list = [];
      skipSpace();
      if (text[i] === ']') {
        i++;
        return list;
      }
      for (;;) {
        list.push(parseValue(depth + 1));
        skipSpace();
        if (text[i] === ',') i++;
        else if (text[i] === ']') {
          i++;
          return list;
        } else fail('expected , or ]');
      }
    }
    if (c === '-' || (c >= '0' && c <= '9')) {
      NUMBER.lastIndex = i;
      const m = NUMBER.exec(text);
      if (!m) fail('bad number');
      i += m[0].length;
      return new NumberText(m[0]);
    }
    for (const [word, value] of [['true', true], ['false', false], ['null', null]]) {
      if (text.startsWith(word, i)) {
        i += word.length;
        return value;
      }
    }
    fail(i >= text.length ? 'unexpected end of input' : `unexpected character ${JSON.stringify(c)}`);
  };

  const value = parseValue(0);
  skipSpace();
  if (i !== text.length) fail('trailing content');
  return value;
}

const STRING_ESCAPES = new Map([
  [0x22, '\\"'], [0x5c, '\\\\'], [0x08, '\\b'], [0x0c, '\\f'], [0x0a, '\\n'], [0x0d, '\\r'],
  [0x09, '\\t'], [0x3c, '\\u003c'], [0x3e, '\\u003e'], [0x26, '\\u0026'],
  [0x2028, '\\u2028'], [0x2029, '\\u2029'],
]);

function canonicalString(s) {
  let out = '"';
  for (let k = 0; k < s.length; k++) {
    const c = s.charCodeAt(k);
    if (c >= 0xd800 && c <= 0xdfff) {
      const next = s.charCodeAt(k + 1);
      if (c <= 0xdbff && next >= 0xdc00 && next <= 0xdfff) {
        out += s[k] + s[k + 1];
        k++;
      } else {
        out += '\\ufffd'; // a lone surrogate
      }
    } else if (STRING_ESCAPES.has(c)) {
      out += STRING_ESCAPES.get(c);
    } else if (c < 0x20) {
      out += '\\u00' + c.toString(16).padStart(2, '0');
    } else {
      out += s[k];
    }
  }
  return out + '"';
}

const byUTF8Key = (a, b) => Buffer.compare(Buffer.from(a[0], 'utf8'), Buffer.from(b[0], 'utf8'));

// The canonical JSON text of a value: members sorted by the bytes of their
// UTF-8 names, no whitespace, numbers as written. Takes what
// parseJSONKeepNumbers returns; plain objects, bigints and finite JS numbers
// are accepted too (a JS number is written as JSON.stringify writes it).
export function canonicalJSON(value) {
  if (value === null) return 'null';
  if (value === true) return 'true';
  if (value === false) return 'false';
  if (value instanceof NumberText) return value.text;
  if (typeof value === 'bigint') return value.toString();
  if (typeof value === 'number') {
    if (!Number.isFinite(value)) throw new TypeError(`no JSON form for ${value}`);
    return JSON.stringify(value);
  }
  if (typeof value === 'string') return canonicalString(value);
  if (Array.isArray(value)) return '[' + value.map(canonicalJSON).join(',') + ']';
  if (typeof value === 'object') {
    const entries = (value instanceof Map ? [...value] : Object.entries(value)).sort(byUTF8Key);
    return '{' + entries.map(([k, v]) => canonicalString(k) + ':' + canonicalJSON(v)).join(',') + '}';
  }
  throw new TypeError(`no JSON form for a ${typeof value}`);
}

// A parsed value as plain JS: Maps become objects; a NumberText becomes a
// number when the number prints back as written, otherwise stays its text.
export function toPlain(value) {
  if (value instanceof NumberText) return String(Number(value.text)) === value.text ? Number(value.text) : value.text;
  if (Array.isArray(value)) return value.map(toPlain);
  if (value instanceof Map) return Object.fromEntries([...value].map(([k, v]) => [k, toPlain(v)]));
  return value;
}

// ---------------------------------------------------------------------------
// Checkpoints: shard files, Merkle root, manifest.

const sha256 = (data) => createHash('sha256').update(data).digest();

// Root of the Merkle tree over hex digests: leaves in list order, pairs
// (0,1),(2,3),..., parent = sha256(left || right), an odd last node paired
// with itself. No leaves: sha256 of nothing.
export function merkleRootHex(digestsHex) {
  if (digestsHex.length === 0) return sha256(Buffer.alloc(0)).toString('hex');
  let level = digestsHex.map((h) => Buffer.from(h, 'hex'));
  while (level.length > 1) {
    const next = [];
    for (let k = 0; k < level.length; k += 2) {
      const right = level[k + 1] ?? level[k];
      next.push(sha256(Buffer.concat([level[k], right])));
    }
    level = next;
  }
  return level[0].toString('hex');
}

export const shardId = (index, digestHex) => `${String(index).padStart(6, '0')}-${digestHex.slice(0, 16)}`;

const MiB = 1024 * 1024;
const DEMO_FILES = [
  { path: 'model/embeddings.bin', size: 1.5 * MiB },
  { path: 'model/layers-00.bin', size: 2 * MiB + 12345 },
  { path: 'tokenizer/vocab.bin', size: 1.25 * MiB + 777 },
];

// Writes a checkpoint under dir: the source files in dir/source/<path>, the
// shard files in dir/shards/<checkpointId>/<id>.narvshard, and builds its
// manifest. files: [{path, size}] (random bytes) or [{path, data}].
// With urlBase, every other shard lists its own URL on that server.
export function buildDemoCheckpoint(dir, {
  files = DEMO_FILES,
  chunkSize = MiB,
  checkpointId = 'demo-checkpoint-0001',
  modelId = 'narv-demo-model',
  state = 'ACTIVE',
  createdAt = new Date().toISOString(),
  urlBase,
} = {}) {
  const sourceDir = path.join(dir, 'source');
  const shardsDir = path.join(dir, 'shards');
  const checkpointDir = path.join(shardsDir, checkpointId);
  fs.mkdirSync(checkpointDir, { recursive: true });

  const sources = files
    .map((f) => ({ path: f.path, data: f.data ?? randomBytes(f.size) }))
    .sort((a, b) => Buffer.compare(Buffer.from(a.path, 'utf8'), Buffer.from(b.path, 'utf8')));

  const shards = [];
  let totalBytes = 0;
  for (const src of sources) {
    const target = path.join(sourceDir, src.path);
    fs.mkdirSync(path.dirname(target), { recursive: true });
    fs.writeFileSync(target, src.data);
    totalBytes += src.data.length;
    for (let offset = 0; offset < src.data.length; offset += chunkSize) {
      const piece = src.data.subarray(offset, Math.min(offset + chunkSize, src.data.length));
      const digest = sha256(piece).toString('hex');
      const index = shards.length;
      const id = shardId(index, digest);
      fs.writeFileSync(path.join(checkpointDir, `${id}.narvshard`), piece);
      const shard = { index, id, source_file: src.path, source_offset: offset, size: piece.length, sha256: digest };
      if (urlBase && index % 2 === 1) shard.urls = [`${urlBase}/shards/${checkpointId}/${id}.narvshard`];
      shards.push(shard);
    }
  }

  const manifest = {
    schema: 'NARV_SHARD_MANIFEST_V1',
    model_id: modelId,
    checkpoint_id: checkpointId,
    state,
    hash_algorithm: 'sha256',
    chunk_size: chunkSize,
    total_bytes: totalBytes,
    shard_count: shards.length,
    merkle_root_sha256: merkleRootHex(shards.map((s) => s.sha256)),
    created_at: createdAt,
    shards,
  };
  return { manifestText: JSON.stringify(manifest, null, 2) + '\n', manifest, shardsDir, sourceDir };
}

// ---------------------------------------------------------------------------
// Checks on what the companion sends.

const TIERS = ['LIGHT', 'COMPUTE', 'FULL_WEIGHT'];
const REWARD_ADDRESS = /^orlu_[0-9a-f]{40}$/;
const TIMESTAMP = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$/;
const PEM_PUBLIC_KEY = /^-----BEGIN PUBLIC KEY-----\r?\n[A-Za-z0-9+/=\r\n]+-----END PUBLIC KEY-----\r?\n?$/;
const UINT64_MAX = (1n << 64n) - 1n;

const NODE_MEMBERS = [
  'companion_version', 'desired_tier', 'display_name', 'inference_url', 'node_id',
  'public_key_pem', 'region', 'relay_enabled', 'relay_url', 'reward_address',
];
const VAULT_MEMBERS = [
  'format', 'version', 'account_id', 'email_hash', 'wallet_address', 'kdf', 'n', 'r', 'p',
  'salt_b64', 'cipher', 'nonce_b64', 'ciphertext_b64', 'created_at',
];
const HEARTBEAT_MEMBERS = ['node_id', 'timestamp', 'sequence', 'companion_version', 'metrics', 'signature_b64'];

// Standard Base64 with padding, in its one canonical spelling; the bytes or null.
function decodeBase64(s) {
  if (typeof s !== 'string' || s.length % 4 !== 0 || !/^[A-Za-z0-9+/]*={0,2}$/.test(s)) return null;
  const bytes = Buffer.from(s, 'base64');
  return bytes.toString('base64') === s ? bytes : null;
}

const isString = (v) => typeof v === 'string';
const isNumberText = (text) => (v) => v instanceof NumberText && v.text === text;
const base64Of = (test) => (v) => {
  const bytes = decodeBase64(v);
  return bytes !== null && test(bytes.length);
};

// member -> [test, what it must be]
const NODE_RULES = {
  companion_version: [isString, 'a string'],
  desired_tier: [(v) => TIERS.includes(v), `one of ${TIERS.join(', ')}`],
  display_name: [isString, 'a string'],
  inference_url: [(v) => v === '', 'an empty string'],
  node_id: [isString, 'a string'],
  public_key_pem: [(v) => isString(v) && PEM_PUBLIC_KEY.test(v), 'a PEM PUBLIC KEY block'],
  region: [isString, 'a string'],
  relay_enabled: [(v) => typeof v === 'boolean', 'true or false'],
  relay_url: [isString, 'a string'],
  reward_address: [(v) => isString(v) && REWARD_ADDRESS.test(v), 'orlu_ and 40 lower-case hex digits'],
};
const VAULT_RULES = {
  format: [(v) => v === 'NARV_ORLU_ENCRYPTED_VAULT_V1', '"NARV_ORLU_ENCRYPTED_VAULT_V1"'],
  version: [isNumberText('1'), 'the number 1'],
  account_id: [isString, 'a string'],
  email_hash: [(v) => isString(v) && /^[0-9a-f]{64}$/.test(v), '64 lower-case hex digits'],
  wallet_address: [(v) => isString(v) && REWARD_ADDRESS.test(v), 'orlu_ and 40 lower-case hex digits'],
  kdf: [(v) => v === 'scrypt', '"scrypt"'],
  n: [isNumberText('32768'), 'the number 32768'],
  r: [isNumberText('8'), 'the number 8'],
  p: [isNumberText('1'), 'the number 1'],
  salt_b64: [base64Of((n) => n === 16), 'standard Base64 of 16 bytes'],
  cipher: [(v) => v === 'AES-256-GCM', '"AES-256-GCM"'],
  nonce_b64: [base64Of((n) => n === 12), 'standard Base64 of 12 bytes'],
  ciphertext_b64: [base64Of((n) => n >= 17), 'standard Base64 of at least 17 bytes'],
  created_at: [(v) => isString(v) && TIMESTAMP.test(v) && !Number.isNaN(Date.parse(v)), 'an RFC 3339 timestamp'],
};
const HEARTBEAT_RULES = {
  node_id: [isString, 'a string'],
  timestamp: [(v) => isString(v) || v instanceof NumberText, 'a string or a number'],
  sequence: [(v) => v instanceof NumberText && /^(0|[1-9][0-9]*)$/.test(v.text) && BigInt(v.text) <= UINT64_MAX,
    'an integer in 0..2^64-1'],
  companion_version: [isString, 'a string'],
  metrics: [(v) => v instanceof Map, 'an object'],
  signature_b64: [base64Of((n) => n === 64), 'standard Base64 of 64 bytes (88 characters)'],
};

// The first thing wrong with a record, or null. The members must be exactly
// `order`, in that order; each must pass its rule.
function recordProblem(value, what, order, rules) {
  if (!(value instanceof Map)) return `${what} must be a JSON object`;
  const keys = [...value.keys()];
  if (keys.join('\n') !== order.join('\n')) {
    return `${what} members must be exactly ${order.join(', ')} in this order; got ${keys.join(', ') || 'none'}`;
  }
  for (const [name, [test, mustBe]] of Object.entries(rules)) {
    if (!test(value.get(name))) return `${name} must be ${mustBe}`;
  }
  return null;
}

// node_id for an Ed25519 public key: "narv_" + the first 24 hex digits of
// sha256 of the raw 32-byte key.
export function nodeIdFor(publicKey) {
  const raw = publicKey.export({ type: 'spki', format: 'der' }).subarray(12);
  return 'narv_' + sha256(raw).toString('hex').slice(0, 24);
}

function ed25519Key(pem) {
  try {
    const key = createPublicKey({ key: pem, format: 'pem' });
    if (key.asymmetricKeyType !== 'ed25519') return null;
    if (key.export({ type: 'spki', format: 'der' }).length !== 44) return null;
    return key;
  } catch {
    return null;
  }
}

// ---------------------------------------------------------------------------
// Switchable failure modes.

const MODE_KINDS = ['delayMs', 'hang', 'redirect', 'hugeBody', 'endless', 'lie', 'truncate', 'status'];
const MODE_KEYS = new Set([...MODE_KINDS, 'body', 'contentType', 'then', 'times', 'withLength']);

const modeKind = (mode) => MODE_KINDS.find((k) => mode[k] !== undefined && mode[k] !== false);

// Throws on a mode this server does not know.
export function checkMode(mode, nested = false) {
  if (mode === null || typeof mode !== 'object' || Array.isArray(mode)) throw new TypeError('a mode is an object');
  for (const key of Object.keys(mode)) {
    if (!MODE_KEYS.has(key)) throw new TypeError(`unknown mode member ${key}`);
  }
  if (!modeKind(mode)) throw new TypeError(`a mode needs one of ${MODE_KINDS.join(', ')}`);
  if (mode.times !== undefined && (nested || !Number.isInteger(mode.times) || mode.times < 1)) {
    throw new TypeError('times must be a positive integer on the outer mode');
  }
  for (const key of ['delayMs', 'hugeBody', 'truncate']) {
    if (mode[key] !== undefined && !(Number.isInteger(mode[key]) && mode[key] >= 0)) {
      throw new TypeError(`${key} must be a non-negative integer`);
    }
  }
  if (mode.status !== undefined && !(Number.isInteger(mode.status) && mode.status >= 100 && mode.status <= 599)) {
    throw new TypeError('status must be an HTTP status code');
  }
  if (mode.redirect !== undefined && typeof mode.redirect !== 'string') throw new TypeError('redirect must be a URL');
  if (mode.then !== undefined) {
    if (mode.delayMs === undefined) throw new TypeError('then goes with delayMs');
    checkMode(mode.then, true);
  }
}

// ---------------------------------------------------------------------------
// The server.

const MAX_BODY = 1024 * 1024;
const STREAM_CHUNK = 64 * 1024;

function sendText(res, status, text, contentType, headers = {}) {
  const body = Buffer.from(text ?? '', 'utf8');
  const head = { ...headers };
  if (contentType) head['Content-Type'] = contentType;
  if (status !== 204 && status !== 304) head['Content-Length'] = body.length;
  res.writeHead(status, head);
  res.end(status === 204 || status === 304 ? undefined : body);
}

const sendJSON = (res, status, value, headers) =>
  sendText(res, status, typeof value === 'string' ? value : JSON.stringify(value), 'application/json', headers);

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size <= MAX_BODY) chunks.push(chunk);
    });
    req.on('end', () => resolve({ bytes: Buffer.concat(chunks), tooLarge: size > MAX_BODY }));
    req.on('close', () => resolve(null)); // no-op once 'end' resolved
    req.on('error', () => resolve(null));
  });
}

function manifestTextOf(manifest) {
  if (manifest === null || manifest === undefined) return null;
  if (typeof manifest === 'string') return manifest;
  if (Buffer.isBuffer(manifest)) return manifest.toString('utf8');
  return JSON.stringify(manifest, null, 2) + '\n';
}

const relayListOf = (list = []) => list.map((r) => (typeof r === 'string' ? { url: r } : { url: r.url }));

const hashPassword = (salt, password) => sha256(Buffer.concat([salt, Buffer.from(password, 'utf8')]));

// Options: port (0 picks one), host, shardsDir (the relay's files: <dir>/<checkpoint>/<id>.narvshard),
// manifest (text, object or null), relays (URLs or {url}), log (a function
// given one line per request), tls ({key, cert} in PEM: the server speaks
// HTTPS with that certificate, and its url begins with https).
export async function startCoordinationServer({ port = 0, host = '127.0.0.1', shardsDir, manifest, relays, log, tls } = {}) {
  const requests = [];
  const state = {
    accounts: new Map(), // e-mail as given -> {ID, Email, Role, created_at}
    tokens: new Map(), // token -> account ID
    nodes: new Map(), // node_id -> the registration, account_id, registered_at, last_sequence
    vaults: new Map(), // account ID -> {account_id, record, raw_body, stored_at}
    heartbeats: [], // accepted: {node_id, sequence, canonical, raw_body, metrics_order, received_at, body}
    violations: [], // refused: {method, path, status, error, received_at}
  };
  const passwords = new Map(); // account ID -> {salt, hash}
  const nodeKeys = new Map(); // node_id -> KeyObject
  const overrides = new Map(); // path -> {mode, remaining}
  let manifestText = manifestTextOf(manifest);
  let relayList = relayListOf(relays);
  let shardsRoot = shardsDir ? path.resolve(shardsDir) : null;

  const sockets = new Set();
  const sleepers = new Set();
  let closing = false;

  const sleep = (ms) => new Promise((resolve) => {
    const entry = { resolve };
    entry.timer = setTimeout(() => {
      sleepers.delete(entry);
      resolve();
    }, ms);
    sleepers.add(entry);
  });

  const accountById = (id) => [...state.accounts.values()].find((a) => a.ID === id);

  function refuse(ctx, status, error) {
    state.violations.push({ method: ctx.method, path: ctx.path, status, error, received_at: ctx.receivedAt });
    sendJSON(ctx.res, status, { error });
  }

  // The body as a parsed JSON value, or undefined after refusing it.
  function jsonBody(ctx) {
    if (ctx.tooLarge) return refuse(ctx, 413, 'body too large');
    const type = (ctx.req.headers['content-type'] ?? '').split(';')[0].trim().toLowerCase();
    if (type !== 'application/json') return refuse(ctx, 415, 'Content-Type must be application/json');
    let text;
    try {
      text = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(ctx.bytes);
    } catch {
      return refuse(ctx, 400, 'body is not valid UTF-8');
    }
    try {
      return parseJSONKeepNumbers(text);
    } catch (err) {
      return refuse(ctx, 400, `body is not valid JSON: ${err.message}`);
    }
  }

  function bearerAccount(ctx) {
    const m = /^Bearer +(\S+)$/i.exec(ctx.req.headers.authorization ?? '');
    const id = m && state.tokens.get(m[1]);
    return id ? accountById(id) : undefined;
  }

  function credentials(ctx) {
    const body = jsonBody(ctx);
    if (body === undefined) return undefined;
    if (!(body instanceof Map) || body.size !== 2 || !isString(body.get('email')) || !isString(body.get('password'))) {
      return refuse(ctx, 400, 'body must be an object with the strings email and password');
    }
    if (body.get('email') === '') return refuse(ctx, 400, 'email must not be empty');
    return { email: body.get('email'), password: body.get('password') };
  }

  function issueToken(ctx, account) {
    const token = 'tok_' + randomBytes(24).toString('hex');
    state.tokens.set(token, account.ID);
    const { ID, Email, Role } = account;
    sendJSON(ctx.res, 200, { ok: true, user: { ID, Email, Role }, token });
  }

  const handlers = {
    'POST /api/v1/auth/register'(ctx) {
      const cred = credentials(ctx);
      if (!cred) return;
      if (state.accounts.has(cred.email)) return refuse(ctx, 409, 'email already registered');
      const account = {
        ID: 'usr_' + randomBytes(8).toString('hex'),
        Email: cred.email.trim().toLowerCase(),
        Role: 'VOLUNTEER',
        created_at: new Date().toISOString(),
      };
      const salt = randomBytes(16);
      passwords.set(account.ID, { salt, hash: hashPassword(salt, cred.password) });
      state.accounts.set(cred.email, account);
      issueToken(ctx, account);
    },

    'POST /api/v1/auth/login'(ctx) {
      const cred = credentials(ctx);
      if (!cred) return;
      const account = state.accounts.get(cred.email);
      const pw = account && passwords.get(account.ID);
      if (!pw || !timingSafeEqual(pw.hash, hashPassword(pw.salt, cred.password))) {
        return refuse(ctx, 401, 'invalid email or password');
      }
      issueToken(ctx, account);
    },

    'POST /api/v1/nodes/register'(ctx) {
      const account = bearerAccount(ctx);
      if (!account) return refuse(ctx, 401, 'unauthorized');
      const body = jsonBody(ctx);
      if (body === undefined) return;
      const problem = recordProblem(body, 'node registration', NODE_MEMBERS, NODE_RULES);
      if (problem) return refuse(ctx, 400, problem);
      const key = ed25519Key(body.get('public_key_pem'));
      if (!key) return refuse(ctx, 400, 'public_key_pem must hold an Ed25519 public key');
      const expected = nodeIdFor(key);
      if (body.get('node_id') !== expected) {
        return refuse(ctx, 400, `node_id does not match the public key (expected ${expected})`);
      }
      const nodeId = expected;
      const previous = state.nodes.get(nodeId);
      const node = {
        ...toPlain(body),
        account_id: account.ID,
        registered_at: new Date().toISOString(),
        // Re-registering the same key keeps the sequence already seen.
        last_sequence: previous ? previous.last_sequence : null,
      };
      state.nodes.set(nodeId, node);
      nodeKeys.set(nodeId, key);
      sendJSON(ctx.res, 200, { ok: true, node_id: nodeId, status: 'REGISTERED', registered_at: node.registered_at });
    },

    'PUT /api/v1/account/vault'(ctx) {
      const account = bearerAccount(ctx);
      if (!account) return refuse(ctx, 401, 'unauthorized');
      const body = jsonBody(ctx);
      if (body === undefined) return;
      const problem = recordProblem(body, 'vault', VAULT_MEMBERS, VAULT_RULES);
      if (problem) return refuse(ctx, 400, problem);
      if (body.get('account_id') !== account.ID) {
        return refuse(ctx, 400, `account_id must be the signed-in account's ID (${account.ID})`);
      }
      state.vaults.set(account.ID, {
        account_id: account.ID,
        record: toPlain(body),
        raw_body: ctx.bytes.toString('utf8'),
        stored_at: new Date().toISOString(),
      });
      sendJSON(ctx.res, 200, { ok: true });
    },

    'POST /api/v1/nodes/heartbeat'(ctx) {
      const body = jsonBody(ctx);
      if (body === undefined) return;
      const problem = recordProblem(body, 'heartbeat', HEARTBEAT_MEMBERS, HEARTBEAT_RULES);
      if (problem) return refuse(ctx, 400, problem);
      const nodeId = body.get('node_id');
      const node = state.nodes.get(nodeId);
      if (!node) return refuse(ctx, 404, 'unknown node');
      const signed = new Map([...body].filter(([k]) => k !== 'signature_b64'));
      const canonical = canonicalJSON(signed);
      const signature = decodeBase64(body.get('signature_b64'));
      if (!verify(null, Buffer.from(canonical, 'utf8'), nodeKeys.get(nodeId), signature)) {
        return refuse(ctx, 401, 'invalid heartbeat signature');
      }
      const sequence = BigInt(body.get('sequence').text);
      if (node.last_sequence !== null && sequence <= BigInt(node.last_sequence)) {
        return refuse(ctx, 409, 'stale heartbeat sequence');
      }
      node.last_sequence = sequence.toString();
      state.heartbeats.push({
        node_id: nodeId,
        sequence: sequence.toString(),
        canonical,
        raw_body: ctx.bytes.toString('utf8'),
        metrics_order: [...body.get('metrics').keys()],
        received_at: ctx.receivedAt,
        body,
      });
      sendJSON(ctx.res, 200, `{"ok":true,"accepted_sequence":${sequence}}`);
    },

    'GET /api/v1/network/relays'(ctx) {
      sendJSON(ctx.res, 200, { relays: relayList });
    },

    'GET /api/v1/manifests/current'(ctx) {
      if (manifestText === null) return sendJSON(ctx.res, 404, { error: 'no current manifest' });
      sendText(ctx.res, 200, manifestText, 'application/json');
    },
  };

  // The file a /shards/ path names: {file}, or {status, error}.
  function shardFile(urlPath) {
    const segments = urlPath.slice('/shards/'.length).split('/');
    let decoded;
    try {
      decoded = segments.map(decodeURIComponent);
    } catch {
      return { status: 400, error: 'bad shard path' };
    }
    if (decoded.some((s) => s === '' || s === '.' || s === '..' || /[/\\\0]/.test(s))) {
      return { status: 400, error: 'bad shard path' };
    }
    const [checkpoint, name] = decoded;
    if (decoded.length !== 2 || !/^[A-Za-z0-9][A-Za-z0-9._-]*$/.test(checkpoint) ||
        !/^[A-Za-z0-9][A-Za-z0-9._-]*\.narvshard$/.test(name) || !shardsRoot) {
      return { status: 404, error: 'no such shard' };
    }
    const file = path.resolve(shardsRoot, checkpoint, name);
    if (!file.startsWith(shardsRoot + path.sep)) return { status: 400, error: 'bad shard path' };
    return { file };
  }

  // The relay. lie: right length, wrong bytes. truncate: the first N bytes
  // under the full Content-Length, then the connection is cut.
  async function serveShard(ctx, { lie = false, truncate } = {}) {
    const { res } = ctx;
    if (ctx.method !== 'GET' && ctx.method !== 'HEAD') {
      return sendJSON(res, 405, { error: 'method not allowed' }, { Allow: 'GET, HEAD' });
    }
    const found = shardFile(ctx.path);
    if (!found.file) {
      return found.status === 400 ? refuse(ctx, 400, found.error) : sendJSON(res, found.status, { error: found.error });
    }
    let stat;
    try {
      stat = await fs.promises.stat(found.file);
    } catch {
      stat = null;
    }
    if (!stat || !stat.isFile()) return sendJSON(res, 404, { error: 'no such shard' });
    const headers = { 'Content-Type': 'application/octet-stream', 'Content-Length': stat.size };
    if (ctx.method === 'HEAD') {
      res.writeHead(200, headers);
      return res.end();
    }
    if (!lie && truncate === undefined) {
      res.writeHead(200, headers);
      const stream = fs.createReadStream(found.file);
      stream.on('error', () => res.destroy());
      stream.pipe(res);
      return;
    }
    let data = await fs.promises.readFile(found.file);
    if (lie) data = data.map((b) => b ^ 0xff);
    if (truncate === undefined) {
      res.writeHead(200, headers);
      return res.end(data);
    }
    // Written straight to the socket so the cut comes exactly after N bytes.
    const head = 'HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n' +
      `Content-Length: ${stat.size}\r\nConnection: close\r\n\r\n`;
    const socket = ctx.req.socket;
    socket.write(Buffer.concat([Buffer.from(head, 'latin1'), data.subarray(0, truncate)]), () => socket.destroy());
  }

  // Writes `total` bytes (Infinity: until the client or the server goes away),
  // waiting for 'drain' whenever the socket's buffer is full.
  async function streamBytes(ctx, total, { prefix = '', contentType, withLength = false }) {
    const { res } = ctx;
    const headers = { 'Content-Type': contentType };
    if (withLength && Number.isFinite(total)) headers['Content-Length'] = total;
    res.writeHead(200, headers);
    const filler = Buffer.alloc(STREAM_CHUNK, 'x');
    let first = Buffer.from(prefix);
    let sent = 0;
    while (sent < total && !ctx.closed && !closing) {
      let chunk = first.length ? Buffer.concat([first, filler]) : filler;
      first = Buffer.alloc(0);
      if (total - sent < chunk.length) chunk = chunk.subarray(0, total - sent);
      sent += chunk.length;
      if (!res.write(chunk)) {
        await new Promise((resolve) => {
          const done = () => {
            res.off('drain', done);
            res.off('close', done);
            resolve();
          };
          res.on('drain', done);
          res.on('close', done);
        });
      }
    }
    if (!ctx.closed && !closing) res.end();
  }

  // truncate with a body: `status` (200 unless given) announcing the whole
  // body in its Content-Length, then only its first `keep` bytes before the
  // connection is cut.
  function sendCut(ctx, status, text, keep, contentType = 'application/json') {
    const body = Buffer.from(text, 'utf8');
    const head = `HTTP/1.1 ${status} ${http.STATUS_CODES[status] ?? 'Status'}\r\n` +
      `Content-Type: ${contentType}\r\nContent-Length: ${body.length}\r\nConnection: close\r\n\r\n`;
    const socket = ctx.req.socket;
    socket.write(Buffer.concat([Buffer.from(head, 'latin1'), body.subarray(0, keep)]), () => socket.destroy());
  }

  async function applyMode(ctx, mode) {
    ctx.override = modeKind(mode);
    switch (modeKind(mode)) {
      case 'delayMs':
        await sleep(mode.delayMs);
        if (ctx.closed || closing) return;
        return mode.then ? applyMode(ctx, mode.then) : route(ctx);
      case 'hang':
        return; // never answered; close() destroys the socket
      case 'redirect':
        return sendText(ctx.res, mode.status ?? 302, mode.body ?? '', null, { Location: mode.redirect });
      case 'hugeBody':
        return streamBytes(ctx, mode.hugeBody, {
          prefix: '{"a":"', contentType: mode.contentType ?? 'application/json', withLength: mode.withLength,
        });
      case 'endless':
        return streamBytes(ctx, Infinity, { contentType: mode.contentType ?? 'application/octet-stream' });
      case 'lie':
      case 'truncate':
        if (mode.truncate !== undefined && mode.body !== undefined) {
          return sendCut(ctx, mode.status ?? 200, mode.body, mode.truncate, mode.contentType);
        }
        return serveShard(ctx, { lie: Boolean(mode.lie), truncate: mode.truncate });
      case 'status':
        return sendText(ctx.res, mode.status, mode.body ?? '',
          mode.contentType === undefined ? 'application/json' : mode.contentType);
    }
  }

  function takeOverride(urlPath) {
    const entry = overrides.get(urlPath);
    if (!entry) return null;
    if (--entry.remaining <= 0) overrides.delete(urlPath);
    return entry.mode;
  }

  async function route(ctx) {
    if (ctx.path.startsWith('/shards/')) return serveShard(ctx);
    const handler = handlers[`${ctx.method} ${ctx.path}`];
    if (handler) return handler(ctx);
    const allowed = Object.keys(handlers).filter((k) => k.endsWith(` ${ctx.path}`)).map((k) => k.split(' ')[0]);
    if (allowed.length) return sendJSON(ctx.res, 405, { error: 'method not allowed' }, { Allow: allowed.join(', ') });
    sendJSON(ctx.res, 404, { error: 'not found' });
  }

  const api = {
    setOverride(urlPath, mode) {
      if (typeof urlPath !== 'string' || !urlPath.startsWith('/')) throw new TypeError('an override path starts with /');
      if (mode === null || mode === undefined) return void overrides.delete(urlPath);
      checkMode(mode);
      const { times, ...rest } = mode;
      overrides.set(urlPath, { mode: rest, remaining: times ?? Infinity });
    },
    clearOverrides(urlPath) {
      if (urlPath === undefined) overrides.clear();
      else overrides.delete(urlPath);
    },
    setManifest(textOrObjectOrNull) {
      manifestText = manifestTextOf(textOrObjectOrNull);
    },
    setRelays(list) {
      relayList = relayListOf(list);
    },
    setShardsDir(dir) {
      shardsRoot = dir ? path.resolve(dir) : null;
    },
    // What GET /__test/state answers.
    snapshot() {
      return {
        accounts: [...state.accounts.values()],
        nodes: [...state.nodes.values()],
        vaults: [...state.vaults.values()],
        heartbeats: state.heartbeats.map(({ body, ...rest }) => rest),
        violations: state.violations,
      };
    },
  };

  async function control(ctx) {
    const { res } = ctx;
    let body = {};
    if (ctx.bytes.length) {
      try {
        body = JSON.parse(ctx.bytes.toString('utf8'));
      } catch {
        return sendJSON(res, 400, { error: 'body is not valid JSON' });
      }
    }
    const ok = () => sendJSON(res, 200, { ok: true });
    try {
      switch (`${ctx.method} ${ctx.path}`) {
        case 'GET /__test/requests':
          return sendJSON(res, 200, requests);
        case 'DELETE /__test/requests':
          requests.length = 0;
          return ok();
        case 'GET /__test/state':
          return sendJSON(res, 200, api.snapshot());
        case 'POST /__test/override':
          api.setOverride(body.path, body.mode);
          return ok();
        case 'DELETE /__test/override':
          api.clearOverrides(body?.path);
          return ok();
        case 'POST /__test/relays':
          if (!Array.isArray(body.relays)) throw new TypeError('relays must be a list');
          api.setRelays(body.relays);
          return ok();
        case 'POST /__test/manifest':
          api.setManifest(body.none ? null : body.manifest);
          return ok();
        default:
          return sendJSON(res, 404, { error: 'not found' });
      }
    } catch (err) {
      return sendJSON(res, 400, { error: err.message });
    }
  }

  async function handle(req, res) {
    const receivedAt = new Date().toISOString();
    const q = req.url.indexOf('?');
    const ctx = {
      req,
      res,
      method: req.method,
      path: q < 0 ? req.url : req.url.slice(0, q),
      query: q < 0 ? '' : req.url.slice(q + 1),
      receivedAt,
      closed: false,
    };
    res.on('close', () => {
      ctx.closed = true;
      if (log) {
        const outcome = res.writableFinished ? String(res.statusCode) : 'no reply';
        log(`${ctx.method} ${req.url} -> ${outcome}${ctx.override ? ` (override: ${ctx.override})` : ''}`);
      }
    });
    const body = await readBody(req);
    if (!body) return;
    Object.assign(ctx, body);
    if (ctx.path.startsWith('/__test/')) return control(ctx);
    requests.push({
      method: ctx.method,
      path: ctx.path,
      query: ctx.query,
      headers: { ...req.headers },
      rawBody: body.bytes.toString('utf8'),
      receivedAt,
    });
    const mode = takeOverride(ctx.path);
    return mode ? applyMode(ctx, mode) : route(ctx);
  }

  const onRequest = (req, res) => {
    handle(req, res).catch((err) => {
      process.stderr.write(`coordination server: ${err.stack}\n`);
      if (!res.headersSent) sendJSON(res, 500, { error: 'internal error' });
      else res.destroy();
    });
  };
  const server = tls ? https.createServer({ key: tls.key, cert: tls.cert }, onRequest) : http.createServer(onRequest);
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      server.off('error', reject);
      resolve();
    });
  });
  const actualPort = server.address().port;
  let closed;

  return {
    url: `${tls ? 'https' : 'http'}://${host.includes(':') ? `[${host}]` : host}:${actualPort}`,
    port: actualPort,
    requests,
    state,
    ...api,
    // Stops listening and destroys every open socket, hanging ones included.
    close() {
      closed ??= new Promise((resolve) => {
        closing = true;
        for (const s of sleepers) {
          clearTimeout(s.timer);
          s.resolve();
        }
        sleepers.clear();
        server.close(() => resolve());
        for (const socket of sockets) socket.destroy();
      });
      return closed;
    },
  };
}

// ---------------------------------------------------------------------------
// Command line.

const USAGE = 'usage: coordination-server.mjs [--port N] [--shards DIR] [--manifest FILE] [--relay URL ...] [--demo]';

function parseArgs(argv) {
  const opts = { port: 0, relays: [], demo: false };
  for (let k = 0; k < argv.length; k++) {
    const arg = argv[k];
    const value = () => {
      if (k + 1 >= argv.length) throw new Error(`${arg} needs a value`);
      return argv[++k];
    };
    if (arg === '--port') {
      opts.port = Number(value());
      if (!Number.isInteger(opts.port) || opts.port < 0 || opts.port > 65535) throw new Error('bad --port');
    } else if (arg === '--shards') opts.shardsDir = value();
    else if (arg === '--manifest') opts.manifestFile = value();
    else if (arg === '--relay') opts.relays.push(value());
    else if (arg === '--demo') opts.demo = true;
    else throw new Error(`unknown argument ${arg}`);
  }
  return opts;
}

async function main(argv) {
  let opts;
  try {
    opts = parseArgs(argv);
  } catch (err) {
    process.stderr.write(`${err.message}\n${USAGE}\n`);
    process.exit(2);
  }
  const demoDir = opts.demo ? fs.mkdtempSync(path.join(os.tmpdir(), 'narv-demo-')) : null;
  const srv = await startCoordinationServer({
    port: opts.port,
    shardsDir: demoDir ? path.join(demoDir, 'shards') : opts.shardsDir,
    manifest: opts.manifestFile ? fs.readFileSync(opts.manifestFile, 'utf8') : null,
    relays: opts.relays,
    log: (line) => process.stderr.write(`${new Date().toISOString()} ${line}\n`),
  });
  if (demoDir) {
    const cp = buildDemoCheckpoint(demoDir, { urlBase: srv.url });
    srv.setManifest(cp.manifestText);
    srv.setRelays([srv.url, ...opts.relays]);
    process.stderr.write(`demo checkpoint ${cp.manifest.checkpoint_id}: ${cp.manifest.shard_count} shards, ` +
      `${cp.manifest.total_bytes} bytes, in ${demoDir}\n`);
  }
  let stopping = false;
  const stop = async () => {
    if (stopping) return;
    stopping = true;
    await srv.close();
    if (demoDir) fs.rmSync(demoDir, { recursive: true, force: true });
    process.exit(0);
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
  process.stdout.write(`coordination server listening on ${srv.url}\n`);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  await main(process.argv.slice(2));
}
