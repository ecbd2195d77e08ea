// Shard download during a sync cycle against `curl | tee | sha256sum`, which
// does the same work (fetch, store, hash), from the same server in one run.
// Also reports the companion's peak resident memory after the cycle.
import { execFile, spawn } from 'node:child_process';
import { promisify } from 'node:util';
import { generateKeyPairSync } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { buildDemoCheckpoint, startCoordinationServer } from '../tests/integration/coordination-server.mjs';
import { BIN, freePort } from '../tests/lib/companion.mjs';

const sizeMiB = Number(process.env.DOWNLOAD_MIB ?? 256);
const rounds = Number(process.env.DOWNLOAD_ROUNDS ?? 3);
const work = mkdtempSync(path.join(os.tmpdir(), 'narv-download-'));
const wait = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

let server;
try {
  const cp = buildDemoCheckpoint(path.join(work, 'src'), {
    checkpointId: 'bench', chunkSize: sizeMiB * 1024 * 1024, files: [{ path: 'w.bin', size: sizeMiB * 1024 * 1024 }],
  });
  server = await startCoordinationServer({ shardsDir: cp.shardsDir, manifest: cp.manifestText });
  const shard = cp.manifest.shards[0];
  const url = `${server.url}/shards/bench/${shard.id}.narvshard`;
  server.setRelays([server.url]);

  const curlTimes = [];
  const oursTimes = [];
  let peakKiB = 0;
  for (let round = 0; round < rounds; round++) {
    const out = path.join(work, 'curl.out');
    let t = process.hrtime.bigint();
    // Asynchronously: the server runs in this very process.
    const { stdout } = await promisify(execFile)('bash', ['-c', `curl -sf '${url}' | tee '${out}' | sha256sum`]);
    const digest = stdout.split(' ')[0];
    curlTimes.push(Number(process.hrtime.bigint() - t) / 1e6);
    if (digest !== shard.sha256) throw new Error('curl fetched the wrong bytes');
    rmSync(out);

    const home = mkdtempSync(path.join(work, 'home-'));
    const { privateKey } = generateKeyPairSync('ed25519');
    writeFileSync(path.join(home, 'node-private.pem'), privateKey.export({ type: 'pkcs8', format: 'pem' }));
    writeFileSync(path.join(home, 'config.json'), JSON.stringify({
      server_url: server.url, node_id: 'narv_bench', desired_tier: 'FULL_WEIGHT', data_dir: path.join(home, 'data'), auto_sync: true,
    }));
    server.requests.length = 0;
    const port = await freePort();
    const child = spawn(BIN, ['-home', home, '-port', String(port)], { env: { ...process.env, BROWSER: 'true' }, stdio: 'ignore' });
    let status;
    for (;;) {
      await wait(20);
      try {
        status = await (await fetch(`http://127.0.0.1:${port}/api/status`)).json();
        if (status.last_sync) break;
      } catch { /* not listening yet */ }
    }
    const started = server.requests.find((r) => r.path.startsWith('/shards/'));
    const ms = Date.parse(status.last_sync) - Date.parse(started.receivedAt);
    oursTimes.push(ms);
    const hwm = /VmHWM:\s+(\d+)/.exec(readFileSync(`/proc/${child.pid}/status`, 'utf8'));
    peakKiB = Math.max(peakKiB, Number(hwm[1]));
    if (status.metrics.verified_shards !== 1) throw new Error('the companion did not store the shard');
    child.kill('SIGKILL');
    rmSync(home, { recursive: true, force: true });
  }
  const mibps = (ms) => (sizeMiB / (ms / 1000)).toFixed(0);
  const ratio = median(curlTimes) / median(oursTimes);
  console.log(`shard of ${sizeMiB} MiB, ${rounds} rounds, load ${os.loadavg()[0].toFixed(2)}`);
  console.log(`curl | tee | sha256sum: median ${median(curlTimes).toFixed(0)} ms (${mibps(median(curlTimes))} MiB/s)`);
  console.log(`companion sync download: median ${median(oursTimes).toFixed(0)} ms (${mibps(median(oursTimes))} MiB/s)`);
  console.log(`throughput ratio companion/curl: ${ratio.toFixed(2)}  ${ratio >= 0.9 ? 'PASS' : 'FAIL'} (target >= 0.9)`);
  console.log(`companion peak RSS after the cycle: ${(peakKiB / 1024).toFixed(1)} MiB  ${peakKiB <= 32 * 1024 ? 'PASS' : 'FAIL'} (target <= 32 MiB)`);
  console.log(`RATIO download/curl-tee-sha256sum ${ratio.toFixed(2)} >= 0.9`);
  console.log(`RATIO download-peak-RSS-MiB ${(peakKiB / 1024).toFixed(1)} <= 32`);
} finally {
  await server?.close();
  rmSync(work, { recursive: true, force: true });
}
