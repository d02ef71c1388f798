// The shared-work composable on its own: which edits ask first, what 继续编辑 and 取消 do,
// when a given word is forgotten, and the import seeing the view's works as its own.
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { defineComponent, nextTick, reactive } from 'vue'

vi.mock('@/platform/bridge', () => import('@/models/testing/fake-bridge'))
vi.mock('@/components/ui/toast', () => import('@/components/ui/testing/toast-recorder'))

// The confirmations and import records are module state: each test loads them afresh.
let bridge: typeof import('@/models/testing/fake-bridge')
let useSharedWork: (typeof import('./use-shared-work'))['useSharedWork']
let files: Map<string, unknown>

const PEER = 'f'.repeat(64)

beforeEach(async () => {
  vi.resetModules()
  bridge = (await import('@/platform/bridge')) as unknown as typeof bridge
  bridge.resetBridge()
  ;((await import('@/components/ui/toast')) as unknown as typeof import('@/components/ui/testing/toast-recorder')).resetToasts()
  files = bridge.memoryStore()
  bridge.handle('lan_refresh', () => ({}))
  bridge.handle('lan_work_refresh', () => [])
  bridge.handle('lan_work_catalog', () => [])
  useSharedWork = (await import('./use-shared-work')).useSharedWork
})

type Work = { id: string; groupId: string; shared: boolean }

async function host(works: Work[], groups: { id: string; shared: boolean }[]) {
  const state = reactive({ works, groups })
  const dropped = vi.fn()
  const insert = vi.fn((_r: unknown, _m: unknown, localId: string | undefined) => localId ?? 'new')
  let flow!: ReturnType<typeof useSharedWork<Work>>
  const wrapper = mount(
    defineComponent({
      setup() {
        flow = useSharedWork({ kind: 'grid-row', works: () => state.works, groups: () => state.groups, onDropEdit: dropped, insert })
        return () => null
      },
    }),
  )
  await flushPromises()
  const work = (id: string) => state.works.find((w) => w.id === id)!
  return { state, flow, dropped, insert, work, wrapper }
}

describe('useSharedWork: editing a shared work', () => {
  it('asks for a work shared by itself or by its group, and lets any other edit go', async () => {
    const { flow, work } = await host(
      [
        { id: 'own', groupId: 'plain', shared: true },
        { id: 'inGroup', groupId: 'shared', shared: false },
        { id: 'mine', groupId: 'plain', shared: false },
      ],
      [
        { id: 'plain', shared: false },
        { id: 'shared', shared: true },
      ],
    )
    expect(['own', 'inGroup', 'mine'].map((id) => flow.guarded(work(id)))).toEqual([true, true, false])
    const resume = vi.fn()
    expect(flow.mayEdit(work('mine'), resume)).toBe(true)
    expect(flow.editOpen.value).toBe(false)
    expect(flow.mayEdit(work('inGroup'), resume)).toBe(false)
    expect(flow.editOpen.value).toBe(true)
    expect(resume).not.toHaveBeenCalled()
  })

  it('继续编辑 runs the held edit once and asks no more; 取消 drops it and asks again next time', async () => {
    const { flow, work, dropped } = await host(
      [
        { id: 'a', groupId: 'g', shared: true },
        { id: 'b', groupId: 'g', shared: true },
      ],
      [{ id: 'g', shared: false }],
    )
    const held = vi.fn()
    flow.mayEdit(work('a'), held)
    flow.dropEdit()
    expect([flow.editOpen.value, held.mock.calls.length, dropped.mock.calls.length]).toEqual([false, 0, 1])
    expect(flow.guarded(work('a'))).toBe(true)

    flow.mayEdit(work('a'), held)
    flow.confirmEdit()
    flow.confirmEdit()
    expect([flow.editOpen.value, held.mock.calls.length]).toEqual([false, 1])
    expect(flow.mayEdit(work('a'))).toBe(true)
    // The word given is for that work only.
    expect(flow.guarded(work('b'))).toBe(true)
    // An ask without a held edit (the grid's locked cell) is confirmed the same way.
    expect(flow.mayEdit(work('b'))).toBe(false)
    flow.confirmEdit()
    expect(flow.guarded(work('b'))).toBe(false)
    expect(dropped).toHaveBeenCalledTimes(1)
  })

  it('forgets the word once the work is no longer shared, by its own switch or its group’s', async () => {
    const { state, flow, work } = await host(
      [
        { id: 'own', groupId: 'x', shared: true },
        { id: 'inGroup', groupId: 'g', shared: false },
      ],
      [
        { id: 'x', shared: false },
        { id: 'g', shared: true },
      ],
    )
    for (const id of ['own', 'inGroup']) {
      flow.mayEdit(work(id))
      flow.confirmEdit()
    }
    expect(flow.guarded(work('own')) || flow.guarded(work('inGroup'))).toBe(false)
    work('own').shared = false
    state.groups[1].shared = false
    await nextTick()
    work('own').shared = true
    state.groups[1].shared = true
    await nextTick()
    expect([flow.guarded(work('own')), flow.guarded(work('inGroup'))]).toEqual([true, true])
  })
})

describe('useSharedWork: a colleague’s work', () => {
  const item = { peerId: PEER, alias: '小王', online: true, card: { kind: 'grid-row' as const, id: 'remote', name: '海报', groupName: '', updatedAt: 1, fileCount: 0, byteSize: 0 } }

  it('asks copy or overwrite only while the earlier clone is still among the view’s works', async () => {
    files.set('lan-work-imports.json', { items: [{ peerId: PEER, remoteId: 'remote', kind: 'grid-row', localId: 'r1', alias: '小王', importedAt: 1 }] })
    bridge.handle('lan_work_clone', (args) => ({ kind: 'grid-row', origin: { peerId: args.peerId, remoteId: args.remoteId, alias: '小王' }, row: {} }))
    const { state, flow, insert } = await host([{ id: 'r1', groupId: 'g', shared: false }], [{ id: 'g', shared: false }])
    await flow.lan.add(item)
    expect(flow.lan.prompt.value?.record.localId).toBe('r1')
    flow.lan.overwrite()
    await flushPromises()
    expect(bridge.callsOf('lan_work_clone')).toEqual([{ peerId: PEER, kind: 'grid-row', remoteId: 'remote', mode: 'overwrite', overwriteLocalId: 'r1' }])
    expect(insert).toHaveBeenCalledTimes(1)

    state.works.splice(0, 1)
    await flow.lan.add(item)
    await flushPromises()
    expect(flow.lan.prompt.value).toBeNull()
    expect(bridge.callsOf('lan_work_clone')[1]).toEqual({ peerId: PEER, kind: 'grid-row', remoteId: 'remote', mode: 'copy' })
  })
})
