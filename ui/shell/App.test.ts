import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import * as bridge from '@/shell/testing/fake-bridge'
import App from './App.vue'

vi.mock('@/shell/bridge', () => import('@/shell/testing/fake-bridge'))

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

  it('shows the pages in order and switches with the sidebar; later pages show their title', async () => {
    const w = await boot()
    const labels = w.findAll('[data-page]').filter((b) => b.element.tagName === 'BUTTON')
    expect(labels.map((b) => b.attributes('aria-label'))).toEqual(['生图', '对话', '模板', '历史', '素材', '品牌', '邻座', '账号'])
    await w.get('button[data-page="library"]').trigger('click')
    await vi.dynamicImportSettled()
    await flushPromises()
    expect(page(w)).toBe('library')
    expect(w.get('main [data-empty-state] h2').text()).toBe('素材')
    expect(w.get('button[data-page="library"]').attributes('aria-current')).toBe('page')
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
