import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))
vi.mock('@/components/ui/toast', () => import('@/components/ui/testing/toast-recorder'))

type Store = typeof import('./store')
let store: Store
// The store is module state: every test loads it afresh. The fakes are reached through the
// mocked paths, which keep one instance across module resets.
let bridge: typeof import('@/platform/testing/fake-bridge')
let recorder: typeof import('@/components/ui/testing/toast-recorder')

const EVENTS = [
  'lan://peers',
  'lan://visible',
  'lan://port-busy',
  'lan://incoming',
  'lan://incoming-clear',
  'lan://progress',
  'lan://outgoing',
  'lan://history',
  'lan://pin-required',
  'lan://avatars',
  'lan://error',
]

const peer = (id: string, alias = id) => ({ id, alias, ip: '10.0.0.2', port: 53317, protocol: 'https', lastSeenAt: 1 })
const transfer = (id: string) => ({ id, direction: 'in', peerAlias: 'a', peerId: 'p', fileName: 'f', size: 1, status: 'done', createdAt: 1 })

/** A send the test settles by hand. */
function deferred() {
  let resolve!: (v: unknown) => void
  let reject!: (e: unknown) => void
  const promise = new Promise((res, rej) => ((resolve = res), (reject = rej)))
  return { promise, resolve, reject }
}

function coreAnswers(over: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const base: Record<string, (args: Record<string, unknown>) => unknown> = {
    lan_start: () => ({ visible: true, alias: '我', fingerprint: 'f', ips: ['10.0.0.1'] }),
    lan_stop: () => null,
    lan_peers: () => [peer('p1')],
    lan_history: () => [transfer('t1')],
    lan_avatars: () => ({ p1: '/a/p1.jpg' }),
    account_avatar_path: () => '/data/avatar.jpg',
    ...over,
  }
  for (const [cmd, fn] of Object.entries(base)) bridge.handle(cmd, fn)
}

beforeEach(async () => {
  vi.resetModules()
  bridge = (await import('@/platform/bridge')) as unknown as typeof bridge
  recorder = (await import('@/components/ui/toast')) as unknown as typeof recorder
  store = await import('./store')
  bridge.resetBridge()
  recorder.resetToasts()
})

afterEach(() => {
  store.stopNearby()
})

describe('startNearby', () => {
  it('subscribes every event before lan_start, then loads peers, history and avatars', async () => {
    const seenAtStart: number[] = []
    coreAnswers({
      lan_start: () => {
        seenAtStart.push(...EVENTS.map(bridge.listenerCount))
        // the start emits these; the store must already hear them
        bridge.emit('lan://visible', { visible: false })
        return { visible: false, alias: '', fingerprint: 'f', ips: [] }
      },
    })
    await store.startNearby()
    expect(seenAtStart).toEqual(EVENTS.map(() => 1))
    const s = store.useNearby()
    expect(bridge.commandsCalled()).toEqual(['lan_start', 'lan_peers', 'lan_history', 'lan_avatars', 'account_avatar_path'])
    expect(s.visible).toBe(false)
    expect(s.selfAlias).toBe('未命名')
    expect(s.peers.map((p) => p.id)).toEqual(['p1'])
    expect(s.history.map((t) => t.id)).toEqual(['t1'])
    expect(s.avatars).toEqual({ p1: '/a/p1.jpg' })
    expect(s.selfAvatarPath).toBe('/data/avatar.jpg')
    expect(s.selfAvatarVersion).toBe(1)
  })

  it('does nothing the second time', async () => {
    coreAnswers()
    await store.startNearby()
    const before = bridge.commandsCalled().length
    await store.startNearby()
    expect(bridge.commandsCalled().length).toBe(before)
    expect(EVENTS.map(bridge.listenerCount)).toEqual(EVENTS.map(() => 1))
  })

  it('toasts a failing start and still loads peers, history and avatars', async () => {
    coreAnswers({
      lan_start: () => {
        throw '无法创建 LAN 身份'
      },
    })
    await store.startNearby()
    expect(recorder.toasts.error).toEqual(['无法创建 LAN 身份'])
    const s = store.useNearby()
    expect(s.peers).toHaveLength(1)
    expect(s.history).toHaveLength(1)
    expect(s.avatars).toEqual({ p1: '/a/p1.jpg' })
  })

  it.each([
    ['lan_peers fails: the peers stay', 'lan_peers', (s: ReturnType<Store['useNearby']>) => expect(s.peers.map((p) => p.id)).toEqual(['early'])],
    ['lan_history fails: the history empties', 'lan_history', (s: ReturnType<Store['useNearby']>) => expect(s.history).toEqual([])],
    ['account_avatar_path fails: no own avatar', 'account_avatar_path', (s: ReturnType<Store['useNearby']>) => expect([s.selfAvatarPath, s.selfAvatarVersion]).toEqual(['', 1])],
  ])('%s', async (_name, failing, check) => {
    coreAnswers({
      lan_start: () => {
        bridge.emit('lan://peers', { peers: [peer('early')] })
        bridge.emit('lan://history', { items: [transfer('early')] })
        return { visible: true, alias: 'x', fingerprint: 'f', ips: [] }
      },
      [failing]: () => {
        throw '邻座还没启动'
      },
    })
    await store.startNearby()
    check(store.useNearby())
    expect(recorder.toasts.error).toEqual([])
  })

  it('stops: unsubscribes everything, sends lan_stop, and may start again', async () => {
    coreAnswers({ lan_stop: () => Promise.reject('boom') })
    await store.startNearby()
    store.stopNearby()
    await flushPromises()
    expect(EVENTS.map(bridge.listenerCount)).toEqual(EVENTS.map(() => 0))
    expect(bridge.callsOf('lan_stop')).toHaveLength(1)
    await store.startNearby()
    expect(bridge.callsOf('lan_start')).toHaveLength(2)
    expect(EVENTS.map(bridge.listenerCount)).toEqual(EVENTS.map(() => 1))
  })

  it('reloads the own avatar on account changes', async () => {
    coreAnswers()
    await store.startNearby()
    const { emitAccountChanged } = await import('@/service/account')
    bridge.handle('account_avatar_path', () => null)
    emitAccountChanged()
    await flushPromises()
    expect(store.useNearby().selfAvatarPath).toBe('')
    expect(store.useNearby().selfAvatarVersion).toBe(2)
  })
})

describe('the event table', () => {
  beforeEach(async () => {
    coreAnswers()
    await store.startNearby()
  })

  const offer = (sessionId: string) => ({ sessionId, peer: peer('p1'), files: [{ id: 'f', fileName: 'a.png', size: 9, fileType: 'image/png' }], expiresAt: 5 })
  const progress = (sessionId: string, direction: string) => ({ sessionId, fileId: 'f', received: 3, total: 9, direction })

  it('follows peers, visibility, port and avatars, tolerating missing keys', () => {
    const s = store.useNearby()
    bridge.emit('lan://peers', {
      peers: [peer('a', '<img src=x onerror=alert(1)>'), peer('b', '   '), peer('c', '\u200f\u200f'), peer('d', '\u200fعلي'), { alias: 'no id' }, 'junk'],
    })
    expect(s.peers.map((p) => [p.id, p.alias])).toEqual([
      ['a', '<img src=x onerror=alert(1)>'],
      ['b', '未命名'],
      ['c', '未命名'],
      ['d', '\u200fعلي'],
    ])
    bridge.emit('lan://peers', {})
    expect(s.peers).toEqual([])
    bridge.emit('lan://visible', { visible: false })
    expect(s.visible).toBe(false)
    bridge.emit('lan://visible', { visible: 'yes' })
    expect(s.visible).toBe(false)
    bridge.emit('lan://port-busy', { busy: true, message: 'x' })
    expect(s.portBusy).toBe(true)
    bridge.emit('lan://port-busy', null)
    expect(s.portBusy).toBe(false)
    bridge.emit('lan://avatars', { items: { z: '/z.jpg', bad: 3 } })
    expect(s.avatars).toEqual({ z: '/z.jpg' })
    bridge.emit('lan://history', { items: 'nope' })
    expect(s.history).toEqual([])
  })

  it('clears an offer and its progress only for their own session', () => {
    const s = store.useNearby()
    bridge.emit('lan://incoming', offer('s1'))
    bridge.emit('lan://progress', progress('s1', 'in'))
    bridge.emit('lan://incoming-clear', { sessionId: 'other' })
    expect(s.incomingOffer?.sessionId).toBe('s1')
    expect(s.incomingProgress?.sessionId).toBe('s1')
    bridge.emit('lan://incoming-clear', { sessionId: 's1' })
    expect(s.incomingOffer).toBeNull()
    expect(s.incomingProgress).toBeNull()
  })

  it('ignores progress of direction "out"', () => {
    const s = store.useNearby()
    bridge.emit('lan://progress', progress('s1', 'in'))
    bridge.emit('lan://progress', progress('s2', 'out'))
    expect(s.incomingProgress?.sessionId).toBe('s1')
  })

  it('lets a PIN request close the outgoing sheet', () => {
    const s = store.useNearby()
    bridge.emit('lan://outgoing', { sessionId: 'pending', peerAlias: 'b', status: 'waiting', received: 0, total: 5 })
    expect(s.outgoing?.status).toBe('waiting')
    bridge.emit('lan://pin-required', { peerAlias: 'b', peerId: 'p2' })
    expect(s.outgoing).toBeNull()
    expect(s.pinRequest).toEqual({ peerAlias: 'b', peerId: 'p2' })
  })

  it('a scan error: every asked-for refresh reports it, one the views start by themselves only while it is news', async () => {
    const NO_CARD = '没有可用的局域网网卡'
    let card = false
    coreAnswers({
      lan_refresh: () => {
        // As the core does: the error goes out before the answer.
        if (!card) bridge.emit('lan://error', { message: NO_CARD })
        return { visible: true, alias: '我', fingerprint: 'f', ips: [] }
      },
      lan_work_refresh: () => [],
    })
    await store.startNearby()
    const works = await import('./works')
    await works.refreshLanWorks({ quiet: true })
    expect(recorder.toasts.error).toEqual([NO_CARD])
    await store.refreshNearby()
    await works.refreshLanWorks()
    expect(recorder.toasts.error).toEqual([NO_CARD, NO_CARD, NO_CARD])
    await works.refreshLanWorks({ quiet: true })
    expect(recorder.toasts.error).toHaveLength(3)
    // A clean scan in between: the same error is news again, even to a quiet refresh.
    card = true
    await works.refreshLanWorks({ quiet: true })
    card = false
    await works.refreshLanWorks({ quiet: true })
    expect(recorder.toasts.error).toEqual([NO_CARD, NO_CARD, NO_CARD, NO_CARD])
    // Errors outside a scan (a send's) always show.
    bridge.emit('lan://error', { message: NO_CARD })
    expect(recorder.toasts.error).toHaveLength(5)
  })

  it('toasts core errors that say something', () => {
    bridge.emit('lan://error', { message: '没有可用的局域网网卡' })
    bridge.emit('lan://error', { message: '' })
    bridge.emit('lan://error', {})
    expect(recorder.toasts.error).toEqual(['没有可用的局域网网卡'])
  })
})

describe('avatars', () => {
  it('keeps entries already present over a reload answer', async () => {
    coreAnswers({ lan_avatars: () => ({ p1: '/old/p1.jpg', p2: '/a/p2.jpg' }) })
    await store.startNearby()
    bridge.emit('lan://avatars', { items: { p1: '/new/p1.jpg' } })
    await store.reloadAvatars()
    expect(store.useNearby().avatars).toEqual({ p1: '/new/p1.jpg', p2: '/a/p2.jpg' })
  })
})

describe('sendToPeer', () => {
  it('runs sends one after another and counts them down, past a failure', async () => {
    const runs = [deferred(), deferred(), deferred()]
    let n = 0
    bridge.handle('lan_send', () => runs[n++].promise)
    const s = store.useNearby()
    const results = [
      store.sendToPeer('p1', [{ path: '/a', name: 'a' }]).catch((e) => `rejected ${e}`),
      store.sendToPeer('p1', [{ path: '/b', name: 'b' }]),
      store.sendToPeer('p2', [{ text: 'hi', name: '文本.txt' }], '1234'),
    ]
    await flushPromises()
    expect(s.pendingSends).toBe(3)
    expect(bridge.callsOf('lan_send')).toHaveLength(1)
    runs[0].reject('对方正忙，稍后再发')
    await flushPromises()
    expect(s.pendingSends).toBe(2)
    expect(bridge.callsOf('lan_send')).toHaveLength(2)
    runs[1].resolve(null)
    await flushPromises()
    expect(s.pendingSends).toBe(1)
    runs[2].resolve(null)
    await flushPromises()
    expect(s.pendingSends).toBe(0)
    expect(await results[0]).toBe('rejected 对方正忙，稍后再发')
    expect(recorder.toasts.error).toEqual(['对方正忙，稍后再发'])
    expect(bridge.callsOf('lan_send')).toEqual([
      { peerId: 'p1', files: [{ path: '/a', name: 'a' }], pin: null },
      { peerId: 'p1', files: [{ path: '/b', name: 'b' }], pin: null },
      { peerId: 'p2', files: [{ text: 'hi', name: '文本.txt' }], pin: '1234' },
    ])
  })

  it.each([
    ['while the first send runs', false],
    ['after the first send answered', true],
  ])('a PIN request %s resends the first send’s files to the first peer', async (_name, answerFirst) => {
    coreAnswers()
    await store.startNearby()
    const first = deferred()
    const second = deferred()
    const queue = [first, second]
    bridge.handle('lan_send', () => (queue.shift() ?? { promise: null }).promise)
    void store.sendToPeer('p1', [{ path: '/one', name: 'one' }])
    void store.sendToPeer('p2', [{ path: '/two', name: 'two' }])
    await flushPromises()
    if (answerFirst) {
      first.resolve(null)
      await flushPromises()
      // the second send, to another peer, now runs: the request still matches the first
    }
    bridge.emit('lan://pin-required', { peerAlias: 'one', peerId: 'p1' })
    if (!answerFirst) first.resolve(null)
    await flushPromises()
    second.resolve(null)
    await flushPromises()
    await store.retryWithPin('0000')
    expect(bridge.callsOf('lan_send').at(-1)).toEqual({ peerId: 'p1', files: [{ path: '/one', name: 'one' }], pin: '0000' })
    expect(store.useNearby().pinRequest).toBeNull()
  })

  it('without a matching send, a retry only clears the request', async () => {
    coreAnswers()
    bridge.handle('lan_send', () => null)
    await store.startNearby()
    bridge.emit('lan://pin-required', { peerAlias: 'x', peerId: 'px' })
    await store.retryWithPin('1')
    expect(bridge.callsOf('lan_send')).toEqual([])
    expect(store.useNearby().pinRequest).toBeNull()
  })

  it('counts the running work: the larger of the active send and the queue, plus a waiting offer', async () => {
    coreAnswers()
    await store.startNearby()
    const gate = deferred()
    bridge.handle('lan_send', () => gate.promise)
    expect(store.lanRunningWork()).toBe(0)
    bridge.emit('lan://outgoing', { sessionId: 'pending', peerAlias: 'b', status: 'waiting', received: 0, total: 5 })
    expect(store.lanRunningWork()).toBe(1)
    void store.sendToPeer('p1', [{ path: '/a', name: 'a' }])
    void store.sendToPeer('p1', [{ path: '/b', name: 'b' }])
    expect(store.lanRunningWork()).toBe(2)
    bridge.emit('lan://incoming', { sessionId: 's', peer: peer('p3'), files: [], expiresAt: 1 })
    expect(store.lanRunningWork()).toBe(3)
    gate.resolve(null)
    await flushPromises()
    bridge.emit('lan://outgoing', { sessionId: 'x', peerAlias: 'b', status: 'done', received: 5, total: 5 })
    expect(store.lanRunningWork()).toBe(1)
  })
})

describe('commands the views call', () => {
  it('sets visibility only when the core agrees', async () => {
    bridge.handle('lan_set_visible', ({ visible }) => (visible ? null : Promise.reject('邻座还没启动')))
    const s = store.useNearby()
    await expect(store.setNearbyVisible(false)).rejects.toBe('邻座还没启动')
    expect(s.visible).toBe(true)
    s.visible = false
    await store.setNearbyVisible(true)
    expect(s.visible).toBe(true)
  })

  it('restarts: the busy port is forgotten once stopped, and reported again by the new server', async () => {
    coreAnswers({
      lan_start: () => {
        if (bridge.callsOf('lan_start').length === 2) bridge.emit('lan://port-busy', { busy: true, message: 'x' })
        return { visible: true, alias: '我', fingerprint: 'f', ips: [] }
      },
    })
    await store.startNearby()
    const s = store.useNearby()
    bridge.emit('lan://port-busy', { busy: true, message: 'x' })
    await store.restartNearby()
    expect(s.portBusy).toBe(true)
    await store.restartNearby()
    expect(s.portBusy).toBe(false)
  })

  it('restarts: stop, start, start info; a failure toasts and the avatars still reload', async () => {
    coreAnswers({ lan_start: () => Promise.reject('端口不可用') })
    await store.restartNearby()
    expect(bridge.commandsCalled()).toEqual(['lan_stop', 'lan_start', 'lan_avatars'])
    expect(recorder.toasts.error).toEqual(['端口不可用'])
  })

  it('refreshes quietly, the works of peers last, from the cache while stopped', async () => {
    coreAnswers()
    bridge.handle('lan_refresh', () => Promise.reject('邻座还没启动'))
    bridge.handle('lan_work_refresh', () => Promise.reject('邻座还没启动'))
    await store.refreshNearby()
    // One scan serves the works too; they fall back to the cached catalogs.
    expect(bridge.commandsCalled()).toEqual(['lan_refresh', 'lan_avatars', 'lan_work_refresh', 'lan_work_catalog'])
    expect(recorder.toasts.error).toEqual([])
  })

  it('refreshes the works of peers after the peers, with one lan_refresh', async () => {
    coreAnswers({ lan_refresh: () => ({ visible: true, alias: '我', fingerprint: 'f', ips: [] }) })
    bridge.handle('lan_work_refresh', () => [{ peerId: 'p1', alias: '小王', online: true, items: [{ kind: 'grid-row', id: 'r', name: '海报', groupName: 'G', updatedAt: 1, fileCount: 0, byteSize: 0 }] }])
    await store.refreshNearby()
    expect(bridge.commandsCalled()).toEqual(['lan_refresh', 'lan_avatars', 'lan_work_refresh'])
    const works = await import('./works')
    expect(works.recentLanWorkCards().map((i) => i.card.name)).toEqual(['海报'])
  })
})

describe('addTransferToShelf', () => {
  async function shelfWith(counts: number[], enabled = true) {
    const items = (n: number, slot: number) =>
      Array.from({ length: n }, (_, i) => ({ id: `s${slot}-${i}`, kind: 'text', name: 'n', text: 'x', createdAt: 1 }))
    bridge.memoryStore({ 'shelf.json': { version: 1, slots: counts.map((n, i) => ({ id: `slot-${i + 1}`, items: items(n, i) })) } })
    const { useShelf } = await import('@/files/shelf')
    useShelf().setEnabled(enabled)
    return useShelf()
  }

  it.each([
    ['photo.PNG', 'image'],
    ['clip.mp4', 'video'],
    ['report.pdf', 'text'],
  ])('puts %s into the first stack with room, as %s', async (name, kind) => {
    const shelf = await shelfWith([20, 3, 0])
    bridge.handle('lan_add_to_shelf', () => ({ path: `/data/shelf/${name}`, size: 5, name }))
    await store.addTransferToShelf('t1')
    expect(bridge.callsOf('lan_add_to_shelf')).toEqual([{ transferId: 't1' }])
    expect(shelf.slots.value[1].items[0]).toMatchObject({ kind, name, path: `/data/shelf/${name}` })
    expect(recorder.toasts.success).toEqual(['已放入中转站'])
  })

  it.each([
    ['the shelf is off', [0, 0, 0], false, '请先到「账号」打开侧边文件中转站'],
    ['every stack is full', [20, 20, 20], true, '这一叠满了（20）'],
  ])('stops when %s', async (_name, counts, enabled, message) => {
    await shelfWith(counts, enabled)
    bridge.handle('lan_add_to_shelf', () => ({ path: '/x', size: 1, name: 'x' }))
    await store.addTransferToShelf('t1')
    expect(bridge.callsOf('lan_add_to_shelf')).toEqual([])
    expect(recorder.toasts.error).toEqual([message])
  })

  it('lets a failing copy reach the caller', async () => {
    await shelfWith([0, 0, 0])
    bridge.handle('lan_add_to_shelf', () => Promise.reject('源不是普通文件'))
    await expect(store.addTransferToShelf('t1')).rejects.toBe('源不是普通文件')
    expect(recorder.toasts.success).toEqual([])
  })
})
