// Colleagues' shared works end to end: instance B (the headless LAN driver hosting the
// core) shares a grid row and a canvas, each with a picture, from its own network
// namespace; instance A is `lumavesta serve` with chromium in another, joined by veth.
// A's grid and canvas list show B's works, "添加到本机" clones each with its files, and
// an overwrite keeps one import record. Needs root, iproute2 and the driver (built with
// the tests); skipped without them.
import { spawn, type ChildProcess } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { createInterface } from 'node:readline'
import { afterAll, beforeAll, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { canUseNamespaces, dropNamespaces, joinNamespaces, wrapInNamespace } from './namespaces'
import { LUMAVESTA_BIN, bothThemeShots, describeNeeding, openGenerate, setTheme, startApp, type RunningApp } from './harness'

const NS = `lvwa${process.pid % 100000}`
const NS_PEER = `lvwb${process.pid % 100000}`
const NET = 10 + ((process.pid + 97) % 200)
const A_IP = `10.${NET}.8.1`
const B_IP = `10.${NET}.8.2`
const DRIVER = process.env.LUMAVESTA_LAN_DRIVER ?? join(dirname(LUMAVESTA_BIN), 'tests', 'lan_driver')
// Two different 1×1 pictures, so a mix-up shows.
const RED = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64')
const BLUE = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==', 'base64')


/** The driver of instance B: one JSON command a line in, replies and events out. */
class Peer {
  readonly proc: ChildProcess
  private next = 0
  private waiting = new Map<number, { res: (v: unknown) => void; rej: (e: unknown) => void }>()
  private ready: Promise<void>

  constructor(home: string, data: string) {
    const env = {
      PATH: process.env.PATH ?? '/usr/bin:/bin',
      HOME: home,
      XDG_DATA_HOME: join(home, 'data'),
      XDG_CONFIG_HOME: join(home, 'config'),
      XDG_CACHE_HOME: join(home, 'cache'),
      XDG_RUNTIME_DIR: join(home, 'run'),
      LUMAVESTA_DATA_DIR: data,
      LUMAVESTA_CREDENTIALS: 'memory',
    }
    mkdirSync(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 })
    this.proc = spawn('ip', ['netns', 'exec', NS_PEER, 'dbus-run-session', '--', DRIVER], { env, stdio: ['pipe', 'pipe', 'inherit'] })
    let markReady!: () => void
    this.ready = new Promise((res) => (markReady = res))
    createInterface({ input: this.proc.stdout! }).on('line', (line) => {
      let msg: { t: string; id?: number; ok?: boolean; value?: unknown; error?: string }
      try {
        msg = JSON.parse(line)
      } catch {
        return
      }
      if (msg.t === 'ready') markReady()
      if (msg.t !== 'reply' || msg.id === undefined) return
      const w = this.waiting.get(msg.id)
      this.waiting.delete(msg.id)
      if (msg.ok) w?.res(msg.value)
      else w?.rej(new Error(msg.error))
    })
  }

  async call<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    await this.ready
    const id = ++this.next
    const answer = new Promise<T>((res, rej) => this.waiting.set(id, { res: res as (v: unknown) => void, rej }))
    this.proc.stdin!.write(JSON.stringify({ id, cmd, args }) + '\n')
    return answer
  }

  async stop(): Promise<void> {
    if (this.proc.exitCode !== null) return
    const exited = new Promise((res) => this.proc.once('exit', res))
    this.proc.stdin!.end()
    await exited
  }
}

const run = describeNeeding(!canUseNamespaces() ? 'root with iproute2, for the network namespaces' : !existsSync(DRIVER) ? `the LAN driver ${DRIVER} (build the tests)` : '')
let work: string
let bData: string
let app: RunningApp
let page: Page
let peer: Peer
let alias = ''

const readJson = <T>(path: string): T | undefined => (existsSync(path) ? (JSON.parse(readFileSync(path, 'utf8')) as T) : undefined)
const lanWorkLeft = (data: string) => (existsSync(join(data, 'lan-work')) ? readdirSync(join(data, 'lan-work')) : [])

type Row = { id: string; name: string; groupId: string; cells: { mediaFiles?: { path?: string }[] }[] }
type Graph = { id: string; name: string; nodes: { config: { files?: { path?: string }[] } }[] }
type Records = { items: { kind: string; localId: string; alias: string }[] }

/** Presses 刷新 of the list until a colleague's card shows: discovery takes a few announcements. */
async function waitForCards(p: Page): Promise<void> {
  await expect
    .poll(
      async () => {
        if ((await p.locator('[data-lan-work]').count()) > 0) return true
        const refresh = p.locator('[data-lan-works-refresh]:not([disabled])')
        if ((await refresh.count()) > 0) await refresh.first().click()
        return false
      },
      { timeout: 40_000, interval: 1_000 },
    )
    .toBe(true)
}

async function sheetShots(p: Page, name: string): Promise<void> {
  await bothThemeShots(p, name, (pg, theme) => setTheme(pg, theme, { underSheet: true }))
}

run('colleagues’ shared works across two namespaces', () => {
  beforeAll(async () => {
    joinNamespaces({ ns: NS, ip: A_IP }, { ns: NS_PEER, ip: B_IP })
    work = mkdtempSync(join(tmpdir(), 'lv-works-'))
    bData = join(work, 'data-b')
    for (const d of ['grid-files', 'canvas-files']) mkdirSync(join(bData, d), { recursive: true })
    writeFileSync(join(bData, 'grid-files', 'cat.png'), RED)
    writeFileSync(join(bData, 'canvas-files', 'dog.png'), BLUE)
    writeFileSync(
      join(bData, 'tasks.json'),
      JSON.stringify({
        version: 3,
        groups: [{ id: 'group-b', name: '设计部', shared: false, collapsed: false }],
        rows: [
          {
            id: 'row-b',
            name: '海报 <b>粗</b>',
            groupId: 'group-b',
            shared: true,
            status: 'idle',
            cells: [{ cellIndex: 0, moduleKey: 'image-upload-single', mediaFiles: [{ name: 'cat.png', dataUrl: '', path: join(bData, 'grid-files', 'cat.png'), mimeType: 'image/png' }] }],
          },
        ],
      }),
    )
    writeFileSync(
      join(bData, 'graphs.json'),
      JSON.stringify({
        version: 1,
        groups: [{ id: 'cg-b', name: '流程组', shared: true, collapsed: false }],
        graphs: [
          {
            version: 1,
            id: 'graph-b',
            name: '出图流程',
            groupId: 'cg-b',
            shared: false,
            createdAt: 1_700_000_000_000,
            updatedAt: 1_700_000_000_000,
            nodes: [{ id: 'n1', type: 'input.image', title: '图片', config: { files: [{ name: 'dog.png', path: join(bData, 'canvas-files', 'dog.png'), mimeType: 'image/png' }] }, bypass: false, position: { x: 0, y: 0 } }],
            edges: [],
            viewport: { x: 0, y: 0, zoom: 1 },
          },
        ],
        currentId: 'graph-b',
      }),
    )
    peer = new Peer(join(work, 'home-b'), bData)
    alias = (await peer.call<{ alias: string }>('lan_start')).alias
    const wrap = (name: string, target: string) => wrapInNamespace(work, name, NS, target)
    app = await startApp({ bin: wrap('lumavesta', LUMAVESTA_BIN), chromium: wrap('chromium', '/usr/bin/chromium'), env: { HOME: join(work, 'home-a') } })
    page = app.page
    await page.waitForSelector('[data-home]')
  }, 90_000)

  afterAll(async () => {
    await peer?.stop()
    await app?.stop()
    dropNamespaces(NS, NS_PEER)
    if (work) rmSync(work, { recursive: true, force: true })
  })

  it('lists B’s row in the grid, clones it with its picture, and an overwrite keeps one record', async () => {
    await openGenerate(page, 'grid')
    await page.click('[data-lan-works-fold]')
    await waitForCards(page)
    expect(await page.textContent('[data-lan-work-name]')).toBe('海报 <b>粗</b>')
    expect(await page.textContent('[data-lan-work-note]')).toContain(`\u2068${alias}\u2069 · \u2068设计部\u2069`)
    await bothThemeShots(page, 'works-grid-list')

    await page.click('[data-lan-work-add]')
    await page.waitForSelector('.wrow-alias')
    expect(await page.textContent('.wrow-alias')).toBe(`来自 \u2068${alias}\u2069 的副本`)
    const tasks = join(app.dataDir, 'tasks.json')
    await expect.poll(() => readJson<{ rows: Row[] }>(tasks)?.rows.length ?? 0, { timeout: 10_000 }).toBe(1)
    const first = readJson<{ rows: Row[]; groups: { id: string; name: string }[] }>(tasks)!
    const row = first.rows[0]
    expect(row.name).toBe('海报 <b>粗</b>')
    expect(first.groups.find((g) => g.id === row.groupId)?.name).toBe(`来自${alias}`.slice(0, 24))
    const copied = row.cells[0].mediaFiles?.[0]?.path ?? ''
    expect(copied.startsWith(join(app.dataDir, 'grid-files'))).toBe(true)
    expect(readFileSync(copied).equals(RED)).toBe(true)
    await bothThemeShots(page, 'works-grid-cloned')

    await page.click('[data-lan-work-add]')
    await page.waitForSelector('[data-lan-clone-sheet]')
    expect(await page.textContent('[data-lan-clone-text]')).toContain(`本机已有「\u2068海报 <b>粗</b>\u2069」（来自 \u2068${alias}\u2069）`)
    await sheetShots(page, 'works-clone-sheet')
    await page.click('[data-lan-clone-overwrite]')
    await expect
      .poll(() => {
        const rows = readJson<{ rows: Row[] }>(tasks)?.rows ?? []
        return rows.length === 1 && rows[0].id === row.id && rows[0].cells[0].mediaFiles?.[0]?.path !== copied
      }, { timeout: 10_000 })
      .toBe(true)
    const over = readJson<{ rows: Row[] }>(tasks)!.rows[0]
    expect(readFileSync(over.cells[0].mediaFiles![0].path!).equals(RED)).toBe(true)
    // The overwritten copy's file went with it.
    await expect.poll(() => existsSync(copied), { timeout: 10_000 }).toBe(false)
    const records = readJson<Records>(join(app.dataDir, 'lan-work-imports.json'))!
    expect(records.items.map((r) => [r.kind, r.localId, r.alias])).toEqual([['grid-row', row.id, alias]])
  })

  it('asks before the shared copy is edited', async () => {
    await page.click(`[data-row] [aria-label="共享给邻座"]`)
    await page.fill('[data-row-name]', '改个名')
    await page.waitForSelector('[data-lan-edit-sheet]')
    await sheetShots(page, 'works-edit-sheet')
    await page.click('[data-lan-edit-cancel]')
    await page.waitForSelector('[data-lan-edit-sheet]', { state: 'detached' })
    expect(await page.inputValue('[data-row-name]')).toBe('海报 <b>粗</b>')
  })

  it('lists B’s canvas in the canvas list and clones it with its picture', async () => {
    await openGenerate(page, 'canvas')
    await page.waitForSelector('[data-canvas-side-tabs]')
    await page.click('[data-canvas-side-tabs] [data-value="graphs"]')
    await waitForCards(page)
    expect(await page.textContent('[data-lan-work-name]')).toBe('出图流程')
    expect(await page.textContent('[data-lan-work-note]')).toContain(`\u2068${alias}\u2069 · \u2068流程组\u2069 · 1 节点`)
    await bothThemeShots(page, 'works-canvas-list')
    await page.click('[data-lan-work-add]')
    await page.waitForSelector('[data-graph-from]')
    expect(await page.textContent('[data-graph-from]')).toBe(`来自 \u2068${alias}\u2069 的副本`)
    const graphs = join(app.dataDir, 'graphs.json')
    await expect.poll(() => readJson<{ graphs: Graph[] }>(graphs)?.graphs.some((g) => g.name === '出图流程') ?? false, { timeout: 10_000 }).toBe(true)
    const doc = readJson<{ graphs: Graph[] }>(graphs)!.graphs.find((g) => g.name === '出图流程')!
    const path = doc.nodes[0].config.files?.[0]?.path ?? ''
    expect(path.startsWith(join(app.dataDir, 'canvas-files'))).toBe(true)
    expect(readFileSync(path).equals(BLUE)).toBe(true)
    await bothThemeShots(page, 'works-canvas-cloned')
    const records = readJson<Records>(join(app.dataDir, 'lan-work-imports.json'))!
    expect(records.items.map((r) => r.kind).sort()).toEqual(['canvas-graph', 'grid-row'])
  })

  it('shows the newest shared works in the Nearby dock, and leaves no pack behind on either side', async () => {
    await page.click('[data-sidebar] [data-page="nearby"]')
    await page.waitForSelector('[data-nearby-page]')
    await page.click('[data-lan-dock-handle]')
    await page.waitForSelector('[data-lan-dock][data-open]')
    await expect.poll(() => page.locator('[data-lan-works="nearby"] [data-lan-work]').count(), { timeout: 10_000 }).toBe(2)
    expect((await page.locator('[data-lan-works="nearby"] [data-lan-work-tag]').allTextContents()).sort()).toEqual(['任务', '画布'].sort())
    await bothThemeShots(page, 'works-nearby-dock')
    await page.click('[data-lan-works-open-canvas]')
    await page.waitForSelector('[data-generate-page][data-mode="canvas"]')
    expect(lanWorkLeft(app.dataDir)).toEqual([])
    expect(lanWorkLeft(bData)).toEqual([])
  })
})
