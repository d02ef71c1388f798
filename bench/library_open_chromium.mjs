// The library page's opening in the serve door: `lumavesta serve` on a data directory
// made by bench/library_open.sh, Debian's chromium on its URL, then a click on "素材",
// timed in the page (bench/library_open_page.js). Run by hand through
// bench/library_open.sh; never in CI.
//
//   node bench/library_open_chromium.mjs LUMAVESTA_BIN RUNS N DATA_DIR
//
// Prints "serve N first-ms list-frame-ms list-task-ms list-mounted grid-frame-ms
// grid-task-ms grid-mounted list-task-cpu-ms grid-task-cpu-ms" per run: the last two the
// CPU time of the longest task in each scroll.
import { readFileSync } from 'node:fs'
import path from 'node:path'
import { here, launchChromium, serveEnv, sleep, startServe, stopServe, timedTasks, usage, VIEWPORT } from './chromium_lib.mjs'

const [bin, runs, n, dataDir] = process.argv.slice(2)
if (!bin || !(Number(runs) > 0) || !dataDir) usage('library_open_chromium.mjs LUMAVESTA_BIN RUNS N DATA_DIR')
const timer = readFileSync(path.join(here, 'library_open_page.js'), 'utf8')

const browser = await launchChromium()
const { server, url: serving } = startServe(bin, serveEnv(dataDir))
try {
  const url = await serving
  const page = await browser.newPage({ viewport: VIEWPORT })
  await page.goto(url)
  const origin = new URL(url).origin
  for (let i = 0; i < Number(runs); i++) {
    await page.goto(`${origin}/`)
    await page.waitForSelector('main[data-page]')
    await sleep(500)
    // The longest task's CPU time in each scroll, from a trace: what the machine's other
    // load stretches least.
    const { result: figures, tasks } = await timedTasks(page, `(${timer})()`)
    const cpu = (name) => {
      const ms = tasks(name)
      return ms ? Math.round(Math.max(0, ...ms)) : '-'
    }
    console.log(`serve ${n} ${figures} ${cpu('list')} ${cpu('grid')}`)
  }
} finally {
  await stopServe(server)
  await browser.close()
}
