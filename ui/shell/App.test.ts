import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import * as bridge from '@/platform/testing/fake-bridge'
import { freshBridge } from '@/platform/testing/fresh-bridge'
import App from './App.vue'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))

let wrapper: VueWrapper | undefined
let files: Map<string, unknown>

async function boot(stored?: Record<string, unknown>) {
  files = bridge.memoryStore(stored ? { 'appearance.json': stored } : {})
  bridge.handle('app_version', () => 'v0.1.5 ')
  wrapper = mount(App, { attachTo: document.body })
  await flushPromises()
  await vi.dynamicImportSettled()
  await flushPromises()
  return wrapper
}

const page = (w: VueWrapper) => w.get('main').attributes('data-page')
const sidebar = (w: VueWrapper) => w.get('nav[data-sidebar]').classes().find((c) => c.startsWith('is-'))

beforeEach(() => {
  bridge.resetBridge()
  document.documentElement.className = ''
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  vi.useRealTimers()
})

describe('the frame', () => {
  it('boots to the home page with the stored theme and sidebar and the shell version', async () => {
    const w = await boot({ theme: 'dark', sidebar: 'icons' })
    expect(page(w)).toBe('home')
    expect(w.find('[data-home]').exists()).toBe(true)
    expect(document.documentElement.classList.contains('dark')).toBe(true)
    expect(sidebar(w)).toBe('is-icons')
    expect(w.find('[data-version]').exists()).toBe(false)
    await w.get('[data-expand]').trigger('click')
    expect(w.get('[data-version]').text()).toBe('v0.1.5')
  })

  it('shows the pages in order and switches with the sidebar', async () => {
    const w = await boot()
    const labels = w.findAll('[data-page]').filter((b) => b.element.tagName === 'BUTTON')
    expect(labels.map((b) => b.attributes('aria-label'))).toEqual(['生图', '对话', '模板', '历史', '素材', '品牌', '邻座', '账号'])
    await w.get('button[data-page="chat"]').trigger('click')
    await vi.dynamicImportSettled()
    await flushPromises()
    expect(page(w)).toBe('chat')
    expect(w.get('button[data-page="chat"]').attributes('aria-current')).toBe('page')
  })

  it('a home card opens the generate page in its mode; another page clears it', async () => {
    const w = await boot({ generateMode: 'canvas' })
    await w.get('[data-entry="grid"]').trigger('click')
    expect(page(w)).toBe('generate')
    expect(w.get('main').attributes('data-start-mode')).toBe('grid')
    await w.get('button[data-page="chat"]').trigger('click')
    expect(w.get('main').attributes('data-start-mode')).toBeUndefined()
  })

  it('the brand button on the home page rebuilds it, replaying the greeting', async () => {
    vi.useFakeTimers()
    const w = await boot()
    await vi.advanceTimersByTimeAsync(2000)
    expect(w.get('[data-greeting]').text()).toBe('今天想做什么')
    await w.get('nav[data-sidebar] .brand').trigger('click')
    expect(w.get('[data-greeting]').text()).toBe('')
    await vi.advanceTimersByTimeAsync(2000)
    expect(w.get('[data-greeting]').text()).toBe('今天想做什么')
  })

  it.each([
    ['expanded', ['collapse', 'collapse', 'collapse'], ['is-icons', 'is-hidden', 'is-hidden']],
    ['hidden', ['reveal', 'expand', 'collapse'], ['is-icons', 'is-expanded', 'is-icons']],
  ])('sidebar from %s steps one state per click', async (start, clicks, states) => {
    const w = await boot({ sidebar: start })
    const seen: (string | undefined)[] = []
    for (const c of clicks) {
      const sel = c === 'reveal' ? '[data-reveal-sidebar]' : c === 'expand' ? '[data-expand]' : '[data-collapse]'
      const btn = w.find(sel)
      if (btn.exists()) await btn.trigger('click')
      seen.push(sidebar(w))
    }
    expect(seen).toEqual(states)
  })

  it('writes theme and sidebar 300 ms after the last change, over what others stored', async () => {
    vi.useFakeTimers()
    const w = await boot({ theme: 'light', libraryTile: 'xl', chatTools: 'off' })
    bridge.calls.length = 0
    await w.get('[data-theme-button]').trigger('click')
    await w.get('[data-collapse]').trigger('click')
    await vi.advanceTimersByTimeAsync(299)
    expect(bridge.commandsCalled()).not.toContain('write_data_json')
    await vi.advanceTimersByTimeAsync(1)
    expect(files.get('appearance.json')).toMatchObject({ theme: 'dark', sidebar: 'icons', libraryTile: 'xl', chatTools: 'off' })
    expect(w.get('[data-theme-button]').attributes('aria-label')).toBe('浅色')
  })

  it.each([
    ['off', { shelfEnabled: false }, false],
    ['on', {}, true],
  ])('hands the stored shelf switch (%s) to the shelf', async (_n, stored, on) => {
    const w = await boot(stored)
    expect(w.find('[data-shelf]').exists()).toBe(true)
    expect(w.find('[data-shelf-hot-edge]').exists()).toBe(on)
  })

  it('keeps the frame usable when appearance.json and the version cannot be read', async () => {
    bridge.handle('read_data_json', () => {
      throw 'JSON 无法解析: x'
    })
    wrapper = mount(App)
    await flushPromises()
    expect(page(wrapper)).toBe('home')
    expect(wrapper.get('[data-version]').text()).toBe('v0.1.4')
    expect(sidebar(wrapper)).toBe('is-expanded')
  })

  it('keeps files dropped outside text fields from navigating', async () => {
    const w = await boot()
    const drop = (target: Element) => {
      const ev = new Event('drop', { bubbles: true, cancelable: true })
      target.dispatchEvent(ev)
      return ev.defaultPrevented
    }
    expect(drop(w.get('main').element)).toBe(true)
    const input = document.createElement('input')
    document.body.appendChild(input)
    expect(drop(input)).toBe(false)
    input.remove()
  })
})

describe('the frame and the agreement', () => {
  it('starts nothing behind the gate; accepting starts the services; the bell opens the notices; unmounting stops them', async () => {
    const b = await freshBridge()
    b.memoryStore()
    b.handle('app_version', () => '0.1.5')
    b.handle('catalog_has_remote', () => true)
    b.handle('fetch_agreement', () => ({ version: 2, title: '协议', body: '<p>正文</p>' }))
    b.handle('get_catalog_paths', () => ({ dataDir: '/data' }))
    b.handle('fetch_server_catalog', () => {
      throw '拉取模型清单失败 (404)'
    })
    b.handle('update_state', () => ({ phase: 'idle', version: '', downloaded: 0, total: null, error: '', seq: 0 }))
    b.handle('fetch_notices', () => ({ items: [{ id: 'n1', kind: 'notice', title: '通知一', body: '', createdAt: 1_700_000_000_000 }] }))
    const FreshApp = (await import('./App.vue')).default
    const w = mount(FreshApp, { attachTo: document.body })
    wrapper = w
    await vi.waitFor(() => expect(document.querySelector('[data-accept]')).not.toBeNull())
    expect(w.get('[data-content-row]').attributes('inert')).toBeDefined()
    expect(w.get('[data-hosts]').attributes('inert')).toBeDefined()
    const services = ['fetch_server_catalog', 'update_state', 'fetch_notices']
    expect(b.commandsCalled().filter((c) => services.includes(c))).toEqual([])

    ;(document.querySelector('[data-consent]') as HTMLInputElement).click()
    await flushPromises()
    ;(document.querySelector('[data-accept]') as HTMLButtonElement).click()
    await vi.waitFor(() => expect(b.commandsCalled()).toEqual(expect.arrayContaining(services)))
    expect(w.get('[data-content-row]').attributes('inert')).toBeUndefined()
    expect(b.listenerCount('update-progress')).toBe(1)
    await vi.waitFor(() => expect(w.find('[data-notice-bell] [data-unread-dot]').exists()).toBe(true))

    const fetches = b.callsOf('fetch_notices').length
    await w.get('[data-notice-bell]').trigger('click')
    await vi.waitFor(() => expect(document.querySelector('[data-notices-host] [data-notice-id="n1"]')).not.toBeNull())
    expect(b.callsOf('fetch_notices').length).toBeGreaterThan(fetches)
    await w.get('[data-notice-bell]').trigger('click')
    await vi.waitFor(() => expect(document.querySelector('[data-notices-host]')).toBeNull())

    w.unmount()
    wrapper = undefined
    await flushPromises()
    expect(b.listenerCount('update-progress')).toBe(0)
  })
})
