// Starts and stops Node.js processes on behalf of a unit-test binary that
// cannot do it itself: the Windows build of the tests runs under Wine, where
// a Windows process can neither read a Linux child's output nor signal it.
// The binary finds this service through NARV_TEST_NODE_SPAWNER (see
// tests/unit/coordination_server.h); scripts/wine-unit-tests.sh runs it.
//
//   node tests/unit/node-spawner.mjs
//     prints "node spawner listening on http://127.0.0.1:PORT" on stdout.
//   POST /spawn {"args": [...]}  starts `node ...args` (stdout piped, stderr
//     discarded) and answers {"id": "N", "line": "<its first stdout line>"}
//     once that line is there or the process ended.
// Processes start in this service's working directory: run it where the test
// binary runs, so that relative paths (the binary knows its sources relative
// to its build directory) mean the same to both. An argument that is a
// Windows path (Z:\work\x, C:\users\...) is turned into the host's path.
//   POST /kill/N                 kills process N and answers {} once it ended.
// On SIGINT/SIGTERM every process still running is killed.
import { execFileSync, spawn } from 'node:child_process';
import http from 'node:http';

const children = new Map();
let nextID = 1;

// Wine shows the host's root as drive Z:; other drives live in the prefix,
// which winepath knows.
function hostPath(arg) {
  if (!/^[A-Za-z]:[\\/]/.test(arg)) return arg;
  if (/^[Zz]:/.test(arg)) return arg.slice(2).replaceAll('\\', '/');
  try {
    return execFileSync('winepath', ['-u', arg], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
  } catch {
    return arg;
  }
}

function firstLine(child) {
  return new Promise((resolve) => {
    let text = '';
    const done = () => {
      const end = text.indexOf('\n');
      resolve(end < 0 ? text : text.slice(0, end));
    };
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) {
        child.stdout.removeAllListeners('data');
        child.stdout.resume(); // keep draining so the child never blocks
        done();
      }
    });
    child.once('exit', done);
    child.once('error', done);
  });
}

function kill(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    child.once('exit', () => resolve());
    child.kill('SIGKILL');
  });
}

function reply(res, status, value) {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify(value));
}

const server = http.createServer(async (req, res) => {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  try {
    if (req.method === 'POST' && req.url === '/spawn') {
      const { args } = JSON.parse(Buffer.concat(chunks).toString('utf8'));
      if (!Array.isArray(args) || !args.every((a) => typeof a === 'string')) {
        return reply(res, 400, { error: 'args must be an array of strings' });
      }
      const child = spawn(process.execPath, args.map(hostPath), { stdio: ['ignore', 'pipe', 'ignore'] });
      const id = String(nextID++);
      children.set(id, child);
      child.once('exit', () => children.delete(id));
      return reply(res, 200, { id, line: await firstLine(child) });
    }
    const m = /^\/kill\/(\d+)$/.exec(req.url);
    if (req.method === 'POST' && m) {
      const child = children.get(m[1]);
      if (child) await kill(child);
      return reply(res, 200, {});
    }
    reply(res, 404, { error: 'not found' });
  } catch (err) {
    reply(res, 400, { error: String(err.message) });
  }
});

const stop = async () => {
  await Promise.all([...children.values()].map(kill));
  process.exit(0);
};
process.on('SIGINT', stop);
process.on('SIGTERM', stop);

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`node spawner listening on http://127.0.0.1:${server.address().port}\n`);
});
