// SIGINT (or SIGTERM, the first argument) while a shard download is in
// flight from a slow relay (10 KiB/s): the process should end at once and
// leave only the shard's ".partial". Prints the time to exit and the files.
//
//   NARV_BIN=build/narv-companion node scripts/interrupt-during-download.mjs [SIGINT|SIGTERM]
import { spawn } from 'node:child_process';
import { generateKeyPairSync } from 'node:crypto';
import { existsSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
const T = path.resolve(import.meta.dirname, "../tests");
const { buildDemoCheckpoint, startCoordinationServer } = await import(path.join(T, 'integration/coordination-server.mjs'));
const { freePort } = await import(path.join(T, 'lib/companion.mjs'));
const sig = process.argv[2] ?? 'SIGINT';
const work = mkdtempSync(path.join(os.tmpdir(), 'narv-sig-'));
const cp = buildDemoCheckpoint(work, { checkpointId: 'ckpt-sig', chunkSize: 256 * 1024, files: [{ path: 'a.bin', size: 256 * 1024 }] });
let requested = null;
const relay = http.createServer((req, res) => {
  requested = req.url;
  res.writeHead(200, { 'Content-Length': 256 * 1024, 'Content-Type': 'application/octet-stream' });
  const t = setInterval(() => res.write(Buffer.alloc(1024, 7)), 100);  // 10 KiB/s
  res.on('close', () => clearInterval(t));
});
await new Promise((r) => relay.listen(0, '127.0.0.1', r));
const relayURL = `http://127.0.0.1:${relay.address().port}`;
const server = await startCoordinationServer({ shardsDir: cp.shardsDir });
server.setManifest(cp.manifestText);
server.setRelays([relayURL]);
const home = mkdtempSync(path.join(os.tmpdir(), 'narv-sig-home-'));
const { privateKey } = generateKeyPairSync('ed25519');
writeFileSync(path.join(home, 'node-private.pem'), privateKey.export({ type: 'pkcs8', format: 'pem' }));
writeFileSync(path.join(home, 'config.json'), JSON.stringify({ server_url: server.url, node_id: 'narv_000000000000000000000001',
  desired_tier: 'LIGHT', data_dir: path.join(home, 'data'), max_storage_bytes: 0, auto_sync: true }, null, 2));
const port = await freePort();
const child = spawn(process.env.NARV_BIN, ['--home', home, '--port', String(port)], { stdio: ['ignore', 'ignore', 'inherit'] });
const dir = path.join(home, 'data', 'shards', 'ckpt-sig');
const start = Date.now();
while (!(existsSync(dir) && readdirSync(dir).some((f) => f.endsWith('.partial')))) {
  if (Date.now() - start > 20000) { console.log('no download started'); process.exit(2); }
  await new Promise((r) => setTimeout(r, 50));
}
await new Promise((r) => setTimeout(r, 500));
const t0 = Date.now();
const exited = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })));
child.kill(sig);
const how = await exited;
console.log(`${sig}: exited after ${Date.now() - t0} ms`, how, 'files:', readdirSync(dir));
relay.closeAllConnections(); relay.close(); await server.close();
rmSync(work, { recursive: true, force: true });
rmSync(home, { recursive: true, force: true });
