import { beforeEach, describe, expect, it, vi } from 'vitest'
import { BROKEN, callsOf, handle, memoryStore, resetBridge } from '@/models/testing/fake-bridge'
import { GRAPHS_FILE, MAX_GRAPHS, graphStoreFile, newGraphGroup, parseGraphRuns, parseGraphStore, readGraphStore, writeGraphStore } from './store'

vi.mock('@/platform/bridge', () => import('@/models/testing/fake-bridge'))

const stored = (n: number, extra: Record<string, unknown> = {}) =>
  Array.from({ length: n }, (_, i) => ({ id: `graph-${i}`, name: `画布 ${i}`, groupId: 'grp', nodes: [], edges: [], ...extra }))

beforeEach(() => resetBridge())

describe('graphs.json', () => {
  it('keeps at most 50 canvases, drops repeated ids and moves strays into the first group', () => {
    const file = parseGraphStore({
      groups: [{ id: 'grp', name: '默认分组', shared: true }],
      graphs: [...stored(1), { id: 'graph-0', name: 'again' }, { id: 'x', groupId: 'gone' }, ...stored(60).slice(1)],
      currentId: 'nope',
    })
    expect(file.graphs).toHaveLength(MAX_GRAPHS)
    expect(file.graphs.filter((g) => g.id === 'graph-0').map((g) => g.name)).toEqual(['画布 0'])
    expect(file.graphs[1]).toMatchObject({ id: 'x', groupId: 'grp', name: '未命名画布', version: 1 })
    expect(file.groups).toEqual([{ id: 'grp', name: '默认分组', shared: true, collapsed: false }])
    expect(file.currentId).toBe('graph-0')
  })

  it('keeps unknown node types and fields as stored and drops edges to missing nodes', () => {
    const file = parseGraphStore({
      graphs: [
        {
          id: 'g',
          later: { kept: true },
          nodes: [
            { id: 'a', type: 'ai.video', title: '视频', config: { seconds: 9, nested: { k: 1 } } },
            { id: 'b', type: 'input.text', config: { value: 'v' } },
            { id: 'a', type: 'input.text' },
          ],
          edges: [
            { id: 'e1', from: { node: 'b', port: 'text' }, to: { node: 'a', port: 'x' } },
            { id: 'e2', from: { node: 'b', port: 'text' }, to: { node: 'zz', port: 'x' } },
          ],
        },
      ],
    })
    const g = file.graphs[0]
    expect(g.nodes.map((n) => [n.id, n.type, n.config])).toEqual([
      ['a', 'ai.video', { seconds: 9, nested: { k: 1 } }],
      ['b', 'input.text', { value: 'v', multiline: true }],
    ])
    expect(g.edges.map((e) => e.id)).toEqual(['e1'])
    expect(g).toMatchObject({ later: { kept: true } })
  })

  it.each([['"x"'], ['[1]'], [7]])('refuses %s', (raw) => {
    expect(() => parseGraphStore(raw)).toThrow()
  })

  it('reads a broken file as empty and keeps a copy before the first write replaces it', async () => {
    const files = memoryStore({ [GRAPHS_FILE]: BROKEN })
    handle('backup_data_file', () => 'graphs.json.broken-1')
    const file = await readGraphStore()
    expect(file.graphs).toEqual([])
    expect(graphStoreFile.broken).toBe(true)
    await writeGraphStore(file)
    expect(callsOf('backup_data_file')).toEqual([{ fileName: GRAPHS_FILE }])
    expect(files.get(GRAPHS_FILE)).toMatchObject({ version: 1, graphs: [] })
  })

  it('refuses to write more than 50 canvases', async () => {
    memoryStore()
    const file = parseGraphStore({ graphs: stored(50) })
    file.graphs.push({ ...file.graphs[0], id: 'one-more' })
    await expect(writeGraphStore(file)).rejects.toThrow('最多 50 张画布')
    expect(callsOf('write_data_json')).toEqual([])
  })

  it('makes groups and reads last runs leniently', () => {
    expect(newGraphGroup('海报')).toEqual({ id: expect.stringMatching(/^group-/), name: '海报', shared: false, collapsed: false })
    const runs = parseGraphRuns({ runs: { g: { id: 'r', graphId: 'g', status: 'succeeded', startedAt: 1, nodes: { a: { status: 'succeeded' }, b: { status: 'odd' } } }, h: { status: 'running', nodes: {} } } })
    expect(Object.keys(runs.runs)).toEqual(['g'])
    expect(Object.keys(runs.runs.g.nodes)).toEqual(['a'])
  })
})
