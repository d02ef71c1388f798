// The canvas's opening and panning in the serve door: `lumavesta serve` on a data directory
// whose graphs.json holds one canvas of N nodes (bench/canvas_graphs.mjs), Debian's chromium
// on its URL, the generate page on the studio, then a click on the canvas tab and a drag of
// the pane, timed in the page (bench/canvas_open_page.js). Run by hand through
// bench/canvas_open.sh; never in CI.
//
//   node bench/canvas_open_chromium.mjs LUMAVESTA_BIN RUNS N...
//
// Prints "serve N first-ms pan-frame-ms pan-task-ms drawn open-cpu-ms pan-task-cpu-ms" per
// run: the figures of the page, the renderer's CPU time from the click until the canvas was
// drawn, and the CPU time of the longest task of the drag (both from a trace, what the
// machine's other load stretches least).
import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { acceptAgreement, here, launchChromium, onServe, sleep, timedTasks, usage } from './chromium_lib.mjs'

const [bin, runs, ...sizes] = process.argv.slice(2)
if (!bin || !(Number(runs) > 0) || sizes.length === 0) usage('canvas_open_chromium.mjs LUMAVESTA_BIN RUNS N...')
const timer = readFileSync(path.join(here, 'canvas_open_page.js'), 'utf8')

const browser = await launchChromium()

async function timeSize(n) {
  const dataDir = mkdtempSync(path.join(tmpdir(), 'lv-canvas-'))
  acceptAgreement(dataDir)
  const graphs = execFileSync('node', [path.join(here, 'canvas_graphs.mjs'), String(n)])
  await onServe(browser, bin, dataDir, async (page, origin) => {
    for (let i = 0; i < Number(runs); i++) {
      // The last run's drag moved the stored view; its page writes what it holds as it goes.
      await page.goto('about:blank')
      await sleep(300)
      writeFileSync(path.join(dataDir, 'graphs.json'), graphs)
      writeFileSync(path.join(dataDir, 'appearance.json'), JSON.stringify({ generateMode: 'studio' }))
      await page.goto(`${origin}/`)
      await page.click('[data-sidebar] [data-page="generate"]')
      await page.waitForSelector('[data-generate-page][data-mode="studio"]')
      await sleep(500)
      const { result: figures, tasks } = await timedTasks(page, `(${timer})(${Number(n)})`)
      const open = Math.round((tasks('open') ?? []).reduce((a, b) => a + b, 0))
      const pan = Math.round(Math.max(0, ...(tasks('pan') ?? [])))
      console.log(`serve ${n} ${figures} ${open} ${pan}`)
    }
  })
}

try {
  for (const n of sizes) await timeSize(Number(n))
} finally {
  await browser.close()
}
