import { describe, expect, it, vi } from 'vitest'
import type { ModelEntry } from '@/models/types'
import type { LanCloneResult } from '@/nearby/types'
import { prepareLanRowImport } from './lan-import'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))

const image = (id: string): ModelEntry => ({ id, vendor: 'gpt', mode: 'image', providerKind: 'openai-image', label: id })
const catalog = { models: [image('gpt-image-2'), image('other')] }

function peerRow(over: Record<string, unknown> = {}) {
  return {
    id: 'row-peer',
    name: '海报',
    groupId: 'g-peer',
    shared: true,
    status: 'running',
    queueTaskId: 'q1',
    error: 'x',
    activeAiIndex: 1,
    cells: [{ moduleKey: 'ai-image-generation', vendor: 'gpt', model: 'gone' }, { moduleKey: 'image-upload-single', mediaFiles: [{ name: 'cat.png', dataUrl: '', path: '/d/grid-files/cat.png' }] }],
    ...over,
  }
}
const rowResult = (row: unknown = peerRow()): LanCloneResult => ({ kind: 'grid-row', origin: { peerId: 'p', remoteId: 'row-peer', alias: '小王' }, row })

describe('prepareLanRowImport', () => {
  it.each([
    ['a first clone keeps the name even beside a local twin', 'copy', undefined, { name: '海报', newId: true }],
    ['再拷一份 names the copy', 'copy', 'row-local', { name: '海报 副本 2', newId: true }],
    ['an overwrite keeps the local id and takes the peer name', 'overwrite', 'row-local', { name: '海报', newId: false }],
  ] as const)('%s', (_n, mode, localId, want) => {
    const row = prepareLanRowImport(rowResult(), mode, localId, ['海报', '海报 副本'], catalog)
    expect(row.name).toBe(want.name)
    if (want.newId) expect(row.id).toMatch(/^row-[0-9a-z]+-[0-9a-z]{5}$/)
    else expect(row.id).toBe('row-local')
    expect(row).toMatchObject({ shared: false, status: 'idle' })
    for (const key of ['queueTaskId', 'error', 'activeAiIndex']) expect(row).not.toHaveProperty(key)
    expect(row.cells).toHaveLength(12)
    // The model this device lacks becomes its default; the copied file stays.
    expect(row.cells[0].model).toBe('gpt-image-2')
    expect(row.cells[1].mediaFiles[0].path).toBe('/d/grid-files/cat.png')
  })

  it('fails with a text for a result that holds no row', () => {
    expect(() => prepareLanRowImport(rowResult(5), 'copy', undefined, [], catalog)).toThrow('这份工作读不出来')
  })
})
