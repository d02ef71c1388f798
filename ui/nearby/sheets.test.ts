import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, type VueWrapper } from '@vue/test-utils'
import { mountInFrame } from '@/components/ui/testing/in-frame'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))
vi.mock('@/components/ui/toast', () => import('@/components/ui/testing/toast-recorder'))

let bridge: typeof import('@/platform/testing/fake-bridge')
let store: typeof import('./store')
let mounted: VueWrapper | undefined

const T0 = 1_700_000_000_000
const peer = { id: 'fp-1', alias: '小王', ip: '10.0.0.2', port: 53317, protocol: 'https', lastSeenAt: T0 }
const files = (n: number) => Array.from({ length: n }, (_, i) => ({ id: `f${i}`, fileName: `图${i}.png`, size: 1536, fileType: 'image/png' }))

const $ = (sel: string) => document.body.querySelector<HTMLElement>(sel)
const $$ = (sel: string) => [...document.body.querySelectorAll<HTMLElement>(sel)]
const textOf = (sel: string) => $(sel)?.textContent?.trim() ?? null

async function settle(ms = 0): Promise<void> {
  if (ms) vi.advanceTimersByTime(ms)
  await flushPromises()
}

function press(key: string, target: EventTarget = window): void {
  target.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }))
}

async function mountHost(name: 'LanIncomingHost' | 'LanOutgoingHost' | 'LanPinOverlay'): Promise<void> {
  const component = (await import(`./${name}.vue`)).default
  mounted = mountInFrame(component, {}).frame
  await settle()
}

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] })
  vi.setSystemTime(T0)
  vi.resetModules()
  bridge = (await import('@/platform/bridge')) as unknown as typeof bridge
  store = await import('./store')
  bridge.resetBridge()
  for (const cmd of ['lan_start', 'lan_peers', 'lan_history', 'lan_avatars', 'account_avatar_path', 'lan_stop', 'lan_respond', 'lan_cancel'])
    bridge.handle(cmd, () => (cmd === 'lan_peers' || cmd === 'lan_history' ? [] : cmd === 'lan_avatars' ? {} : null))
  await store.startNearby()
})

afterEach(() => {
  mounted?.unmount()
  mounted = undefined
  store.stopNearby()
  vi.useRealTimers()
})

describe('LanIncomingHost', () => {
  it('lists four files, counts the rest, and counts down from the rounded-up seconds', async () => {
    await mountHost('LanIncomingHost')
    bridge.emit('lan://incoming', { sessionId: 's1', peer, files: files(6), expiresAt: T0 + 59_100 })
    await settle()
    expect($$('[data-lan-offer-file]').map((li) => [...li.children].map((c) => c.textContent).join(' '))).toEqual(
      [0, 1, 2, 3].map((i) => `图${i}.png 1.5 KB`),
    )
    expect(textOf('[data-lan-more]')).toBe('还有 2 个文件')
    expect(document.body.textContent).toContain('想发给你 6 个文件')
    expect(textOf('[data-lan-countdown]')).toBe('60 秒后自动拒绝')
    await settle(1_250)
    expect(textOf('[data-lan-countdown]')).toBe('58 秒后自动拒绝')
    await settle(60_000)
    expect(textOf('[data-lan-countdown]')).toBe('0 秒后自动拒绝')
    expect($('[data-lan-incoming]')).not.toBeNull()
    bridge.emit('lan://incoming-clear', { sessionId: 's1' })
    await settle(300)
    expect($('[data-lan-incoming]')).toBeNull()
  })

  it('shows an alias with markup as text, and the avatar only for the peer known at that address', async () => {
    await mountHost('LanIncomingHost')
    bridge.emit('lan://avatars', { items: { 'fp-1': '/av/fp-1.jpg' } })
    const evil = { ...peer, alias: '<img src=x onerror=alert(1)>' }
    bridge.emit('lan://incoming', { sessionId: 's1', peer: evil, files: files(1), expiresAt: T0 + 1000 })
    await settle()
    expect(textOf('[data-lan-offer-alias]')).toBe('<img src=x onerror=alert(1)>')
    expect($('[data-lan-incoming] img')).toBeNull()
    bridge.emit('lan://peers', { peers: [{ ...peer, ip: '10.0.0.9' }] })
    await settle()
    expect($('[data-lan-incoming] img')).toBeNull()
    bridge.emit('lan://peers', { peers: [peer] })
    await settle()
    expect($('[data-lan-incoming] img')?.getAttribute('src')).toBe('/__asset/%2Fav%2Ffp-1.jpg')
  })

  it('sets the alias and the file names apart, so their bidi controls reorder nothing around them', async () => {
    await mountHost('LanIncomingHost')
    const rlo = { ...peer, alias: '\u202e小李' }
    bridge.emit('lan://incoming', { sessionId: 's1', peer: rlo, files: files(2), expiresAt: T0 + 1000 })
    await settle()
    expect($('[data-lan-offer-alias] bdi')?.textContent).toBe('\u202e小李')
    expect($$('[data-lan-offer-file] bdi').map((b) => b.textContent)).toEqual(['图0.png', '图1.png'])
  })

  it('declines on Escape and 不收, ignores the backdrop, and cancels on Escape during a receive', async () => {
    await mountHost('LanIncomingHost')
    bridge.emit('lan://incoming', { sessionId: 's1', peer, files: files(2), expiresAt: T0 + 60_000 })
    await settle()
    $('[data-sheet-backdrop]')!.click()
    press('Escape')
    $('[data-lan-decline]')!.click()
    await settle()
    expect(bridge.callsOf('lan_respond')).toEqual([
      { sessionId: 's1', accept: false },
      { sessionId: 's1', accept: false },
    ])
    bridge.emit('lan://progress', { sessionId: 's1', fileId: 'f0', received: 512, total: 1536, direction: 'in' })
    await settle()
    expect(textOf('[data-lan-bytes]')).toBe('512 B / 1.5 KB')
    press('Escape')
    await settle()
    expect(bridge.callsOf('lan_cancel')).toEqual([{ sessionId: 's1' }])
  })

  it('right after 收下 shows 0 B of the first file, then the session’s progress only', async () => {
    await mountHost('LanIncomingHost')
    bridge.emit('lan://incoming', { sessionId: 's1', peer, files: files(3), expiresAt: T0 + 60_000 })
    await settle()
    $('[data-lan-accept]')!.click()
    await settle()
    expect(bridge.callsOf('lan_respond')).toEqual([{ sessionId: 's1', accept: true }])
    expect(textOf('[data-lan-bytes]')).toBe('0 B / 1.5 KB')
    bridge.emit('lan://progress', { sessionId: 'other', fileId: 'x', received: 9, total: 9, direction: 'in' })
    await settle()
    expect(textOf('[data-lan-bytes]')).toBe('0 B / 1.5 KB')
    bridge.emit('lan://progress', { sessionId: 's1', fileId: 'f0', received: 1536, total: 1536, direction: 'in' })
    await settle()
    expect(textOf('[data-lan-bytes]')).toBe('1.5 KB / 1.5 KB')
    $('[data-lan-cancel]')!.click()
    expect(bridge.callsOf('lan_cancel')).toEqual([{ sessionId: 's1' }])
  })
})

describe('LanIncomingHost after a receive that failed', () => {
  const missing = (n: number) => Array.from({ length: n }, (_, i) => ({ fileName: `图${i}.png`, error: '连接中断，文件没有收全' }))

  async function accepted(n: number): Promise<void> {
    await mountHost('LanIncomingHost')
    bridge.emit('lan://incoming', { sessionId: 's1', peer, files: files(n), expiresAt: T0 + 60_000 })
    await settle()
    $('[data-lan-accept]')!.click()
    await settle()
  }

  it('says what did not arrive and why, until 知道了 or Escape; all arrived closes at once', async () => {
    await accepted(6)
    bridge.emit('lan://incoming-clear', { sessionId: 's1', failed: missing(5) })
    await settle()
    expect(textOf('[data-lan-receive-failed]')).toBe('没有收全')
    expect(document.body.textContent).toContain('\u2068小王\u2069 发来的 6 个文件，5 个没有收到')
    expect($$('[data-lan-missing-file]').map((li) => li.textContent)).toEqual([0, 1, 2, 3].map((i) => `图${i}.png连接中断，文件没有收全`))
    expect(textOf('[data-lan-more]')).toBe('还有 1 个文件')
    expect($('[data-lan-accept]')).toBeNull()
    $('[data-lan-failure-ok]')!.click()
    await settle(300)
    expect($('[data-lan-incoming]')).toBeNull()
    expect(bridge.callsOf('lan_cancel')).toEqual([])

    await accepted(1)
    bridge.emit('lan://incoming-clear', { sessionId: 's1', failed: missing(1) })
    await settle()
    expect(document.body.textContent).toContain('\u2068小王\u2069 发来的 1 个文件都没有收到')
    press('Escape')
    await settle(300)
    expect($('[data-lan-incoming]')).toBeNull()

    await accepted(2)
    bridge.emit('lan://incoming-clear', { sessionId: 's1' })
    await settle(300)
    expect($('[data-lan-incoming]')).toBeNull()
  })

  it('says nothing of a receive cancelled here, and gives way to the next offer', async () => {
    await accepted(2)
    $('[data-lan-cancel]')!.click()
    bridge.emit('lan://incoming-clear', { sessionId: 's1', failed: missing(2) })
    await settle(300)
    expect($('[data-lan-incoming]')).toBeNull()

    bridge.emit('lan://incoming', { sessionId: 's2', peer, files: files(1), expiresAt: T0 + 60_000 })
    await settle()
    $('[data-lan-accept]')!.click()
    bridge.emit('lan://incoming-clear', { sessionId: 's2', failed: missing(1) })
    await settle()
    expect($('[data-lan-receive-failed]')).not.toBeNull()
    bridge.emit('lan://incoming', { sessionId: 's3', peer, files: files(1), expiresAt: T0 + 60_000 })
    await settle()
    expect($('[data-lan-receive-failed]')).toBeNull()
    expect($('[data-lan-accept]')).not.toBeNull()
  })
})

describe('LanOutgoingHost', () => {
  const out = (status: string, over: Record<string, unknown> = {}) => ({ sessionId: 'abc', peerAlias: '小李', status, received: 0, total: 0, ...over })

  it('fills the bar for a done send without size and closes 1.6 s later', async () => {
    await mountHost('LanOutgoingHost')
    bridge.emit('lan://outgoing', out('done', { fileName: 'a.txt' }))
    await settle()
    expect(textOf('[data-lan-outgoing-status]')).toBe('已送达')
    expect($('[data-lan-bar]')!.style.width).toBe('100%')
    expect($('[data-lan-cancel]')).toBeNull()
    await settle(1_599)
    expect(store.useNearby().outgoing).not.toBeNull()
    await settle(1)
    expect(store.useNearby().outgoing).toBeNull()
  })

  it('stays open when a new send begins within 1.6 s', async () => {
    await mountHost('LanOutgoingHost')
    bridge.emit('lan://outgoing', out('done'))
    await settle(1_000)
    bridge.emit('lan://outgoing', out('waiting', { sessionId: 'pending', total: 100 }))
    await settle(5_000)
    expect(textOf('[data-lan-outgoing-status]')).toBe('等待 \u2068小李\u2069 收下')
    expect($('[data-lan-bar]')!.style.width).toBe('0%')
  })

  it.each([
    [out('cancelled', { error: '对方取消了' }), '对方取消了'],
    [out('cancelled'), '已取消'],
    [out('failed', { error: '发送失败 (500)' }), '发送失败 (500)'],
    [out('sending', { received: 50, total: 200 }), '正在发给 \u2068小李\u2069'],
  ])('says %j as %j', async (event, text) => {
    await mountHost('LanOutgoingHost')
    bridge.emit('lan://outgoing', event)
    await settle()
    expect(textOf('[data-lan-outgoing-status]')).toBe(text)
  })

  it('says 发送失败 for a transport failure with its text whole under it, in the toast too; the core\'s own sentences stand alone', async () => {
    const curl = "request to https://10.0.0.2:53317/api/localsend/v2/prepare-upload failed: Failed to connect to 10.0.0.2 port 53317 after 0 ms: Couldn't connect to server"
    await mountHost('LanOutgoingHost')
    bridge.emit('lan://outgoing', out('failed', { sessionId: 'pending', error: curl, fileName: 'a.txt' }))
    await settle()
    expect([textOf('[data-lan-outgoing-status]'), textOf('[data-lan-outgoing-cause]')]).toEqual(['发送失败', curl])
    bridge.emit('lan://outgoing', out('failed', { sessionId: 'pending', error: '对方正忙，稍后再发' }))
    await settle()
    expect([textOf('[data-lan-outgoing-status]'), textOf('[data-lan-outgoing-cause]')]).toEqual(['对方正忙，稍后再发', null])
    const { toasts } = (await import('@/components/ui/toast')) as unknown as typeof import('@/components/ui/testing/toast-recorder')
    toasts.error.length = 0
    for (const why of [curl, '一次最多 10 个文件']) {
      bridge.handle('lan_send', () => Promise.reject(why))
      await store.sendToPeer('fp-1', [{ path: '/a', name: 'a' }]).catch(() => {})
    }
    expect(toasts.error).toEqual([`发送失败：${curl}`, '一次最多 10 个文件'])
  })

  it('cancels an active send on Escape and on the backdrop and waits for the core; an ended one just closes', async () => {
    await mountHost('LanOutgoingHost')
    bridge.emit('lan://outgoing', out('sending', { received: 50, total: 200 }))
    await settle()
    expect($('[data-lan-bar]')!.style.width).toBe('25%')
    press('Escape')
    $('[data-sheet-backdrop]')!.click()
    await settle()
    expect(bridge.callsOf('lan_cancel')).toEqual([{ sessionId: 'abc' }, { sessionId: 'abc' }])
    expect(store.useNearby().outgoing).not.toBeNull()
    bridge.emit('lan://outgoing', out('cancelled'))
    await settle()
    press('Escape')
    await settle()
    expect(store.useNearby().outgoing).toBeNull()
    expect(bridge.callsOf('lan_cancel')).toHaveLength(2)
  })
})

describe('LanPinOverlay', () => {
  async function requestPin(): Promise<HTMLInputElement> {
    bridge.emit('lan://pin-required', { peerAlias: '小赵', peerId: 'fp-9' })
    await settle()
    return $('[data-lan-pin-field]') as HTMLInputElement
  }

  async function type(field: HTMLInputElement, value: string): Promise<void> {
    field.value = value
    field.dispatchEvent(new Event('input'))
    await settle()
  }

  it('cannot send a PIN of spaces; Enter sends the trimmed PIN once while busy', async () => {
    const gate: { resolve?: (v: unknown) => void } = {}
    bridge.handle('lan_send', () => new Promise((res) => (gate.resolve = res)))
    await mountHost('LanPinOverlay')
    void store.sendToPeer('fp-9', [{ path: '/a.txt', name: 'a.txt' }])
    await settle()
    gate.resolve!(null)
    await settle()
    const field = await requestPin()
    expect(document.body.textContent).toContain('\u2068小赵\u2069 要了 PIN')
    await type(field, '   ')
    expect(($('[data-lan-pin-send]') as HTMLButtonElement).disabled).toBe(true)
    press('Enter', field)
    await settle()
    expect(bridge.callsOf('lan_send')).toHaveLength(1)
    await type(field, ' 4321 ')
    press('Enter', field)
    press('Enter', field)
    await settle()
    expect(bridge.callsOf('lan_send')).toEqual([
      { peerId: 'fp-9', files: [{ path: '/a.txt', name: 'a.txt' }], pin: null },
      { peerId: 'fp-9', files: [{ path: '/a.txt', name: 'a.txt' }], pin: '4321' },
    ])
    expect($('[data-lan-pin]')).toBeNull()
  })

  it('a second request opens with an empty field; Escape dismisses', async () => {
    await mountHost('LanPinOverlay')
    const field = await requestPin()
    await type(field, '99')
    press('Escape')
    await settle()
    expect(store.useNearby().pinRequest).toBeNull()
    const again = await requestPin()
    expect(again.value).toBe('')
  })
})
