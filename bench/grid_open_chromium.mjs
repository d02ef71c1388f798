// The grid's opening time in the serve door: `lumavesta serve` on a data directory whose
// tasks.json holds N rows (bench/grid_tasks.mjs), Debian's chromium on its URL, the
// generate page on the studio, then a click on the grid tab, timed in the page
// (bench/grid_open_page.js). Run by hand through bench/grid_open.sh; never in CI.
//
//   node bench/grid_open_chromium.mjs LUMAVESTA_BIN RUNS N...
//
// Prints "serve N ms cpu-ms" per run: the wall time in the page, and the CPU time
// chromium's renderer spent meanwhile (what the machine's load inflates least).
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'ui', 'package.json'));
const { chromium } = require('playwright-core');

const [bin, runs, ...sizes] = process.argv.slice(2);
if (!bin || !(Number(runs) > 0) || sizes.length === 0) {
  console.error('usage: grid_open_chromium.mjs LUMAVESTA_BIN RUNS N...');
  process.exit(2);
}
// CPU ticks (USER_HZ) of this node's chromium renderers.
function rendererTicks() {
  const all = [];
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      all.push({ pid: Number(d), ppid: Number(f[1]), ticks: Number(f[11]) + Number(f[12]), cmd: readFileSync(`/proc/${d}/cmdline`, 'utf8') });
    } catch {
      // gone meanwhile
    }
  }
  const mine = new Set([process.pid]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const p of all) if (!mine.has(p.pid) && mine.has(p.ppid)) (mine.add(p.pid), (grew = true));
  }
  return all.filter((p) => mine.has(p.pid) && p.cmd.includes('--type=renderer')).reduce((s, p) => s + p.ticks, 0);
}
const timer = readFileSync(path.join(here, 'grid_open_page.js'), 'utf8');

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--no-first-run', '--disable-quic'],
});

// One serve process on a fresh data directory per size, so that no save of the last
// size's page lands on the next one's tasks.json.
async function timeSize(n) {
  const dataDir = mkdtempSync(path.join(tmpdir(), 'lv-grid-'));
  writeFileSync(path.join(dataDir, 'agreement.json'),
    JSON.stringify({ version: 1, accepted: { version: 1, acceptedAt: Date.now(), source: 'bundled' } }));
  writeFileSync(path.join(dataDir, 'tasks.json'), execFileSync('node', [path.join(here, 'grid_tasks.mjs'), String(n)]));
  const server = spawn(bin, ['serve', '--port', '0'], {
    env: { ...process.env, LUMAVESTA_DATA_DIR: dataDir, LUMAVESTA_CREDENTIALS: 'memory' },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const page = await browser.newPage({ viewport: { width: 1280, height: 820 } });
  try {
    const url = await new Promise((resolve, reject) => {
      let buf = '';
      server.stdout.on('data', (c) => {
        buf += c;
        const m = /^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+$/m.exec(buf);
        if (m) resolve(m[0]);
      });
      server.on('exit', () => reject(new Error('serve ended early')));
    });
    await page.goto(url);
    const origin = new URL(url).origin;
    for (let i = 0; i < Number(runs); i++) {
      writeFileSync(path.join(dataDir, 'appearance.json'), JSON.stringify({ generateMode: 'studio' }));
      await page.goto(`${origin}/`);
      await page.click('[data-sidebar] [data-page="generate"]');
      await page.waitForSelector('[data-generate-page][data-mode="studio"]');
      await new Promise((r) => setTimeout(r, 500));
      const before = rendererTicks();
      const ms = await page.evaluate(`(${timer})(${Number(n)})`);
      console.log(`serve ${n} ${ms} ${(rendererTicks() - before) * 10}`);
    }
  } finally {
    await page.close();
    server.kill('SIGTERM');
    await new Promise((r) => (server.exitCode === null ? server.once('exit', r) : r()));
    rmSync(dataDir, { recursive: true, force: true });
  }
}

try {
  for (const n of sizes) await timeSize(Number(n));
} finally {
  await browser.close();
}
