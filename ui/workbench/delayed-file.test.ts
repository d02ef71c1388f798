import { afterEach, describe, expect, it, vi } from 'vitest'
import { freshBridge } from '@/platform/testing/fresh-bridge'
import type { DataFile } from '@/files/data-file'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))

afterEach(() => vi.useRealTimers())

/**
 * A delayed file over a store file that records its writes. A clean probe store beside
 * it counts the close flow's flushes: the flow flushes only when a store says it is dirty.
 */
async function setup(door: 'window' | 'serve') {
  const bridge = await freshBridge()
  bridge.setDoor(door)
  const log: string[] = []
  bridge.handle('app_hide_to_tray', () => Promise.reject('当前系统没有托盘'))
  bridge.handle('window_destroy', () => {
    log.push('destroy')
    return null
  })
  const file: DataFile<unknown> = {
    fileName: 'tasks.json',
    broken: false,
    read: async () => ({ rows: [] }),
    write: async (stored) => {
      log.push(`write ${JSON.stringify(stored)}`)
    },
    backupNow: async () => '',
  }
  const { delayedFile } = await import('./delayed-file')
  const flow = await import('@/platform/close-flow')
  const store = delayedFile(file, (e) => log.push(`error ${String(e)}`))
  await store.load()
  const probe = { flushes: 0 }
  flow.registerFlushable({
    dirty: () => false,
    flush: async () => {
      probe.flushes++
    },
  })
  return { store, log, probe, flow }
}

describe('a delayed store file and the close flow', () => {
  it.each([
    ['no change: nothing is written', [], 0, ['destroy']],
    ['a change just before the close is written first', [{ rows: [1] }], 1, ['write {"rows":[1]}', 'destroy']],
    ['of quick changes only the last is written', [{ rows: [1] }, { rows: [1, 2] }], 1, ['write {"rows":[1,2]}', 'destroy']],
  ])('%s', async (_name, changes, flushes, want) => {
    const { store, log, probe, flow } = await setup('window')
    for (const c of changes) store.schedule(c)
    await flow.handleCloseRequested()
    expect(probe.flushes).toBe(flushes)
    expect(log).toEqual(want)
  })

  it('is dirty exactly while a change waits', async () => {
    vi.useFakeTimers()
    const { store, log, probe } = await setup('serve')
    // In a browser every page hide flushes the stores when one of them is dirty.
    const hide = async () => {
      window.dispatchEvent(new Event('pagehide'))
      await vi.advanceTimersByTimeAsync(0)
    }
    await hide()
    expect([store.dirty(), probe.flushes, log]).toEqual([false, 0, []])
    store.schedule({ rows: [1] })
    expect(store.dirty()).toBe(true)
    await vi.advanceTimersByTimeAsync(399)
    expect(log).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    expect([store.dirty(), log]).toEqual([false, ['write {"rows":[1]}']])
    await hide()
    expect(probe.flushes).toBe(0)
    store.schedule({ rows: [2] })
    await hide()
    expect([store.dirty(), probe.flushes, log]).toEqual([false, 1, ['write {"rows":[1]}', 'write {"rows":[2]}']])
  })
})
