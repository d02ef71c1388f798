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
import { spawn } from 'node:child_process'
import { readFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const here = path.dirname(fileURLToPath(import.meta.url))
const require = createRequire(path.join(here, '..', 'ui', 'package.json'))
const { chromium } = require('playwright-core')

const [bin, runs, n, dataDir] = process.argv.slice(2)
if (!bin || !(Number(runs) > 0) || !dataDir) {
  console.error('usage: library_open_chromium.mjs LUMAVESTA_BIN RUNS N DATA_DIR')
  process.exit(2)
}
const timer = readFileSync(path.join(here, 'library_open_page.js'), 'utf8')

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--no-first-run', '--disable-quic'],
})
const server = spawn(bin, ['serve', '--port', '0'], {
  env: { ...process.env, LUMAVESTA_DATA_DIR: dataDir, LUMAVESTA_CREDENTIALS: 'memory' },
  stdio: ['ignore', 'pipe', 'inherit'],
})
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
  const page = await browser.newPage({ viewport: { width: 1280, height: 820 } })
  await page.goto(url)
  const origin = new URL(url).origin
  for (let i = 0; i < Number(runs); i++) {
    await page.goto(`${origin}/`)
    await page.waitForSelector('main[data-page]')
    await new Promise((r) => setTimeout(r, 500))
    // The longest task's CPU time in each scroll, from a trace: what the machine's other
    // load stretches least.
    const cdp = await page.context().newCDPSession(page)
    const events = []
    cdp.on('Tracing.dataCollected', (e) => events.push(...e.value))
    const traced = new Promise((res) => cdp.once('Tracing.tracingComplete', res))
    await cdp.send('Tracing.start', { categories: 'devtools.timeline,disabled-by-default-devtools.timeline,blink.user_timing', transferMode: 'ReportEvents' })
    const figures = await page.evaluate(`(${timer})()`)
    await cdp.send('Tracing.end')
    await traced
    await cdp.detach()
    const main = events.find((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain')
    const mark = (name) => events.find((e) => e.name === name && e.cat?.includes('user_timing'))?.ts
    const cpu = (name) => {
      const [from, to] = [mark(`${name}-start`), mark(`${name}-end`)]
      const tasks = events.filter((e) => e.name === 'RunTask' && e.ph === 'X' && e.tid === main?.tid && e.pid === main?.pid && e.ts >= from && e.ts <= to)
      return from && to ? Math.round(Math.max(0, ...tasks.map((e) => (e.tdur ?? 0) / 1000))) : '-'
    }
    console.log(`serve ${n} ${figures} ${cpu('list')} ${cpu('grid')}`)
  }
} finally {
  server.kill('SIGTERM')
  await new Promise((r) => (server.exitCode === null ? server.once('exit', r) : r()))
  await browser.close()
}
