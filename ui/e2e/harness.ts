// Shared set-up of the end-to-end tests: a real `lumavesta serve` on a fresh
// data directory, Debian's chromium through playwright-core, a loopback HTTP
// server standing in for outside services, and the test bundle injected into
// the served page.
import { spawn } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { createServer, type IncomingHttpHeaders, type ServerResponse } from 'node:http'
import type { AddressInfo } from 'node:net'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core'

const UI_DIR = resolve(__dirname, '..')
export const LUMAVESTA_BIN = process.env.LUMAVESTA_BIN ?? resolve(UI_DIR, '../build/lumavesta')

export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
]

export function launchChromium(): Promise<Browser> {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS })
}

export interface AppOptions {
  /** Extra environment for the serve process. */
  env?: Record<string, string>
  viewport?: { width: number; height: number }
  /** Lets `injectTestBundle` add its script; the page's policy admits only 'self' scripts. */
  bypassCSP?: boolean
  /**
   * A first start: no agreement is on record, so the gate shows. Otherwise the data
   * directory starts with the built-in agreement accepted.
   */
  firstStart?: boolean
  /** An existing data directory to start on (kept at stop); a fresh one otherwise. */
  dataDir?: string
}

export interface RunningApp {
  page: Page
  context: BrowserContext
  browser: Browser
  /** The server's origin, e.g. http://127.0.0.1:41234 (no trailing slash). */
  baseUrl: string
  /** The printed start URL; its token has been traded already. */
  tokenUrl: string
  dataDir: string
  /** What the server wrote to stderr so far, for failure messages. */
  serverLog(): string
  /** The serve process's exit code once it has ended (null when ended by a signal). */
  exited: Promise<number | null>
  stop(): Promise<void>
}

/** agreement.json with the built-in agreement (version 1) accepted. */
export function acceptedAgreementFile(version = 1, source: 'bundled' | 'remote' = 'bundled'): string {
  return JSON.stringify({ version: 1, accepted: { version, acceptedAt: Date.now(), source } })
}

const URL_LINE = /^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+$/m

/** Starts serve on a fresh data directory and opens its URL in chromium. */
export async function startApp(opts: AppOptions = {}): Promise<RunningApp> {
  const ownDir = opts.dataDir === undefined
  const dataDir = opts.dataDir ?? mkdtempSync(join(tmpdir(), 'lv-e2e-'))
  const agreement = join(dataDir, 'agreement.json')
  if (!opts.firstStart && !existsSync(agreement)) writeFileSync(agreement, acceptedAgreementFile())
  const server = spawn(LUMAVESTA_BIN, ['serve', '--port', '0'], {
    env: { ...process.env, LUMAVESTA_DATA_DIR: dataDir, LUMAVESTA_CREDENTIALS: 'memory', ...opts.env },
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  let stdout = ''
  let stderr = ''
  server.stderr.on('data', (d: Buffer) => (stderr += d.toString()))
  const exited = new Promise<number | null>((res) => server.once('exit', (code) => res(code)))
  let browser: Browser | undefined

  const stop = async () => {
    await browser?.close().catch(() => {})
    if (server.exitCode === null && server.signalCode === null) {
      server.kill('SIGTERM')
      const killer = setTimeout(() => server.kill('SIGKILL'), 3000)
      await exited
      clearTimeout(killer)
    }
    if (ownDir) rmSync(dataDir, { recursive: true, force: true })
  }

  try {
    const tokenUrl = await new Promise<string>((res, rej) => {
      const timer = setTimeout(() => rej(new Error(`serve printed no URL: ${stdout}${stderr}`)), 15_000)
      server.stdout.on('data', (d: Buffer) => {
        stdout += d.toString()
        const m = URL_LINE.exec(stdout)
        if (m) {
          clearTimeout(timer)
          res(m[0])
        }
      })
      server.once('exit', (code) => {
        clearTimeout(timer)
        rej(new Error(`serve exited with ${code}: ${stdout}${stderr}`))
      })
      server.once('error', (e) => {
        clearTimeout(timer)
        rej(e)
      })
    })
    const baseUrl = new URL(tokenUrl).origin
    browser = await launchChromium()
    const context = await browser.newContext({
      viewport: opts.viewport ?? { width: 1280, height: 820 },
      bypassCSP: opts.bypassCSP ?? false,
    })
    const page = await context.newPage()
    const answer = await page.goto(tokenUrl)
    if (page.url() !== `${baseUrl}/` || answer?.status() !== 200) {
      throw new Error(`opening the start URL ended at ${page.url()} with status ${answer?.status()}`)
    }
    return { page, context, browser, baseUrl, tokenUrl, dataDir, serverLog: () => stderr, exited, stop }
  } catch (e) {
    await stop()
    throw e
  }
}

export interface RecordedRequest {
  method: string
  /** Path with query string, as sent. */
  url: string
  headers: IncomingHttpHeaders
  body: string
}

export type LoopbackHandler = (req: RecordedRequest, res: ServerResponse) => void | Promise<void>

export interface LoopbackServer {
  /** e.g. http://127.0.0.1:40123 */
  url: string
  port: number
  /** Every request received, in arrival order. */
  requests: RecordedRequest[]
  /** Replaces the handler for the requests that follow. */
  handle(handler: LoopbackHandler): void
  close(): Promise<void>
}

const MAX_RECORDED_BODY = 4 * 1024 * 1024

/** A plain HTTP server on 127.0.0.1 with a free port, e.g. a fake relay station. */
export async function startLoopbackServer(handler: LoopbackHandler): Promise<LoopbackServer> {
  let current = handler
  const requests: RecordedRequest[] = []
  const server = createServer((req, res) => {
    const chunks: Buffer[] = []
    let size = 0
    req.on('data', (c: Buffer) => {
      size += c.length
      if (size <= MAX_RECORDED_BODY) chunks.push(c)
    })
    req.on('end', () => {
      const rec: RecordedRequest = {
        method: req.method ?? '',
        url: req.url ?? '',
        headers: req.headers,
        body: Buffer.concat(chunks).toString('utf8'),
      }
      requests.push(rec)
      Promise.resolve()
        .then(() => current(rec, res))
        .catch((e: unknown) => {
          if (!res.headersSent) res.writeHead(500, { 'content-type': 'text/plain' })
          res.end(String(e))
        })
    })
  })
  await new Promise<void>((res) => server.listen(0, '127.0.0.1', res))
  const port = (server.address() as AddressInfo).port
  return {
    url: `http://127.0.0.1:${port}`,
    port,
    requests,
    handle(h) {
      current = h
    },
    close() {
      server.closeAllConnections()
      return new Promise<void>((res) => server.close(() => res()))
    },
  }
}

const bundles = new Map<string, Promise<string>>()

/** The IIFE of a test entry in e2e/ (road-entry.ts by default), built once per test file with Vite's bundler. */
export function testBundle(entry = 'road-entry.ts'): Promise<string> {
  let bundle = bundles.get(entry)
  if (!bundle) {
    bundle = (async () => {
      const { build } = await import('rolldown')
      const out = await build({
        input: resolve(UI_DIR, 'e2e', entry),
        resolve: { alias: { '@': UI_DIR } },
        write: false,
        logLevel: 'silent',
        output: { format: 'iife' },
      })
      return out.output[0].code
    })()
    bundles.set(entry, bundle)
  }
  return bundle
}

/**
 * Adds a test bundle to the page and waits for the global it sets; it then opens its
 * own bridge WebSocket with the page's cookie. The page's context must have been
 * created with bypassCSP.
 */
export async function injectTestBundle(page: Page, entry = 'road-entry.ts', global = '__e2e'): Promise<void> {
  await page.addScriptTag({ content: await testBundle(entry) })
  await page.waitForFunction((name) => name in window, global, { timeout: 5000 })
}

/**
 * Shows the page in `theme` by the root's theme classes (as the theme module sets them),
 * so it works while the agreement gate keeps the theme button inert.
 */
export async function showTheme(page: Page, theme: 'light' | 'dark'): Promise<void> {
  await page.evaluate((t) => {
    const root = document.documentElement
    root.classList.toggle('dark', t === 'dark')
    root.classList.toggle('light', t === 'light')
  }, theme)
}

/** A screenshot once entering and leaving views have settled; nothing without a folder. */
export async function settledScreenshot(page: Page, dir: string | undefined, name: string): Promise<void> {
  if (!dir) return
  mkdirSync(dir, { recursive: true })
  await page.waitForFunction(() => !document.querySelector('[class*="-enter-active"], [class*="-leave-active"]'))
  // Colour transitions after a theme switch too; endless loops (the atmosphere) stay.
  await page.waitForFunction(() =>
    document.getAnimations().every((a) => {
      const t = a.effect?.getComputedTiming()
      return a.playState !== 'running' || t?.iterations === Infinity || Number(t?.duration) > 1000
    }),
  )
  await page.screenshot({ path: join(dir, `${name}.png`) })
}
