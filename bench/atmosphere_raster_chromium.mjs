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
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { acceptAgreement, below, launchChromium, processes, serveEnv, sleep, startServe, stopServe, ticksOf, traced, usage } from './chromium_lib.mjs'

const [bin, runs, size = '1280x820'] = process.argv.slice(2)
const [width, height] = size.split('x').map(Number)
if (!bin || !(Number(runs) > 0) || !(width > 0 && height > 0)) usage('atmosphere_raster_chromium.mjs LUMAVESTA_BIN RUNS [WIDTHxHEIGHT]')

// CPU ticks (USER_HZ) of this node's chromium renderers, and of all its chromium processes
// (the compositor's drawing runs in the GPU process, in software here).
function chromiumTicks() {
  const chromium = below(process.pid, processes()).filter((p) => p.pid !== process.pid && p.cmd.includes('chromium'))
  return { renderer: ticksOf(chromium.filter((p) => p.cmd.includes('--type=renderer'))), all: ticksOf(chromium) }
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

const browser = await launchChromium()
const dataDir = mkdtempSync(path.join(tmpdir(), 'lv-atm-'))
acceptAgreement(dataDir)
const { server, url: serving } = startServe(bin, serveEnv(dataDir))
try {
  const url = await serving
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
      await sleep(800)
      const { result: [before, after], events } = await traced(cdp, 'cc,disabled-by-default-devtools.timeline', async () => {
        const start = chromiumTicks()
        await page.evaluate(`(${stream})()`)
        return [start, chromiumTicks()]
      })
      const raster = events.filter((e) => e.name === 'RasterTask' && e.ph === 'X').reduce((s, e) => s + (e.dur ?? 0), 0) / 1000
      console.log(`serve ${floor ? 'floor' : 'orbs'} ${Math.round(raster)} ${(after.renderer - before.renderer) * 10} ${(after.all - before.all) * 10}`)
    }
  }
} finally {
  await stopServe(server)
  await browser.close()
  rmSync(dataDir, { recursive: true, force: true })
}
