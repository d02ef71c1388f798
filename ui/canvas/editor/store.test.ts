import { beforeEach, describe, expect, it, vi } from 'vitest'
import { BROKEN, callsOf, handle, memoryStore, resetBridge } from '@/models/testing/fake-bridge'
import { flushAllStores } from '@/platform/close-flow'
import { GRAPHS_FILE, type GraphStoreFile } from '../engine'
import { graph, node } from '../engine/testing/graphs'
import { createCanvasStore } from './store'
import { canvasTemplateSource } from './template-source'
import { makeCtx } from '../engine/testing/graphs'

vi.mock('@/platform/bridge', () => import('@/models/testing/fake-bridge'))

let files: Map<string, unknown>
let errors: unknown[]
let broken: string[]

function makeStore() {
  return createCanvasStore({ onError: (e) => errors.push(e), onBroken: (c) => broken.push(c) })
}

beforeEach(() => {
  resetBridge()
  files = memoryStore()
  errors = []
  broken = []
})

const stored = () => files.get(GRAPHS_FILE) as GraphStoreFile

describe('canvas store', () => {
  it('edits, undoes and redoes the current canvas; typing in one field is one step; the file follows', async () => {
    const store = makeStore()
    await store.load()
    const doc = store.addGraph()
    store.edit((d) => d.nodes.push(node('a', 'input.text')))
    store.edit((d) => (d.nodes[0].config.value = 'h'), 'value:a')
    store.edit((d) => (d.nodes[0].config.value = 'hi'), 'value:a')
    expect(store.state.canUndo).toBe(true)
    store.undo()
    expect(store.current()?.nodes[0].config.value).toBe('')
    store.undo()
    expect(store.current()?.nodes).toEqual([])
    expect(store.state.canUndo).toBe(false)
    store.redo()
    store.redo()
    expect(store.current()?.nodes[0].config.value).toBe('hi')
    await flushAllStores()
    expect(stored().graphs.map((g) => [g.id, g.nodes.length])).toEqual([[doc.id, 1]])
    expect(stored().currentId).toBe(doc.id)
    store.dispose()
  })

  it('stops at 50 canvases with "最多 50 张画布"', async () => {
    files.set(GRAPHS_FILE, { groups: [{ id: 'g', name: 'G' }], graphs: Array.from({ length: 50 }, (_, i) => ({ id: `c${i}`, groupId: 'g' })) })
    const store = makeStore()
    await store.load()
    expect(() => store.addGraph()).toThrow('最多 50 张画布')
    expect(() => store.importGraph(graph([], [], { id: 'new' }), 'g')).toThrow('最多 50 张画布')
    // Replacing one of the 50 is fine.
    expect(store.importGraph(graph([], [], { id: 'c3', name: '换过' }), 'g').name).toBe('换过')
    store.dispose()
  })

  it('importGraph normalises, unshares, replaces or appends, makes current and forgets the undo steps', async () => {
    const store = makeStore()
    await store.load()
    const group = store.addGroup('来自同事')
    const first = store.addGraph()
    store.edit((d) => (d.name = 'mine'))
    const incoming = {
      ...graph([node('a', 'input.text'), node('a', 'output.preview')], ['a.text>zz.items'], { id: first.id, shared: true, groupId: 'elsewhere' }),
      version: 7,
    }
    const doc = store.importGraph(incoming, group.id)
    expect(doc).toMatchObject({ id: first.id, groupId: group.id, shared: false, version: 1 })
    expect(doc.nodes.map((n) => n.type)).toEqual(['input.text'])
    expect(doc.edges).toEqual([])
    expect(store.state.data.graphs).toHaveLength(1)
    expect(store.state.data.currentId).toBe(first.id)
    expect(store.state.canUndo).toBe(false)
    store.importGraph(graph([], [], { id: 'other' }), group.id)
    expect(store.state.data.graphs.map((g) => g.id)).toEqual([first.id, 'other'])
    store.dispose()
  })

  it('keeps a copy of a broken file at once and names it', async () => {
    files.set(GRAPHS_FILE, BROKEN)
    handle('backup_data_file', () => 'graphs.broken-1.json')
    const store = makeStore()
    await store.load()
    expect(broken).toEqual(['graphs.broken-1.json'])
    store.addGraph()
    await flushAllStores()
    expect(callsOf('backup_data_file')).toHaveLength(1)
    expect(stored().graphs).toHaveLength(1)
    store.dispose()
  })
})

describe('canvasTemplateSource', () => {
  it('covers every image of the last run once, in node order', () => {
    const doc = graph([node('a', 'input.image'), node('b', 'output.preview')])
    const img = (path: string) => ({ kind: 'image' as const, path, mimeType: 'image/png' })
    const run = {
      id: 'r',
      graphId: 'g1',
      status: 'succeeded' as const,
      startedAt: 0,
      nodes: {
        b: { status: 'succeeded' as const, outputs: { items: [img('/2.png'), { kind: 'text' as const, value: 't' }] } },
        a: { status: 'succeeded' as const, outputs: { images: [img('/1.png'), img('/2.png')] } },
      },
    }
    const src = canvasTemplateSource(doc, makeCtx(), run)
    expect(src.covers).toEqual([{ kind: 'image', path: '/1.png' }, { kind: 'image', path: '/2.png' }])
    expect(src.doc).toEqual(doc)
    expect(src.doc).not.toBe(doc)
    expect(canvasTemplateSource(doc, makeCtx(), null).covers).toEqual([])
  })
})
