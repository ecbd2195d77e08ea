// A re-setup killed at every rename and every removal it makes (strace kills
// the real binary there), then a plain restart: the node is wholly the old one or wholly the
// new one, its heartbeats are accepted, and the previous wallet survives.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createPrivateKey, createPublicKey } from 'node:crypto';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { BIN, freePort, request, startCompanion, tempHome, waitForPort } from '../lib/companion.mjs';
import { nodeIdFor, startCoordinationServer } from './coordination-server.mjs';

const probe = spawnSync('strace', ['-f', '-qq', '-o', '/dev/null', '-e', 'trace=rename', '-e', 'inject=rename:error=EPERM:when=1', 'true']);
const skip = probe.error ? 'strace is not installed (apt-get install strace)'
  : probe.status !== 0 ? `strace cannot trace here: ${String(probe.stderr).trim()}` : false;

const post = (base, p, body) =>
  request(base, p, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
const wait = (ms) => new Promise((r) => setTimeout(r, ms));

const PASSWORD = 'correct horse battery';
const EMAIL = 'crash@example.org';

// The companion under strace, killed by SIGKILL at the n-th call of `syscall`
// by any one of its threads.
async function startKilledAt(home, syscall, n) {
  const port = await freePort();
  const child = spawn('strace', ['-f', '-qq', '-o', '/dev/null', '-e', `trace=${syscall}`,
    '-e', `inject=${syscall}:signal=SIGKILL:when=${n}`, BIN, '-home', home, '-port', String(port)],
    {
    env: {
      ...process.env,
      BROWSER: 'true',
      // LeakSanitizer cannot work under strace's ptrace.
      ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'detect_leaks=0'].filter(Boolean).join(':'),
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  child.stderr.resume();
  const exited = new Promise((r) => child.once('close', r));
  await waitForPort(port, child, 15000);
  return {
    base: `http://127.0.0.1:${port}`,
    exited,
    // strace leaves a still running program behind when it goes; end the program itself.
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const kids = readFileSync(`/proc/${child.pid}/task/${child.pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean);
        for (const k of kids) process.kill(Number(k), 'SIGKILL');
      }
      await exited;
    },
  };
}

// What the home says: the node of config.json, of the key file and of the vault.
async function homeState(c) {
  const cfg = JSON.parse(readFileSync(path.join(c.home, 'config.json'), 'utf8'));
  const pem = readFileSync(path.join(c.home, 'node-private.pem'), 'utf8');
  const pub = createPublicKey(createPrivateKey(pem));
  const reveal = await post(c.base, '/api/vault/reveal', { password: PASSWORD });
  assert.equal(reveal.status, 200, reveal.body);
  return { cfg, pem, vault: readFileSync(path.join(c.home, 'narv-orlu-vault.json'), 'utf8'),
    keyNode: nodeIdFor(pub), keyPublic: pub.export({ type: 'spki', format: 'pem' }),
    vaultAddress: JSON.parse(reveal.body).reward_address };
}

describe('a re-setup killed at any rename or removal', { skip }, () => {
  let server;
  let home;
  before(async () => {
    server = await startCoordinationServer();
    home = tempHome();
    const c = await startCompanion({ home });
    const r = await post(c.base, '/api/setup', { serverURL: server.url, email: EMAIL, password: PASSWORD, register: true });
    assert.equal(r.status, 200, r.body);
    await c.stop();
  });
  after(async () => server?.close());

  test('leaves the old node or the new one, which then heartbeats', { timeout: 240000 }, async (t) => {
    const outcomes = { rename: [], unlink: [] };
    for (const syscall of Object.keys(outcomes)) for (let n = 1; n <= 30; n++) {
      const at = `kill at ${syscall} ${n}`;
      const files = (f) => readdirSync(home).filter(f);
      const bakBefore = files((f) => f.endsWith('.bak'));
      const old = {
        key: readFileSync(path.join(home, 'node-private.pem'), 'utf8'),
        vault: readFileSync(path.join(home, 'narv-orlu-vault.json'), 'utf8'),
        node: JSON.parse(readFileSync(path.join(home, 'config.json'), 'utf8')).node_id,
      };

      // The run loop's first heartbeat is refused, so that it saves nothing:
      // the only renames are then those of the setup, on one thread.
      const beats = server.requests.filter((q) => q.path === '/api/v1/nodes/heartbeat').length;
      server.setOverride('/api/v1/nodes/heartbeat', { status: 503, body: '{"error":"busy"}', times: 1 });
      const traced = await startKilledAt(home, syscall, n);
      while (server.requests.filter((q) => q.path === '/api/v1/nodes/heartbeat').length === beats) await wait(20);
      const reply = await post(traced.base, '/api/setup', { serverURL: server.url, email: EMAIL, password: PASSWORD, register: false })
        .catch((e) => ({ status: 0, body: String(e) }));
      const killed = reply.status !== 200;
      if (killed) await traced.exited;
      else await traced.stop();

      // A plain restart: the home must be whole again, and the server must
      // accept the heartbeats of whichever node it holds.
      const c = await startCompanion({ home });
      try {
        const status = JSON.parse((await request(c.base, '/api/status')).body);
        assert.equal(status.configured, true);
        const beat = await post(c.base, '/api/heartbeat', {});
        assert.equal(beat.body, '{"ok":true}\n', at);
        const s = await homeState(c);
        assert.equal(s.keyNode, s.cfg.node_id, `${at}: key and config`);
        assert.equal(s.keyPublic, s.cfg.node_public_pem);
        assert.equal(s.vaultAddress, s.cfg.reward_address, `${at}: vault and config`);
        assert.equal(status.node_id, s.cfg.node_id);
        assert.deepEqual(files((f) => f.endsWith('.setup') || f.endsWith('.tmp') || f === 'setup-commit.json'), [], at);

        const replaced = s.cfg.node_id !== old.node;
        if (!killed) assert.equal(s.cfg.node_id, JSON.parse(reply.body).node_id);
        const newBak = files((f) => f.endsWith('.bak') && !bakBefore.includes(f)).sort();
        if (replaced) {
          // The previous wallet is kept beside the new one, owner-only.
          assert.equal(newBak.length, 2, newBak.join());
          const keyBak = newBak.find((f) => f.startsWith('node-private.pem.'));
          const vaultBak = newBak.find((f) => f.startsWith('narv-orlu-vault.json.'));
          assert.match(keyBak, /^node-private\.pem\.\d{8}T\d{6}Z(\.\d+)?\.bak$/);
          assert.equal(readFileSync(path.join(home, keyBak), 'utf8'), old.key);
          assert.equal(readFileSync(path.join(home, vaultBak), 'utf8'), old.vault);
          // Completed at the restart, or only its last copy left to remove.
          if (killed) assert.match(c.stderr, /completed a setup that was interrupted while replacing its files\n|removed .*config\.json\.previous\.setup left by an interrupted setup\n/);
        } else {
          assert.equal(s.pem, old.key);
          assert.equal(s.vault, old.vault);
          assert.deepEqual(newBak, []);
          assert.doesNotMatch(c.stderr, /completed a setup/);
        }
        outcomes[syscall].push(killed ? (replaced ? 'completed' : 'rolled back') : 'done');
      } finally {
        await c.stop();
      }
      if (!killed) break;
    }
    for (const [syscall, list] of Object.entries(outcomes)) t.diagnostic(`kills at ${syscall} 1..${list.length - 1}: ${list.join(', ')}`);
    // Kills before and after the first target was replaced, then a setup
    // that ran through; kills while cleaning up leave the new node.
    assert.equal(outcomes.rename.at(-1), 'done', outcomes.rename.join());
    assert.ok(outcomes.rename.includes('rolled back') && outcomes.rename.includes('completed'), outcomes.rename.join());
    assert.equal(outcomes.unlink.at(-1), 'done', outcomes.unlink.join());
    assert.ok(outcomes.unlink.includes('completed'), outcomes.unlink.join());
  });
});
