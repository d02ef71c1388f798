import { beforeEach, describe, expect, it, vi } from 'vitest'
import type * as FakeBridge from '@/platform/testing/fake-bridge'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))

// The flow keeps module state (installed once, closing once): each test gets fresh modules.
async function fresh() {
  vi.resetModules()
  const bridge = (await import('@/platform/bridge')) as unknown as typeof FakeBridge
  bridge.resetBridge()
  const flow = await import('./close-flow')
  return { bridge, flow }
}

function deferred() {
  let resolve: () => void = () => {}
  let reject: (e: unknown) => void = () => {}
  const promise = new Promise<void>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

interface Case {
  name: string
  stores: { dirty: boolean; flush: 'ok' | 'fail' }[]
  clicks: number
  destroy: 'ok' | 'fail'
  flushes: number
  tail: string[]
}

const cases: Case[] = [
  { name: 'a dirty store is flushed before the window goes', stores: [{ dirty: true, flush: 'ok' }, { dirty: false, flush: 'ok' }], clicks: 1, destroy: 'ok', flushes: 2, tail: ['app_hide_to_tray', 'flush', 'flush', 'window_destroy'] },
  { name: 'with only clean stores the window goes at once', stores: [{ dirty: false, flush: 'ok' }], clicks: 1, destroy: 'ok', flushes: 0, tail: ['app_hide_to_tray', 'window_destroy'] },
  { name: 'two quick clicks flush once', stores: [{ dirty: true, flush: 'ok' }], clicks: 2, destroy: 'ok', flushes: 1, tail: ['app_hide_to_tray', 'flush', 'window_destroy'] },
  { name: 'a failed flush still destroys the window', stores: [{ dirty: true, flush: 'fail' }, { dirty: true, flush: 'ok' }], clicks: 1, destroy: 'ok', flushes: 2, tail: ['app_hide_to_tray', 'flush', 'flush', 'window_destroy'] },
  { name: 'a failed destroy falls back to close', stores: [], clicks: 1, destroy: 'fail', flushes: 0, tail: ['app_hide_to_tray', 'window_destroy', 'window_close'] },
]

describe('the close flow behind the window door', () => {
  beforeEach(() => vi.spyOn(console, 'error').mockImplementation(() => {}))

  it.each(cases)('$name', async ({ stores, clicks, destroy, flushes, tail }) => {
    const { bridge, flow } = await fresh()
    bridge.setDoor('window')
    const log: string[] = []
    bridge.handle('app_hide_to_tray', () => {
      log.push('app_hide_to_tray')
      throw '当前系统没有托盘'
    })
    const gone = deferred()
    bridge.handle('window_destroy', () => {
      log.push('window_destroy')
      if (destroy === 'fail') throw 'no such window'
      gone.resolve()
      return null
    })
    bridge.handle('window_close', () => {
      log.push('window_close')
      gone.resolve()
      return null
    })
    let flushed = 0
    for (const s of stores) {
      flow.registerFlushable({
        dirty: () => s.dirty,
        flush: async () => {
          flushed++
          log.push('flush')
          await Promise.resolve()
          if (s.flush === 'fail') throw new Error('disk full')
        },
      })
    }
    flow.installCloseHandler()
    expect(bridge.listenerCount('shell://close-requested')).toBe(1)
    for (let i = 0; i < clicks; i++) bridge.emit('shell://close-requested')
    await gone.promise
    expect(flushed).toBe(flushes)
    expect(log).toEqual(tail)
    if (destroy === 'fail') expect(console.error).toHaveBeenCalledWith('窗口销毁失败，退回 close：', 'no such window')
  })

  it('waits for a slow flush before destroying', async () => {
    const { bridge, flow } = await fresh()
    bridge.setDoor('window')
    bridge.handle('app_hide_to_tray', () => Promise.reject('当前系统没有托盘'))
    bridge.handle('window_destroy', () => null)
    const slow = deferred()
    flow.registerFlushable({ dirty: () => true, flush: () => slow.promise })
    flow.installCloseHandler()
    bridge.emit('shell://close-requested')
    await new Promise((r) => setTimeout(r, 20))
    expect(bridge.commandsCalled()).not.toContain('window_destroy')
    slow.resolve()
    await vi.waitFor(() => expect(bridge.commandsCalled()).toContain('window_destroy'))
  })

  it('installs one listener however many stores register, and unregistering removes a store', async () => {
    const { bridge, flow } = await fresh()
    bridge.setDoor('window')
    const flush = vi.fn(async () => {})
    const off = flow.registerFlushable({ dirty: () => true, flush })
    flow.registerFlushable({ dirty: () => false, flush: async () => {} })
    flow.installCloseHandler()
    expect(bridge.listenerCount('shell://close-requested')).toBe(1)
    off()
    await flow.flushAllStores()
    expect(flush).not.toHaveBeenCalled()
  })
})

describe('a view with unsaved work holds the close', () => {
  /**
   * One window with a dirty store and a guard whose user answers as the case says. Each
   * event is a close request: 'user' (the title bar or the window manager) or 'signal'
   * (the core's SIGTERM, which asks nobody); 'answer' lets the question's promise settle.
   */
  interface GuardCase {
    name: string
    unsaved: boolean
    answer: boolean
    events: ('user' | 'signal' | 'answer')[]
    log: string[]
  }
  const guardCases: GuardCase[] = [
    { name: 'kept: the window stays, nothing flushed', unsaved: true, answer: false, events: ['user', 'answer'], log: ['window_close_held', 'ask'] },
    { name: 'let go: then flushed and destroyed', unsaved: true, answer: true, events: ['user', 'answer'], log: ['window_close_held', 'ask', 'app_hide_to_tray', 'flush', 'window_destroy'] },
    { name: 'a second close while asking is held, not asked again', unsaved: true, answer: false, events: ['user', 'user', 'answer'], log: ['window_close_held', 'ask', 'window_close_held'] },
    { name: 'kept, then asked again at the next close', unsaved: true, answer: false, events: ['user', 'answer', 'user', 'answer'], log: ['window_close_held', 'ask', 'window_close_held', 'ask'] },
    { name: 'nothing unsaved: no question', unsaved: false, answer: false, events: ['user'], log: ['app_hide_to_tray', 'flush', 'window_destroy'] },
    { name: 'a signal asks nobody', unsaved: true, answer: false, events: ['signal'], log: ['app_hide_to_tray', 'flush', 'window_destroy'] },
    { name: 'a signal over the question ends it; the late answer changes nothing', unsaved: true, answer: true, events: ['user', 'signal', 'answer'], log: ['window_close_held', 'ask', 'app_hide_to_tray', 'flush', 'window_destroy'] },
  ]

  it.each(guardCases)('$name', async ({ unsaved, answer, events, log: want }) => {
    const { bridge, flow } = await fresh()
    bridge.setDoor('window')
    const log: string[] = []
    for (const cmd of ['app_hide_to_tray', 'window_close_held', 'window_destroy']) {
      bridge.handle(cmd, () => {
        log.push(cmd)
        if (cmd === 'app_hide_to_tray') throw '当前系统没有托盘'
        return null
      })
    }
    flow.registerFlushable({ dirty: () => true, flush: async () => void log.push('flush') })
    const answers: ((go: boolean) => void)[] = []
    flow.registerCloseGuard({
      unsaved: () => unsaved,
      confirmDiscard: () => {
        log.push('ask')
        return new Promise<boolean>((resolve) => answers.push(resolve))
      },
    })
    const settle = () => new Promise((r) => setTimeout(r, 5))
    for (const e of events) {
      if (e === 'answer') answers.shift()?.(answer)
      else bridge.emit('shell://close-requested', e === 'signal' ? { ask: false } : null)
      await settle()
    }
    expect(log).toEqual(want)
  })

  it('an unregistered guard asks no more', async () => {
    const { bridge, flow } = await fresh()
    bridge.setDoor('window')
    bridge.handle('app_hide_to_tray', () => Promise.reject('当前系统没有托盘'))
    bridge.handle('window_destroy', () => null)
    const confirmDiscard = vi.fn(async () => false)
    const off = flow.registerCloseGuard({ unsaved: () => true, confirmDiscard })
    off()
    await flow.handleCloseRequested()
    expect(confirmDiscard).not.toHaveBeenCalled()
    expect(bridge.commandsCalled()).toEqual(['app_hide_to_tray', 'window_destroy'])
  })
})

describe('the close flow in a browser', () => {
  it('flushes dirty stores when the page is hidden or left, and never destroys', async () => {
    const { bridge, flow } = await fresh()
    const flush = vi.fn(async () => {})
    let dirty = true
    flow.registerFlushable({ dirty: () => dirty, flush })
    window.dispatchEvent(new Event('pagehide'))
    expect(flush).toHaveBeenCalledTimes(1)

    Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true })
    document.dispatchEvent(new Event('visibilitychange'))
    expect(flush).toHaveBeenCalledTimes(2)

    dirty = false
    window.dispatchEvent(new Event('pagehide'))
    expect(flush).toHaveBeenCalledTimes(2)
    expect(bridge.calls).toHaveLength(0)
    Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true })
  })
})
