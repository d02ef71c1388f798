import { beforeEach, describe, expect, it, vi } from 'vitest'
import type { LanCloneResult } from '@/nearby/types'
import * as bridge from '@/platform/testing/fake-bridge'
import { forgetReplacedCanvasFiles, prepareLanGraphImport } from './lan-import'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))

beforeEach(() => bridge.resetBridge())

describe('prepareLanGraphImport', () => {
  const graph = { version: 1, id: 'graph-peer', name: '流程', groupId: 'g-peer', shared: true, createdAt: 100, updatedAt: 200, nodes: [{ id: 'n1' }], edges: [], extra: 'kept' }
  const result: LanCloneResult = { kind: 'canvas-graph', origin: { peerId: 'p', remoteId: 'graph-peer', alias: '小王' }, graph }

  it.each([
    ['a first clone keeps the name', 'copy', undefined, { name: '流程', id: /^graph-/, createdAt: 5_000 }],
    ['再拷一份 names the copy', 'copy', 'graph-local', { name: '流程 副本', id: /^graph-/, createdAt: 5_000 }],
    ['an overwrite keeps the local id, the peer name and its creation time', 'overwrite', 'graph-local', { name: '流程', id: /^graph-local$/, createdAt: 100 }],
  ] as const)('%s', (_n, mode, localId, want) => {
    const doc = prepareLanGraphImport(result, mode, localId, ['流程'], 'g-local', 5_000)
    expect(doc).toMatchObject({ version: 1, name: want.name, groupId: 'g-local', shared: false, createdAt: want.createdAt, updatedAt: 5_000, extra: 'kept' })
    expect(doc.id).toMatch(want.id)
    expect(doc.id).not.toBe('graph-peer')
    // The result itself is left as it came.
    expect(graph.groupId).toBe('g-peer')
  })
})

describe('forgetReplacedCanvasFiles', () => {
  it('deletes the canvas files only the old canvas held', async () => {
    bridge.handle('delete_app_data_file', () => null)
    const old = { nodes: [{ config: { files: [{ path: '/d/canvas-files/a.png' }, { path: '/d/canvas-files/b.png' }, { path: '/d/outputs/o.png' }], markFile: { path: '/d/canvas-files/m.png' } } }] }
    const after = [{ nodes: [{ config: { files: [{ path: '/d/canvas-files/b.png' }] } }] }, { nodes: [{ config: { markFile: { path: '' } } }] }]
    await forgetReplacedCanvasFiles(old, after)
    expect(bridge.callsOf('delete_app_data_file').map((a) => a.path)).toEqual(['/d/canvas-files/a.png', '/d/canvas-files/m.png'])
  })
})
