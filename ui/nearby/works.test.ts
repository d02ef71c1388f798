import { beforeEach, describe, expect, it, vi } from 'vitest'
import type { LanWorkImport, WorkCard } from './types'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))
vi.mock('@/components/ui/toast', () => import('@/components/ui/testing/toast-recorder'))

// The works are module state: every test loads them afresh; the mocked fakes stay one instance.
let works: typeof import('./works')
let imp: typeof import('./work-import')
let bridge: typeof import('@/platform/testing/fake-bridge')
let recorder: typeof import('@/components/ui/testing/toast-recorder')

beforeEach(async () => {
  vi.resetModules()
  bridge = (await import('@/platform/bridge')) as unknown as typeof bridge
  recorder = (await import('@/components/ui/toast')) as unknown as typeof recorder
  works = await import('./works')
  imp = await import('./work-import')
  bridge.resetBridge()
  recorder.resetToasts()
})

const card = (id: string, updatedAt: number, kind: WorkCard['kind'] = 'grid-row'): WorkCard => ({
  kind,
  id,
  name: id,
  groupName: 'G',
  updatedAt,
  fileCount: 0,
  byteSize: 0,
})
const record = (localId: string, importedAt: number, over: Partial<LanWorkImport> = {}): LanWorkImport => ({
  peerId: 'peer-1',
  remoteId: 'r1',
  kind: 'grid-row',
  localId,
  alias: '小王',
  importedAt,
  ...over,
})

describe('lanCopyName', () => {
  it.each([
    ['a free name gets " 副本"', 'X', ['X'], 'X 副本'],
    ['the smallest free number follows', 'X', ['X 副本', 'X 副本 2'], 'X 副本 3'],
    ['a gap is filled', 'X', ['X 副本', 'X 副本 3'], 'X 副本 2'],
    ['the name is trimmed', '  X ', ['X 副本'], 'X 副本 2'],
    ['an empty name is 未命名', '   ', [], '未命名 副本'],
  ])('%s', (_n, name, existing, want) => {
    expect(imp.lanCopyName(name, existing)).toBe(want)
  })
})

describe('lanImportGroupName', () => {
  const lone = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/
  it.each([
    ['30 characters keep their first 22', '一二三四五六七八九十'.repeat(3), '来自' + '一二三四五六七八九十'.repeat(3).slice(0, 22)],
    ['an emoji across the cut is left out whole', 'a'.repeat(21) + '😀tail', '来自' + 'a'.repeat(21)],
    ['an emoji that fits stays', 'a'.repeat(20) + '😀tail', '来自' + 'a'.repeat(20) + '😀'],
    ['empty is 未命名', '', '来自未命名'],
    ['blanks are empty', '  \t ', '来自未命名'],
    ['a short alias is trimmed', ' 小王 ', '来自小王'],
  ])('%s', (_n, alias, want) => {
    const name = imp.lanImportGroupName(alias)
    expect(name).toBe(want)
    expect(name.length).toBeLessThanOrEqual(24)
    expect(lone.test(name)).toBe(false)
  })
})

describe('ensureLanImportGroup', () => {
  const make = (name: string) => ({ id: `g-${name}`, name, shared: true, collapsed: false })

  it('finds the group by its exact name, else appends one from the maker, not shared', () => {
    const groups = [{ id: 'a', name: '来自小王 ', shared: true, collapsed: false }, { id: 'b', name: '来自小王', shared: true, collapsed: false }]
    expect(imp.ensureLanImportGroup(groups, '小王', make).id).toBe('b')
    const made = imp.ensureLanImportGroup(groups, '小李', make)
    expect(made).toEqual({ id: 'g-来自小李', name: '来自小李', shared: false, collapsed: false })
    expect(groups.map((g) => g.id)).toEqual(['a', 'b', 'g-来自小李'])
  })
})

describe('import records', () => {
  it('reads leniently, once per page, and finds the newest record whose local work still exists', async () => {
    bridge.memoryStore({
      'lan-work-imports.json': {
        items: [record('L1', 1), record('L2', 5), record('L3', 9), { ...record('', 3) }, { peerId: 'p', localId: 'x' }, 7, record('C1', 4, { kind: 'canvas-graph' })],
      },
    })
    await Promise.all([works.loadLanWorkImports(), works.loadLanWorkImports()])
    await works.loadLanWorkImports()
    expect(bridge.callsOf('read_data_json')).toHaveLength(1)
    expect(works.useLanWorks().workImports.map((r) => r.localId)).toEqual(['L1', 'L2', 'L3', 'C1'])
    // L3 was deleted outside the import records: the newest of those left wins.
    expect(works.findLanWorkImport('peer-1', 'r1', 'grid-row', new Set(['L1', 'L2']))?.localId).toBe('L2')
    expect(works.findLanWorkImport('peer-1', 'r1', 'grid-row', new Set(['L1', 'L2', 'L3']))?.localId).toBe('L3')
    expect(works.findLanWorkImport('peer-1', 'r1', 'grid-row', new Set())).toBeNull()
    expect(works.findLanWorkImport('peer-1', 'r1', 'canvas-graph', new Set(['L2']))).toBeNull()
    expect(works.findLanWorkImport('peer-2', 'r1', 'grid-row', new Set(['L2']))).toBeNull()
    expect(works.findLanWorkImportByLocalId('C1')?.kind).toBe('canvas-graph')
  })

  it.each([
    ['no file', undefined],
    ['items that are no list', { items: { a: 1 } }],
    ['a broken file', 'broken'],
  ])('has no records with %s', async (_n, content) => {
    bridge.memoryStore(content === undefined ? {} : { 'lan-work-imports.json': content === 'broken' ? bridge.BROKEN : content })
    await works.loadLanWorkImports()
    expect(works.useLanWorks().workImports).toEqual([])
  })

  it('keeps one record per local work, in the stored key order, and keeps a damaged file before the first write', async () => {
    const files = bridge.memoryStore({ 'lan-work-imports.json': bridge.BROKEN })
    bridge.handle('backup_data_file', () => 'lan-work-imports.bak.json')
    await works.recordLanWorkImport(record('L1', 1))
    await works.recordLanWorkImport(record('L2', 2))
    await works.recordLanWorkImport(record('L1', 3, { alias: '新名字' }))
    expect(bridge.callsOf('backup_data_file')).toEqual([{ fileName: 'lan-work-imports.json' }])
    const stored = files.get('lan-work-imports.json') as { items: LanWorkImport[] }
    expect(stored.items.map((r) => [r.localId, r.alias])).toEqual([
      ['L2', '小王'],
      ['L1', '新名字'],
    ])
    expect(Object.keys(stored.items[0])).toEqual(['peerId', 'remoteId', 'kind', 'localId', 'alias', 'importedAt'])
  })

  it('fails a record whose write fails, and forgets without failing', async () => {
    bridge.memoryStore({ 'lan-work-imports.json': { items: [record('L1', 1)] } })
    bridge.handle('write_data_json', () => {
      throw '磁盘已满'
    })
    await expect(works.recordLanWorkImport(record('L2', 2))).rejects.toBe('磁盘已满')
    await expect(works.forgetLanWorkImport('L1')).resolves.toBeUndefined()
    expect(works.useLanWorks().workImports.map((r) => r.localId)).toEqual(['L2'])
  })
})

describe('catalogs', () => {
  const catalogs = [
    { peerId: 'p1', alias: '小王', online: true, items: [card('a', 5), card('b', 9, 'canvas-graph'), card('c', 5)] },
    { peerId: 'p2', alias: '小李', online: false, items: [card('d', 5), { kind: 'other', id: 'x' }, card('e', 1, 'canvas-graph')] },
  ]

  it('lists cards newest first, equal times in catalog order, of one kind when asked', async () => {
    bridge.handle('lan_work_catalog', () => catalogs)
    await works.loadLanWorkCatalog()
    expect(works.listLanWorkCards().map((i) => i.card.id)).toEqual(['b', 'a', 'c', 'd', 'e'])
    expect(works.listLanWorkCards('grid-row').map((i) => `${i.alias}:${i.card.id}:${i.online}`)).toEqual(['小王:a:true', '小王:c:true', '小李:d:false'])
    expect(works.recentLanWorkCards(2).map((i) => i.card.id)).toEqual(['b', 'a'])
    expect(works.recentLanWorkCards()).toHaveLength(5)
  })

  it('refreshes through lan_refresh and lan_work_refresh', async () => {
    bridge.handle('lan_refresh', () => ({}))
    bridge.handle('lan_work_refresh', () => {
      expect(works.useLanWorks().workRefreshing).toBe(true)
      return catalogs
    })
    await works.refreshLanWorks()
    expect(bridge.commandsCalled()).toEqual(['lan_refresh', 'lan_work_refresh'])
    expect(works.useLanWorks().workRefreshing).toBe(false)
    expect(works.listLanWorkCards()).toHaveLength(5)
  })

  it.each([
    ['a stopped service is not shown', '邻座还没启动', []],
    ['another failure is shown', '网络出错', ['网络出错']],
  ])('falls back to the cached list when the refresh fails: %s', async (_n, failure, shown) => {
    bridge.handle('lan_refresh', () => {
      throw failure
    })
    bridge.handle('lan_work_catalog', () => catalogs.slice(0, 1))
    await expect(works.refreshLanWorks()).resolves.toBeUndefined()
    expect(recorder.toasts.error).toEqual(shown)
    expect(works.listLanWorkCards().map((i) => i.card.id)).toEqual(['b', 'a', 'c'])
    expect(works.useLanWorks().workRefreshing).toBe(false)
  })
})

describe('cloneLanWork', () => {
  it('follows the progress events while the clone runs, once subscribed, and passes failures on', async () => {
    const seen: unknown[] = []
    bridge.handle('lan_work_clone', (args) => {
      seen.push({ ...works.useLanWorks().cloneProgress })
      bridge.emit('lan://work-progress', { fileId: 'work', received: 10, total: 0 })
      seen.push({ ...works.useLanWorks().cloneProgress })
      if (args.remoteId === 'bad') throw '对方不在线'
      return { kind: 'grid-row', origin: { peerId: 'p', remoteId: 'r', alias: 'a' }, row: {} }
    })
    const args = { peerId: 'p', kind: 'grid-row' as const, remoteId: 'r', mode: 'copy' as const }
    await works.cloneLanWork(args)
    await expect(works.cloneLanWork({ ...args, remoteId: 'bad', mode: 'overwrite', overwriteLocalId: 'L1' })).rejects.toBe('对方不在线')
    expect(seen).toEqual([
      { received: 0, total: 0 },
      { fileId: 'work', received: 10, total: 0 },
      { received: 0, total: 0 },
      { fileId: 'work', received: 10, total: 0 },
    ])
    expect(works.useLanWorks().cloneProgress).toBeNull()
    expect(bridge.listenerCount('lan://work-progress')).toBe(1)
    expect(bridge.callsOf('lan_work_clone')).toEqual([
      { peerId: 'p', kind: 'grid-row', remoteId: 'r', mode: 'copy' },
      { peerId: 'p', kind: 'grid-row', remoteId: 'bad', mode: 'overwrite', overwriteLocalId: 'L1' },
    ])
  })
})

describe('shared edits', () => {
  it('asks for a shared work until confirmed, and again once its sharing was cleared', () => {
    expect(works.isSharedWork(false, false)).toBe(false)
    expect(works.isSharedWork(false, true)).toBe(true)
    expect(works.needsSharedEditConfirm('L1', false)).toBe(false)
    expect(works.needsSharedEditConfirm('L1', true)).toBe(true)
    works.markSharedEditConfirmed('L1')
    expect(works.needsSharedEditConfirm('L1', true)).toBe(false)
    works.clearSharedEditConfirmed('L1')
    expect(works.needsSharedEditConfirm('L1', true)).toBe(true)
  })
})
