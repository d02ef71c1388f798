import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { defineComponent, h, nextTick, onMounted, ref, type Ref } from 'vue'
import { handle, memoryStore } from '@/models/testing/fake-bridge'
import { toasts } from '@/components/ui/testing/toast-recorder'
import { mountInFrame } from '@/components/ui/testing/in-frame'
import { flushAllStores } from '@/platform/close-flow'
import { freshWorkbench } from '@/workbench/testing/fresh-workbench'
import { SHELF_COPY_EVENT, clearCurrentDragPayload, setMediaDragData, type MediaDragPayload } from '@/files/drag'
import { saveTemplateOpener, type SaveTemplateSource } from '@/workbench/template-host'
import { GRAPHS_FILE, GRAPH_RUNS_FILE } from '../engine'
import CanvasWorkbench from './CanvasWorkbench.vue'

vi.mock('@/platform/bridge', () => import('@/models/testing/fake-bridge'))
vi.mock('@/components/ui/toast', () => import('@/components/ui/testing/toast-recorder'))
// jsdom has no layout for the graph view; its slots are drawn as they stand, and its store
// holds the view (1,000 × 600 px at 0, 0 until a test moves it) and the edges it was handed.
// A click on a drawn node is the graph view's node-click; a press on a port, the connector's.
interface FakeNode {
  id: string
  position: { x: number; y: number }
  dimensions: { width: number; height: number }
  handleBounds: { source: Record<string, unknown>[] | null; target: Record<string, unknown>[] | null }
  dragging?: boolean
}
const flowSpy = vi.hoisted(() => ({
  store: undefined as undefined | { viewport: { value: { x: number; y: number; zoom: number } }; edges: { value: Record<string, unknown>[] } },
  /** The graph view's own state of nodes a test has placed in it (none: it knows no sizes). */
  nodes: new Map<string, FakeNode>(),
  emit: (() => {}) as (event: 'nodesChange', changes: unknown[]) => void,
  added: [] as string[][],
  removed: [] as string[][],
  presses: [] as string[][],
}))
vi.mock('@vue-flow/core', () => ({
  VueFlow: defineComponent({
    props: { nodes: { type: Array, default: () => [] } },
    emits: ['nodeClick', 'paneReady', 'nodesChange'],
    setup: (props, { slots, emit }) => {
      const edges = ref<Record<string, unknown>[]>([])
      const store = {
        viewport: ref({ x: 0, y: 0, zoom: 1 }),
        dimensions: ref({ width: 1000, height: 600 }),
        edges,
        findNode: (id: string) => flowSpy.nodes.get(id),
        screenToFlowCoordinate: (p: { x: number; y: number }) => p,
        flowToScreenCoordinate: (p: { x: number; y: number }) => p,
        setViewport: () => Promise.resolve(true),
        addEdges: (list: Record<string, unknown>[]) => {
          flowSpy.added.push(list.map((e) => String(e.id)))
          edges.value = [...edges.value, ...list.map((e) => ({ ...e }))]
        },
        removeEdges: (ids: string[]) => {
          flowSpy.removed.push([...ids])
          edges.value = edges.value.filter((e) => !ids.includes(String(e.id)))
        },
      }
      flowSpy.store = store
      flowSpy.emit = (event, changes) => emit(event, changes)
      onMounted(() => emit('paneReady', store))
      return () =>
        h('div', { 'data-flow-stub': '' }, [
          ...(props.nodes as { id: string; data: unknown }[]).map((n) =>
            h('div', { 'data-flow-node': n.id, onClick: () => emit('nodeClick', { node: n }) }, slots['node-card']?.({ id: n.id, data: n.data })),
          ),
          slots.default?.(),
        ])
    },
  }),
  useVueFlow: () => ({ id: 'flow', nodesConnectable: ref(true), connectionClickStartHandle: ref(null), noDragClassName: ref('nodrag'), noPanClassName: ref('nopan') }),
  useHandle: ({ nodeId, handleId, type }: { nodeId: string; handleId: Ref<string>; type: Ref<string> }) => ({
    handlePointerDown: () => flowSpy.presses.push([nodeId, handleId.value, type.value]),
    handleClick: () => {},
  }),
  Handle: defineComponent({ render: () => null }),
  Position: { Left: 'left', Right: 'right' },
}))
vi.mock('@vue-flow/minimap', () => ({ MiniMap: defineComponent({ render: () => h('div', { 'data-minimap-stub': '' }) }) }))

let files: Map<string, unknown>

beforeEach(() => {
  freshWorkbench()
  files = memoryStore()
  handle('list_webhooks', () => ({ items: [] }))
})

async function mountCanvas() {
  const { frame } = mountInFrame(CanvasWorkbench, {})
  await flushPromises()
  return frame
}

const stored = () => files.get('appearance.json') as { canvasPanels: Record<string, unknown>; theme?: string }

describe('CanvasWorkbench panels', { timeout: 30_000 }, () => {
  it('reads canvasPanels at mount and saves each toggle merged, keeping agentWidth', async () => {
    files.set('appearance.json', { theme: 'dark', canvasPanels: { minimap: false, sideTab: 'graphs', agentWidth: 512 } })
    files.set(GRAPHS_FILE, { groups: [{ id: 'g', name: 'G' }], graphs: [{ id: 'c', name: '海报流', groupId: 'g', nodes: [{ id: 'n', type: 'input.text' }] }], currentId: 'c' })
    const frame = await mountCanvas()
    expect(frame.find('[data-minimap-stub]').exists()).toBe(false)
    expect(frame.find('[data-graph-item="c"]').exists()).toBe(true)
    expect(frame.find('[data-canvas-node="n"]').exists()).toBe(true)
    await frame.find('[data-toggle="minimap"]').trigger('click')
    await flushPromises()
    expect(frame.find('[data-minimap-stub]').exists()).toBe(true)
    await frame.find('[data-toggle="inspectorMode"]').trigger('click')
    await flushPromises()
    expect(stored()).toMatchObject({ theme: 'dark', canvasPanels: { minimap: true, sideTab: 'graphs', inspectorMode: 'dock', agentWidth: 512, library: true } })
    await frame.find('[data-toggle="library"]').trigger('click')
    await flushPromises()
    expect(frame.find('[data-canvas-side]').exists()).toBe(false)
    expect(stored().canvasPanels.library).toBe(false)
    frame.unmount()
  })

  it('keeps working when the save fails', async () => {
    const frame = await mountCanvas()
    handle('write_data_json', () => {
      throw '写入失败'
    })
    await frame.find('[data-toggle="minimap"]').trigger('click')
    await flushPromises()
    expect(frame.find('[data-minimap-stub]').exists()).toBe(false)
    expect(toasts.error).toEqual([])
    frame.unmount()
  })

  it('adds a node from the palette into a new canvas and flushes it with the close flow', async () => {
    const frame = await mountCanvas()
    expect(frame.find('[data-canvas-empty]').exists()).toBe(true)
    await frame.find('[data-canvas-first]').trigger('click')
    await frame.find('[data-palette-item="ai.image"]').trigger('click')
    await flushPromises()
    expect(frame.find('[data-canvas-node][data-node-type="ai.image"]').exists()).toBe(true)
    await flushAllStores()
    const file = files.get(GRAPHS_FILE) as { graphs: { nodes: { type: string; title: string }[] }[] }
    expect(file.graphs[0].nodes).toEqual([expect.objectContaining({ type: 'ai.image', title: '生图' })])
    frame.unmount()
  })
})

describe('CanvasWorkbench drops', { timeout: 30_000 }, () => {
  function dataTransfer(payload: MediaDragPayload) {
    const data: Record<string, string> = {}
    const dt = {
      files: [],
      types: [] as string[],
      effectAllowed: 'copy',
      dropEffect: 'none',
      setData: (type: string, value: string) => {
        data[type] = value
        dt.types.push(type)
      },
      getData: (type: string) => data[type] ?? '',
    }
    setMediaDragData({ shiftKey: false, dataTransfer: dt } as unknown as DragEvent, payload)
    return dt
  }
  async function drop(el: Element, payload: MediaDragPayload) {
    const e = new Event('drop', { bubbles: true, cancelable: true })
    Object.defineProperty(e, 'dataTransfer', { value: dataTransfer(payload) })
    Object.assign(e, { clientX: 10, clientY: 10 })
    el.dispatchEvent(e)
    await flushPromises()
    clearCurrentDragPayload()
  }

  it('turns an image on the pane into an image input holding a copy in canvas-files, reported to the shelf; text into a text input', async () => {
    files.set(GRAPHS_FILE, { groups: [{ id: 'g', name: 'G' }], graphs: [{ id: 'c', groupId: 'g', nodes: [] }], currentId: 'c' })
    handle('copy_into_app_data', ({ src, subdirectory }) => ({ path: `/d/${String(subdirectory)}/copy-${String(src).split('/').pop()}`, size: 3, name: 'x.png' }))
    const reported: unknown[] = []
    const hear = (e: Event) => reported.push((e as CustomEvent).detail)
    window.addEventListener(SHELF_COPY_EVENT, hear)
    const frame = await mountCanvas()
    const pane = frame.find('[data-canvas-pane]').element
    await drop(pane, { source: 'shelf', kind: 'image', name: 'cat.png', path: '/d/shelf/cat.png', mimeType: 'image/png', itemId: 'item-1' })
    await drop(pane, { source: 'history', kind: 'text', name: '文本', text: ' 雨后的街道 ' })
    window.removeEventListener(SHELF_COPY_EVENT, hear)
    await flushAllStores()
    const nodes = (files.get(GRAPHS_FILE) as { graphs: { nodes: { type: string; config: Record<string, unknown> }[] }[] }).graphs[0].nodes
    expect(nodes.map((n) => [n.type, n.type === 'input.image' ? n.config.files : n.config.value])).toEqual([
      ['input.image', [{ name: 'cat.png', path: '/d/canvas-files/copy-cat.png', mimeType: 'image/png' }]],
      ['input.text', '雨后的街道'],
    ])
    expect(reported).toEqual(['item-1'])
    // A text dropped on a text input's card is added to its text, no new node.
    const card = frame.find('[data-node-type="input.text"]').element
    await drop(card, { source: 'chat', kind: 'text', name: '文本', text: '第二行' })
    await flushAllStores()
    const after = (files.get(GRAPHS_FILE) as { graphs: { nodes: { type: string; config: Record<string, unknown> }[] }[] }).graphs[0].nodes
    expect(after.map((n) => n.type)).toEqual(['input.image', 'input.text'])
    expect(after[1].config.value).toBe('雨后的街道\n第二行')
    frame.unmount()
  })
})

describe('CanvasWorkbench robot node', { timeout: 30_000 }, () => {
  it('warns when images reach a robot that cannot send them, offers originals for WeCom, and names the platform', async () => {
    const robot = (id: string, name: string, platform: string, canSendImages: boolean) => ({ id, name, platform, keyword: '', hasUrl: true, hasSecret: false, hasAppSecret: false, canSendImages })
    handle('list_webhooks', () => ({ items: [robot('f1', '设计群', 'feishu', false), robot('q1', '运营群', 'wecom', true)] }))
    const hook = (id: string, webhookId: string) => ({ id, type: 'output.webhook', title: id, config: { webhookId }, position: { x: 0, y: 0 } })
    const edge = (from: string, port: string, to: string) => ({ id: `${from}-${to}`, from: { node: from, port }, to: { node: to, port: 'items' } })
    files.set(GRAPHS_FILE, {
      groups: [{ id: 'g', name: 'G' }],
      graphs: [
        {
          id: 'c',
          groupId: 'g',
          nodes: [
            { id: 'img', type: 'input.image', config: { files: [{ name: 'a.png', path: '/d/a.png' }] } },
            { id: 'txt', type: 'input.text', config: { value: 'hi' } },
            { id: 'pv', type: 'output.preview' },
            hook('feishuImages', 'f1'),
            hook('feishuText', 'f1'),
            hook('wecomImages', 'q1'),
          ],
          edges: [edge('img', 'images', 'pv'), edge('pv', 'items', 'feishuImages'), edge('txt', 'text', 'feishuText'), edge('img', 'images', 'wecomImages')],
        },
      ],
      currentId: 'c',
    })
    const frame = await mountCanvas()
    const summary = (id: string) => frame.find(`[data-canvas-node="${id}"] .node-summary`).text()
    expect([summary('feishuImages'), summary('wecomImages')]).toEqual(['设计群 · 飞书', '运营群 · 企微'])
    const inspect = async (id: string) => {
      await frame.find(`[data-flow-node="${id}"]`).trigger('click')
      await flushPromises()
      const warning = frame.find('[data-webhook-image-warning]')
      return [warning.exists() ? warning.text() : '', frame.find('[data-field="attachOriginal"]').exists()]
    }
    expect(await inspect('feishuImages')).toEqual(['这个飞书机器人还没填应用凭证，图片不会发出。', false])
    expect(await inspect('feishuText')).toEqual(['', false])
    expect(await inspect('wecomImages')).toEqual(['', true])
    await frame.find('[data-field="attachOriginal"]').trigger('click')
    await flushAllStores()
    const nodes = (files.get(GRAPHS_FILE) as { graphs: { nodes: { id: string; config: Record<string, unknown> }[] }[] }).graphs[0].nodes
    expect(nodes.find((n) => n.id === 'wecomImages')?.config.attachOriginal).toBe(true)
    frame.unmount()
  })
})

describe('CanvasWorkbench as a template source', { timeout: 30_000 }, () => {
  it('offers 存为模板 only with a sheet to open, and hands over the canvas, its context and its last run’s images', async () => {
    files.set(GRAPHS_FILE, { groups: [{ id: 'g', name: 'G' }], graphs: [{ id: 'c', name: '海报流', groupId: 'g', nodes: [{ id: 'n', type: 'input.image' }, { id: 'v', type: 'output.preview' }] }], currentId: 'c' })
    const img = (path: string) => ({ kind: 'image', path, mimeType: 'image/png' })
    files.set(GRAPH_RUNS_FILE, {
      runs: { c: { id: 'r', graphId: 'c', status: 'succeeded', startedAt: 1, nodes: { v: { status: 'succeeded', outputs: { items: [img('/o/2.png')] } }, n: { status: 'succeeded', outputs: { images: [img('/o/1.png'), img('/o/2.png')] } } } } },
    })
    files.set('tasks.json', { version: 3, groups: [{ id: 'tg', name: '组' }], rows: [{ id: 'row-1', name: '周报', groupId: 'tg', cells: [] }] })
    saveTemplateOpener.value = null
    const without = await mountCanvas()
    expect(without.find('[data-canvas-save-template]').exists()).toBe(false)
    without.unmount()

    const opened: SaveTemplateSource[] = []
    saveTemplateOpener.value = (s) => opened.push(s)
    const frame = await mountCanvas()
    await frame.find('[data-canvas-save-template]').trigger('click')
    await flushPromises()
    saveTemplateOpener.value = null
    expect(opened).toHaveLength(1)
    const src = opened[0] as Extract<SaveTemplateSource, { source: 'canvas' }>
    expect(src.source).toBe('canvas')
    expect(src.doc).toMatchObject({ id: 'c', name: '海报流', nodes: [{ id: 'n' }, { id: 'v' }] })
    expect(src.ctx.rows.map((r) => r.id)).toEqual(['row-1'])
    expect(src.covers).toEqual([
      { kind: 'image', path: '/o/1.png' },
      { kind: 'image', path: '/o/2.png' },
    ])
    frame.unmount()
  })
})

describe('CanvasWorkbench graph view', { timeout: 30_000 }, () => {
  // Two pairs of wired cards, one in view and one just right of it (cards are 220 px wide,
  // drawn within 120 px of the view).
  const node = (id: string, type: string, x: number) => ({ id, type, position: { x, y: 0 } })
  const edge = (id: string, from: string, out: string, to: string, into: string) => ({ id, from: { node: from, port: out }, to: { node: to, port: into } })
  beforeEach(() => {
    flowSpy.nodes.clear()
    flowSpy.added.length = 0
    flowSpy.removed.length = 0
    flowSpy.presses.length = 0
    files.set(GRAPHS_FILE, {
      groups: [{ id: 'g', name: 'G' }],
      graphs: [
        {
          id: 'c',
          groupId: 'g',
          nodes: [node('t1', 'input.text', 0), node('p1', 'output.preview', 300), node('t2', 'input.text', 1200), node('p2', 'output.preview', 1500)],
          edges: [edge('near', 't1', 'text', 'p1', 'items'), edge('far', 't2', 'text', 'p2', 'items')],
        },
      ],
      currentId: 'c',
    })
  })

  it('is handed the edges between drawn cards as they come and go, and keeps those that stay', async () => {
    const frame = await mountCanvas()
    const store = flowSpy.store!
    expect(flowSpy.added).toEqual([['near']])
    const near = store.edges.value[0]
    // A pan that brings the far pair in while the near one stays.
    store.viewport.value = { x: -200, y: 0, zoom: 1 }
    await nextTick()
    expect(flowSpy.added).toEqual([['near'], ['far']])
    expect(flowSpy.removed).toEqual([])
    expect(store.edges.value[0]).toBe(near)
    // The near pair leaves the view and its margin.
    store.viewport.value = { x: -1400, y: 0, zoom: 1 }
    await nextTick()
    expect(flowSpy.removed).toEqual([['near']])
    expect(store.edges.value.map((e) => e.id)).toEqual(['far'])
    expect(frame.find('[data-canvas-node="t1"]').exists()).toBe(false)
    frame.unmount()
  })

  it('keeps a card dragged past the drawn margin drawn in every frame of the drag, and boxes it once it is let go there', async () => {
    // A card without edges, which nothing else keeps drawn.
    files.set(GRAPHS_FILE, { groups: [{ id: 'g', name: 'G' }], graphs: [{ id: 'c', groupId: 'g', nodes: [node('solo', 'output.preview', 300)], edges: [] }], currentId: 'c' })
    const frame = await mountCanvas()
    const drawnCard = () => frame.find('[data-canvas-node="solo"]').exists()
    const at = (x: number, dragging: boolean) => {
      flowSpy.nodes.set('solo', { id: 'solo', position: { x, y: 0 }, dimensions: { width: 220, height: 130 }, handleBounds: { source: null, target: null }, dragging })
      flowSpy.emit('nodesChange', [{ type: 'position', id: 'solo', position: { x, y: 0 }, dragging }])
      return nextTick()
    }
    // The view ends at 1,000 px and its margin at 1,120.
    const frames: [number, boolean][] = []
    for (const x of [600, 1050, 1200, 2400, 4000]) {
      await at(x, true)
      frames.push([x, drawnCard()])
    }
    expect(frames).toEqual([600, 1050, 1200, 2400, 4000].map((x) => [x, true]))
    await at(4000, false)
    expect(drawnCard()).toBe(false)
    frame.unmount()
  })

  it('draws both cards of an edge that crosses the view from one side to the other, and the edge to both ports', async () => {
    const text = node('left', 'input.text', -2000)
    const preview = { ...node('right', 'output.preview', 3000), position: { x: 3000, y: 400 } }
    files.set(GRAPHS_FILE, {
      groups: [{ id: 'g', name: 'G' }],
      // Beside it a pair wholly right of the view, whose edge stays out.
      graphs: [{ id: 'c', groupId: 'g', nodes: [text, preview, node('t2', 'input.text', 1500), node('p2', 'output.preview', 1800)], edges: [edge('across', 'left', 'text', 'right', 'items'), edge('far', 't2', 'text', 'p2', 'items')] }],
      currentId: 'c',
    })
    const frame = await mountCanvas()
    expect(flowSpy.added).toEqual([['across']])
    expect(flowSpy.store!.edges.value).toEqual([expect.objectContaining({ source: 'left', sourceHandle: 'text', target: 'right', targetHandle: 'items' })])
    expect(frame.find('[data-canvas-node="left"] [data-port-out="text"] .vue-flow__handle').exists()).toBe(true)
    expect(frame.find('[data-canvas-node="right"] [data-port-in="items"] .vue-flow__handle').exists()).toBe(true)
    expect(['t2', 'p2'].map((id) => frame.find(`[data-canvas-node="${id}"]`).exists())).toEqual([false, false])
    frame.unmount()
  })

  it("draws each port as the graph view's handle, and a press on one starts a connection from that port", async () => {
    const frame = await mountCanvas()
    const out = frame.find('[data-canvas-node="t1"] [data-port-out="text"] .vue-flow__handle')
    const into = frame.find('[data-canvas-node="p1"] [data-port-in="items"] .vue-flow__handle')
    expect(out.classes()).toEqual(expect.arrayContaining(['source', 'connectable', 'connectableend', 'vue-flow__handle-right', 'nodrag', 'nopan']))
    expect(out.attributes()).toMatchObject({ 'data-id': 'flow-t1-text-source', 'data-nodeid': 't1', 'data-handleid': 'text', 'data-handlepos': 'right' })
    expect(into.classes()).toEqual(expect.arrayContaining(['target', 'vue-flow__handle-left']))
    expect(into.attributes()).toMatchObject({ 'data-id': 'flow-p1-items-target', 'data-nodeid': 'p1', 'data-handleid': 'items' })
    await out.trigger('mousedown', { button: 0 })
    await into.trigger('mousedown', { button: 0 })
    await out.trigger('mousedown', { button: 2 })
    expect(flowSpy.presses).toEqual([
      ['t1', 'text', 'source'],
      ['p1', 'items', 'target'],
    ])
    frame.unmount()
  })
})

describe('CanvasWorkbench boxes', { timeout: 30_000 }, () => {
  it('stands a never drawn card’s box as tall as the last card of its kind, and lends it that card’s ports when drawn at that size', async () => {
    // Two text inputs: t1 in view, t2 two screens to the right; the graph view measured t1's
    // card (its port 60 px down) and t2's box at the height a box starts with.
    const text = (id: string, x: number) => ({ id, type: 'input.text', config: { value: id }, position: { x, y: 0 } })
    files.set(GRAPHS_FILE, { groups: [{ id: 'g', name: 'G' }], graphs: [{ id: 'c', groupId: 'g', nodes: [text('t1', 0), text('t2', 2000)] }], currentId: 'c' })
    const port = { id: 'text', type: 'source', position: 'right', x: 215, y: 60, width: 10, height: 10 }
    flowSpy.nodes.set('t1', { id: 't1', position: { x: 0, y: 0 }, dimensions: { width: 220, height: 77 }, handleBounds: { source: [{ ...port, nodeId: 't1' }], target: null } })
    flowSpy.nodes.set('t2', { id: 't2', position: { x: 2000, y: 0 }, dimensions: { width: 220, height: 130 }, handleBounds: { source: null, target: null } })
    const frame = await mountCanvas()
    const box = () => frame.find('[data-flow-node="t2"] .node-box').attributes('style')
    expect(box()).toContain('height: 130px')
    flowSpy.emit('nodesChange', [{ type: 'dimensions', id: 't1', dimensions: { width: 220, height: 77 } }])
    await new Promise((res) => requestAnimationFrame(res))
    await nextTick()
    expect(box()).toContain('height: 77px')
    // The box took that height; a pan draws its card.
    flowSpy.nodes.get('t2')!.dimensions.height = 77
    flowSpy.store!.viewport.value = { x: -1800, y: 0, zoom: 1 }
    await nextTick()
    expect(frame.find('[data-canvas-node="t2"]').exists()).toBe(true)
    expect(flowSpy.nodes.get('t2')!.handleBounds).toEqual({ source: [{ ...port, nodeId: 't2' }], target: null })
    frame.unmount()
  })
})
