// The serve door's idle cost: `lumavesta serve` on a fresh data directory, Debian's
// chromium on its URL, then each page of the app in turn, left alone, while the CPU
// time of chromium's renderer and GPU processes is read from /proc. Run by hand through
// bench/idle_cpu.sh; never part of the tests.
//
//   node bench/idle_cpu_chromium.mjs LUMAVESTA_BIN SECONDS PAGE...
//
// Prints "page renderer% gpu% renderer-MiB  floor renderer% gpu% renderer-MiB" per page,
// in per cent of one core; the floor is the same browser on a blank page.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { acceptAgreement, below, launchChromium, processes, serveEnv, startServe, ticksOf, usage, VIEWPORT } from './chromium_lib.mjs';

const [bin, seconds, ...pages] = process.argv.slice(2);
if (!bin || !(Number(seconds) > 0) || pages.length === 0) usage('idle_cpu_chromium.mjs LUMAVESTA_BIN SECONDS PAGE...');
const SETTLE_MS = 5000;
const TICKS = 100; // USER_HZ

// CPU ticks of our chromium's renderer and GPU processes (descendants of this node).
function chromiumTicks() {
  const mine = below(process.pid, processes());
  const of = (type) => mine.filter((p) => p.cmd.includes(`--type=${type}`));
  const rss = (p) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${p.pid}/status`, 'utf8'))?.[1] ?? 0);
  return {
    renderer: ticksOf(of('renderer')),
    gpu: ticksOf(of('gpu-process')),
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
acceptAgreement(dataDir);
const { server, url: serving } = startServe(bin, serveEnv(dataDir));
const url = await serving;
const browser = await launchChromium();
try {
  const page = await browser.newPage({ viewport: VIEWPORT });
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
