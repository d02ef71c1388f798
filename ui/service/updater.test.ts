import { beforeEach, describe, expect, it, vi } from 'vitest'
import { freshBridge } from '@/platform/testing/fresh-bridge'
import type * as FakeBridge from '@/platform/testing/fake-bridge'
import type * as Updater from './updater'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))

let bridge: typeof FakeBridge
let u: typeof Updater

const snap = (seq: number | undefined, extra: Record<string, unknown> = {}) => ({
  phase: 'downloading', version: '0.2.0', downloaded: seq ?? 0, total: 100, error: '', ...(seq === undefined ? {} : { seq }), ...extra,
})

beforeEach(async () => {
  bridge = await freshBridge()
  u = await import('./updater')
})

describe('applyUpdateState', () => {
  it('orders snapshots by seq: a smaller one is dropped, an equal one applied, none is always applied', () => {
    const seen: number[] = []
    for (const s of [snap(7), snap(5), snap(7, { downloaded: 70 }), snap(undefined, { downloaded: 3 }), snap(6)]) {
      u.applyUpdateState(s)
      seen.push(u.updateState.downloaded)
    }
    expect(seen).toEqual([7, 7, 70, 3, 3])
  })

  it.each([
    ['phase "paused" reads as idle', { phase: 'paused' }, { phase: 'idle' }],
    ['a total of "100" reads as null', { total: '100' }, { total: null }],
    ['fields of the wrong type take their empty values', { version: 2, downloaded: '5', error: null }, { version: '', downloaded: 0, error: '' }],
    ['phase "error" keeps its text', { phase: 'error', error: '签名不符' }, { phase: 'error', error: '签名不符' }],
  ])('%s', (_n, payload, expected) => {
    u.applyUpdateState({ ...snap(1), ...payload })
    expect(u.updateState).toMatchObject(expected)
  })

  it('a payload that is no object leaves an idle, empty state', () => {
    u.applyUpdateState('x')
    expect(u.updateState).toEqual({ phase: 'idle', version: '', downloaded: 0, total: null, error: '' })
  })
})

describe('the listener', () => {
  it('listens once, reads the state, applies events, and stops', async () => {
    bridge.handle('update_state', () => ({ phase: 'idle', version: '', downloaded: 0, total: null, error: '', seq: 0 }))
    await u.startUpdaterListener()
    await u.startUpdaterListener()
    expect(bridge.listenerCount('update-progress')).toBe(1)
    expect(bridge.callsOf('update_state')).toHaveLength(1)
    bridge.emit('update-progress', snap(2))
    expect(u.updateState.phase).toBe('downloading')
    u.stopUpdaterListener()
    expect(bridge.listenerCount('update-progress')).toBe(0)
    bridge.emit('update-progress', snap(3, { phase: 'ready' }))
    expect(u.updateState.phase).toBe('downloading')
  })

  it('a failed update_state leaves the client as it was', async () => {
    u.applyUpdateState(snap(4))
    await u.refreshUpdateState()
    expect(u.updateState.downloaded).toBe(4)
  })
})

describe('downloads', () => {
  it.each([
    ['当前系统暂不支持自动更新', true],
    ['本地模式没有更新地址', true],
    ['下载失败 (500)', false],
  ])('"%s" means unavailable: %s', async (text, unavailable) => {
    expect(u.isUpdateUnavailableError(text)).toBe(unavailable)
    u.applyUpdateState(snap(1, { phase: 'error', error: '旧错误' }))
    bridge.handle('update_download', () => {
      throw text
    })
    expect(await u.startUpdateDownload()).toBe(false)
    expect(u.updatesSupported.value).toBe(!unavailable)
    expect(u.updateState).toMatchObject(unavailable ? { phase: 'idle', error: '' } : { phase: 'error', error: text })
  })

  it('a download that starts reads the state again', async () => {
    bridge.handle('update_download', () => null)
    bridge.handle('update_state', () => snap(9))
    expect(await u.startUpdateDownload()).toBe(true)
    expect(u.updateState.downloaded).toBe(9)
  })

  it('checkForUpdate passes the failure on', async () => {
    bridge.handle('update_check', () => {
      throw '当前系统暂不支持自动更新'
    })
    await expect(u.checkForUpdate()).rejects.toBe('当前系统暂不支持自动更新')
  })
})
