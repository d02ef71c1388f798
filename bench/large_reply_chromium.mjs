// The page side of bench/large_reply.sh; never part of the tests.
//   node --experimental-websocket bench/large_reply_chromium.mjs URL RUNS MB
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const [url, runsText, mb] = process.argv.slice(2);
const runs = Number(runsText);
if (!url || !(runs > 0)) {
  console.error('usage: large_reply_chromium.mjs URL RUNS MB');
  process.exit(2);
}

// Runs in the page: one uncounted read, then RUNS replies, each parsed as the
// page's client does, and RUNS parses of the text alone.
async function measure({ runs }) {
  const ws = new WebSocket(`ws://${location.host}/__bridge`);
  await new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = () => reject(new Error('bridge socket failed'));
  });
  // Events go to every page; only our reply's head is looked at before the parse.
  let waiting = null;
  ws.onmessage = (e) => {
    if (waiting && e.data.startsWith(waiting.head)) waiting.resolve(e.data);
  };
  const read = (id) =>
    new Promise((resolve) => {
      waiting = { head: `{"id":${id},`, resolve };
      ws.send(JSON.stringify({ t: 'invoke', id, cmd: 'read_data_json', args: { fileName: 'big.json' } }));
    });
  const rowsOf = (text, id) => {
    const m = JSON.parse(text);
    if (m.t !== 'reply' || m.id !== id || m.ok !== true) throw new Error('bad reply');
    return m.value.rows.length;
  };
  const text = await read(1);
  const rows = rowsOf(text, 1);
  const reply = [];
  const floor = [];
  for (let i = 0; i < runs; i++) {
    let t0 = performance.now();
    rowsOf(await read(i + 2), i + 2);
    reply.push(performance.now() - t0);
    t0 = performance.now();
    rowsOf(text, 1);
    floor.push(performance.now() - t0);
  }
  ws.close();
  return { reply, floor, rows };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

// Chromium is driven over its own DevTools socket with Runtime.evaluate alone:
// Playwright turns on the Network domain, which copies every frame it sees to
// the driver and so multiplies the time of a large message.
const profile = mkdtempSync(path.join(tmpdir(), 'large-reply-'));
const browser = spawn('/usr/bin/chromium', [
  '--headless=new', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
  '--disable-sync', '--no-first-run', '--remote-debugging-port=0', `--user-data-dir=${profile}`, url,
], { stdio: 'ignore', detached: true });  // a process group of its own, ended whole below
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
try {
  let port = '';
  for (let i = 0; i < 300 && !port; i++) {
    try {
      port = readFileSync(path.join(profile, 'DevToolsActivePort'), 'utf8').split('\n')[0];
    } catch {
      await sleep(100);
    }
  }
  if (!port) throw new Error('chromium opened no DevTools port');
  let target;
  for (let i = 0; i < 300 && !target; i++) {
    const list = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
    target = list.find((t) => t.type === 'page' && t.url.startsWith(new URL(url).origin));
    if (!target) await sleep(100);
  }
  if (!target) throw new Error('the page did not open');
  const ws = new WebSocket(target.webSocketDebuggerUrl);
  await new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = () => reject(new Error('DevTools socket failed'));
  });
  let nextId = 1;
  const pending = new Map();
  ws.onmessage = (e) => {
    const m = JSON.parse(e.data);
    pending.get(m.id)?.(m);
    pending.delete(m.id);
  };
  const evaluate = (expression) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, (m) => {
        if (m.error || m.result.exceptionDetails) reject(new Error(JSON.stringify(m.error ?? m.result.exceptionDetails)));
        else resolve(m.result.result.value);
      });
      ws.send(JSON.stringify({ id, method: 'Runtime.evaluate', params: { expression, awaitPromise: true, returnByValue: true } }));
    });
  for (let i = 0; i < 300; i++) {
    if (await evaluate(`document.readyState === 'complete' && location.pathname === '/'`)) break;
    await sleep(100);
  }
  // The application's own start-up calls settle first.
  await sleep(2000);
  const r = await evaluate(`(${measure})({ runs: ${runs} })`);
  const a = median(r.reply);
  const f = median(r.floor);
  console.log(`reply-${mb}MB ${a.toFixed(1)} ms  floor ${f.toFixed(1)} ms  reply/floor ${(a / f).toFixed(2)}  (${runs} runs, ${r.rows} rows)`);
  ws.close();
} finally {
  // Its helper processes still write to the profile after the browser itself has gone.
  const running = browser.exitCode === null && browser.signalCode === null;
  const gone = running ? new Promise((r) => browser.once('exit', r)) : Promise.resolve();
  for (const signal of ['SIGTERM', 'SIGKILL']) {
    try {
      process.kill(-browser.pid, signal);
    } catch {
      // none left
    }
    await gone;
  }
  rmSync(profile, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
}
