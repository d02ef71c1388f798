import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, type VueWrapper } from '@vue/test-utils'
import { mountInFrame } from '@/components/ui/testing/in-frame'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))
vi.mock('@/components/ui/toast', () => import('@/components/ui/testing/toast-recorder'))

const T0 = 1_700_000_000_000
let bridge: typeof import('@/platform/testing/fake-bridge')
let store: typeof import('./store')
let mounted: VueWrapper | undefined

const peer = (id: string, alias: string, lastSeenAt = T0) => ({ id, alias, ip: '10.0.0.2', port: 53317, protocol: 'https', lastSeenAt })
const $ = (sel: string) => document.body.querySelector<HTMLElement>(sel)
const $$ = (sel: string) => [...document.body.querySelectorAll<HTMLElement>(sel)]

async function settle(ms = 0): Promise<void> {
  if (ms) vi.advanceTimersByTime(ms)
  await flushPromises()
}

function press(key: string, init: KeyboardEventInit = {}, target: EventTarget = window): KeyboardEvent {
  const e = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init })
  target.dispatchEvent(e)
  return e
}

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] })
  vi.setSystemTime(T0)
  // jsdom lays nothing out: give the stage a size so the dots are drawn.
  vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(900)
  vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(600)
  vi.resetModules()
  bridge = (await import('@/platform/bridge')) as unknown as typeof bridge
  store = await import('./store')
  bridge.resetBridge()
  bridge.handle('lan_avatars', () => ({}))
  bridge.handle('lan_set_visible', () => null)
  bridge.handle('get_catalog_paths', () => ({ dataDir: '/data' }))
  await store.startNearby().catch(() => {})
  const Page = (await import('./NearbyPage.vue')).default
  mounted = mountInFrame(Page, {}).frame
  await settle()
})

afterEach(() => {
  mounted?.unmount()
  store.stopNearby()
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('NearbyPage', () => {
  it('shows the empty radar without a count line, then peers with a count', async () => {
    expect($('[data-lan-empty]')?.textContent).toContain('还没有人在线')
    expect($('[data-lan-empty]')?.textContent).toContain('同一网络里还没有人开着 Lumavesta。')
    expect($('[data-lan-count]')).toBeNull()
    bridge.emit('lan://peers', { peers: [peer('a', '小王'), peer('b', '<b>x</b>')] })
    await settle()
    expect($('[data-lan-count]')?.textContent).toBe('2 人在线')
    expect($$('[data-lan-peer-name]').map((e) => e.textContent)).toEqual(['小王', '<b>x</b>'])
    expect($('[data-lan-peer] b')).toBeNull()
  })

  it('says why it is empty: the problem the last scan met, with 刷新; a scan without one brings the plain hint back', async () => {
    const NO_CARD = '没有可用的局域网网卡'
    let card = false
    bridge.handle('lan_refresh', () => {
      // As the core does: the error goes out before the answer.
      if (!card) bridge.emit('lan://error', { message: NO_CARD })
      return { visible: true, alias: '我', fingerprint: 'f', ips: [] }
    })
    bridge.handle('lan_work_refresh', () => [])
    // An error outside a scan (a send's) says nothing about the network.
    bridge.emit('lan://error', { message: '超过 2 GB，请拆开再发' })
    await settle()
    expect($('[data-lan-problem]')).toBeNull()
    $('[data-lan-refresh]')!.click()
    await settle()
    expect($('[data-lan-empty] [data-lan-problem]')?.textContent).toBe(NO_CARD)
    expect($('[data-lan-empty]')?.textContent).not.toContain('同一网络里还没有人开着 Lumavesta。')
    card = true
    $('[data-lan-empty] [data-lan-empty-refresh]')!.click()
    await settle()
    expect(bridge.callsOf('lan_refresh')).toHaveLength(2)
    expect($('[data-lan-problem]')).toBeNull()
    expect($('[data-lan-empty]')?.textContent).toContain('同一网络里还没有人开着 Lumavesta。')
  })

  it('draws a peer seen 15,001 ms ago faded, one seen 15,000 ms ago not', async () => {
    bridge.emit('lan://peers', { peers: [peer('fresh', 'a', T0 - 14_000), peer('old', 'b', T0 - 14_001)] })
    await settle(1_000)
    const stale = (id: string) => $(`[data-peer-id="${id}"]`)?.hasAttribute('data-stale')
    expect([stale('fresh'), stale('old')]).toEqual([false, true])
  })

  it('searches with Ctrl+F: highlights, fades the others, says when none match; Escape clears', async () => {
    bridge.emit('lan://peers', { peers: [peer('a', 'Anna'), peer('b', 'Bob')] })
    await settle()
    expect(press('f', { ctrlKey: true }).defaultPrevented).toBe(true)
    await settle()
    const field = $('[data-lan-search-field]') as HTMLInputElement
    expect(document.activeElement).toBe(field)
    // inside the field, Ctrl+F is the field's
    expect(press('f', { ctrlKey: true }, field).defaultPrevented).toBe(false)
    field.value = 'NN'
    field.dispatchEvent(new Event('input'))
    await settle()
    expect($('[data-lan-count]')?.textContent).toBe('1 人匹配')
    expect($('[data-peer-id="a"] mark')?.textContent).toBe('nn')
    expect($('[data-peer-id="b"]')?.classList.contains('is-faded')).toBe(true)
    expect($('[data-peer-id="b"] [data-lan-peer-name]')).toBeNull()
    field.value = 'zz'
    field.dispatchEvent(new Event('input'))
    await settle()
    expect($('[data-lan-count]')?.textContent).toBe('没有这位同事')
    press('Escape', {}, field)
    await settle()
    expect($('[data-lan-search-field]')).toBeNull()
    expect($('[data-lan-count]')?.textContent).toBe('2 人在线')
  })

  it.each([
    ['a menu', 'menu', true],
    ['the image viewer', 'lightbox', false],
    ['the image editor', 'editor', false],
    ['a path prompt', 'prompt', false],
  ] as const)('with %s open on top, Ctrl+F opens the search: %s', async (_n, level, opens) => {
    const { registerLayer } = await import('@/components/ui/layers')
    const drop = registerLayer({ level }, () => true)
    try {
      expect(press('f', { ctrlKey: true }).defaultPrevented).toBe(opens)
      await settle()
      expect($('[data-lan-search-field]') !== null).toBe(opens)
    } finally {
      drop()
    }
  })

  it('最近 opens the dock with the peer’s rows marked for 1.6 s; Escape closes the dock', async () => {
    bridge.emit('lan://peers', { peers: [peer('a', 'Anna')] })
    bridge.emit('lan://history', {
      items: [
        { id: 't1', direction: 'in', peerAlias: 'Anna', peerId: 'a', fileName: 'x.pdf', size: 1536, status: 'done', path: '/in/x.pdf', createdAt: T0 },
        { id: 't2', direction: 'out', peerAlias: '\u202eBob', peerId: 'b', fileName: 'y.txt', size: 10, status: 'failed', error: '对方正忙，稍后再发', createdAt: T0 },
      ],
    })
    await settle()
    $('[data-lan-peer-button]')!.click()
    await settle()
    $('[data-lan-menu-recent]')!.click()
    await settle()
    expect($('[data-lan-peer-menu]')).toBeNull()
    expect($('[data-lan-dock]')?.hasAttribute('data-open')).toBe(true)
    const marked = () => $$('[data-lan-recent-row]').map((r) => r.classList.contains('is-highlight'))
    expect(marked()).toEqual([true, false])
    expect($$('[data-lan-recent-meta]')[1].textContent).toContain('对方正忙，稍后再发')
    // The alias is set apart from the time and state after it; the name stands in a <bdi>.
    expect($$('[data-lan-recent-meta]')[1].textContent).toMatch(/^\u2068\u202eBob\u2069 · /)
    expect($$('[data-lan-recent-row] bdi').map((b) => b.textContent)).toEqual(['x.pdf', 'y.txt'])
    expect($('[data-lan-to-shelf]')).not.toBeNull()
    await settle(1_599)
    expect(marked()).toEqual([true, false])
    await settle(1)
    expect(marked()).toEqual([false, false])
    press('Escape')
    await settle()
    expect($('[data-lan-dock]')?.hasAttribute('data-open')).toBe(false)
    expect($('[data-lan-dock-body]')?.hasAttribute('inert')).toBe(true)
  })

  it('switches visibility with both labels, and shows the port-busy banner with 重试', async () => {
    const sw = () => $('[data-lan-visibility]')!
    expect(sw().getAttribute('aria-label')).toBe('隐身，关闭后同事看不见你')
    sw().click()
    await settle()
    expect(bridge.callsOf('lan_set_visible')).toEqual([{ visible: false }])
    expect(sw().getAttribute('aria-label')).toBe('隐身中，点按后同事能看见你')
    bridge.emit('lan://port-busy', { busy: true, message: 'x' })
    await settle()
    expect($('[data-lan-port-busy]')?.textContent).toContain('53317 被占用。请关掉占用这个端口的程序后重试。')
    bridge.handle('lan_stop', () => null)
    bridge.handle('lan_start', () => ({ visible: true, alias: '我', fingerprint: 'f', ips: [] }))
    $('[data-lan-retry]')!.click()
    await settle()
    expect(bridge.commandsCalled().slice(-3)).toEqual(['lan_stop', 'lan_start', 'lan_avatars'])
  })

  it('opens the menu by a right-click, closes it on scroll and when the search no longer matches', async () => {
    bridge.emit('lan://peers', { peers: [peer('a', 'Anna'), peer('b', 'Bob')] })
    await settle()
    const button = $('[data-peer-id="a"] [data-lan-peer-button]')!
    const menu = () => $('[data-peer-id="a"] [data-lan-peer-menu]')
    const right = new MouseEvent('contextmenu', { bubbles: true, cancelable: true })
    button.dispatchEvent(right)
    await settle()
    expect(right.defaultPrevented).toBe(true)
    expect(menu()).not.toBeNull()
    window.dispatchEvent(new Event('scroll'))
    await settle()
    expect(menu()).toBeNull()
    button.click()
    await settle()
    expect(menu()).not.toBeNull()
    press('f', { ctrlKey: true })
    await settle()
    const field = $('[data-lan-search-field]') as HTMLInputElement
    field.value = 'an'
    field.dispatchEvent(new Event('input'))
    await settle()
    expect(menu()).not.toBeNull()
    field.value = 'bo'
    field.dispatchEvent(new Event('input'))
    await settle()
    expect(menu()).toBeNull()
  })

  it('names twins by the end of their ids in the tooltip, a single peer by its name alone', async () => {
    bridge.emit('lan://peers', { peers: [peer('id-0001', 'Li'), peer('id-0002', 'Li'), peer('id-0003', 'Wang')] })
    await settle()
    const tip = async (id: string) => {
      $(`[data-peer-id="${id}"] [data-lan-peer-button]`)!.dispatchEvent(new FocusEvent('focus'))
      await settle(300)
      const text = $('[role="tooltip"]')?.textContent ?? null
      $(`[data-peer-id="${id}"] [data-lan-peer-button]`)!.dispatchEvent(new FocusEvent('blur'))
      await settle(300)
      return text
    }
    expect(await tip('id-0002')).toBe('\u2068Li\u2069（0002）')
    expect(await tip('id-0003')).toBe('\u2068Wang\u2069')
  })

  it('opens a received image in the detail sheet and puts another file on the shelf', async () => {
    bridge.emit('lan://history', {
      items: [
        { id: 't1', direction: 'in', peerAlias: 'Anna', peerId: 'a', fileName: 'cat.png', size: 2048, status: 'done', path: '/data/lan-inbox/cat.png', createdAt: T0 },
        { id: 't2', direction: 'in', peerAlias: 'Anna', peerId: 'a', fileName: 'doc.pdf', size: 10, status: 'done', path: '/data/lan-inbox/doc.pdf', createdAt: T0 },
      ],
    })
    bridge.handle('lan_add_to_shelf', () => Promise.reject('源不是普通文件'))
    await settle()
    $('[data-lan-dock-handle]')!.click()
    await settle()
    const rows = $$('[data-lan-recent-row]')
    expect(rows[0].querySelector('img')?.getAttribute('src')).toBe('/__asset/%2Fdata%2Flan-inbox%2Fcat.png')
    expect(rows[0].querySelector('[data-lan-to-shelf]')).toBeNull()
    rows[0].click()
    await settle()
    const sheet = $('[role="dialog"]')
    expect(sheet?.getAttribute('aria-label')).toBe('cat.png')
    expect(sheet?.textContent).toContain('来自')
    expect(sheet?.textContent).toContain('Anna')
    rows[1].querySelector<HTMLElement>('[data-lan-to-shelf]')!.click()
    await settle()
    expect(bridge.callsOf('lan_add_to_shelf')).toEqual([{ transferId: 't2' }])
    // 打开位置 names the record; the core finds its file.
    bridge.handle('lan_reveal_transfer', () => Promise.reject('文件不存在'))
    rows[1].querySelector<HTMLElement>('[data-lan-open-location]')!.click()
    await settle()
    expect(bridge.callsOf('lan_reveal_transfer')).toEqual([{ transferId: 't2' }])
    expect(bridge.callsOf('lan_open_inbox')).toEqual([])
  })

  it('shows a sent picture only from the data directory, else its kind, and names its receiver', async () => {
    const sent = (id: string, path: string) => ({ id, direction: 'out', peerAlias: 'Bo', peerId: 'b', fileName: 'p.png', size: 9, status: 'done', path, createdAt: T0 })
    bridge.emit('lan://history', { items: [sent('t1', '/home/u/图/p.png'), sent('t2', '/data/lan-outbox/p.png'), sent('t3', '/datablue/p.png')] })
    await settle()
    $('[data-lan-dock-handle]')!.click()
    await settle()
    const rows = $$('[data-lan-recent-row]')
    expect(rows.map((r) => [r.querySelector('img')?.getAttribute('src') ?? null, !!r.querySelector('[data-lan-recent-kind="image"]')])).toEqual([
      [null, true],
      ['/__asset/%2Fdata%2Flan-outbox%2Fp.png', false],
      [null, true],
    ])
    rows[0].click()
    await settle()
    expect($('[role="dialog"]')).toBeNull()
    rows[1].click()
    await settle()
    const sheet = $('[role="dialog"]')
    expect(sheet?.textContent).toContain('发给')
    expect(sheet?.textContent).not.toContain('来自')
    expect(sheet?.textContent).toContain('Bo')
  })
})
