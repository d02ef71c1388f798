import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { freshBridge } from '@/platform/testing/fresh-bridge'
import type * as FakeBridge from '@/platform/testing/fake-bridge'
import type * as Agreement from './agreement'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))

let bridge: typeof FakeBridge
let a: typeof Agreement
let files: Map<string, unknown>

const doc = (version: number, extra: Record<string, unknown> = {}) => ({
  version,
  title: `协议 v${version}`,
  body: `<p>第 ${version} 版</p>`,
  ...extra,
})
const accepted = (version: number, source = 'remote') => ({ version, acceptedAt: 1_700_000_000_000, source })

/** Fresh modules over a fake core: the stored file, the mode and the service's answer. */
async function setup(opts: { stored?: unknown; remote?: boolean; fetched?: unknown } = {}) {
  bridge = await freshBridge()
  a = await import('./agreement')
  files = bridge.memoryStore(opts.stored === undefined ? {} : { 'agreement.json': opts.stored })
  bridge.handle('catalog_has_remote', () => opts.remote ?? false)
  bridge.handle('fetch_agreement', () => {
    if (opts.fetched instanceof Error) throw '拉取用户协议失败 (503)'
    return opts.fetched ?? null
  })
}

/** Whether waitAgreementAccepted has resolved after the pending work settled. */
async function released(): Promise<boolean> {
  let done = false
  void a.waitAgreementAccepted().then(() => (done = true))
  await flushPromises()
  return done
}

const gateView = () => {
  const s = a.agreementGateState
  return s.open ? { version: s.doc?.version, source: s.source, isUpdate: s.isUpdate, offline: s.offlineFallback } : null
}

beforeEach(() => vi.useRealTimers())

describe('decideAgreement', () => {
  it.each([
    ['nothing accepted, a remote document', undefined, 2, { version: 2, source: 'remote', isUpdate: false }],
    ['nothing accepted, no document', undefined, null, { version: 1, source: 'bundled', isUpdate: false }],
    ['3 accepted, the service offers 2', 3, 2, null],
    ['3 accepted, the service offers 3', 3, 3, null],
    ['3 accepted, the service offers 4', 3, 4, { version: 4, source: 'remote', isUpdate: true }],
    ['3 accepted, no document', 3, null, null],
  ])('%s', async (_n, acceptedVersion, remoteVersion, expected) => {
    await setup()
    const state = { version: 1 as const, ...(acceptedVersion ? { accepted: accepted(acceptedVersion) as Agreement.AcceptedAgreement } : {}) }
    const d = a.decideAgreement(state, remoteVersion === null ? null : doc(remoteVersion))
    expect(d && { version: d.doc.version, source: d.source, isUpdate: d.isUpdate }).toEqual(expected)
  })
})

describe('normalizeAgreementState', () => {
  it.each([
    ['not an object', 'x', { version: 1 }],
    ['"version" 2', { version: 2, accepted: accepted(1) }, { version: 1 }],
    ['"version" "1"', { version: '1', accepted: accepted(1) }, { version: 1 }],
    ['an accepted source "local"', { version: 1, accepted: accepted(1, 'local'), cache: doc(1) }, { version: 1, cache: doc(1) }],
    ['an accepted time that is no number', { version: 1, accepted: { ...accepted(2), acceptedAt: '1' } }, { version: 1 }],
    ['a cache with a blank title', { version: 1, accepted: accepted(2), cache: doc(2, { title: ' \n ' }) }, { version: 1, accepted: accepted(2) }],
    ['a cache of version 1.5', { version: 1, accepted: accepted(2), cache: doc(1.5) }, { version: 1, accepted: accepted(2) }],
    ['a cache with an empty body', { version: 1, cache: doc(2, { body: '' }) }, { version: 1 }],
    ['a good file; unknown keys and a text date dropped', { version: 1, accepted: { ...accepted(2), x: 1 }, cache: doc(2, { publishedAt: '2024', y: 2 }) }, { version: 1, accepted: accepted(2), cache: doc(2) }],
  ])('%s', async (_n, stored, expected) => {
    await setup()
    expect(a.normalizeAgreementState(stored)).toEqual(expected)
  })
})

describe('the start-up decision', () => {
  it.each([
    ['local, first start: the built-in text', { remote: false }, { version: 1, source: 'bundled', isUpdate: false, offline: false }, false, undefined],
    ['local, accepted: nothing shows', { remote: false, stored: { version: 1, accepted: accepted(1, 'bundled') } }, null, true, undefined],
    ['a file of version 2 counts as nothing accepted', { remote: false, stored: { version: 2, accepted: accepted(1) } }, { version: 1, source: 'bundled', isUpdate: false, offline: false }, false, undefined],
    ['an unparsable file counts as nothing accepted', { remote: false, stored: 'BROKEN' }, { version: 1, source: 'bundled', isUpdate: false, offline: false }, false, undefined],
    ['remote, first start: the service text', { remote: true, fetched: doc(2) }, { version: 2, source: 'remote', isUpdate: false, offline: false }, false, undefined],
    ['remote, first start, unreachable: built-in with the note', { remote: true, fetched: new Error() }, { version: 1, source: 'bundled', isUpdate: false, offline: true }, false, undefined],
    ['remote, first start, a document with a blank title: as unreachable', { remote: true, fetched: doc(2, { title: ' ' }) }, { version: 1, source: 'bundled', isUpdate: false, offline: true }, false, undefined],
    ['remote, first start, a document of version 1.5: as unreachable', { remote: true, fetched: doc(1.5) }, { version: 1, source: 'bundled', isUpdate: false, offline: true }, false, undefined],
    ['remote, 3 accepted, a document whose version is a text: nothing happens', { remote: true, stored: { version: 1, accepted: accepted(3) }, fetched: { ...doc(4), version: '4' } }, null, true, undefined],
    ['remote, 3 accepted, the service offers 3: the cache is rewritten', { remote: true, stored: { version: 1, accepted: accepted(3) }, fetched: doc(3) }, null, true, doc(3)],
    ['remote, 3 accepted, the service offers 2: the cache becomes 2', { remote: true, stored: { version: 1, accepted: accepted(3), cache: doc(3) }, fetched: doc(2) }, null, true, doc(2)],
    ['remote, 3 accepted, the service offers 4: an update over the running app', { remote: true, stored: { version: 1, accepted: accepted(3) }, fetched: doc(4) }, { version: 4, source: 'remote', isUpdate: true, offline: false }, true, undefined],
    ['remote, 3 accepted, the fetch fails: nothing happens', { remote: true, stored: { version: 1, accepted: accepted(3), cache: doc(3) }, fetched: new Error() }, null, true, doc(3)],
  ])('%s', async (_n, row, gate, isReleased, cacheAfter) => {
    const opts: { stored?: unknown; remote?: boolean; fetched?: unknown } = row
    await setup({ ...opts, stored: opts.stored === 'BROKEN' ? undefined : opts.stored })
    if (opts.stored === 'BROKEN') files.set('agreement.json', bridge.BROKEN)
    const before = files.get('agreement.json')
    await a.startAgreementGate()
    expect(gateView()).toEqual(gate)
    expect(a.agreementGateState.loading).toBe(false)
    expect(await released()).toBe(isReleased)
    if (cacheAfter) expect(files.get('agreement.json')).toEqual({ ...(opts.stored as object), cache: cacheAfter })
    else expect(files.get('agreement.json')).toEqual(before)
    if (!opts.remote) expect(bridge.commandsCalled()).not.toContain('fetch_agreement')
  })

  it('runs once per page load and shows the spinner while the first fetch is out', async () => {
    await setup({ remote: true })
    let answer: (v: unknown) => void = () => {}
    bridge.handle('fetch_agreement', () => new Promise((res) => (answer = res)))
    const first = a.startAgreementGate()
    expect(a.startAgreementGate()).toBe(first)
    await vi.waitFor(() => expect(bridge.commandsCalled()).toContain('fetch_agreement'))
    expect(a.agreementGateState).toMatchObject({ open: true, loading: true, doc: null, isUpdate: false, offlineFallback: false })
    answer(doc(2))
    await first
    expect(a.agreementGateState).toMatchObject({ open: true, loading: false, source: 'remote' })
    expect(bridge.callsOf('fetch_agreement')).toHaveLength(1)
  })

  it('a failed write of the refreshed cache is ignored', async () => {
    await setup({ remote: true, stored: { version: 1, accepted: accepted(3) }, fetched: doc(3) })
    bridge.handle('write_data_json', () => {
      throw '写入失败: 磁盘已满'
    })
    await expect(a.startAgreementGate()).resolves.toBeUndefined()
    expect(a.agreementForView()).toEqual(doc(3))
    expect(await released()).toBe(true)
  })
})

describe('accepting', () => {
  it('records the built-in text as "bundled" without a cache, closes and releases the waiters in order', async () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(1_760_000_000_123)
    await setup({ remote: false })
    await a.startAgreementGate()
    const order: number[] = []
    for (const n of [1, 2, 3]) void a.waitAgreementAccepted().then(() => order.push(n))
    await flushPromises()
    expect(order).toEqual([])

    await a.acceptAgreement()
    await flushPromises()
    expect(order).toEqual([1, 2, 3])
    expect(files.get('agreement.json')).toEqual({ version: 1, accepted: { version: 1, acceptedAt: 1_760_000_000_123, source: 'bundled' } })
    expect(a.agreementGateState.open).toBe(false)
    expect(a.acceptedAgreement.value).toEqual({ version: 1, acceptedAt: 1_760_000_000_123, source: 'bundled' })
    expect(await released()).toBe(true)
  })

  it('an update accepted keeps the service text as the cache', async () => {
    await setup({ remote: true, stored: { version: 1, accepted: accepted(3), cache: doc(3) }, fetched: doc(4, { publishedAt: 1_750_000_000_000 }) })
    await a.startAgreementGate()
    await a.acceptAgreement()
    expect(files.get('agreement.json')).toMatchObject({ accepted: { version: 4, source: 'remote' }, cache: doc(4, { publishedAt: 1_750_000_000_000 }) })
    expect(a.agreementForView().version).toBe(4)
  })

  it('the built-in text accepted offline keeps the earlier cache', async () => {
    await setup({ remote: true, stored: { version: 1, cache: doc(2) }, fetched: new Error() })
    await a.startAgreementGate()
    await a.acceptAgreement()
    expect(files.get('agreement.json')).toMatchObject({ accepted: { version: 1, source: 'bundled' }, cache: doc(2) })
  })

  it('a failed write leaves the panel open and the waiters waiting; pressing again works', async () => {
    await setup({ remote: false })
    await a.startAgreementGate()
    let full = true
    bridge.handle('write_data_json', ({ value }) => {
      if (full) throw '写入失败: 磁盘已满'
      files.set('agreement.json', value)
      return null
    })
    let done = false
    void a.waitAgreementAccepted().then(() => (done = true))
    await expect(a.acceptAgreement()).rejects.toBe('写入失败: 磁盘已满')
    await flushPromises()
    expect(a.agreementGateState.open).toBe(true)
    expect(done).toBe(false)
    expect(a.acceptedAgreement.value?.version).toBe(1)

    full = false
    await a.acceptAgreement()
    await flushPromises()
    expect(done).toBe(true)
    expect(files.get('agreement.json')).toMatchObject({ accepted: { version: 1 } })
  })

  it('does nothing while loading, read-only or without a document', async () => {
    await setup({ remote: true })
    bridge.handle('fetch_agreement', () => new Promise(() => {}))
    void a.startAgreementGate()
    await vi.waitFor(() => expect(a.agreementGateState.loading).toBe(true))
    await a.acceptAgreement()
    expect(bridge.callsOf('write_data_json')).toEqual([])
    expect(a.agreementGateState.open).toBe(true)
  })
})

describe('refusing', () => {
  it('quits through quit_app', async () => {
    await setup()
    bridge.handle('quit_app', () => null)
    await a.declineAgreement()
    expect(bridge.commandsCalled()).toEqual(['quit_app'])
  })

  it('closes the window when quit_app fails', async () => {
    await setup()
    bridge.setDoor('window')
    bridge.handle('quit_app', () => {
      throw 'no loop'
    })
    bridge.handle('window_close', () => null)
    await a.declineAgreement()
    expect(bridge.calls.map((c) => `${c.kind}:${c.cmd}`)).toEqual(['invoke:quit_app', 'shell:window_close'])
  })
})

describe('the read-only view', () => {
  it('shows the accepted cached text, closes, and is ignored while the gate shows', async () => {
    await setup({ remote: true, stored: { version: 1, accepted: accepted(3), cache: doc(3) }, fetched: doc(3) })
    await a.startAgreementGate()
    a.showAgreementReadonly()
    expect(a.agreementGateState).toMatchObject({ open: true, readonly: true, source: 'remote', isUpdate: false })
    expect(a.agreementGateState.doc?.version).toBe(3)
    a.closeAgreementReadonly()
    expect(a.agreementGateState.open).toBe(false)

    await setup({ remote: false })
    await a.startAgreementGate()
    a.showAgreementReadonly()
    a.closeAgreementReadonly()
    expect(a.agreementGateState).toMatchObject({ open: true, readonly: false })
  })

  it('shows the built-in text when the cache is of another version', async () => {
    await setup({ remote: true, stored: { version: 1, accepted: accepted(3) }, fetched: doc(2) })
    await a.startAgreementGate()
    a.showAgreementReadonly()
    expect(a.agreementGateState.source).toBe('bundled')
    expect(a.agreementGateState.doc?.title).toBe('Lumavesta 用户协议')
  })
})

describe('formatAgreementDate', () => {
  it.each([
    [new Date(2025, 0, 5, 23, 59).getTime(), '2025-01-05'],
    [new Date(2024, 10, 30).getTime(), '2024-11-30'],
    [Number.NaN, ''],
    [Number.POSITIVE_INFINITY, ''],
    [9e15, ''],
  ])('%s → %s', async (ms, text) => {
    await setup()
    expect(a.formatAgreementDate(ms)).toBe(text)
  })
})
