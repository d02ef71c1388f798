// A canvas of 200 nodes draws in full only the cards in view and near it, with the edges
// between them; the others stand as boxes of their size, so the minimap still pictures every
// node. A card that a pan brings into view is drawn, with its edges, before that frame is
// painted.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { bothThemeShots, openGenerate, startApp, type RunningApp } from './harness'

const MANY = 200
/** Cards 16 to a row; each wired to the next in its row, and the first to the far corner's. */
const ACROSS = 16

/** graphs.json with one canvas of MANY nodes, open. */
function graphsFile(): string {
  const types = ['input.text', 'ai.text', 'output.preview']
  const ports: Record<string, [string, string]> = { 'input.text': ['text', ''], 'ai.text': ['text', 'prompt'], 'output.preview': ['', 'items'] }
  const nodes = Array.from({ length: MANY }, (_, i) => ({
    id: `n${i}`,
    type: types[i % 3],
    title: '',
    config: i % 3 === 0 ? { value: `第 ${i} 段` } : {},
    position: { x: (i % ACROSS) * 280, y: Math.floor(i / ACROSS) * 220 },
  }))
  const edges = nodes.flatMap((n, i) =>
    i + 1 < MANY && (i + 1) % ACROSS !== 0 && ports[n.type][0] && ports[nodes[i + 1].type][1]
      ? [{ id: `e${i}`, from: { node: n.id, port: ports[n.type][0] }, to: { node: nodes[i + 1].id, port: ports[nodes[i + 1].type][1] } }]
      : [],
  )
  edges.push({ id: 'long', from: { node: 'n0', port: 'text' }, to: { node: `n${MANY - 1}`, port: 'prompt' } })
  const graph = { version: 1, id: 'many', name: 'many', groupId: 'g', createdAt: 1, updatedAt: 1, nodes, edges, viewport: { x: 0, y: 0, zoom: 1 } }
  return JSON.stringify({ version: 1, groups: [{ id: 'g', name: '默认分组' }], currentId: 'many', graphs: [graph] })
}
/** Each edge as [id, from, its port, to, its port]. */
const EDGES = (JSON.parse(graphsFile()).graphs[0].edges as { id: string; from: { node: string; port: string }; to: { node: string; port: string } }[]).map((e) => [
  e.id,
  e.from.node,
  e.from.port,
  e.to.node,
  e.to.port,
])

let app: RunningApp
let page: Page
let dataDir: string

beforeAll(async () => {
  dataDir = mkdtempSync(join(tmpdir(), 'lv-e2e-canvassize-'))
  writeFileSync(join(dataDir, 'graphs.json'), graphsFile())
  app = await startApp({ dataDir, viewport: { width: 1920, height: 1080 } })
  page = app.page
}, 120_000)

afterAll(async () => {
  await app?.stop()
  if (dataDir) rmSync(dataDir, { recursive: true, force: true })
})

interface Seen {
  /** Nodes whose box meets the pane with no card drawn in it. */
  bare: string[]
  /** Edges between two drawn cards that are not drawn. */
  unwired: string[]
  /** Drawn edges that do not end at their ports (more than 2 px off). */
  astray: string[]
  cards: number
  nodes: number
  minimap: number
}

/** What the pane shows now (run in the page). */
function seenInPage(edges: string[][]): Seen {
  const pane = document.querySelector('[data-canvas-pane] .vue-flow__pane')!.getBoundingClientRect()
  const nodes = [...document.querySelectorAll<HTMLElement>('[data-canvas-pane] .vue-flow__node')]
  const bare = nodes.filter((el) => {
    const r = el.getBoundingClientRect()
    return r.right > pane.left && r.left < pane.right && r.bottom > pane.top && r.top < pane.bottom && !el.querySelector('[data-canvas-node]')
  })
  const drawn = (id: string) => !!document.querySelector(`[data-canvas-node="${id}"]`)
  const wired = (id: string) => !!document.querySelector(`[data-canvas-pane] .vue-flow__edge[data-id="${id}"] path`)
  // An edge leaves its source's port at the port's right and enters its target's at the left.
  const port = (node: string, side: string, name: string) => document.querySelector(`[data-canvas-node="${node}"] [data-port-${side}="${name}"] .vue-flow__handle`)?.getBoundingClientRect()
  const astray = ([id, from, out, to, into]: string[]) => {
    const path = document.querySelector<SVGPathElement>(`[data-canvas-pane] .vue-flow__edge[data-id="${id}"] path.vue-flow__edge-path`)
    const m = path?.getScreenCTM()
    if (!path || !m) return false
    const at = (length: number) => {
      const p = path.getPointAtLength(length)
      return { x: m.a * p.x + m.c * p.y + m.e, y: m.b * p.x + m.d * p.y + m.f }
    }
    const [a, b] = [port(from, 'out', out), port(to, 'in', into)]
    const near = (p: { x: number; y: number }, x: number, y: number) => Math.abs(p.x - x) <= 2 && Math.abs(p.y - y) <= 2
    return !a || !b || !near(at(0), a.right, a.top + a.height / 2) || !near(at(path.getTotalLength()), b.left, b.top + b.height / 2)
  }
  return {
    bare: bare.map((el) => el.dataset.id ?? ''),
    unwired: edges.filter(([id, from, , to]) => drawn(from) && drawn(to) && !wired(id)).map(([id]) => id),
    astray: edges.filter(astray).map(([id]) => id),
    cards: document.querySelectorAll('[data-canvas-pane] [data-canvas-node]').length,
    nodes: nodes.length,
    minimap: document.querySelectorAll('[data-canvas-minimap] .vue-flow__minimap-node').length,
  }
}

const seen = () => page.evaluate(`(${seenInPage.toString()})(${JSON.stringify(EDGES)})`) as Promise<Seen>
const drawnCard = (id: string) => page.evaluate((id) => !!document.querySelector(`[data-canvas-node="${id}"]`), id)

describe('a canvas of 200 nodes', () => {
  it('draws the cards in view and near it with their edges and every node in the minimap, and a card a pan brings in before its frame is painted', async () => {
    await openGenerate(page, 'canvas')
    await page.waitForSelector('[data-canvas-workbench][data-loaded] [data-canvas-node]')
    const first = await seen()
    expect(first).toMatchObject({ bare: [], unwired: [], astray: [], nodes: MANY, minimap: MANY })
    // Far fewer cards than nodes: the view and its margin hold about 7 × 6 of them.
    expect(first.cards).toBeGreaterThan(8)
    expect(first.cards).toBeLessThan(MANY / 2)
    // The last card is drawn, three screens down: its long edge from the first card crosses the view.
    expect(await drawnCard(`n${MANY - 1}`)).toBe(true)
    expect(await drawnCard('n103')).toBe(false)

    // A drag of the pane by 1,800 × 1,080 px, one step a frame; each frame is checked before
    // it is painted.
    const pan = await page.evaluate(async ([seenSrc, edges]) => {
      const seenNow = new Function(`return (${seenSrc})(${edges})`) as () => Seen
      const pane = document.querySelector('[data-canvas-pane] .vue-flow__pane')!
      const box = pane.getBoundingClientRect()
      const at = (i: number) => ({ clientX: box.left + box.width / 2 - i * 30, clientY: box.top + box.height / 2 - i * 18, bubbles: true, cancelable: true, view: window, button: 0 })
      const bare = new Set<string>()
      const unwired = new Set<string>()
      const astray = new Set<string>()
      let most = 0
      pane.dispatchEvent(new MouseEvent('mousedown', { ...at(0), buttons: 1 }))
      for (let i = 1; i <= 60; i++) {
        window.dispatchEvent(new MouseEvent('mousemove', { ...at(i), buttons: 1 }))
        const now = await new Promise<Seen>((res) => requestAnimationFrame(() => res(seenNow())))
        now.bare.forEach((id) => bare.add(id))
        now.unwired.forEach((id) => unwired.add(id))
        now.astray.forEach((id) => astray.add(id))
        most = Math.max(most, now.cards)
      }
      window.dispatchEvent(new MouseEvent('mouseup', at(60)))
      return { bare: [...bare], unwired: [...unwired], astray: [...astray], most }
    }, [seenInPage.toString(), JSON.stringify(EDGES)])
    expect(pan).toMatchObject({ bare: [], unwired: [], astray: [] })
    expect(pan.most).toBeLessThan(MANY / 2)
    // Cards now in view are drawn, the first ones no longer (a box stands for each).
    expect(await drawnCard('n103')).toBe(true)
    expect(await drawnCard('n1')).toBe(false)
    expect(await seen()).toMatchObject({ bare: [], unwired: [], astray: [], nodes: MANY, minimap: MANY })

    // Two cards first drawn by the pan take a connection dragged from a port of one to a port
    // of the other: their ports are known to the graph view.
    const port = (id: string, side: string, name: string) => page.locator(`[data-canvas-node="${id}"] [data-port-${side}="${name}"] .vue-flow__handle`).boundingBox()
    const [from, to] = [await port('n103', 'out', 'text'), await port('n119', 'in', 'items')]
    if (!from || !to) throw new Error('a port of n103 or n119 is not drawn')
    const edges = () => page.locator('[data-canvas-pane] .vue-flow__edge').count()
    const before = await edges()
    await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2)
    await page.mouse.down()
    await page.mouse.move(to.x + to.width / 2, to.y + to.height / 2, { steps: 8 })
    await page.mouse.up()
    await expect.poll(edges).toBe(before + 1)
    await bothThemeShots(page, 'canvas-many')
  }, 120_000)
})
