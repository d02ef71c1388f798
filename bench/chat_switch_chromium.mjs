// The serve door of bench/chat_switch.sh: per size one `lumavesta serve` on a data directory
// from bench/chat_data.mjs (CHATS chats of MESSAGES messages), Debian's chromium on its URL,
// and per run: the page loaded afresh, the chat page opened from the home page, a switch to
// the oldest chat and one back to the chat that was open, each timed in the page
// (bench/chat_switch_page.js). Run by hand through bench/chat_switch.sh; never in CI.
//
//   node bench/chat_switch_chromium.mjs LUMAVESTA_BIN RUNS CHATSxMESSAGES...
//
// Prints "serve SIZE open|switch|back ms" per run.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { here, launchChromium, onServe, sleep, usage } from './chromium_lib.mjs';

const [bin, runs, ...sizes] = process.argv.slice(2);
if (!bin || !(Number(runs) > 0) || sizes.length === 0) usage('chat_switch_chromium.mjs LUMAVESTA_BIN RUNS CHATSxMESSAGES...');
const timer = readFileSync(path.join(here, 'chat_switch_page.js'), 'utf8');
const browser = await launchChromium();
const id = (c) => `chat-bench-${String(c).padStart(4, '0')}`;

async function timeSize(size) {
  const [chats, messages] = size.split('x').map(Number);
  const dataDir = mkdtempSync(path.join(tmpdir(), 'lv-chat-switch-'));
  execFileSync('node', [path.join(here, 'chat_data.mjs'), dataDir, String(chats), String(messages)]);
  await onServe(browser, bin, dataDir, async (page, origin) => {
    const last = chats - 1;
    for (let i = 0; i < Number(runs); i++) {
      await page.goto(`${origin}/`);
      await page.waitForSelector('[data-sidebar] [data-page="chat"]');
      await sleep(800);
      const time = (mode, target, tag) => page.evaluate(`(${timer})(${JSON.stringify(mode)}, ${JSON.stringify(target)}, ${tag}, ${chats})`);
      console.log(`serve ${size} open ${await time('open', '', last)}`);
      await sleep(500);
      console.log(`serve ${size} switch ${await time('switch', id(0), 0)}`);
      await sleep(500);
      console.log(`serve ${size} back ${await time('switch', id(last), last)}`);
    }
  });
}

try {
  for (const size of sizes) await timeSize(size);
} finally {
  await browser.close();
}
