// Starts the real companion binary on a free loopback port with its own
// temporary home, and talks to it over raw HTTP.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const BIN = process.env.NARV_BIN ?? path.resolve(import.meta.dirname, '../../build/narv-companion');
export const VERSION = '0.1.0B-node-unlimited-wide-ui';

// With NARV_BIN_WINDOWS=1 the binary is the Windows program run under Wine
// (NARV_BIN=scripts/wine-narv.sh): it takes and shows paths in Windows form,
// where the host's root is drive Z:. binPath gives a host path in the form
// the binary is given and prints; it leaves paths alone otherwise.
export const WINDOWS_BIN = process.env.NARV_BIN_WINDOWS === '1';
export function binPath(p) {
  return WINDOWS_BIN ? `Z:${path.resolve(p).replaceAll('/', '\\')}` : p;
}

// The Linux program, to compare the Windows one with (tests that need both
// run only when NARV_BIN_WINDOWS=1).
export const LINUX_BIN = process.env.NARV_LINUX_BIN ?? path.resolve(import.meta.dirname, '../../build/narv-companion');

// LOCALAPPDATA (a host directory), from which the program finds its default
// home, for the programs started until restore() is called. The Linux
// program reads it from its environment: pass `env` along. Wine gives a
// Windows program the value in its prefix's registry instead
// (HKCU\Volatile Environment, filled from the prefix's user profile), so
// for the Windows program it is set there, through Wine's reg.exe, and
// restore() puts the previous value back. Wine forgets that key when its
// server ends: run with one that stays up (scripts/wine-tests.sh starts
// `wineserver -p` in the prefix).
export function useLocalAppData(dir) {
  if (!WINDOWS_BIN) return { env: { LOCALAPPDATA: dir }, restore() {} };
  const key = 'HKCU\\Volatile Environment';
  const reg = (...args) => {
    const r = spawnSync(BIN, args, { env: { ...process.env, NARV_WIN_EXE: 'reg' }, encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`reg ${args.join(' ')}: ${r.status} ${r.stdout}${r.stderr}`);
    return r.stdout;
  };
  const old = /LOCALAPPDATA\s+REG_\w+\s+(.*)/.exec(reg('query', key, '/v', 'LOCALAPPDATA'))?.[1].trim();
  reg('add', key, '/v', 'LOCALAPPDATA', '/t', 'REG_SZ', '/d', binPath(dir), '/f');
  let restored = false;
  return {
    env: {},
    restore() {
      if (restored || !old) return;
      restored = true;
      reg('add', key, '/v', 'LOCALAPPDATA', '/t', 'REG_SZ', '/d', old, '/f');
    },
  };
}

export function tempHome() {
  return mkdtempSync(path.join(os.tmpdir(), 'narv-it-'));
}

// Ports for the companions under test: 20000 up to the kernel's range of
// ports for outgoing connections (32768 on Linux by default), never inside
// it. A connect() to a port of that range on which nothing listens yet can
// meet itself (TCP simultaneous open, when the kernel picks the same port as
// the connection's own): a wait for the companion would then end before it
// listens, and the companion's bind could fail on the port the wait holds.
const [PORT_LOW, PORT_END] = (() => {
  try {
    const low = Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]);
    if (low > 21000) return [20000, Math.min(low, 40000)];
  } catch {
    // not Linux: the default below
  }
  return [20000, 32768];
})();

// A port that nothing listens on right now.
export async function freePort() {
  for (;;) {
    const port = PORT_LOW + Math.floor(Math.random() * (PORT_END - PORT_LOW));
    const free = await new Promise((resolve) => {
      const srv = net.createServer();
      srv.once('error', () => resolve(false));
      srv.listen(port, '127.0.0.1', () => srv.close(() => resolve(true)));
    });
    if (free) return port;
  }
}

// Runs the binary to completion; resolves with its exit code and output.
// `bin` is the program to run (BIN by default).
export function runBinary(args, { env = {}, timeoutMs = 10000, cwd, bin = BIN } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(bin, args, { cwd, env: { ...process.env, BROWSER: 'true', ...env } });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`timed out: ${args.join(' ')}\n${stderr}`));
    }, timeoutMs);
    child.on('error', reject);
    child.on('close', (code) => {
      clearTimeout(timer);
      resolve({ code, stdout, stderr });
    });
  });
}

// Resolves once the child listens on `port`; throws when it ends first (with
// what `stderr` gives of its standard error) or after `deadlineMs`. A
// connection that met itself (its own port is `port`) does not count.
export async function waitForPort(port, child, deadlineMs, stderr = () => '') {
  const end = Date.now() + deadlineMs;
  while (Date.now() < end) {
    if (child.exitCode !== null || child.signalCode !== null) {
      throw new Error(`companion exited with ${child.exitCode ?? child.signalCode}: ${stderr()}`);
    }
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1');
      s.once('connect', () => {
        const self = s.localPort === port;
        s.destroy();
        resolve(!self);
      });
      s.once('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 10));
  }
  throw new Error(`companion did not listen on ${port}`);
}

// A running companion. stop() kills it and removes its home (unless kept).
// `cwd` is its working directory (the test's by default). With
// homeFlag: false no -home is given: the program picks its default home
// (from LOCALAPPDATA), which `home` then names for the caller.
export async function startCompanion({ home, env = {}, args = [], cwd, homeFlag = true } = {}) {
  const ownHome = !home;
  home ??= tempHome();
  const port = await freePort();
  const homeArgs = homeFlag ? ['-home', binPath(home)] : [];
  const child = spawn(BIN, [...homeArgs, '-port', String(port), ...args], {
    env: { ...process.env, BROWSER: 'true', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
    cwd,
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  child.stdout.resume();
  await waitForPort(port, child, 10000, () => stderr);
  return {
    port,
    home,
    child,
    base: `http://127.0.0.1:${port}`,
    get stderr() { return stderr; },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const closed = new Promise((r) => child.once('close', r));
        child.kill('SIGKILL');
        await closed;
      }
      if (ownHome) rmSync(home, { recursive: true, force: true });
    },
  };
}

// Sends raw bytes and collects everything the server sends back until it
// closes the connection or `idleMs` pass without data.
export function rawRequest(port, bytes, { idleMs = 500 } = {}) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1');
    let data = Buffer.alloc(0);
    let timer;
    const finish = () => { clearTimeout(timer); s.destroy(); resolve(data.toString('latin1')); };
    const arm = () => { clearTimeout(timer); timer = setTimeout(finish, idleMs); };
    s.on('connect', () => { s.write(bytes); arm(); });
    s.on('data', (d) => { data = Buffer.concat([data, d]); arm(); });
    s.on('end', finish);
    s.on('close', finish);
    s.on('error', (e) => (data.length ? finish() : reject(e)));
  });
}

// One HTTP request with node's http module; resolves with status, headers, body.
export async function request(base, pathname, { method = 'GET', headers = {}, body } = {}) {
  const { request: httpRequest } = await import('node:http');
  const url = new URL(base);
  return new Promise((resolve, reject) => {
    const req = httpRequest(
      { host: url.hostname, port: url.port, path: pathname, method, headers, agent: false },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () =>
          resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }),
        );
      },
    );
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}
