// The canvas editor end to end: the real serve door, a fake relay station on loopback and
// chromium. Nodes come from the palette by drag and drop, are wired with the mouse and run.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { bothThemeShots, injectWorkbenchBundle, openGenerate, setTheme, settled, settledShot, startLoopbackServer, startWorkbenchApp, type LoopbackServer, type WorkbenchApp } from './harness'

const KEY = 'sk-canvas-e2e-3'
const IMAGE_MODEL = { id: 'gpt-image-2', label: 'gpt-image-2', alias: 'GPT Image', vendor: 'gpt', vendorLabel: 'GPT', mode: 'image', providerKind: 'openai-image' }

let app: WorkbenchApp
let relay: LoopbackServer
let dataDir: string
let plain = ''

beforeAll(async () => {
  dataDir = mkdtempSync(join(tmpdir(), 'lv-e2e-canvas-'))
  writeFileSync(join(dataDir, 'account.json'), JSON.stringify({ version: 1, nickname: '', email: 'e2e@example.com', emailVerifiedAt: 1 }))
  writeFileSync(join(dataDir, 'models.prefs.json'), JSON.stringify({ version: 2, models: [IMAGE_MODEL] }))
  writeFileSync(join(dataDir, 'appearance.json'), JSON.stringify({ aiWatermark: false }))
  relay = await startLoopbackServer((req, res) => {
    if (req.url === '/v1/images/generations') {
      res.writeHead(200, { 'content-type': 'application/json' })
      res.end(JSON.stringify({ data: [{ b64_json: plain }] }))
      return
    }
    res.writeHead(404)
    res.end()
  })
  app = await startWorkbenchApp({ dataDir, relayUrl: relay.url, apiKey: KEY })
  plain = await app.page.evaluate(() => window.__wb.makeImage(128, 128, 'image/png'))
})

afterAll(async () => {
  await app?.stop()
  await relay?.close()
  if (dataDir) rmSync(dataDir, { recursive: true, force: true })
})

async function openCanvas(page: Page): Promise<void> {
  await openGenerate(page, 'canvas')
  await page.waitForSelector('[data-canvas-workbench][data-loaded]')
}

/** Polls until `check` holds; the test's own timeout ends a wait that never does. */
async function until(check: () => Promise<boolean>): Promise<void> {
  while (!(await check())) await new Promise((r) => setTimeout(r, 100))
}

const nodeOf = (type: string) => `[data-node-type="${type}"]`

/** Drags a palette item onto the pane at (x, y) from the pane's top left. */
async function dropFromPalette(page: Page, type: string, x: number, y: number): Promise<void> {
  await page.dragAndDrop(`[data-palette-item="${type}"]`, '[data-canvas-pane]', { targetPosition: { x, y } })
  await page.waitForSelector(nodeOf(type))
}

async function connect(page: Page, from: string, out: string, to: string, into: string): Promise<void> {
  const a = await page.locator(`${nodeOf(from)} [data-port-out="${out}"] .vue-flow__handle`).boundingBox()
  const b = await page.locator(`${nodeOf(to)} [data-port-in="${into}"] .vue-flow__handle`).boundingBox()
  if (!a || !b) throw new Error('handle not found')
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2)
  await page.mouse.down()
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2, { steps: 8 })
  await page.mouse.up()
}

interface HistoryEntry {
  kind: string
  source: string
  title: string
  resultPath: string
}
interface StoredGraphs {
  currentId: string
  graphs: { id: string; name: string; nodes: { id: string; type: string; config: Record<string, unknown> }[]; edges: unknown[] }[]
}

describe('canvas editor', () => {
  it('builds text → 生图 → 预览 from the palette, runs it, shows the image and records it', async () => {
    const { page } = app
    await openCanvas(page)
    await page.click('[data-canvas-first]')
    await page.waitForSelector('[data-canvas-hint]')
    await dropFromPalette(page, 'input.text', 30, 40)
    await dropFromPalette(page, 'ai.image', 290, 40)
    await dropFromPalette(page, 'output.preview', 30, 300)
    // A click on the empty pane closes the inspector so every port is free to reach.
    await page.mouse.click(...(await paneSpot(page, 20, 500)))
    await page.waitForSelector('[data-canvas-inspector]', { state: 'detached' })
    await connect(page, 'input.text', 'text', 'ai.image', 'prompt')
    await connect(page, 'ai.image', 'images', 'output.preview', 'items')
    await page.waitForFunction(() => document.querySelectorAll('.vue-flow__edge').length === 2)

    await page.click(`${nodeOf('input.text')} .node-head`)
    await page.fill('[data-canvas-inspector] [data-field="value"]', '雪夜里的灯塔')
    await page.click(`${nodeOf('ai.image')} .node-head`)
    await page.click('[data-canvas-inspector] [data-model-picker]')
    await page.click('[data-model-option="gpt-image-2"]')
    await page.waitForSelector(`${nodeOf('ai.image')} .node-summary:has-text("GPT Image")`)

    const from = relay.requests.length
    await page.click('[data-canvas-run]')
    const thumb = page.locator(`${nodeOf('output.preview')} [data-node-thumb]`)
    try {
      await thumb.waitFor({ timeout: 15_000 })
    } finally {
      await settledShot(page, 'canvas-after-run')
    }
    await page.waitForSelector(`${nodeOf('output.preview')}[data-node-status="succeeded"]`)
    const sent = relay.requests.slice(from).filter((r) => r.url === '/v1/images/generations')
    expect(sent).toHaveLength(1)
    expect(JSON.parse(sent[0].body)).toMatchObject({ model: 'gpt-image-2', prompt: '雪夜里的灯塔' })

    const history = await app.invoke<HistoryEntry[]>('list_history')
    expect(history).toEqual([expect.objectContaining({ kind: 'workflow', source: 'canvas', title: '预览 · 未命名画布' })])
    expect(history[0].resultPath.startsWith(join(dataDir, 'outputs'))).toBe(true)
    const shown = decodeURIComponent((await thumb.getAttribute('src')) ?? '')
    expect(shown).toContain(history[0].resultPath.split('/').pop())

    await page.click(`${nodeOf('ai.image')} .node-head`)
    await bothThemeShots(page, 'canvas-editor')
  })

  it('keeps the canvas and its last run across a reload', async () => {
    const { page } = app
    // The store writes 500 ms after the last change; the window's close flow flushes it too.
    await until(async () => {
      const f = await app.invoke<{ graphs?: { nodes: { config: { value?: string } }[] }[] } | null>('read_data_json', { fileName: 'graphs.json' })
      return f?.graphs?.[0]?.nodes.some((n) => n.config.value === '雪夜里的灯塔') === true
    })
    const stored = await app.invoke<StoredGraphs>('read_data_json', { fileName: 'graphs.json' })
    expect(stored.graphs).toHaveLength(1)
    expect(stored.graphs[0].nodes.map((n) => n.type).sort()).toEqual(['ai.image', 'input.text', 'output.preview'])
    expect(stored.graphs[0].edges).toHaveLength(2)
    const runs = await app.invoke<{ runs: Record<string, { status: string }> }>('read_data_json', { fileName: 'graph-runs.json' })
    expect(runs.runs[stored.currentId].status).toBe('succeeded')

    await page.reload()
    await page.waitForSelector('[data-home], [data-generate-page]')
    await injectWorkbenchBundle(page)
    await openCanvas(page)
    await page.waitForSelector(`${nodeOf('output.preview')}[data-node-status="succeeded"] [data-node-thumb]`)
    expect(await page.locator('[data-canvas-node]').count()).toBe(3)
    expect(await page.inputValue('[data-canvas-name]')).toBe('未命名画布')
  })

  it('keeps the panel toggles in appearance.json', async () => {
    const { page } = app
    await page.click('[data-toggle="minimap"]')
    await page.waitForSelector('[data-canvas-minimap]', { state: 'detached' })
    await page.click('[data-canvas-side-tabs] [data-value="graphs"]')
    await page.waitForSelector('[data-graph-list] [data-graph-item]')
    await until(async () => {
      const a = await app.invoke<{ canvasPanels?: { minimap: boolean; sideTab: string } } | null>('read_data_json', { fileName: 'appearance.json' })
      return a?.canvasPanels?.minimap === false && a.canvasPanels.sideTab === 'graphs'
    })
  })

  it('opens a canvas by a click on its name, and renames it from a double-click', async () => {
    const { page } = app
    const items = page.locator('[data-graph-list] [data-graph-item]')
    const first = (await items.first().getAttribute('data-graph-item')) as string
    await page.click('[data-graph-list] [data-graph-add]')
    await expect.poll(() => items.count()).toBe(2)
    await page.waitForSelector(`[data-graph-item="${first}"]:not(.current)`)
    const second = (await page.locator('[data-graph-item].current').getAttribute('data-graph-item')) as string

    // Where the name is drawn, whatever draws it.
    await page.click(`[data-graph-item="${first}"] .name`)
    await page.waitForSelector(`[data-graph-item="${first}"].current`, { timeout: 3000 })
    expect(await page.inputValue('[data-canvas-name]')).toBe('未命名画布')

    await page.dblclick(`[data-graph-item="${second}"] [data-graph-name]`)
    const field = page.locator(`[data-graph-item="${second}"] [data-graph-rename-field]`)
    await field.waitFor()
    await page.keyboard.type('海边灯塔')
    await page.keyboard.press('Enter')
    await page.waitForSelector(`[data-graph-item="${second}"] [data-graph-name]`)
    expect(await page.textContent(`[data-graph-item="${second}"] [data-graph-name]`)).toBe('海边灯塔')
    await until(async () => {
      const f = await app.invoke<StoredGraphs>('read_data_json', { fileName: 'graphs.json' })
      return f.graphs.find((g) => g.id === second)?.name === '海边灯塔'
    })
    await bothThemeShots(page, 'canvas-graph-list')
    await page.click(`[data-graph-item="${first}"] [data-graph-name]`)
    await page.waitForSelector(`[data-graph-item="${first}"].current`)
  })

  it('adds a clicked palette node inside the shown pane, clear of the floating inspector and of every other node', async () => {
    const { page } = app
    await page.click('[data-canvas-side-tabs] [data-value="nodes"]')
    const count = () => page.locator('[data-canvas-node]').count()
    const before = await count()
    for (const type of ['output.preview', 'logic.delay', 'output.save']) {
      const n = await count()
      await page.click(`[data-palette-item="${type}"]`)
      await page.waitForFunction((want) => document.querySelectorAll('[data-canvas-node]').length === want, n + 1)
      await page.waitForSelector('[data-canvas-inspector="float"]')
    }
    type Box = { x: number; y: number; width: number; height: number }
    const boxes = async (sel: string) => page.locator(sel).evaluateAll((els) => els.map((e) => { const r = e.getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height } }))
    const [pane] = await boxes('[data-canvas-pane]')
    const [inspector] = await boxes('[data-canvas-inspector]')
    const nodes = await boxes('[data-canvas-node]')
    expect(nodes).toHaveLength(before + 3)
    const meets = (a: Box, b: Box) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height
    const inside = (a: Box, b: Box) => a.x >= b.x && a.y >= b.y && a.x + a.width <= b.x + b.width && a.y + a.height <= b.y + b.height
    for (const added of nodes.slice(before)) {
      expect(inside(added, pane)).toBe(true)
      expect(meets(added, inspector)).toBe(false)
    }
    const pairs = nodes.flatMap((a, i) => nodes.slice(i + 1).map((b) => meets(a, b)))
    expect(pairs.every((m) => !m)).toBe(true)
    for (const size of [{ width: 1024, height: 640 }, { width: 1920, height: 1080 }]) {
      await page.setViewportSize(size)
      for (const theme of ['light', 'dark'] as const) {
        await setTheme(page, theme)
        await settledShot(page, `canvas-click-added-${size.width}-${theme}`)
      }
    }
    await page.setViewportSize({ width: 1280, height: 820 })
    await setTheme(page, 'light')
  })

  it('a canvas that cannot start marks each node that keeps it, with its reason', async () => {
    const { page } = app
    await page.click('[data-palette-item="input.template"]')
    await page.waitForSelector(nodeOf('input.template'))
    const relayed = relay.requests.length
    // In the small window the first node to fix lies below the fold until the run brings it in.
    await page.setViewportSize({ width: 1024, height: 640 })
    await page.click('[data-canvas-run]')
    const marked = async (type: string) => {
      await page.waitForSelector(`${nodeOf(type)}[data-node-status="failed"] [data-node-error]`)
      return page.textContent(`${nodeOf(type)} [data-node-error]`)
    }
    expect(await marked('input.template')).toBe('「提示词模板」未选提示词模板')
    expect(await marked('output.save')).toBe('「保存到文件夹」未选文件夹')
    // The toast names the first; nothing ran.
    await page.locator('[data-tone="error"]', { hasText: '未选' }).first().waitFor()
    expect(relay.requests).toHaveLength(relayed)
    // It is chosen, its settings beside it, and in view.
    await page.waitForSelector(`${nodeOf('output.save')}.selected`)
    const [pane] = await page.locator('[data-canvas-pane]').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().toJSON() as DOMRect))
    await expect
      .poll(async () => {
        const r = (await page.locator(nodeOf('output.save')).boundingBox())!
        return r.x >= pane.x && r.y >= pane.y && r.x + r.width <= pane.x + pane.width && r.y + r.height <= pane.y + pane.height
      })
      .toBe(true)
    // The last run's pictures stay on the nodes that ran then.
    await page.waitForSelector(`${nodeOf('output.preview')}[data-node-status="succeeded"] [data-node-thumb]`, { state: 'attached' })
    await bothThemeShots(page, 'canvas-cannot-start')
    // A change of the canvas takes the marks away; the next run checks again.
    await page.click('[data-canvas-inspector] [data-field="bypass"]')
    await page.waitForSelector('[data-node-status="failed"]', { state: 'detached' })
    await page.setViewportSize({ width: 1280, height: 820 })
    // Out of the way of the next run: the template node goes, the save node stays skipped.
    await page.click(`${nodeOf('input.template')} .node-head`)
    await page.keyboard.press('Delete')
    await page.waitForSelector(nodeOf('input.template'), { state: 'detached' })
  })

  it('nodes added by a click stay clear of each other once a run has made them taller', async () => {
    const { page } = app
    // The empty second canvas, text → 生图 → six previews, every node added by a click: more
    // than the view keeps room for, so the cards the run fills push those under them down.
    await page.click('[data-canvas-side-tabs] [data-value="graphs"]')
    await page.locator('[data-graph-item]', { hasText: '海边灯塔' }).click()
    await page.waitForSelector('[data-canvas-hint]')
    await page.click('[data-canvas-side-tabs] [data-value="nodes"]')
    const add = async (type: string) => {
      const n = await page.locator('[data-canvas-node]').count()
      await page.click(`[data-palette-item="${type}"]`)
      await page.waitForFunction((want) => document.querySelectorAll('[data-canvas-node]').length === want, n + 1)
      return (await page.locator('[data-canvas-node]').nth(n).getAttribute('data-canvas-node')) as string
    }
    const text = await add('input.text')
    await page.fill('[data-canvas-inspector] [data-field="value"]', '海边的灯塔')
    const image = await add('ai.image')
    await page.click('[data-canvas-inspector] [data-model-picker]')
    await page.click('[data-model-option="gpt-image-2"]')
    const previews: string[] = []
    for (let i = 0; i < 6; i++) previews.push(await add('output.preview'))
    await page.mouse.click(...(await paneSpot(page, 8, 8)))
    await page.waitForSelector('[data-canvas-inspector]', { state: 'detached' })
    // Zoomed out until every card shows, to wire them.
    for (let i = 0; i < 12; i++) {
      const all = await Promise.all([text, image, ...previews].map((id) => inPane(page, id)))
      if (all.every(Boolean)) break
      await page.mouse.move(...(await paneSpot(page, 300, 300)))
      await page.mouse.wheel(0, 200)
      await settled(page)
    }
    const wire = async (from: string, out: string, to: string, into: string) => {
      const a = (await page.locator(`[data-canvas-node="${from}"] [data-port-out="${out}"] .vue-flow__handle`).boundingBox())!
      const b = (await page.locator(`[data-canvas-node="${to}"] [data-port-in="${into}"] .vue-flow__handle`).boundingBox())!
      await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2)
      await page.mouse.down()
      await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2, { steps: 8 })
      await page.mouse.up()
    }
    await wire(text, 'text', image, 'prompt')
    for (const p of previews) await wire(image, 'images', p, 'items')
    await page.waitForFunction(() => document.querySelectorAll('.vue-flow__edge').length === 7)
    await page.click('[data-canvas-run]')
    for (const id of previews) await page.waitForSelector(`[data-canvas-node="${id}"][data-node-status="succeeded"] [data-node-thumb]`, { timeout: 20_000 })
    await settled(page)
    type Box = { x: number; y: number; width: number; height: number }
    const meets = (a: Box, b: Box) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height
    await expect
      .poll(async () => {
        const boxes = await page.locator('[data-canvas-node]').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().toJSON() as Box))
        return boxes.flatMap((a, i) => boxes.slice(i + 1).filter((b) => meets(a, b)))
      })
      .toEqual([])
    await bothThemeShots(page, 'canvas-click-added-after-run')
  })
})

/** Whether the card of node `id` lies wholly inside the pane. */
async function inPane(page: Page, id: string): Promise<boolean> {
  const pane = await page.locator('[data-canvas-pane]').boundingBox()
  const card = await page.locator(`[data-canvas-node="${id}"]`).boundingBox()
  return !!pane && !!card && card.x >= pane.x && card.y >= pane.y && card.x + card.width <= pane.x + pane.width && card.y + card.height <= pane.y + pane.height
}

async function paneSpot(page: Page, x: number, y: number): Promise<[number, number]> {
  const box = await page.locator('[data-canvas-pane]').boundingBox()
  if (!box) throw new Error('no pane')
  return [box.x + x, box.y + y]
}
