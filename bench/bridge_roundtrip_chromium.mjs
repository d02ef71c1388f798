// The serve door's bridge round trip as the page sees it, from inside
// Debian's chromium. Run by hand through bench/bridge_roundtrip.sh; never
// part of the tests.
//
//   node bench/bridge_roundtrip_chromium.mjs URL [CALLS]
//
// URL is what `lumavesta serve` printed. The page is opened (the token
// becomes the cookie), then a loop inside the page opens its own WebSocket
// to /__bridge and times CALLS sequential app_quit_cancel calls with
// performance.now(). Two pages are measured:
//   page      the application's own page, as served;
//   isolated  a blank page on the same origin made cross-origin isolated by
//             the harness (COOP/COEP added by a route, not by the server),
//             so performance.now() runs at 5 us instead of 100 us. A page
//             fulfilled by the harness counts as non-local to chromium, so
//             this one runs in a second browser with local network access
//             checks off, carrying the cookie of the first.
// Prints "label calls mean p50 p99 max" in microseconds per page.
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'ui', 'package.json'));
const { chromium } = require('playwright-core');

const url = process.argv[2];
const calls = Number(process.argv[3] ?? 10000);
if (!url || !(calls > 0)) {
  console.error('usage: bridge_roundtrip_chromium.mjs URL [CALLS]');
  process.exit(2);
}
const origin = new URL(url).origin;

function stats(label, us) {
  us.sort((a, b) => a - b);
  const at = (q) => us[Math.round(q * (us.length - 1))];
  const mean = us.reduce((s, v) => s + v, 0) / us.length;
  console.log(`${label} ${us.length} ${mean.toFixed(2)} ${at(0.5).toFixed(2)} ${at(0.99).toFixed(2)} ${us[us.length - 1].toFixed(2)}`);
}

// Runs in the page: sequential calls over a fresh bridge socket; every reply
// is parsed and checked, as the page's own client does.
async function loop({ calls, warmup }) {
  const ws = new WebSocket(`ws://${location.host}/__bridge`);
  await new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = () => reject(new Error('bridge socket failed'));
  });
  let waiting = null;
  ws.onmessage = (e) => {
    const m = JSON.parse(e.data);
    if (m.t !== 'reply') return;
    const w = waiting;
    waiting = null;
    if (!w || m.id !== w.id || m.ok !== true || m.value !== null) {
      w?.reject(new Error('unexpected reply ' + e.data));
      return;
    }
    w.resolve(performance.now());
  };
  const us = [];
  const started = performance.now();
  for (let i = 0; i < warmup + calls; i++) {
    const id = i + 1;
    const done = new Promise((resolve, reject) => (waiting = { id, resolve, reject }));
    const t0 = performance.now();
    ws.send(JSON.stringify({ t: 'invoke', id, cmd: 'app_quit_cancel', args: {} }));
    const t1 = await done;
    if (i >= warmup) us.push((t1 - t0) * 1000);
  }
  const total = (performance.now() - started) * 1000;
  ws.close();
  return { us, total, isolated: self.crossOriginIsolated };
}

const flags = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];
const launch = (extra = []) =>
  chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: [...flags, ...extra] });

const warmup = 500;
let cookies;
const browser = await launch();
try {
  const context = await browser.newContext();
  const page = await context.newPage();
  page.on('pageerror', (e) => console.error('page error:', e.message));
  await page.goto(url, { waitUntil: 'load' });
  // Let the application's own start-up calls settle first.
  await page.waitForTimeout(2000);
  cookies = await context.cookies();
  const app = await page.evaluate(loop, { calls, warmup });
  stats('chromium-page', app.us);
  console.error(`chromium-page: ${calls + warmup} calls in ${(app.total / 1000).toFixed(0)} ms, crossOriginIsolated=${app.isolated}`);
} finally {
  await browser.close();
}

const second = await launch(['--disable-features=LocalNetworkAccessChecks']);
try {
  const context = await second.newContext();
  await context.addCookies(cookies);
  const blank = await context.newPage();
  await blank.route(`${origin}/__bench_blank`, (route) =>
    route.fulfill({
      status: 200,
      contentType: 'text/html',
      headers: { 'Cross-Origin-Opener-Policy': 'same-origin', 'Cross-Origin-Embedder-Policy': 'require-corp' },
      body: '<!doctype html><title>bench</title>',
    }),
  );
  await blank.goto(`${origin}/__bench_blank`);
  const iso = await blank.evaluate(loop, { calls, warmup });
  if (!iso.isolated) console.error('chromium-isolated: page is not cross-origin isolated; timer is coarse');
  stats('chromium-isolated', iso.us);
  console.error(`chromium-isolated: ${calls + warmup} calls in ${(iso.total / 1000).toFixed(0)} ms, crossOriginIsolated=${iso.isolated}`);
} finally {
  await second.close();
}
