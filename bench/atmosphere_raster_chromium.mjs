// What the ambient orbs cost while text streams above them, in the serve door:
// `lumavesta serve`, Debian's chromium on its URL (which paints in software here, as the
// page's `data-paint` says), the chat page, and in its message box a paragraph that grows
// by 6 characters every 21 ms while the box follows it down (600 characters in 100 pieces,
// 2.1 s: a streamed answer's pace). Measured from a chromium trace: the raster time (the
// sum of its raster tasks), the renderer's CPU time and all of chromium's over the stream. The floor is the
// same page and stream with the orbs' layer removed (display: none). Run by hand through
// bench/atmosphere_raster.sh; never in CI.
//
//   node bench/atmosphere_raster_chromium.mjs LUMAVESTA_BIN RUNS [WIDTHxHEIGHT]
//
// Prints "serve orbs|floor raster-ms renderer-cpu-ms chromium-cpu-ms" per run.
import { spawn } from 'node:child_process'
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const here = path.dirname(fileURLToPath(import.meta.url))
const require = createRequire(path.join(here, '..', 'ui', 'package.json'))
const { chromium } = require('playwright-core')

const [bin, runs, size = '1280x820'] = process.argv.slice(2)
const [width, height] = size.split('x').map(Number)
if (!bin || !(Number(runs) > 0) || !(width > 0 && height > 0)) {
  console.error('usage: atmosphere_raster_chromium.mjs LUMAVESTA_BIN RUNS [WIDTHxHEIGHT]')
  process.exit(2)
}

// CPU ticks (USER_HZ) of this node's chromium renderers, and of all its chromium processes
// (the compositor's drawing runs in the GPU process, in software here).
function chromiumTicks() {
  const all = []
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8')
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
      all.push({ pid: Number(d), ppid: Number(f[1]), ticks: Number(f[11]) + Number(f[12]), cmd: readFileSync(`/proc/${d}/cmdline`, 'utf8') })
    } catch {
      // gone meanwhile
    }
  }
  const mine = new Set([process.pid])
  for (let grew = true; grew; ) {
    grew = false
    for (const p of all) if (!mine.has(p.pid) && mine.has(p.ppid)) (mine.add(p.pid), (grew = true))
  }
  const chromium = all.filter((p) => mine.has(p.pid) && p.pid !== process.pid && p.cmd.includes('chromium'))
  const sum = (list) => list.reduce((s, p) => s + p.ticks, 0)
  return { renderer: sum(chromium.filter((p) => p.cmd.includes('--type=renderer'))), all: sum(chromium) }
}

// Runs in the page, on the chat page: an answer that grows in the chat's message box, which
// follows it down. Resolves at the stream's end.
const stream = `async () => {
  const box = document.querySelector('[data-chat-page] [data-chat-scroll]')
  const block = document.createElement('p')
  block.style.cssText = 'margin:0;font-size:15px;line-height:1.7'
  box.append(block)
  const text = '流式回答的一段文字，'.repeat(60)
  for (let i = 0; i < 100; i++) {
    block.textContent = text.slice(0, (i + 1) * 6)
    box.scrollTop = box.scrollHeight
    await new Promise((res) => setTimeout(res, 21))
  }
  await new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res)))
  block.remove()
}`

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--no-first-run', '--disable-quic'],
})
const dataDir = mkdtempSync(path.join(tmpdir(), 'lv-atm-'))
writeFileSync(path.join(dataDir, 'agreement.json'),
  JSON.stringify({ version: 1, accepted: { version: 1, acceptedAt: Date.now(), source: 'bundled' } }))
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
  const page = await browser.newPage({ viewport: { width, height } })
  await page.goto(url)
  await page.waitForSelector('main[data-page] [data-home]')
  await page.click('[data-sidebar] [data-page="chat"]')
  await page.waitForSelector('[data-chat-page] [data-chat-scroll]')
  const cdp = await page.context().newCDPSession(page)
  for (let i = 0; i < Number(runs); i++) {
    for (const floor of [false, true]) {
      await page.evaluate((off) => {
        document.querySelector('.app-atmosphere').style.display = off ? 'none' : ''
      }, floor)
      await new Promise((r) => setTimeout(r, 800))
      const events = []
      cdp.on('Tracing.dataCollected', (e) => events.push(...e.value))
      const done = new Promise((res) => cdp.once('Tracing.tracingComplete', res))
      await cdp.send('Tracing.start', { categories: 'cc,disabled-by-default-devtools.timeline', transferMode: 'ReportEvents' })
      const before = chromiumTicks()
      await page.evaluate(`(${stream})()`)
      const after = chromiumTicks()
      await cdp.send('Tracing.end')
      await done
      cdp.removeAllListeners('Tracing.dataCollected')
      const raster = events.filter((e) => e.name === 'RasterTask' && e.ph === 'X').reduce((s, e) => s + (e.dur ?? 0), 0) / 1000
      console.log(`serve ${floor ? 'floor' : 'orbs'} ${Math.round(raster)} ${(after.renderer - before.renderer) * 10} ${(after.all - before.all) * 10}`)
    }
  }
} finally {
  server.kill('SIGTERM')
  await new Promise((r) => (server.exitCode === null ? server.once('exit', r) : r()))
  await browser.close()
  rmSync(dataDir, { recursive: true, force: true })
}
