// The serve door of bench/chat_switch.sh: per size one `lumavesta serve` on a data directory
// from bench/chat_data.mjs (CHATS chats of MESSAGES messages), Debian's chromium on its URL,
// and per run: the page loaded afresh, the chat page opened from the home page, a switch to
// the oldest chat and one back to the chat that was open, each timed in the page
// (bench/chat_switch_page.js). Run by hand through bench/chat_switch.sh; never in CI.
//
//   node bench/chat_switch_chromium.mjs LUMAVESTA_BIN RUNS CHATSxMESSAGES...
//
// Prints "serve SIZE open|switch|back ms" per run.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'ui', 'package.json'));
const { chromium } = require('playwright-core');

const [bin, runs, ...sizes] = process.argv.slice(2);
if (!bin || !(Number(runs) > 0) || sizes.length === 0) {
  console.error('usage: chat_switch_chromium.mjs LUMAVESTA_BIN RUNS CHATSxMESSAGES...');
  process.exit(2);
}
const timer = readFileSync(path.join(here, 'chat_switch_page.js'), 'utf8');
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--no-first-run', '--disable-quic'],
});
const id = (c) => `chat-bench-${String(c).padStart(4, '0')}`;

async function timeSize(size) {
  const [chats, messages] = size.split('x').map(Number);
  const dataDir = mkdtempSync(path.join(tmpdir(), 'lv-chat-switch-'));
  execFileSync('node', [path.join(here, 'chat_data.mjs'), dataDir, String(chats), String(messages)]);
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
    const last = chats - 1;
    for (let i = 0; i < Number(runs); i++) {
      await page.goto(`${origin}/`);
      await page.waitForSelector('[data-sidebar] [data-page="chat"]');
      await new Promise((r) => setTimeout(r, 800));
      const time = (mode, target, tag) => page.evaluate(`(${timer})(${JSON.stringify(mode)}, ${JSON.stringify(target)}, ${tag}, ${chats})`);
      console.log(`serve ${size} open ${await time('open', '', last)}`);
      await new Promise((r) => setTimeout(r, 500));
      console.log(`serve ${size} switch ${await time('switch', id(0), 0)}`);
      await new Promise((r) => setTimeout(r, 500));
      console.log(`serve ${size} back ${await time('switch', id(last), last)}`);
    }
  } finally {
    await page.close();
    server.kill('SIGTERM');
    await new Promise((r) => (server.exitCode === null ? server.once('exit', r) : r()));
    rmSync(dataDir, { recursive: true, force: true });
  }
}

try {
  for (const size of sizes) await timeSize(size);
} finally {
  await browser.close();
}
