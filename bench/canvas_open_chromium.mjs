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
import { execFileSync, spawn } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const here = path.dirname(fileURLToPath(import.meta.url))
const require = createRequire(path.join(here, '..', 'ui', 'package.json'))
const { chromium } = require('playwright-core')

const [bin, runs, ...sizes] = process.argv.slice(2)
if (!bin || !(Number(runs) > 0) || sizes.length === 0) {
  console.error('usage: canvas_open_chromium.mjs LUMAVESTA_BIN RUNS N...')
  process.exit(2)
}
const timer = readFileSync(path.join(here, 'canvas_open_page.js'), 'utf8')

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--no-first-run', '--disable-quic'],
})

async function timeSize(n) {
  const dataDir = mkdtempSync(path.join(tmpdir(), 'lv-canvas-'))
  writeFileSync(path.join(dataDir, 'agreement.json'),
    JSON.stringify({ version: 1, accepted: { version: 1, acceptedAt: Date.now(), source: 'bundled' } }))
  const graphs = execFileSync('node', [path.join(here, 'canvas_graphs.mjs'), String(n)])
  const server = spawn(bin, ['serve', '--port', '0'], {
    env: { ...process.env, LUMAVESTA_DATA_DIR: dataDir, LUMAVESTA_CREDENTIALS: 'memory' },
    stdio: ['ignore', 'pipe', 'inherit'],
  })
  const page = await browser.newPage({ viewport: { width: 1280, height: 820 } })
  try {
    const url = await new Promise((resolve, reject) => {
      let buf = ''
      server.stdout.on('data', (c) => {
        buf += c
        const m = /^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+$/m.exec(buf)
        if (m) resolve(m[0])
      })
      server.on('exit', () => reject(new Error('serve ended early')))
    })
    await page.goto(url)
    const origin = new URL(url).origin
    for (let i = 0; i < Number(runs); i++) {
      // The last run's drag moved the stored view; its page writes what it holds as it goes.
      await page.goto('about:blank')
      await new Promise((r) => setTimeout(r, 300))
      writeFileSync(path.join(dataDir, 'graphs.json'), graphs)
      writeFileSync(path.join(dataDir, 'appearance.json'), JSON.stringify({ generateMode: 'studio' }))
      await page.goto(`${origin}/`)
      await page.click('[data-sidebar] [data-page="generate"]')
      await page.waitForSelector('[data-generate-page][data-mode="studio"]')
      await new Promise((r) => setTimeout(r, 500))
      const cdp = await page.context().newCDPSession(page)
      const events = []
      cdp.on('Tracing.dataCollected', (e) => events.push(...e.value))
      const traced = new Promise((res) => cdp.once('Tracing.tracingComplete', res))
      await cdp.send('Tracing.start', { categories: 'devtools.timeline,disabled-by-default-devtools.timeline,blink.user_timing', transferMode: 'ReportEvents' })
      const figures = await page.evaluate(`(${timer})(${Number(n)})`)
      await cdp.send('Tracing.end')
      await traced
      await cdp.detach()
      const main = events.find((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain')
      const mark = (name) => events.find((e) => e.name === name && e.cat?.includes('user_timing'))?.ts
      const tasks = (name) => events.filter((e) => e.name === 'RunTask' && e.ph === 'X' && e.tid === main?.tid && e.pid === main?.pid &&
        e.ts >= mark(`${name}-start`) && e.ts <= mark(`${name}-end`)).map((e) => (e.tdur ?? 0) / 1000)
      const open = Math.round(tasks('open').reduce((a, b) => a + b, 0))
      const pan = Math.round(Math.max(0, ...tasks('pan')))
      console.log(`serve ${n} ${figures} ${open} ${pan}`)
    }
  } finally {
    await page.close()
    server.kill('SIGTERM')
    await new Promise((r) => (server.exitCode === null ? server.once('exit', r) : r()))
    rmSync(dataDir, { recursive: true, force: true })
  }
}

try {
  for (const n of sizes) await timeSize(Number(n))
} finally {
  await browser.close()
}
