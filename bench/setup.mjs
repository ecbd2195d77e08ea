// Times POST /api/setup end to end and compares it with the wallet work it
// contains: one Derive and one EncryptVault, timed by narv_bench. Run by
// bench/setup.sh, which starts the coordination server and the companion.
//
//   node bench/setup.mjs COMPANION_URL SERVER_URL RUNS NARV_BENCH COMPANION_PID
//
// Each setup registers a new account and backs the vault up to the server
// (register true, cloudBackup true). One unmeasured setup comes first: it
// also starts the companion's run loop, whose first heartbeat and sync are
// let finish before the measured ones. Then each round runs narv_bench once
// (BM_WalletDerive and BM_WalletEncryptVault) and one setup, so that load
// from other processes falls on both sides; the medians are compared.
import { execFile } from 'node:child_process';
import { readFileSync } from 'node:fs';
import http from 'node:http';

const [companionURL, serverURL, runsArg, benchBin, pidArg] = process.argv.slice(2);
const RUNS = Number(runsArg);
const LIMIT = Number(process.env.SETUP_RATIO_LIMIT ?? 1.3);
if (!companionURL || !serverURL || !Number.isInteger(RUNS) || RUNS < 1 || !benchBin || !pidArg) {
  console.error('usage: node bench/setup.mjs COMPANION_URL SERVER_URL RUNS NARV_BENCH COMPANION_PID');
  process.exit(2);
}

// CPU time (user + system, all threads) the companion has used, in ms.
const TICK_MS = 10; // USER_HZ is 100 on Linux
function companionCpuMs() {
  const stat = readFileSync(`/proc/${pidArg}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) * TICK_MS;
}

// One narv_bench run of the two wallet cases: {name: {real, cpu}} in ms.
let bench = null;
process.on('SIGTERM', () => {
  if (!bench) process.exit(143);
  bench.once('exit', () => process.exit(143));
  bench.kill('SIGTERM');
});
function walletOnce() {
  const toMs = { ns: 1e-6, us: 1e-3, ms: 1, s: 1e3 };
  return new Promise((resolve, reject) => {
    bench = execFile(benchBin, ['--benchmark_filter=^BM_Wallet(Derive|EncryptVault)/', '--benchmark_format=json'],
      { maxBuffer: 16 << 20 }, (err, stdout) => {
        bench = null;
        if (err) return reject(err);
        const out = {};
        for (const b of JSON.parse(stdout).benchmarks) {
          if (b.error_occurred) return reject(new Error(`${b.run_name}: ${b.error_message}`));
          out[b.run_name.replace(/\/real_time$/, '')] = { real: b.real_time * toMs[b.time_unit], cpu: b.process_cpu_ms };
        }
        if (!out.BM_WalletDerive || !out.BM_WalletEncryptVault) {
          return reject(new Error('narv_bench has no BM_WalletDerive / BM_WalletEncryptVault'));
        }
        resolve(out);
      });
  });
}

function post(base, path, body) {
  const url = new URL(base);
  const data = Buffer.from(JSON.stringify(body));
  return new Promise((resolve, reject) => {
    const req = http.request(
      {
        host: url.hostname, port: url.port, path, method: 'POST', agent: false,
        headers: { 'content-type': 'application/json', 'content-length': data.length },
      },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString('utf8') }));
      },
    );
    req.on('error', reject);
    req.end(data);
  });
}

let account = 0;
async function setupOnce() {
  const body = {
    serverURL,
    email: `bench-${process.pid}-${++account}@example.org`,
    password: 'benchmark account password',
    vaultPassword: '',
    register: true,
    cloudBackup: true,
    desiredTier: 'LIGHT',
    displayName: 'bench node',
    region: 'Spain',
    dataDir: '',
    maxStorageGB: 0,
    autoSync: true,
  };
  const cpu0 = companionCpuMs();
  const start = process.hrtime.bigint();
  const reply = await post(companionURL, '/api/setup', body);
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  const cpu = companionCpuMs() - cpu0;
  if (reply.status !== 200) throw new Error(`setup answered ${reply.status}: ${reply.body}`);
  const parsed = JSON.parse(reply.body);
  if (parsed.ok !== true || !/^orlu_[0-9a-f]{40}$/.test(parsed.reward_address)) {
    throw new Error(`unexpected setup reply: ${reply.body}`);
  }
  return { ms, cpu };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const fmt = (x) => x.toFixed(1);

await setupOnce();
await new Promise((r) => setTimeout(r, 500));
const setups = [];
const derive = [];
const encrypt = [];
for (let k = 0; k < RUNS; k++) {
  const w = await walletOnce();
  derive.push(w.BM_WalletDerive);
  encrypt.push(w.BM_WalletEncryptVault);
  setups.push(await setupOnce());
}

const wall = setups.map((s) => s.ms);
const setup = median(wall);
const wallet = median(derive.map((d) => d.real)) + median(encrypt.map((e) => e.real));
const ratio = setup / wallet;
// CPU: the companion's during the setups (10 ms ticks, so summed over the
// runs) against the benchmark's per iteration.
const setupCpu = setups.reduce((a, s) => a + s.cpu, 0) / RUNS;
const walletCpu = median(derive.map((d) => d.cpu)) + median(encrypt.map((e) => e.cpu));
console.log(`setup (register + vault backup), ${RUNS} runs: median ${fmt(setup)} ms ` +
            `(min ${fmt(Math.min(...wall))}, max ${fmt(Math.max(...wall))}); samples ${wall.map(fmt).join(' ')}`);
console.log(`Derive ${fmt(median(derive.map((d) => d.real)))} ms + EncryptVault ` +
            `${fmt(median(encrypt.map((e) => e.real)))} ms = ${fmt(wallet)} ms (narv_bench, medians of ${RUNS} runs)`);
console.log(`cpu: companion ${fmt(setupCpu)} ms per setup, Derive + EncryptVault ${fmt(walletCpu)} ms ` +
            `(ratio ${(setupCpu / walletCpu).toFixed(3)}, for information)`);
console.log(`ratio setup / (Derive + EncryptVault) ${ratio.toFixed(3)}  ${ratio <= LIMIT ? 'PASS' : 'FAIL'} (<= ${LIMIT})`);
console.log(`RATIO setup/(Derive+EncryptVault) ${ratio.toFixed(3)} <= ${LIMIT}`);
