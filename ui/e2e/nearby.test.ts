// The Nearby page end to end: a real `lumavesta serve` and chromium, both inside a network
// namespace made here (never the host's network), joined by a veth pair to a second one
// where Python LocalSend peers stand in for colleagues: an announcer of six hostile names
// and a colleague who sends and receives (localsend-peer.py). Private addresses exist
// only inside the two. Needs root and iproute2; skipped without them.
import { spawn, type ChildProcess } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, truncateSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { canUseNamespaces, dropNamespaces, ip, joinNamespaces, wrapInNamespace } from './namespaces'
import { LUMAVESTA_BIN, bothThemeShots, describeNeeding, setTheme, settled, settledShot, startApp, watchPageErrors, type RunningApp } from './harness'

const NS = `lvnb${process.pid % 100000}`
const NS_PEER = `lvnp${process.pid % 100000}`
const NET = 10 + (process.pid % 200)
const SELF_IP = `10.${NET}.9.1`
const PEER_IP = `10.${NET}.9.10`
const MATE_IP = `10.${NET}.9.11`
const MATE_ALIAS = '小李'
const MATE_SCRIPT = join(dirname(fileURLToPath(import.meta.url)), 'localsend-peer.py')
const EVIL_ALIAS = '<img src=x onerror="window.__pwned=1">'
const fp = (n: number) => `e2e${String(n).padStart(61, '0')}`
// Names from the network at their worst: markup, 500 characters, blanks, bidi marks, twins,
// and one that reads backwards.
const COLLEAGUES: [string, string][] = [
  [EVIL_ALIAS, fp(1)],
  ['长'.repeat(500), fp(2)],
  ['   ', fp(3)],
  ['\u200f\u200f', fp(4)],
  ['设计部小王', fp(5)],
  ['设计部小王', fp(6)],
  ['\u202eexe.王小', fp(7)],
]
/** Reads as "exe.txt" where its bidi controls are obeyed; the file on disk would end in .exe. */
const BACKWARDS_NAME = '\u202etxt.exe'
const EVIL = `[data-peer-id="${fp(1)}"]`

const inNs = (ns: string, cmd: string, args: string[]) => spawn('ip', ['netns', 'exec', ns, cmd, ...args], { stdio: ['ignore', 'pipe', 'pipe'] })

// Announces LocalSend v2 devices (JSON list of [alias, fingerprint]) from PEER_IP once a second.
const ANNOUNCER = `
import json, socket, sys, time
devices, src = json.loads(sys.argv[1]), sys.argv[2]
recs = [json.dumps({"alias": a, "version": "2.0", "deviceModel": "Linux", "deviceType": "desktop",
  "fingerprint": f, "port": 53317, "protocol": "https", "download": False, "announce": True}).encode() for a, f in devices]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(src))
s.bind((src, 0))
for _ in range(120):
    for rec in recs:
        s.sendto(rec, ("224.0.0.167", 53317))
    time.sleep(1)
`

// Prints the sender of every datagram to the discovery group, as the peer hears them.
const LISTENER = `
import socket, struct
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("224.0.0.167", 53317))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, struct.pack("4s4s", socket.inet_aton("224.0.0.167"), socket.inet_aton("${PEER_IP}")))
print("listening", flush=True)
while True:
    data, (host, port) = s.recvfrom(65536)
    print(host, flush=True)
`

// Holds TCP 53317 until killed, as another program would.
const PORT_HOLDER = `
import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 53317)); s.listen(1); print("held", flush=True)
time.sleep(600)
`

/** An 8 × 8 picture of two colours. */
const PICTURE = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAHElEQVR4nGPQb3gLR18WWcERAxUlkDnIiqgoAQDIvm2B0Tue4AAAAABJRU5ErkJggg==',
  'base64',
)

/** Shots at 1920×1080 (and, by settledShot, 1024×640), then the test's own size again. */
async function atLargeAndSmall(shots: () => Promise<void>): Promise<void> {
  const own = page.viewportSize()
  await page.setViewportSize({ width: 1920, height: 1080 })
  try {
    await shots()
  } finally {
    if (own) await page.setViewportSize(own)
  }
}

/** Switches the theme from inside the page while a sheet covers its button. */
const underSheet = (page: Page, theme: 'light' | 'dark') => setTheme(page, theme, { underSheet: true })

const run = describeNeeding(canUseNamespaces() ? '' : 'root with iproute2, for the network namespaces')
let work: string
let app: RunningApp
let page: Page
let pageErrors: () => string[]
let holder: ChildProcess | undefined
let announcer: ChildProcess | undefined
let listener: ChildProcess | undefined
let mate: ChildProcess | undefined
/** What the colleague of localsend-peer.py reported, one object a line. */
const mateSaid: Record<string, unknown>[] = []

function tellMate(cmd: object): void {
  mate?.stdin?.write(JSON.stringify(cmd) + '\n')
}
/** The senders the peer heard on the discovery group, in order. */
const heard: string[] = []
/** What the xdg-open stand-in was asked to open, one line each. */
let OPENED = ''
const opened = () => (existsSync(OPENED) ? readFileSync(OPENED, 'utf8').split('\n').filter((l) => l !== '') : [])

async function started(child: ChildProcess, line: string): Promise<void> {
  await new Promise<void>((res, rej) => {
    let out = ''
    child.stdout?.on('data', (d: Buffer) => {
      out += d.toString()
      if (out.includes(line)) res()
    })
    child.once('exit', (code) => rej(new Error(`exited with ${code} before "${line}"`)))
  })
}

async function stopChild(child: ChildProcess | undefined): Promise<void> {
  if (!child || child.exitCode !== null || child.signalCode !== null) return
  const exited = new Promise((res) => child.once('exit', res))
  child.kill('SIGTERM')
  await exited
}

run('the Nearby page in a namespace', () => {
  beforeAll(async () => {
    joinNamespaces({ ns: NS, ip: SELF_IP }, { ns: NS_PEER, ip: PEER_IP })
    ip('-n', NS_PEER, 'addr', 'add', `${MATE_IP}/24`, 'dev', 'lan0')
    work = mkdtempSync(join(tmpdir(), 'lv-nearby-'))
    OPENED = join(work, 'opened.txt')
    const wrap = (name: string, target: string) => wrapInNamespace(work, name, NS, target)
    listener = inNs(NS_PEER, 'python3', ['-c', LISTENER])
    await started(listener, 'listening')
    listener.stdout?.on('data', (d: Buffer) => heard.push(...d.toString().split('\n').filter((l) => l.trim() !== '')))
    holder = inNs(NS, 'python3', ['-c', PORT_HOLDER])
    await started(holder, 'held')
    // xdg-open stand-in: records what the core asked it to open. No file manager is on the
    // bus named here, so a file is shown by its folder.
    mkdirSync(join(work, 'opener'))
    writeFileSync(join(work, 'opener', 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> "${OPENED}"\n`, { mode: 0o755 })
    app = await startApp({
      bin: wrap('lumavesta', LUMAVESTA_BIN),
      chromium: wrap('chromium', '/usr/bin/chromium'),
      env: { HOME: work, PATH: `${join(work, 'opener')}:${process.env.PATH ?? '/usr/bin:/bin'}`, DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent' },
    })
    page = app.page
    pageErrors = watchPageErrors(page)
    await page.waitForSelector('[data-home]')
    await page.click('[data-sidebar] [data-page="nearby"]')
    await page.waitForSelector('[data-nearby-page]')
  }, 60_000)

  // The sheets of a transfer need a colleague on the network, so they are looked at here
  // rather than in the sweep, under its rule: no uncaught error and no console error.
  afterEach(() => {
    expect(pageErrors()).toEqual([])
  })

  afterAll(async () => {
    await stopChild(mate)
    await stopChild(announcer)
    await stopChild(listener)
    await stopChild(holder)
    await app?.stop()
    dropNamespaces(NS, NS_PEER)
    if (work) rmSync(work, { recursive: true, force: true })
  })

  it('shows the port-busy banner while another program holds 53317, and 重试 clears it once freed', async () => {
    const banner = page.locator('[data-lan-port-busy]')
    await banner.waitFor({ timeout: 15_000 })
    expect(await banner.textContent()).toContain('53317 被占用。请关掉占用这个端口的程序后重试。')
    await bothThemeShots(page, 'nearby-port-busy')
    await stopChild(holder)
    await page.click('[data-lan-retry]')
    await banner.waitFor({ state: 'detached', timeout: 15_000 })
  })

  it('shows this device alone, then colleagues whose names stay text whatever they hold', async () => {
    await page.waitForSelector('[data-lan-empty]')
    expect(await page.textContent('[data-lan-empty]')).toContain('还没有人在线')
    expect(await page.locator('[data-lan-count]').count()).toBe(0)
    announcer = inNs(NS_PEER, 'python3', ['-c', ANNOUNCER, JSON.stringify(COLLEAGUES), PEER_IP])
    await expect.poll(() => page.locator('[data-lan-peer]').count(), { timeout: 20_000 }).toBe(COLLEAGUES.length)
    expect(await page.textContent(`${EVIL} [data-lan-peer-name]`)).toBe(EVIL_ALIAS)
    expect(await page.getAttribute(`${EVIL} [data-lan-peer-button]`, 'aria-label')).toBe(EVIL_ALIAS)
    expect(await page.textContent(`[data-peer-id="${fp(3)}"] [data-lan-peer-name]`)).toBe('未命名')
    expect(await page.textContent(`[data-peer-id="${fp(4)}"] [data-lan-peer-name]`)).toBe('未命名')
    // A name cut by the core to 128 characters, one that reads backwards set apart from the rest.
    expect(await page.textContent(`[data-peer-id="${fp(2)}"] [data-lan-peer-name]`)).toBe('长'.repeat(128))
    const backwards = page.locator(`[data-peer-id="${fp(7)}"] [data-lan-peer-name]`)
    expect(await backwards.textContent()).toBe('\u202eexe.王小')
    expect(await backwards.evaluate((el) => getComputedStyle(el).unicodeBidi)).toBe('isolate')
    const longName = await page.locator(`[data-peer-id="${fp(2)}"] [data-lan-peer-name]`).boundingBox()
    expect(longName?.width).toBeLessThanOrEqual(84)
    expect(await page.textContent('[data-lan-count]')).toBe(`${COLLEAGUES.length} 人在线`)
    expect(await page.locator('img[src="x"]').count()).toBe(0)
    expect(await page.evaluate(() => (window as { __pwned?: number }).__pwned)).toBeUndefined()
    await bothThemeShots(page, 'nearby-radar')
  })

  it('searches with a highlight and fades the others', async () => {
    await page.keyboard.press('Control+f')
    const field = page.locator('[data-lan-search-field]')
    await field.waitFor()
    await field.fill('IMG')
    expect(await page.textContent(`${EVIL} [data-lan-peer-name] mark`)).toBe('img')
    expect(await page.textContent('[data-lan-count]')).toBe('1 人匹配')
    expect(await page.locator('[data-lan-peer].is-faded').count()).toBe(COLLEAGUES.length - 1)
    await field.fill('nobody')
    expect(await page.textContent('[data-lan-count]')).toBe('没有这位同事')
    expect(await page.locator('[data-lan-peer-name]').count()).toBe(0)
    await field.press('Escape')
    expect(await page.locator('[data-lan-search-field]').count()).toBe(0)
    expect(await page.textContent('[data-lan-count]')).toBe(`${COLLEAGUES.length} 人在线`)
  })

  it('opens the menu and the dock with its empty history; Escape closes the dock', async () => {
    await page.click(`${EVIL} [data-lan-peer-button]`)
    await page.click('[data-lan-menu-recent]')
    await page.waitForSelector('[data-lan-dock][data-open]')
    expect(await page.getAttribute('[data-lan-dock-handle]', 'aria-label')).toBe('点击收起')
    expect(await page.textContent('[data-lan-recent-empty]')).toBe('还没有收发记录')
    await bothThemeShots(page, 'nearby-dock')
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-lan-dock]:not([data-open])')
    expect(await page.getAttribute('[data-lan-dock-body]', 'inert')).not.toBeNull()
  })

  it('hides this device from the peer with the switch, and shows it again', async () => {
    const fromSelf = () => heard.filter((h) => h === SELF_IP).length
    await expect.poll(fromSelf, { timeout: 10_000 }).toBeGreaterThan(0)
    const sw = page.locator('[data-lan-visibility]')
    expect(await sw.getAttribute('aria-label')).toBe('隐身，关闭后同事看不见你')
    await sw.click()
    await page.waitForSelector('[data-lan-visibility][aria-label="隐身中，点按后同事能看见你"]')
    await setTheme(page, 'dark')
    await settledShot(page, 'nearby-hidden-dark')
    await setTheme(page, 'light')
    await new Promise((res) => setTimeout(res, 500)) // what was in flight
    const before = fromSelf()
    // The loop announces every 2 s: five quiet seconds mean the device stays silent.
    await new Promise((res) => setTimeout(res, 5_000))
    expect(fromSelf()).toBe(before)
    await sw.click()
    await page.waitForSelector('[data-lan-visibility][aria-label="隐身，关闭后同事看不见你"]')
    await expect.poll(fromSelf, { timeout: 6_000 }).toBeGreaterThan(before)
  }, 30_000)

  it('fades a colleague who stopped announcing', async () => {
    await stopChild(announcer)
    await page.waitForSelector('[data-lan-peer][data-stale]', { timeout: 30_000 })
  }, 40_000)
  describe('transfers with a colleague', () => {
    let mateId = ''
    const mateDot = () => `[data-peer-id="${mateId}"]`
    const offers = () => mateSaid.filter((m) => 'offer' in m) as { offer: string; files: string[] }[]
    const uploads = () => mateSaid.filter((m) => 'upload' in m) as { upload: string; body: string }[]
    const said = (key: string) => expect.poll(() => mateSaid.filter((m) => key in m).length, { timeout: 30_000 })

    beforeAll(async () => {
      mate = spawn('ip', ['netns', 'exec', NS_PEER, 'python3', MATE_SCRIPT, MATE_IP, MATE_ALIAS, work], { stdio: ['pipe', 'pipe', 'pipe'] })
      let buffered = ''
      mate.stdout?.on('data', (d: Buffer) => {
        buffered += d.toString()
        const lines = buffered.split('\n')
        buffered = lines.pop() ?? ''
        for (const line of lines) if (line.trim()) mateSaid.push(JSON.parse(line) as Record<string, unknown>)
      })
      await started(mate, '"ready"')
      // The line may still be arriving in pieces.
      while (!mateSaid.some((m) => 'ready' in m)) await new Promise((res) => setTimeout(res, 100))
      mateId = String(mateSaid.find((m) => 'ready' in m)?.ready)
      await page.waitForSelector(`${mateDot()}:not([data-stale])`, { timeout: 20_000 })
    }, 40_000)

    it('an offer, 收下: the file lands in the inbox and shows in 最近', async () => {
      tellMate({ send: { to: SELF_IP, files: [['季度报告.txt', '第一季度：一切顺利\n'], [BACKWARDS_NAME, 'MZ']] } })
      await page.waitForSelector('[data-lan-incoming] [data-lan-accept]', { timeout: 20_000 })
      expect(await page.textContent('[data-lan-offer-alias] bdi')).toBe(MATE_ALIAS)
      // Names are cleaned where they arrive: the sheet shows what the inbox will hold.
      expect(await page.locator('[data-lan-offer-file] bdi').allTextContents()).toEqual(['季度报告.txt', '_txt.exe'])
      expect(await page.textContent('[data-lan-countdown]')).toMatch(/秒后自动拒绝/)
      await bothThemeShots(page, 'nearby-offer', underSheet)
      await page.click('[data-lan-accept]')
      await said('sent').toBe(1)
      expect(mateSaid.find((m) => 'sent' in m)?.sent).toBe(200)
      expect(readFileSync(join(app.dataDir, 'lan-inbox', '季度报告.txt'), 'utf8')).toBe('第一季度：一切顺利\n')
      expect(readFileSync(join(app.dataDir, 'lan-inbox', '_txt.exe'), 'utf8')).toBe('MZ')
      await page.waitForSelector('[data-lan-incoming]', { state: 'detached', timeout: 10_000 })
      await page.click('[data-lan-dock-handle]')
      const rows = page.locator(`[data-lan-recent-row][data-peer-id="${mateId}"][data-status="done"]`)
      const row = rows.filter({ hasText: '季度报告.txt' })
      await row.waitFor({ timeout: 10_000 })
      expect(await row.locator('[data-lan-to-shelf]').count()).toBe(1)
      // 最近 shows the cleaned name, as the file is stored, and the alias set apart.
      expect((await rows.locator('bdi').allTextContents()).sort()).toEqual(['_txt.exe', '季度报告.txt'])
      expect(await row.locator('[data-lan-recent-meta]').textContent()).toMatch(new RegExp(`^\u2068${MATE_ALIAS}\u2069 · `))
      await bothThemeShots(page, 'nearby-recent')
      await page.keyboard.press('Escape')
      await page.waitForSelector('[data-lan-dock]:not([data-open])')
    }, 60_000)

    it('发文件 asks for the paths in the page and sends the files it names', async () => {
      const a = join(work, '方案A.txt')
      const b = join(work, 'b.md')
      writeFileSync(a, 'A 方案')
      writeFileSync(b, '# b')
      tellMate({ hold: true })
      await page.click(`${mateDot()} [data-lan-peer-button]`)
      await page.click('[data-lan-menu-send]')
      const field = page.locator('[data-path-prompt-form] textarea')
      await field.waitFor()
      await field.fill(`${a}\n\n  ${b}  \n`)
      await bothThemeShots(page, 'nearby-path-prompt', underSheet)
      await page.click('[data-path-confirm]')
      await page.waitForSelector('[data-lan-outgoing][data-status="waiting"]', { timeout: 20_000 })
      expect(await page.textContent('[data-lan-outgoing-status]')).toBe(`等待 \u2068${MATE_ALIAS}\u2069 收下`)
      await bothThemeShots(page, 'nearby-outgoing', underSheet)
      tellMate({ hold: false })
      await expect.poll(() => uploads().length, { timeout: 30_000 }).toBe(2)
      const last = offers().at(-1)
      expect([last?.offer, last?.files.sort()]).toEqual(['/api/localsend/v2/prepare-upload', ['b.md', '方案A.txt']])
      expect(uploads().map((u) => [u.upload, u.body]).sort()).toEqual([
        ['b.md', '# b'],
        ['方案A.txt', 'A 方案'],
      ])
      await page.waitForSelector('[data-lan-outgoing]', { state: 'detached', timeout: 10_000 })
    }, 60_000)

    it('打开位置 shows a sent file in its own folder and a received one in the inbox', async () => {
      await page.click('[data-lan-dock-handle]')
      const row = (name: string, direction: string) =>
        page.locator(`[data-lan-recent-row][data-peer-id="${mateId}"][data-status="done"][data-direction="${direction}"]`, { hasText: name }).first()
      for (const [name, direction, folder] of [
        ['方案A.txt', 'out', work],
        ['季度报告.txt', 'in', join(app.dataDir, 'lan-inbox')],
      ] as const) {
        const before = opened().length
        await row(name, direction).locator('[data-lan-open-location]').click()
        await expect.poll(() => opened().slice(before), { timeout: 10_000 }).toEqual([folder])
      }
      await page.keyboard.press('Escape')
      await page.waitForSelector('[data-lan-dock]:not([data-open])')
    }, 30_000)

    it('a 20-file offer lists its files in the order they were sent, in the sheet and in 最近', async () => {
      const names = Array.from({ length: 20 }, (_, i) => `第${String(i + 1).padStart(2, '0')}.txt`)
      const sent = mateSaid.filter((m) => 'sent' in m).length
      tellMate({ send: { to: SELF_IP, files: names.map((n) => [n, n]) } })
      await page.waitForSelector('[data-lan-incoming] [data-lan-accept]', { timeout: 20_000 })
      expect(await page.locator('[data-lan-offer-file] bdi').allTextContents()).toEqual(names.slice(0, 4))
      expect(await page.textContent('[data-lan-more]')).toBe('还有 16 个文件')
      await page.click('[data-lan-accept]')
      await said('sent').toBe(sent + 1)
      await page.waitForSelector('[data-lan-incoming]', { state: 'detached', timeout: 10_000 })
      await page.click('[data-lan-dock-handle]')
      const rows = page.locator(`[data-lan-recent-row][data-peer-id="${mateId}"] [data-lan-recent-name] bdi`)
      await expect.poll(async () => (await rows.allTextContents()).slice(0, 20), { timeout: 10_000 }).toEqual(names)
      await page.keyboard.press('Escape')
      await page.waitForSelector('[data-lan-dock]:not([data-open])')
    }, 60_000)

    it('a receive that fails says so in its sheet, and 最近 marks the file that did not arrive', async () => {
      const sent = mateSaid.filter((m) => 'sent' in m).length
      // The second file's body is shorter than the size offered.
      tellMate({ send: { to: SELF_IP, files: [['完整.txt', '都到了'], ['残缺.bin', '半', 4096]] } })
      await page.waitForSelector('[data-lan-incoming] [data-lan-accept]', { timeout: 20_000 })
      await page.click('[data-lan-accept]')
      await page.waitForSelector('[data-lan-incoming] [data-lan-receive-failed]', { timeout: 20_000 })
      await said('sent').toBe(sent + 1)
      expect(await page.textContent('[data-lan-receive-failed]')).toBe('没有收全')
      expect(await page.textContent('[data-lan-incoming]')).toContain(`\u2068${MATE_ALIAS}\u2069 发来的 2 个文件，1 个没有收到`)
      expect(await page.locator('[data-lan-missing-file]').allTextContents()).toEqual(['残缺.bin收到的数据比对方声明的少'])
      await atLargeAndSmall(() => bothThemeShots(page, 'nearby-receive-failed', underSheet))
      await page.click('[data-lan-failure-ok]')
      await page.waitForSelector('[data-lan-incoming]', { state: 'detached', timeout: 10_000 })
      await page.click('[data-lan-dock-handle]')
      const row = (name: string) => page.locator(`[data-lan-recent-row][data-peer-id="${mateId}"]`, { hasText: name }).first()
      expect(await row('残缺.bin').getAttribute('data-status')).toBe('failed')
      expect(await row('残缺.bin').locator('[data-lan-recent-meta]').textContent()).toContain('收到的数据比对方声明的少')
      expect(await row('完整.txt').getAttribute('data-status')).toBe('done')
      await page.keyboard.press('Escape')
      await page.waitForSelector('[data-lan-dock]:not([data-open])')
    }, 60_000)

    it('a picture sent from outside the data directory shows its kind in 最近, one from inside its thumbnail and a detail that names the receiver', async () => {
      const outside = join(work, '海报.png')
      writeFileSync(outside, PICTURE)
      const delivered = async (name: string) => {
        await expect.poll(() => uploads().some((u) => u.upload === name), { timeout: 30_000 }).toBe(true)
        await page.waitForSelector('[data-lan-outgoing]', { state: 'detached', timeout: 10_000 })
      }
      await page.click(`${mateDot()} [data-lan-peer-button]`)
      await page.click('[data-lan-menu-send]')
      await page.locator('[data-path-prompt-form] textarea').fill(outside)
      await page.click('[data-path-confirm]')
      await delivered('海报.png')
      // A dropped picture is kept in the data directory's lan-outbox.
      await page.evaluate(
        ([sel, b64]) => {
          const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))
          const dt = new DataTransfer()
          dt.items.add(new File([bytes], '截图.png', { type: 'image/png' }))
          const target = document.querySelector(sel)!
          for (const type of ['dragenter', 'dragover', 'drop'])
            target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt }))
        },
        [mateDot(), PICTURE.toString('base64')] as const,
      )
      await delivered('截图.png')
      await page.click('[data-lan-dock-handle]')
      const row = (name: string) => page.locator(`[data-lan-recent-row][data-peer-id="${mateId}"][data-status="done"]`, { hasText: name }).first()
      await row('截图.png').locator('img').waitFor({ timeout: 10_000 })
      expect(await row('海报.png').locator('img').count()).toBe(0)
      expect(await row('海报.png').locator('[data-lan-recent-kind="image"]').count()).toBe(1)
      // Every picture the list shows has loaded.
      expect(await page.$$eval('[data-lan-recent] img', (imgs) => imgs.every((i) => (i as HTMLImageElement).complete && (i as HTMLImageElement).naturalWidth > 0))).toBe(true)
      await atLargeAndSmall(() => bothThemeShots(page, 'nearby-recent-sent'))
      await row('截图.png').click()
      const detail = page.locator('[role="dialog"]', { hasText: '截图.png' })
      await detail.waitFor()
      expect(await detail.textContent()).toContain(`发给${'\u2068'}${MATE_ALIAS}`)
      expect(await detail.textContent()).not.toContain('来自')
      await atLargeAndSmall(() => bothThemeShots(page, 'nearby-sent-detail', underSheet))
      await page.keyboard.press('Escape')
      await detail.waitFor({ state: 'detached' })
      await page.keyboard.press('Escape')
      await page.waitForSelector('[data-lan-dock]:not([data-open])')
    }, 60_000)

    it('a colleague who breaks off mid-file: the bytes move while they come, and the sheet soon names the files that never came', async () => {
      const sent = mateSaid.filter((m) => 'sent' in m).length
      tellMate({ send: { to: SELF_IP, files: [['先到.txt', '到了'], ['半路.bin', '', 8 << 20], ['没来.txt', '没来']], breakAt: 1 } })
      await page.waitForSelector('[data-lan-incoming] [data-lan-accept]', { timeout: 20_000 })
      await page.click('[data-lan-accept]')
      await expect.poll(() => page.locator('[data-lan-bytes]').textContent({ timeout: 200 }).catch(() => ''), { timeout: 10_000, interval: 100 }).toMatch(/^[1-9][\d.]* MB \/ 8\.0 MB$/)
      await said('sent').toBe(sent + 1)
      expect(mateSaid.filter((m) => 'sent' in m).at(-1)?.sent).toBe('broke')
      await page.waitForSelector('[data-lan-incoming] [data-lan-receive-failed]', { timeout: 15_000 })
      expect(await page.textContent('[data-lan-incoming]')).toContain(`\u2068${MATE_ALIAS}\u2069 发来的 3 个文件，2 个没有收到`)
      expect(await page.locator('[data-lan-missing-file]').allTextContents()).toEqual(['半路.bin连接中断，文件没有收全', '没来.txt对方断开了，没有发来'])
      await atLargeAndSmall(() => bothThemeShots(page, 'nearby-sender-gone', underSheet))
      await page.click('[data-lan-failure-ok]')
      await page.waitForSelector('[data-lan-incoming]', { state: 'detached', timeout: 10_000 })
      expect(readdirSync(join(app.dataDir, 'lan-inbox')).filter((n) => n.includes('半路'))).toEqual([])
    }, 60_000)

    it('a colleague who refuses mid-file: the sheet names the refusal and keeps the bytes that went', async () => {
      const big = join(work, '大样.bin')
      writeFileSync(big, '')
      truncateSync(big, 64 << 20)
      tellMate({ refuse: 403 })
      await said('refuse').toBe(1)
      // The sheet closes by itself 1.6 s after the end: held open here for the checks and the shots.
      await page.evaluate(() => {
        const real = window.setTimeout
        const w = window as unknown as { __realSetTimeout: typeof setTimeout }
        w.__realSetTimeout = real
        window.setTimeout = ((fn: () => void, ms?: number) => real(fn, ms === 1600 ? 600_000 : ms)) as typeof setTimeout
      })
      try {
        // The last shots resized the window: the radar places its dots again first.
        await settled(page)
        await page.click(`${mateDot()} [data-lan-peer-button]`)
        await page.click('[data-lan-menu-send]')
        await page.locator('[data-path-prompt-form] textarea').fill(big)
        await page.click('[data-path-confirm]')
        await page.waitForSelector('[data-lan-outgoing][data-status="failed"]', { timeout: 20_000 })
        expect(await page.textContent('[data-lan-outgoing-status]')).toBe('发送失败')
        expect(await page.textContent('[data-lan-outgoing-cause]')).toBe('upload 403 Forbidden')
        expect(await page.textContent('[data-lan-outgoing] .lan-sheet-bytes')).toMatch(/^(?!0 B)[\d.]+ [KM]?B \/ 64 MB$/)
        await atLargeAndSmall(() => bothThemeShots(page, 'nearby-send-refused', underSheet))
      } finally {
        await page.evaluate(() => (window.setTimeout = (window as unknown as { __realSetTimeout: typeof setTimeout }).__realSetTimeout))
        tellMate({ refuse: null })
      }
      await page.keyboard.press('Escape')
      await page.waitForSelector('[data-lan-outgoing]', { state: 'detached' })
      await said('refuse').toBe(2)
    }, 60_000)

    it('two dropped files of one name: the PIN sheet after a 401, the retry with ?pin= delivers both', async () => {
      tellMate({ pin: '2468' })
      await said('pin').toBe(1)
      const before = { offers: offers().length, uploads: uploads().length }
      await page.evaluate((sel) => {
        const dt = new DataTransfer()
        dt.items.add(new File(['第一份'], '同名.txt', { type: 'text/plain' }))
        dt.items.add(new File(['第二份'], '同名.txt', { type: 'text/plain' }))
        const target = document.querySelector(sel)!
        for (const type of ['dragenter', 'dragover', 'drop'])
          target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt }))
      }, mateDot())
      await page.waitForSelector('[data-lan-pin] [data-lan-pin-field]', { timeout: 20_000 })
      expect(offers().slice(before.offers)).toEqual([{ offer: '/api/localsend/v2/prepare-upload', files: ['同名.txt', '同名.txt'] }])
      expect(await page.textContent('[data-lan-pin]')).toContain(`\u2068${MATE_ALIAS}\u2069 要了 PIN`)
      await bothThemeShots(page, 'nearby-pin', underSheet)
      await page.fill('[data-lan-pin-field]', '2468')
      await page.press('[data-lan-pin-field]', 'Enter')
      await expect.poll(() => uploads().length - before.uploads, { timeout: 30_000 }).toBe(2)
      expect(offers().slice(before.offers + 1)).toEqual([
        { offer: '/api/localsend/v2/prepare-upload?pin=2468', files: ['同名.txt', '同名.txt'] },
      ])
      expect(uploads().slice(before.uploads).map((u) => [u.upload, u.body]).sort()).toEqual([
        ['同名.txt', '第一份'],
        ['同名.txt', '第二份'],
      ])
      await page.waitForSelector('[data-lan-pin]', { state: 'detached', timeout: 10_000 })
      const outbox = readdirSync(join(app.dataDir, 'lan-outbox')).filter((n) => n.endsWith('同名.txt'))
      expect(outbox).toHaveLength(2)
    }, 60_000)

    it('a send to a colleague who went away says 发送失败 with the transport\'s text wrapped inside the sheet', async () => {
      await stopChild(mate)
      // The sheet closes by itself 1.6 s after the end: held open here for the checks and the shots.
      await page.evaluate(() => {
        const real = window.setTimeout
        const w = window as unknown as { __realSetTimeout: typeof setTimeout }
        w.__realSetTimeout = real
        window.setTimeout = ((fn: () => void, ms?: number) => real(fn, ms === 1600 ? 600_000 : ms)) as typeof setTimeout
      })
      await page.evaluate((sel) => {
        const dt = new DataTransfer()
        dt.items.add(new File(['x'], '报价.txt', { type: 'text/plain' }))
        const target = document.querySelector(sel)!
        for (const type of ['dragenter', 'dragover', 'drop'])
          target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt }))
      }, mateDot())
      await page.waitForSelector('[data-lan-outgoing][data-status="failed"]', { timeout: 20_000 })
      expect(await page.textContent('[data-lan-outgoing-status]')).toBe('发送失败')
      const cause = (await page.textContent('[data-lan-outgoing-cause]')) ?? ''
      expect(cause).toContain(`https://${MATE_IP}:53317/api/localsend/v2/prepare-upload`)
      await page.locator('[data-sonner-toast]', { hasText: `发送失败：${cause}` }).first().waitFor()
      const [sheet, text] = await Promise.all(['[data-lan-outgoing]', '[data-lan-outgoing-cause]'].map((sel) => page.locator(sel).boundingBox()))
      expect(text!.x + text!.width).toBeLessThanOrEqual(sheet!.x + sheet!.width)
      expect(await page.$eval('[data-lan-outgoing-cause]', (el) => el.scrollWidth <= el.clientWidth)).toBe(true)
      await bothThemeShots(page, 'nearby-send-failed', underSheet)
      await page.evaluate(() => (window.setTimeout = (window as unknown as { __realSetTimeout: typeof setTimeout }).__realSetTimeout))
      await page.keyboard.press('Escape')
      await page.waitForSelector('[data-lan-outgoing]', { state: 'detached' })
    }, 60_000)
  })
})
