// Shared set-up of the end-to-end tests: a real `lumavesta serve` on a fresh
// data directory, Debian's chromium through playwright-core, loopback HTTP and
// HTTPS servers standing in for outside services, and the test bundle injected
// into the served page.
import { execFileSync, spawn } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createServer, type IncomingHttpHeaders, type IncomingMessage, type Server, type ServerResponse } from 'node:http'
import { createServer as createHttpsServer } from 'node:https'
import type { AddressInfo } from 'node:net'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { chromium, type Browser, type BrowserContext, type Locator, type Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'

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

export function launchChromium(executablePath = '/usr/bin/chromium'): Promise<Browser> {
  return chromium.launch({ executablePath, headless: true, args: CHROMIUM_ARGS })
}

/** Set by ./test, where every prerequisite is expected to be there. */
export const strictPrerequisites = process.env.LUMAVESTA_TEST_STRICT === '1'

/**
 * `describe` for a group that needs something this machine may lack: `missing` names it,
 * or is empty when all is there. A group that cannot run skips, except under ./test, where
 * it fails with a test naming what is missing.
 */
export function describeNeeding(missing: string): (name: string, body: () => void) => void {
  if (!missing) return describe
  if (!strictPrerequisites) return describe.skip
  return (name: string) =>
    describe(name, () => {
      it('has what it needs', () => {
        throw new Error(`missing: ${missing}`)
      })
    })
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
  /** Wrappers that start serve and chromium elsewhere, e.g. inside a network namespace. */
  bin?: string
  chromium?: string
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
  const server = spawn(opts.bin ?? LUMAVESTA_BIN, ['serve', '--port', '0'], {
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
    browser = await launchChromium(opts.chromium)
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
  /** The body's raw bytes (up to the recording limit). */
  bytes: Buffer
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

/** Records every request and hands it to the current handler. */
function recorder(handler: LoopbackHandler) {
  let current = handler
  const requests: RecordedRequest[] = []
  const listener = (req: IncomingMessage, res: ServerResponse) => {
    const chunks: Buffer[] = []
    let size = 0
    req.on('data', (c: Buffer) => {
      size += c.length
      if (size <= MAX_RECORDED_BODY) chunks.push(c)
    })
    req.on('end', () => {
      const bytes = Buffer.concat(chunks)
      const rec: RecordedRequest = {
        method: req.method ?? '',
        url: req.url ?? '',
        headers: req.headers,
        body: bytes.toString('utf8'),
        bytes,
      }
      requests.push(rec)
      Promise.resolve()
        .then(() => current(rec, res))
        .catch((e: unknown) => {
          if (!res.headersSent) res.writeHead(500, { 'content-type': 'text/plain' })
          res.end(String(e))
        })
    })
  }
  return { listener, requests, handle: (h: LoopbackHandler) => (current = h) }
}

async function listenOnLoopback(
  server: Server,
  rec: ReturnType<typeof recorder>,
  scheme: 'http' | 'https',
): Promise<LoopbackServer> {
  await new Promise<void>((res) => server.listen(0, '127.0.0.1', res))
  const port = (server.address() as AddressInfo).port
  return {
    url: `${scheme}://127.0.0.1:${port}`,
    port,
    requests: rec.requests,
    handle: rec.handle,
    close() {
      server.closeAllConnections()
      return new Promise<void>((res) => server.close(() => res()))
    },
  }
}

/** A plain HTTP server on 127.0.0.1 with a free port, e.g. a fake relay station. */
export async function startLoopbackServer(handler: LoopbackHandler): Promise<LoopbackServer> {
  const rec = recorder(handler)
  return listenOnLoopback(createServer(rec.listener), rec, 'http')
}

export interface HttpsStandIn extends LoopbackServer {
  /** LUMAVESTA_CONNECT_TO and LUMAVESTA_EXTRA_CA for the serve process: the hosts reach this server, verified. */
  env: Record<string, string>
}

/**
 * An HTTPS server on 127.0.0.1 that answers for fixed outside hosts (robot platforms),
 * with a certificate for those names from a CA the openssl command makes now. The app
 * reaches it through its connect-to and extra-CA hooks; its TLS checks stay on.
 */
export async function startHttpsStandIn(hosts: readonly string[], handler: LoopbackHandler): Promise<HttpsStandIn> {
  const dir = mkdtempSync(join(tmpdir(), 'lv-e2e-ca-'))
  const at = (name: string) => join(dir, name)
  const openssl = (...args: string[]) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' })
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes']
  openssl('req', '-x509', ...ec, '-keyout', at('ca.key'), '-out', at('ca.pem'), '-days', '2', '-subj', '/CN=Lumavesta e2e CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign')
  openssl('req', ...ec, '-keyout', at('host.key'), '-out', at('host.csr'), '-subj', '/CN=platform stand-in')
  writeFileSync(
    at('host.ext'),
    [
      `subjectAltName=${hosts.map((h) => `DNS:${h}`).join(',')}`,
      'basicConstraints=critical,CA:FALSE',
      'keyUsage=critical,digitalSignature',
      'extendedKeyUsage=serverAuth',
    ].join('\n'),
  )
  openssl('x509', '-req', '-in', at('host.csr'), '-CA', at('ca.pem'), '-CAkey', at('ca.key'), '-CAcreateserial',
    '-out', at('host.pem'), '-days', '2', '-extfile', at('host.ext'))
  const rec = recorder(handler)
  const server = createHttpsServer({ key: readFileSync(at('host.key')), cert: readFileSync(at('host.pem')) }, rec.listener)
  const base = await listenOnLoopback(server, rec, 'https')
  return {
    ...base,
    env: {
      LUMAVESTA_CONNECT_TO: hosts.map((h) => `${h}:443:127.0.0.1:${base.port}`).join(','),
      LUMAVESTA_EXTRA_CA: at('ca.pem'),
    },
    async close() {
      await base.close()
      rmSync(dir, { recursive: true, force: true })
    },
  }
}

/**
 * Switches the theme with the sidebar's button and waits for the reveal to end. Under an
 * open sheet (`underSheet`) the button is clicked in the page, as the backdrop covers it.
 */
export async function setTheme(page: Page, theme: 'light' | 'dark', opts: { underSheet?: boolean } = {}): Promise<void> {
  const dark = await page.evaluate(() => document.documentElement.classList.contains('dark'))
  if (dark !== (theme === 'dark')) {
    if (opts.underSheet) await page.$eval('[data-theme-button]', (b) => (b as HTMLElement).click())
    else await page.click('[data-theme-button]')
  }
  await page.waitForFunction(
    (t) => document.documentElement.classList.contains(t) && !document.querySelector('.theme-reveal-veil'),
    theme,
  )
}

/**
 * Waits until no toast is left. The pointer leaves the toaster first: toasts stay while it
 * hovers them, and a click on a control they cover would keep them there for good.
 */
export async function toastsGone(page: Page): Promise<void> {
  await page.mouse.move(0, 0)
  await page.waitForFunction(() => !document.querySelector('[data-sonner-toast]'), undefined, { timeout: 15_000 })
}

export type Point = { x: number; y: number }
export type Box = Point & { width: number; height: number }

/**
 * The box of what a locator shows, once it is shown. Polled: a list that re-renders can
 * replace the element between being found and being measured.
 */
export async function boxOf(target: Locator): Promise<Box> {
  let box: Box | null = null
  await expect.poll(async () => (box = await target.boundingBox()) !== null).toBe(true)
  return box as unknown as Box
}

/** The centre of what a locator shows, once it is shown. */
export async function centreOf(target: Locator): Promise<Point> {
  const box = await boxOf(target)
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 }
}

/**
 * A real HTML5 drag with the mouse from one element to another. Playwright learns that
 * chromium started a drag only from the move that started it; on a loaded machine it can
 * miss that moment, and then no drop ever reaches the page. So where a drop is expected and
 * none arrived within 10 s, the drag is made again; a drop that arrived is never repeated.
 * `over`, when given, is polled (nudging the pointer) until the target shows it takes the drop.
 */
export async function dragWithMouse(
  page: Page,
  from: Locator,
  to: Locator,
  opts: { shift?: boolean; grabAt?: (box: Box) => Point; expectDrop?: boolean; over?: () => Promise<boolean> } = {},
): Promise<void> {
  const expectDrop = opts.expectDrop ?? true
  for (let attempt = 1; ; attempt++) {
    await page.evaluate(() => {
      const w = window as unknown as { __e2eDrops?: number }
      if (w.__e2eDrops === undefined) document.addEventListener('drop', () => void (w.__e2eDrops = (w.__e2eDrops ?? 0) + 1), true)
      w.__e2eDrops = 0
    })
    const box = await boxOf(from)
    const a = opts.grabAt ? opts.grabAt(box) : { x: box.x + box.width / 2, y: box.y + box.height / 2 }
    await page.mouse.move(a.x, a.y)
    if (opts.shift) await page.keyboard.down('Shift')
    await page.mouse.down()
    await page.mouse.move(a.x - 10, a.y + 6, { steps: 4 })
    const b = await centreOf(to)
    await page.mouse.move(b.x, b.y, { steps: 12 })
    let taken = true
    if (opts.over) {
      const over = opts.over
      let nudge = 0
      taken = await expect
        .poll(async () => {
          nudge = 1 - nudge
          await page.mouse.move(b.x + nudge, b.y)
          return over()
        })
        .toBe(true)
        .then(() => true, () => false)
    }
    await page.mouse.up()
    if (opts.shift) await page.keyboard.up('Shift')
    if (!expectDrop) return
    // Counted even when the target never showed it takes the drag: a drop that landed anyway is not repeated.
    const dropped = await page
      .waitForFunction(() => ((window as unknown as { __e2eDrops?: number }).__e2eDrops ?? 0) > 0, undefined, { timeout: 10_000 })
      .then(() => true, () => false)
    if (dropped) return
    if (attempt === 3) throw new Error(taken ? 'three drags with the mouse and not one drop reached the page' : 'the target never showed it takes the drop')
    console.warn(`drag with the mouse made again (attempt ${attempt + 1}): ${taken ? 'no drop reached the page' : 'the target did not take the drag'}`)
  }
}

/** The levels of the overlay layers open in the page, in the order they opened. */
export function openLayers(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    type Entry = { spec: { level: string }; active: () => boolean }
    const shared = (globalThis as unknown as Record<symbol, { entries: Set<Entry> } | undefined>)[Symbol.for('lumavesta.layers')]
    return [...(shared?.entries ?? [])].filter((e) => e.active()).map((e) => e.spec.level)
  })
}

/** The folder for the e2e screenshots, from LUMAVESTA_SCREENSHOTS; none takes none. */
export const shotDir: string | undefined = process.env.LUMAVESTA_SCREENSHOTS || undefined

/** The small window every look is checked at besides the test's own size. */
export const SMALL_VIEWPORT = { width: 1024, height: 640 }

/** Waits until pictures loaded and entering and leaving views, toasts and fading faces settled. */
export async function settled(page: Page): Promise<void> {
  // Two frames: size observers and the renders they cause run after a resize first.
  await page.evaluate(() => new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res))))
  await page.waitForFunction(() => [...document.images].every((img) => img.complete))
  // Software rendering of the blurred backdrops is slow: wait until no view is still coming in.
  await page.waitForFunction(() => !document.querySelector('[class*="-enter-active"], [class*="-leave-active"]'))
  // Colour transitions after a theme switch too; endless loops (the atmosphere) and long
  // count-downs (the reveal ring) are part of the picture.
  await page.waitForFunction(() =>
    document.getAnimations().every((a) => {
      const t = a.effect?.getComputedTiming()
      return a.playState !== 'running' || t?.iterations === Infinity || Number(t?.duration) > 1000
    }),
  )
}

/**
 * What a person would see wrong in the page as it is now, one line each: a visible control
 * (button, field, link, tab, option…) that no scrolling brings into the window, a control
 * whose text an `overflow: hidden` box cuts, and page colours that do not follow the theme
 * class. Runs inside the page.
 */
function lookFaults(opts: { overlaps?: boolean }): string[] {
  const faults: string[] = []
  const TOL = 1.5
  const CONTROLS = [
    'button', 'a[href]', 'input:not([type="hidden"])', 'textarea', 'select', '[contenteditable="true"]', '[contenteditable=""]',
    '[role="button"]', '[role="link"]', '[role="tab"]', '[role="menuitem"]', '[role="menuitemradio"]', '[role="menuitemcheckbox"]',
    '[role="option"]', '[role="checkbox"]', '[role="switch"]', '[role="radio"]', '[role="combobox"]', '[role="slider"]',
  ].join(',')
  const TEXT_CONTROLS = 'button, a[href], [role="button"], [role="link"], [role="tab"], [role^="menuitem"], [role="option"], [role="combobox"]'

  const name = (el: Element): string => {
    const data = [...el.attributes].filter((a) => a.name.startsWith('data-') && !a.name.startsWith('data-v-')).slice(0, 2)
    const attrs = data.map((a) => (a.value ? `[${a.name}="${a.value.slice(0, 24)}"]` : `[${a.name}]`)).join('')
    const label = el.getAttribute('aria-label') ?? el.getAttribute('placeholder') ?? (el as HTMLElement).innerText ?? ''
    const text = label.replace(/\s+/g, ' ').trim().slice(0, 24)
    return `<${el.tagName.toLowerCase()}${attrs}>${text ? ` "${text}"` : ''}`
  }
  const px = (n: number) => Math.round(n)

  // Containing blocks: only they clip a descendant; an absolute box escapes static parents.
  const makesBlockForAll = (cs: CSSStyleDeclaration) =>
    cs.transform !== 'none' || cs.filter !== 'none' || cs.perspective !== 'none' || cs.backdropFilter !== 'none' ||
    /paint|layout|strict|content/.test(cs.contain) || /transform|filter/.test(cs.willChange)
  function* clippingChain(el: Element): Generator<[Element, CSSStyleDeclaration]> {
    let pos = getComputedStyle(el).position
    for (let a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
      const cs = getComputedStyle(a)
      if (pos === 'fixed' && !makesBlockForAll(cs)) continue
      if (pos === 'absolute' && cs.position === 'static' && !makesBlockForAll(cs)) continue
      pos = cs.position
      yield [a, cs]
    }
  }
  const scrolls = (o: string) => o === 'auto' || o === 'scroll'
  const clips = (o: string) => o === 'hidden' || o === 'clip'

  // Under an open modal only its own controls and the layers above it (menus, lists,
  // toasts) are the view's: the backdrop covers the rest.
  const LAYERS = '[aria-modal="true"], [role="menu"], [role="listbox"], [data-reka-popper-content-wrapper], [data-sonner-toaster]'
  const modalOpen = [...document.querySelectorAll('[aria-modal="true"]')].some((m) => m.getBoundingClientRect().width > 0)
  const hiddenFromUser = (el: Element) => el.closest('[aria-hidden="true"], [inert]') !== null || (modalOpen && !el.closest(LAYERS))
  const visible = (el: Element) => {
    const r = el.getBoundingClientRect()
    if (r.width < 2 || r.height < 2) return false
    if (!el.checkVisibility({ opacityProperty: true, visibilityProperty: true, contentVisibilityAuto: true })) return false
    const cs = getComputedStyle(el)
    // Visually hidden native inputs under a drawn control.
    return cs.clip === 'auto' || cs.clip === '' ? !/inset\(50%|inset\(100%/.test(cs.clipPath) : false
  }

  // A control under another one (the lower cards of a stack, a page under a backdrop) is
  // not what shows: its middle would be drawn where it is, but something else is hit there.
  const covered = (el: Element, box: DOMRect): boolean => {
    const [x, y] = [(box.left + box.right) / 2, (box.top + box.bottom) / 2]
    if (x < 0 || y < 0 || x >= window.innerWidth || y >= window.innerHeight) return false
    for (const [a, cs] of clippingChain(el)) {
      if (cs.overflowX === 'visible' && cs.overflowY === 'visible') continue
      const r = a.getBoundingClientRect()
      if (x < r.left || x > r.right || y < r.top || y > r.bottom) return false
    }
    const hit = document.elementFromPoint(x, y)
    return hit !== null && !el.contains(hit) && !hit.contains(el)
  }

  // Reachability: per axis, a scroll container brings anything inside its scrolled area into
  // its own box; a clipping box must hold the control; the window last.
  const doc = document.scrollingElement ?? document.documentElement
  const rootScrolls = {
    x: doc.scrollWidth > doc.clientWidth + TOL && !clips(getComputedStyle(document.documentElement).overflowX) && !clips(getComputedStyle(document.body).overflowX),
    y: doc.scrollHeight > doc.clientHeight + TOL && !clips(getComputedStyle(document.documentElement).overflowY) && !clips(getComputedStyle(document.body).overflowY),
  }
  for (const el of document.querySelectorAll(CONTROLS)) {
    if (hiddenFromUser(el) || !visible(el)) continue
    // What shows of the control: its box less borders and padding (a ghost button pulled
    // out by a negative margin loses only empty padding).
    const box = el.getBoundingClientRect()
    const cs = getComputedStyle(el)
    const inset = (a: string, b: string) => parseFloat(a) + parseFloat(b)
    const [l, r] = [inset(cs.paddingLeft, cs.borderLeftWidth), inset(cs.paddingRight, cs.borderRightWidth)]
    const [t, b] = [inset(cs.paddingTop, cs.borderTopWidth), inset(cs.paddingBottom, cs.borderBottomWidth)]
    const inner = (lo: number, hi: number, a: number, z: number) => (hi - lo - a - z >= 2 ? [lo + a, hi - z] : [lo, hi])
    const span = { x: inner(box.left, box.right, l, r), y: inner(box.top, box.bottom, t, b) }
    if (covered(el, box)) continue
    let fault = ''
    for (const [a, cs] of clippingChain(el)) {
      const ar = a.getBoundingClientRect()
      for (const axis of ['x', 'y'] as const) {
        const over = axis === 'x' ? cs.overflowX : cs.overflowY
        if (!scrolls(over) && !clips(over)) continue
        const start = axis === 'x' ? ar.left + a.clientLeft : ar.top + a.clientTop
        const size = axis === 'x' ? a.clientWidth : a.clientHeight
        const [lo, hi] = span[axis]
        if (scrolls(over)) {
          const scrolled = axis === 'x' ? a.scrollLeft : a.scrollTop
          const whole = axis === 'x' ? a.scrollWidth : a.scrollHeight
          const first = start - scrolled
          if (lo < first - TOL || hi > first + whole + TOL) {
            fault ||= `lies outside the scrolled area of ${name(a)} (${axis} ${px(lo)}–${px(hi)} outside ${px(first)}–${px(first + whole)})`
          }
          // Scrolled to it, the control shows inside the container's box.
          const len = Math.min(hi - lo, size)
          const at = Math.min(Math.max(lo, start), start + size - len)
          span[axis] = [at, at + len]
        } else if (lo < start - TOL || hi > start + size + TOL) {
          fault ||= `is cut off by ${name(a)} (${axis} ${px(lo)}–${px(hi)} outside ${px(start)}–${px(start + size)}, overflow ${over})`
        }
      }
    }
    for (const axis of ['x', 'y'] as const) {
      const [lo, hi] = span[axis]
      const end = axis === 'x' ? window.innerWidth : window.innerHeight
      if (rootScrolls[axis]) continue
      if (lo < -TOL || hi > end + TOL) fault ||= `lies outside the window (${axis} ${px(lo)}–${px(hi)} of 0–${end})`
    }
    if (fault) faults.push(`${name(el)} ${fault}`)
  }

  // A sheet far taller than what it holds: empty space under its content, where a height
  // meant for something (a picture) went to a sheet that has none of it. A body that
  // scrolls is full; a form sheet is as tall as the window by its size.
  const drawn = (cs: CSSStyleDeclaration) =>
    !/^(transparent|rgba\(.*,\s*0\))$/.test(cs.backgroundColor) || cs.backgroundImage !== 'none' || cs.boxShadow !== 'none' ||
    ['Top', 'Bottom', 'Left', 'Right'].some((s) => parseFloat(cs.getPropertyValue(`border-${s.toLowerCase()}-width`)) > 0 && cs.getPropertyValue(`border-${s.toLowerCase()}-style`) !== 'none')
  const SHOWN_ITSELF = 'img, svg, canvas, video, input, textarea, select, button, hr, [role]'
  for (const sheet of document.querySelectorAll(':not(.is-sheet-form) > .lv-sheet')) {
    const body = sheet.querySelector('.lv-sheet-body')
    if (!body || !visible(sheet) || body.scrollHeight > body.clientHeight + TOL) continue
    let bottom = body.getBoundingClientRect().top
    for (const el of body.querySelectorAll('*')) {
      if (el.closest('.lv-more, .lv-more-end') || !visible(el)) continue
      const r = el.getBoundingClientRect()
      const own = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent?.trim())
      if (own || el.matches(SHOWN_ITSELF) || drawn(getComputedStyle(el))) bottom = Math.max(bottom, r.bottom)
    }
    const br = body.getBoundingClientRect()
    const end = br.bottom - parseFloat(getComputedStyle(body).paddingBottom)
    const sr = sheet.getBoundingClientRect()
    const empty = end - bottom
    if (empty > Math.max(120, sr.height * 0.3)) {
      faults.push(`${name(sheet)} is far taller than what it holds: ${px(empty)} px empty under its content (${px(bottom)}–${px(end)})`)
    }
  }

  // Text of a control cut by a clipping box, short of an ellipsis or line clamp made for it.
  for (const el of document.querySelectorAll(TEXT_CONTROLS)) {
    if (hiddenFromUser(el) || !visible(el)) continue
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT)
    let cut = ''
    for (let t = walker.nextNode(); t && !cut; t = walker.nextNode()) {
      const parent = t.parentElement
      if (!t.textContent?.trim() || !parent || !visible(parent)) continue
      const range = document.createRange()
      range.selectNodeContents(t)
      const rects = [...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0)
      let ellipsis = false
      let clamp = false
      const chain: [Element, CSSStyleDeclaration][] = [[parent, getComputedStyle(parent)], ...clippingChain(parent)]
      for (const [a, cs] of chain) {
        ellipsis ||= cs.textOverflow === 'ellipsis'
        clamp ||= cs.webkitLineClamp !== 'none' && cs.webkitLineClamp !== ''
        if (scrolls(cs.overflowX) || scrolls(cs.overflowY)) break
        const ar = a.getBoundingClientRect()
        const inner = { l: ar.left + a.clientLeft, r: ar.left + a.clientLeft + a.clientWidth, t: ar.top + a.clientTop, b: ar.top + a.clientTop + a.clientHeight }
        for (const r of rects) {
          // Glyph boxes of a tight line height reach past their line a little.
          const slack = Math.max(TOL, r.height * 0.25)
          if (clips(cs.overflowX) && !ellipsis && (r.left < inner.l - TOL || r.right > inner.r + TOL)) cut = `is cut across by ${name(a)}`
          if (clips(cs.overflowY) && !clamp && (r.top < inner.t - slack || r.bottom > inner.b + slack)) cut = `is cut off below or above by ${name(a)}`
          if (cut) break
        }
        if (cut) break
      }
      if (cut) faults.push(`the text "${t.textContent.trim().slice(0, 24)}" of ${name(el)} ${cut}`)
    }
  }

  // The theme shows: the class on the root and the page's colours agree.
  const rgb = (c: string) => (c.match(/[\d.]+/g) ?? []).map(Number)
  const luminance = (c: string) => {
    const [r, g, b] = rgb(c).map((v) => {
      const s = v / 255
      return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4
    })
    return 0.2126 * r + 0.7152 * g + 0.0722 * b
  }
  const dark = document.documentElement.classList.contains('dark')
  const light = document.documentElement.classList.contains('light')
  if (dark === light) faults.push(`the root has ${dark ? 'both theme classes' : 'no theme class'}`)
  // The app's frame, which every view sits on (the body's own background is not what shows).
  const frame = getComputedStyle(document.querySelector('#app > *') ?? document.body)
  const [bg, fg] = [luminance(frame.backgroundColor), luminance(frame.color)]
  if (dark ? !(bg < 0.1 && fg > 0.6) : !(bg > 0.7 && fg < 0.1)) {
    faults.push(`the page's colours (background ${frame.backgroundColor}, text ${frame.color}) are not those of the ${dark ? 'dark' : 'light'} theme`)
  }
  if (getComputedStyle(document.documentElement).colorScheme !== (dark ? 'dark' : 'light')) {
    faults.push(`the root's color-scheme is ${getComputedStyle(document.documentElement).colorScheme} in the ${dark ? 'dark' : 'light'} theme`)
  }
  if (opts.overlaps) faults.push(...textOverTextFaults())
  return faults

  // Two texts drawn on the same spot, with nothing opaque between them: what shows is neither.
  function textOverTextFaults(): string[] {
    type Piece = { text: Text; el: Element; rect: { l: number; t: number; r: number; b: number } }
    const pieces: Piece[] = []
    const transparent = (c: string) => c === 'transparent' || /rgba?\([^)]*[,/]\s*0\s*\)$/.test(c)
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT)
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const text = n as Text
      const el = text.parentElement
      if (!text.textContent?.trim() || !el || el.closest('script, style, noscript, template, title')) continue
      if (modalOpen && !el.closest(LAYERS)) continue
      // A toast lies over the page for a few seconds by design.
      if (el.closest('[data-sonner-toaster]')) continue
      if (!el.checkVisibility({ opacityProperty: true, visibilityProperty: true, contentVisibilityAuto: true })) continue
      const cs = getComputedStyle(el)
      if (transparent(cs.color) || transparent(cs.webkitTextFillColor)) continue
      // What of the text its own box, its clipping boxes and the window let show (a line
      // clamp's lines past the last one shown lie outside its own box).
      let clip = { l: 0, t: 0, r: window.innerWidth, b: window.innerHeight }
      for (const [a, acs] of [[el, cs] as [Element, CSSStyleDeclaration], ...clippingChain(el)]) {
        const ar = a.getBoundingClientRect()
        if (acs.overflowX !== 'visible') clip = { ...clip, l: Math.max(clip.l, ar.left + a.clientLeft), r: Math.min(clip.r, ar.left + a.clientLeft + a.clientWidth) }
        if (acs.overflowY !== 'visible') clip = { ...clip, t: Math.max(clip.t, ar.top + a.clientTop), b: Math.min(clip.b, ar.top + a.clientTop + a.clientHeight) }
      }
      const range = document.createRange()
      range.selectNodeContents(text)
      for (const r of range.getClientRects()) {
        const rect = { l: Math.max(r.left, clip.l), t: Math.max(r.top, clip.t), r: Math.min(r.right, clip.r), b: Math.min(r.bottom, clip.b) }
        if (rect.r - rect.l > 1 && rect.b - rect.t > 1) pieces.push({ text, el, rect })
      }
    }
    const opaqueBetween = (from: Element, upTo: Element) => {
      for (let a: Element | null = from; a && a !== upTo; a = a.parentElement) {
        const cs = getComputedStyle(a)
        if (cs.backgroundImage !== 'none' || (rgb(cs.backgroundColor)[3] ?? 1) > 0.9) return true
      }
      return false
    }
    const commonAncestor = (a: Element, b: Element) => {
      let c: Element | null = a
      while (c && !c.contains(b)) c = c.parentElement
      return c ?? document.documentElement
    }
    const found: string[] = []
    const reported = new Set<string>()
    pieces.sort((p, q) => p.rect.t - q.rect.t)
    for (let i = 0; i < pieces.length; i++) {
      const p = pieces[i]
      for (let j = i + 1; j < pieces.length && pieces[j].rect.t < p.rect.b; j++) {
        const q = pieces[j]
        if (p.text === q.text) continue
        const w = Math.min(p.rect.r, q.rect.r) - Math.max(p.rect.l, q.rect.l)
        const h = Math.min(p.rect.b, q.rect.b) - Math.max(p.rect.t, q.rect.t)
        // Glyph boxes of neighbouring lines reach into each other a little at tight line heights.
        const least = Math.min(p.rect.b - p.rect.t, q.rect.b - q.rect.t)
        if (w <= 4 || h <= Math.max(2, least * 0.4)) continue
        const x = Math.max(p.rect.l, q.rect.l) + w / 2
        const y = Math.max(p.rect.t, q.rect.t) + h / 2
        const hit = document.elementFromPoint(x, y)
        const common = commonAncestor(p.el, q.el)
        let top: Piece | null = null
        let under: Piece | null = null
        if (hit && p.el.contains(hit)) [top, under] = [p, q]
        else if (hit && q.el.contains(hit)) [top, under] = [q, p]
        else if (!hit || !hit.contains(common)) continue // something else lies over both
        if (top && under && opaqueBetween(top.el, common)) continue
        const key = `${name(p.el)}|${name(q.el)}`
        if (reported.has(key)) continue
        reported.add(key)
        const said = (t: Text) => `"${(t.textContent ?? '').trim().slice(0, 24)}"`
        found.push(`the text ${said(p.text)} of ${name(p.el)} and ${said(q.text)} of ${name(q.el)} are drawn over each other at ${px(x)},${px(y)}`)
      }
    }
    return found
  }
}

export interface LookOptions {
  /** Also find texts drawn over each other. */
  overlaps?: boolean
}

/** Throws with every fault `lookFaults` finds in the page now; `where` names the view. */
export async function checkLook(page: Page, where: string, opts: LookOptions = {}): Promise<void> {
  const faults = await page.evaluate(lookFaults, opts)
  if (faults.length > 0) throw new Error(`${where} does not look right:\n  ${faults.join('\n  ')}`)
}

/**
 * Gathers the page's uncaught errors and the errors it writes to the console from now on;
 * the function returned hands over those seen since it was last called.
 */
export function watchPageErrors(page: Page): () => string[] {
  const seen: string[] = []
  // The message and where it came from; a whole stack of minified frames says no more.
  const head = (text: string) => text.split('\n').slice(0, 3).join('\n')
  page.on('pageerror', (e) => seen.push(`page error: ${head(e.stack ?? e.message)}`))
  page.on('console', (m) => {
    if (m.type() === 'error') seen.push(`console error: ${head(m.text())} (${m.location().url}:${m.location().lineNumber})`)
  })
  return () => seen.splice(0)
}

/**
 * Checks the view as it settled, at the test's window size and at 1024×640, and saves
 * `name`.png (and `name`-1024x640.png) into the screenshot folder when there is one.
 */
export async function settledShot(page: Page, name: string): Promise<void> {
  const own = page.viewportSize() ?? SMALL_VIEWPORT
  const sizes = own.width === SMALL_VIEWPORT.width && own.height === SMALL_VIEWPORT.height ? [own] : [own, SMALL_VIEWPORT]
  if (shotDir) mkdirSync(shotDir, { recursive: true })
  try {
    for (const size of sizes) {
      if (size !== own) await page.setViewportSize(size)
      await settled(page)
      const label = size === own ? name : `${name}-${size.width}x${size.height}`
      await checkLook(page, `${label} (${size.width}×${size.height})`)
      if (shotDir) await page.screenshot({ path: join(shotDir, `${label}.png`) })
    }
  } finally {
    if (sizes.length > 1) {
      await page.setViewportSize(own)
      await settled(page)
    }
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

/** Injects the workbench test entry (workbench-entry.ts, as `__wb`), again after each reload. */
export function injectWorkbenchBundle(page: Page): Promise<void> {
  return injectTestBundle(page, 'workbench-entry.ts', '__wb')
}

export interface WorkbenchApp extends RunningApp {
  /** Calls a bridge command from the page, through the workbench test bundle. */
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>
}

/**
 * Starts serve on `dataDir` (with `env` added to its environment), waits for the home
 * page, injects the workbench test bundle and points the relay channel at `relayUrl`/v1
 * with `apiKey`.
 */
export async function startWorkbenchApp(opts: { dataDir: string; relayUrl: string; apiKey: string; env?: Record<string, string> }): Promise<WorkbenchApp> {
  const app = await startApp({ bypassCSP: true, dataDir: opts.dataDir, env: opts.env })
  const invoke = <T>(cmd: string, args: Record<string, unknown> = {}) =>
    app.page.evaluate(({ cmd, args }) => window.__wb.invoke(cmd, args), { cmd, args }) as Promise<T>
  try {
    await app.page.waitForSelector('[data-home]', { timeout: 10_000 })
    await injectWorkbenchBundle(app.page)
    await invoke('save_channel', {
      config: { id: 'custom-default', kind: 'custom', name: '自定义中转站', baseUrl: `${opts.relayUrl}/v1` },
      apiKey: opts.apiKey,
      clearKey: false,
    })
  } catch (e) {
    await app.stop()
    throw e
  }
  return { ...app, invoke }
}

/** Opens the generate page on `mode`'s tab. */
export async function openGenerate(page: Page, mode: 'studio' | 'grid' | 'canvas'): Promise<void> {
  await page.click('[data-sidebar] [data-page="generate"]')
  await page.waitForSelector('[data-generate-tabs]')
  await page.click(`[data-generate-tabs] [data-value="${mode}"]`)
  await page.waitForSelector(`[data-generate-page][data-mode="${mode}"]`)
}

/** Sets a grid cell's module by its name in the cell's menu. */
export async function chooseModule(page: Page, row: string, cell: number, name: string): Promise<void> {
  await page.click(`[data-row="${row}"] [data-cell="${cell}"] [data-cell-module]`)
  await page.getByRole('option', { name, exact: true }).click()
  await page.waitForSelector(`[data-row="${row}"] [data-cell="${cell}"][data-module]`)
}

/**
 * Saves `name`-light and `name`-dark, then turns back to light. `show` switches the theme:
 * the sidebar's button by default, `showTheme` while a sheet covers it.
 */
export async function bothThemeShots(
  page: Page,
  name: string,
  show: (page: Page, theme: 'light' | 'dark') => Promise<void> = setTheme,
): Promise<void> {
  for (const theme of ['light', 'dark'] as const) {
    await show(page, theme)
    await settledShot(page, `${name}-${theme}`)
  }
  await show(page, 'light')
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
