// The serve door of bench/chat_stream.sh: `lumavesta serve` on a data directory from
// bench/chat_data.mjs whose relay is the bench's loopback server, Debian's chromium on its
// URL, and per run and size one answer streamed into a new chat (bench/chat_stream_page.js),
// with the ambient orbs and without; beside it the floor page of the same server streaming
// the same text in a browser of its own. Run by hand through bench/chat_stream.sh.
//
//   node bench/chat_stream_chromium.mjs LUMAVESTA_BIN RELAY_PORT RUNS SIZE...
//
// Prints "serve SIZE app|no-orbs|floor WALL-ms CPU-ms AFTER-ms" per run: CPU is the time
// chromium's renderers of that browser spent from the click (or the floor's start) to the
// answer's end, AFTER what they spent from there until idle again; each run starts idle.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { here, launchChromium, processes, rendererTicks, serveEnv, sleep, startServe, stopServe, usage, VIEWPORT } from './chromium_lib.mjs';

const [bin, relayPort, runs, ...sizes] = process.argv.slice(2);
if (!bin || !relayPort || !(Number(runs) > 0) || sizes.length === 0) usage('chat_stream_chromium.mjs LUMAVESTA_BIN RELAY_PORT RUNS SIZE...');

// Until the renderers of a browser have been idle for 2 s (at most one tick in each half
// second), at most 15 s, as bench/lib.sh's quiet.
async function quiet(pid) {
  for (let i = 0, idle = 0; i < 30 && idle < 4; i++) {
    const t = rendererTicks(pid);
    await sleep(500);
    idle = rendererTicks(pid) - t <= 1 ? idle + 1 : 0;
  }
}

// One run: idle first, then fn timed; prints its line.
async function measure(pid, prefix, fn) {
  await quiet(pid);
  const t0 = rendererTicks(pid);
  const ms = await fn();
  const t1 = rendererTicks(pid);
  await quiet(pid);
  console.log(`${prefix} ${ms} ${(t1 - t0) * 10} ${(rendererTicks(pid) - t1) * 10}`);
}

const children = () => new Set(processes().filter((p) => p.ppid === process.pid).map((p) => p.pid));

// A browser and the pid of its own process.
async function launch() {
  const before = children();
  const browser = await launchChromium();
  const pid = [...children()].find((p) => !before.has(p));
  return { browser, pid };
}

const timer = readFileSync(path.join(here, 'chat_stream_page.js'), 'utf8');
const dataDir = mkdtempSync(path.join(tmpdir(), 'lv-chat-stream-'));
const env = serveEnv(dataDir, 'file');
execFileSync('node', [path.join(here, 'chat_data.mjs'), dataDir]);
execFileSync(bin, ['invoke', 'save_channel', JSON.stringify({
  config: { id: 'custom-default', kind: 'custom', name: '基准', baseUrl: `http://127.0.0.1:${relayPort}/v1` },
  apiKey: 'sk-bench', clearKey: false,
})], { env, stdio: ['ignore', 'ignore', 'inherit'] });

const { server, url: serving } = startServe(bin, env);
const app = await launch();
const floor = await launch();
try {
  const url = await serving;
  const page = await app.browser.newPage({ viewport: VIEWPORT });
  await page.goto(url);
  await page.click('[data-sidebar] [data-page="chat"]');
  await page.waitForSelector('[data-chat-page][data-loaded]');
  const floorPage = await floor.browser.newPage({ viewport: VIEWPORT });
  // One answer first, not counted: the first one loads and compiles the markdown renderer.
  await page.evaluate(`(${timer})('short', false)`);
  for (let run = 0; run < Number(runs); run++) {
    for (const size of sizes) {
      for (const [label, hide] of [['app', false], ['no-orbs', true]]) {
        await measure(app.pid, `serve ${size} ${label}`, () => page.evaluate(`(${timer})(${JSON.stringify(size)}, ${hide})`));
      }
      await floorPage.goto(`http://localhost:${relayPort}/floor.html?size=${size}`);
      await floorPage.evaluate('window.__ready');
      await measure(floor.pid, `serve ${size} floor`, () => floorPage.evaluate('window.__start()'));
    }
  }
} finally {
  await app.browser.close();
  await floor.browser.close();
  await stopServe(server);
  rmSync(dataDir, { recursive: true, force: true });
}
