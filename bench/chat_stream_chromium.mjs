// The serve door of bench/chat_stream.sh: `lumavesta serve` on a data directory from
// bench/chat_data.mjs whose relay is the bench's loopback server, Debian's chromium on its
// URL, and per run and size one answer streamed into a new chat (bench/chat_stream_page.js),
// with the ambient orbs and without; beside it the floor page of the same server streaming
// the same text in a browser of its own. Run by hand through bench/chat_stream.sh.
//
//   node bench/chat_stream_chromium.mjs LUMAVESTA_BIN RELAY_PORT RUNS SIZE...
//
// Prints "serve SIZE app|no-orbs|floor WALL-ms CPU-ms" per run: CPU is the time chromium's
// renderers of that browser spent from the click (or the floor's start) to the answer's end.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'ui', 'package.json'));
const { chromium } = require('playwright-core');

const [bin, relayPort, runs, ...sizes] = process.argv.slice(2);
if (!bin || !relayPort || !(Number(runs) > 0) || sizes.length === 0) {
  console.error('usage: chat_stream_chromium.mjs LUMAVESTA_BIN RELAY_PORT RUNS SIZE...');
  process.exit(2);
}

function processes() {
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
  return all;
}
const children = () => new Set(processes().filter((p) => p.ppid === process.pid).map((p) => p.pid));

// CPU ticks (USER_HZ) of the renderers below one browser process.
function rendererTicks(root) {
  const all = processes();
  const mine = new Set([root]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const p of all) if (!mine.has(p.pid) && mine.has(p.ppid)) (mine.add(p.pid), (grew = true));
  }
  return all.filter((p) => mine.has(p.pid) && p.cmd.includes('--type=renderer')).reduce((s, p) => s + p.ticks, 0);
}

const ARGS = ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
  '--disable-sync', '--no-first-run', '--disable-quic'];
// A browser and the pid of its own process.
async function launch() {
  const before = children();
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ARGS });
  const pid = [...children()].find((p) => !before.has(p));
  return { browser, pid };
}

const timer = readFileSync(path.join(here, 'chat_stream_page.js'), 'utf8');
const dataDir = mkdtempSync(path.join(tmpdir(), 'lv-chat-stream-'));
const env = { ...process.env, LUMAVESTA_DATA_DIR: dataDir, LUMAVESTA_CREDENTIALS: 'file' };
execFileSync('node', [path.join(here, 'chat_data.mjs'), dataDir]);
execFileSync(bin, ['invoke', 'save_channel', JSON.stringify({
  config: { id: 'custom-default', kind: 'custom', name: '基准', baseUrl: `http://127.0.0.1:${relayPort}/v1` },
  apiKey: 'sk-bench', clearKey: false,
})], { env, stdio: ['ignore', 'ignore', 'inherit'] });

const server = spawn(bin, ['serve', '--port', '0'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
const app = await launch();
const floor = await launch();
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
  const page = await app.browser.newPage({ viewport: { width: 1280, height: 820 } });
  await page.goto(url);
  await page.click('[data-sidebar] [data-page="chat"]');
  await page.waitForSelector('[data-chat-page][data-loaded]');
  const floorPage = await floor.browser.newPage({ viewport: { width: 1280, height: 820 } });
  for (let run = 0; run < Number(runs); run++) {
    for (const size of sizes) {
      for (const [label, hide] of [['app', false], ['no-orbs', true]]) {
        await new Promise((r) => setTimeout(r, 500));
        const before = rendererTicks(app.pid);
        const ms = await page.evaluate(`(${timer})(${JSON.stringify(size)}, ${hide})`);
        console.log(`serve ${size} ${label} ${ms} ${(rendererTicks(app.pid) - before) * 10}`);
      }
      await floorPage.goto(`http://localhost:${relayPort}/floor.html?size=${size}`);
      await floorPage.evaluate('window.__ready');
      await new Promise((r) => setTimeout(r, 500));
      const before = rendererTicks(floor.pid);
      const ms = await floorPage.evaluate('window.__start()');
      console.log(`serve ${size} floor ${ms} ${(rendererTicks(floor.pid) - before) * 10}`);
    }
  }
} finally {
  await app.browser.close();
  await floor.browser.close();
  server.kill('SIGTERM');
  await new Promise((r) => (server.exitCode === null ? server.once('exit', r) : r()));
  rmSync(dataDir, { recursive: true, force: true });
}
