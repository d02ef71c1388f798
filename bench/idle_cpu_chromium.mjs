// The serve door's idle cost: `lumavesta serve` on a fresh data directory, Debian's
// chromium on its URL, then each page of the app in turn, left alone, while the CPU
// time of chromium's renderer and GPU processes is read from /proc. Run by hand through
// bench/idle_cpu.sh; never part of the tests.
//
//   node bench/idle_cpu_chromium.mjs LUMAVESTA_BIN SECONDS PAGE...
//
// Prints "page renderer% gpu% renderer-MiB  floor renderer% gpu% renderer-MiB" per page,
// in per cent of one core; the floor is the same browser on a blank page.
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'ui', 'package.json'));
const { chromium } = require('playwright-core');

const [bin, seconds, ...pages] = process.argv.slice(2);
if (!bin || !(Number(seconds) > 0) || pages.length === 0) {
  console.error('usage: idle_cpu_chromium.mjs LUMAVESTA_BIN SECONDS PAGE...');
  process.exit(2);
}
const SETTLE_MS = 5000;
const TICKS = 100; // USER_HZ

function procs() {
  const out = [];
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const cmd = readFileSync(`/proc/${d}/cmdline`, 'utf8');
      out.push({ pid: Number(d), ppid: Number(f[1]), ticks: Number(f[11]) + Number(f[12]), cmd });
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

// CPU ticks of our chromium's renderer and GPU processes (descendants of this node).
function chromiumTicks() {
  const all = procs();
  const mine = new Set([process.pid]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const p of all) if (!mine.has(p.pid) && mine.has(p.ppid)) (mine.add(p.pid), (grew = true));
  }
  const of = (type) => all.filter((p) => mine.has(p.pid) && p.cmd.includes(`--type=${type}`));
  const rss = (p) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${p.pid}/status`, 'utf8'))?.[1] ?? 0);
  return {
    renderer: of('renderer').reduce((s, p) => s + p.ticks, 0),
    gpu: of('gpu-process').reduce((s, p) => s + p.ticks, 0),
    rssKiB: of('renderer').reduce((s, p) => s + rss(p), 0),
  };
}

// Runs in the page: the frame's own button for a page, clicked once it is drawn (the
// frame is held undrawn for a moment after it mounts); true when it was clicked.
function goPage(id) {
  const shown = (b) => !!b && b.offsetParent !== null;
  const button = id === 'home'
    ? [...document.querySelectorAll('.brand')].find(shown)
    : document.querySelector(`[data-sidebar] [data-page="${id}"]`);
  if (!shown(button)) return false;
  button.click();
  return true;
}

const dataDir = mkdtempSync(path.join(tmpdir(), 'lv-idle-'));
writeFileSync(path.join(dataDir, 'agreement.json'),
  JSON.stringify({ version: 1, accepted: { version: 1, acceptedAt: Date.now(), source: 'bundled' } }));
const server = spawn(bin, ['serve', '--port', '0'], {
  env: { ...process.env, LUMAVESTA_DATA_DIR: dataDir, LUMAVESTA_CREDENTIALS: 'memory' },
  stdio: ['ignore', 'pipe', 'inherit'],
});
const url = await new Promise((resolve, reject) => {
  let buf = '';
  server.stdout.on('data', (c) => {
    buf += c;
    const m = /^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+$/m.exec(buf);
    if (m) resolve(m[0]);
  });
  server.on('exit', () => reject(new Error('serve ended early')));
});
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--no-first-run', '--disable-quic'],
});
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 820 } });
  // The floor: the same renderer on a blank page, before the app is opened.
  await page.setContent(`<html><body style="margin:0;background:#f2f2f7"><div style="position:fixed;left:50%;top:50%;
    width:40px;height:40px;margin:-20px;background:#ff3b30"></div></body></html>`);
  const floor = await idle();
  await page.goto(url);
  await page.waitForSelector('[data-page]');
  // "renderer% gpu% renderer-MiB" of the page as it is, left alone.
  async function idle() {
    await page.mouse.move(640, 810);
    await new Promise((r) => setTimeout(r, SETTLE_MS));
    const a = chromiumTicks();
    await new Promise((r) => setTimeout(r, Number(seconds) * 1000));
    const b = chromiumTicks();
    const pct = (k) => ((100 * (b[k] - a[k])) / TICKS / Number(seconds)).toFixed(1);
    return `${pct('renderer')} ${pct('gpu')} ${Math.round(b.rssKiB / 1024)}`;
  }
  for (const id of pages) {
    await page.waitForFunction(goPage, id);
    await page.waitForSelector(`main[data-page="${id}"]`);
    console.log(`${id} ${await idle()}  floor ${floor}`);
  }
} finally {
  await browser.close();
  server.kill('SIGTERM');
  rmSync(dataDir, { recursive: true, force: true });
}
