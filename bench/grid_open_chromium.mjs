// The grid's opening time in the serve door: `lumavesta serve` on a data directory whose
// tasks.json holds N rows (bench/grid_tasks.mjs), Debian's chromium on its URL, the
// generate page on the studio, then a click on the grid tab, timed in the page
// (bench/grid_open_page.js). Run by hand through bench/grid_open.sh; never in CI.
//
//   node bench/grid_open_chromium.mjs LUMAVESTA_BIN RUNS N...
//
// Prints "serve N ms cpu-ms" per run: the wall time in the page, and the CPU time
// chromium's renderer spent meanwhile (what the machine's load inflates least).
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { acceptAgreement, here, launchChromium, onServe, rendererTicks, sleep, usage } from './chromium_lib.mjs';

const [bin, runs, ...sizes] = process.argv.slice(2);
if (!bin || !(Number(runs) > 0) || sizes.length === 0) usage('grid_open_chromium.mjs LUMAVESTA_BIN RUNS N...');
const timer = readFileSync(path.join(here, 'grid_open_page.js'), 'utf8');

const browser = await launchChromium();

// One serve process on a fresh data directory per size, so that no save of the last
// size's page lands on the next one's tasks.json.
async function timeSize(n) {
  const dataDir = mkdtempSync(path.join(tmpdir(), 'lv-grid-'));
  acceptAgreement(dataDir);
  writeFileSync(path.join(dataDir, 'tasks.json'), execFileSync('node', [path.join(here, 'grid_tasks.mjs'), String(n)]));
  await onServe(browser, bin, dataDir, async (page, origin) => {
    for (let i = 0; i < Number(runs); i++) {
      writeFileSync(path.join(dataDir, 'appearance.json'), JSON.stringify({ generateMode: 'studio' }));
      await page.goto(`${origin}/`);
      await page.click('[data-sidebar] [data-page="generate"]');
      await page.waitForSelector('[data-generate-page][data-mode="studio"]');
      await sleep(500);
      const before = rendererTicks();
      const ms = await page.evaluate(`(${timer})(${Number(n)})`);
      console.log(`serve ${n} ${ms} ${(rendererTicks() - before) * 10}`);
    }
  });
}

try {
  for (const n of sizes) await timeSize(Number(n));
} finally {
  await browser.close();
}
