// What the serve door's benches share: Debian's chromium through playwright-core,
// `lumavesta serve` on a data directory, the CPU time of chromium's processes from /proc
// and of the renderer's tasks from a trace.
import { spawn } from 'node:child_process'
import { readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

export const here = path.dirname(fileURLToPath(import.meta.url))
const require = createRequire(path.join(here, '..', 'ui', 'package.json'))
const { chromium } = require('playwright-core')

export const VIEWPORT = { width: 1280, height: 820 }
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

export function usage(text) {
  console.error(`usage: ${text}`)
  process.exit(2)
}

export const launchChromium = () =>
  chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--disable-quic'],
  })

// So that the app opens on its pages rather than on the agreement.
export function acceptAgreement(dataDir) {
  writeFileSync(path.join(dataDir, 'agreement.json'),
    JSON.stringify({ version: 1, accepted: { version: 1, acceptedAt: Date.now(), source: 'bundled' } }))
}

export const serveEnv = (dataDir, credentials = 'memory') =>
  ({ ...process.env, LUMAVESTA_DATA_DIR: dataDir, LUMAVESTA_CREDENTIALS: credentials })

// `lumavesta serve --port 0` in env; url resolves to the URL with its token once printed.
export function startServe(bin, env) {
  const server = spawn(bin, ['serve', '--port', '0'], { env, stdio: ['ignore', 'pipe', 'inherit'] })
  const url = new Promise((resolve, reject) => {
    let buf = ''
    server.stdout.on('data', (c) => {
      buf += c
      const m = /^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+$/m.exec(buf)
      if (m) resolve(m[0])
    })
    server.on('exit', () => reject(new Error('serve ended early')))
  })
  return { server, url }
}

export async function stopServe(server) {
  server.kill('SIGTERM')
  await new Promise((r) => (server.exitCode === null ? server.once('exit', r) : r()))
}

// One serve on dataDir and a page of browser on its URL for fn(page, origin); then the page
// closed, serve ended and dataDir removed.
export async function onServe(browser, bin, dataDir, fn) {
  const { server, url: serving } = startServe(bin, serveEnv(dataDir))
  const page = await browser.newPage({ viewport: VIEWPORT })
  try {
    const url = await serving
    await page.goto(url)
    await fn(page, new URL(url).origin)
  } finally {
    await page.close()
    await stopServe(server)
    rmSync(dataDir, { recursive: true, force: true })
  }
}

// Every process with its parent, CPU ticks (USER_HZ) and command line.
export function processes() {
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
  return all
}

// The processes of all that are root or below it.
export function below(root, all) {
  const mine = new Set([root])
  for (let grew = true; grew; ) {
    grew = false
    for (const p of all) if (!mine.has(p.pid) && mine.has(p.ppid)) (mine.add(p.pid), (grew = true))
  }
  return all.filter((p) => mine.has(p.pid))
}

export const ticksOf = (list) => list.reduce((s, p) => s + p.ticks, 0)

// CPU ticks of the chromium renderers below root (by default this node).
export const rendererTicks = (root = process.pid) =>
  ticksOf(below(root, processes()).filter((p) => p.cmd.includes('--type=renderer')))

// Runs fn while cdp traces categories; its result and the trace's events.
export async function traced(cdp, categories, fn) {
  const events = []
  const collect = (e) => events.push(...e.value)
  cdp.on('Tracing.dataCollected', collect)
  const done = new Promise((res) => cdp.once('Tracing.tracingComplete', res))
  await cdp.send('Tracing.start', { categories, transferMode: 'ReportEvents' })
  const result = await fn()
  await cdp.send('Tracing.end')
  await done
  cdp.off('Tracing.dataCollected', collect)
  return { result, events }
}

// Evaluates js in page under a timeline trace; its result, and per span the CPU ms of each
// task of the renderer's main thread between the page's marks NAME-start and NAME-end
// (null when the page did not mark it): what the machine's other load stretches least.
export async function timedTasks(page, js) {
  const cdp = await page.context().newCDPSession(page)
  const { result, events } = await traced(cdp,
    'devtools.timeline,disabled-by-default-devtools.timeline,blink.user_timing', () => page.evaluate(js))
  await cdp.detach()
  const main = events.find((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain')
  const mark = (name) => events.find((e) => e.name === name && e.cat?.includes('user_timing'))?.ts
  const tasks = (name) => {
    const [from, to] = [mark(`${name}-start`), mark(`${name}-end`)]
    if (!from || !to) return null
    return events.filter((e) => e.name === 'RunTask' && e.ph === 'X' && e.tid === main?.tid && e.pid === main?.pid &&
      e.ts >= from && e.ts <= to).map((e) => (e.tdur ?? 0) / 1000)
  }
  return { result, tasks }
}
