import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { commandsCalled, handle, resetBridge } from '@/platform/testing/fake-bridge'
import HomePage from './HomePage.vue'
import { HOME_ENTRIES } from './texts'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))

beforeEach(() => {
  vi.useFakeTimers()
  resetBridge()
})
afterEach(() => vi.useRealTimers())

const greeting = (w: ReturnType<typeof mount>) => w.get('[data-greeting]').text()
const revealed = (w: ReturnType<typeof mount>) => w.get('[data-revealed]').attributes('data-revealed') === 'true'

describe('the greeting', () => {
  it('types one character every 78 ms after 280 ms, then reveals 120 ms after the last', async () => {
    const w = mount(HomePage)
    const at: [number, string, boolean][] = [
      [279, '', false],
      [280, '今', false],
      [357, '今', false],
      [358, '今天', false],
      [670, '今天想做什么', false],
      [789, '今天想做什么', false],
      [790, '今天想做什么', true],
    ]
    let now = 0
    for (const [t, text, shown] of at) {
      await vi.advanceTimersByTimeAsync(t - now)
      now = t
      expect([t, greeting(w), revealed(w)]).toEqual([t, text, shown])
    }
    expect(w.find('.caret').text()).toBe('_')
    expect(vi.getTimerCount()).toBe(0)
    w.unmount()
  })

  it.each([0, 300, 700])('leaves no timer running when unmounted at %d ms', async (t) => {
    const w = mount(HomePage)
    await vi.advanceTimersByTimeAsync(t)
    expect(vi.getTimerCount()).toBe(1)
    w.unmount()
    expect(vi.getTimerCount()).toBe(0)
  })
})

describe('the cards', () => {
  it('shows the four entries with their texts in order', () => {
    const w = mount(HomePage)
    const cards = w.findAll('[data-entry]')
    expect(cards.map((c) => c.attributes('data-entry'))).toEqual(['studio', 'grid', 'canvas', 'chat'])
    for (const [i, e] of HOME_ENTRIES.entries()) {
      const text = cards[i].text()
      for (const part of [e.level, e.title, e.subtitle, e.description, ...e.tags, e.hint, '开始']) expect(text).toContain(part)
    }
    expect(w.text()).toContain('开始创作')
    expect(w.get('[data-history-link]').text()).toBe('本机历史')
  })

  it.each([false, true])('the lead is the same whatever the mode (remote %s), and the page calls no command', async (remote) => {
    handle('catalog_has_remote', () => remote)
    const w = mount(HomePage)
    await vi.advanceTimersByTimeAsync(1000)
    await flushPromises()
    expect(w.get('[data-home-lead]').text()).toBe('本地直连中转站，选一条路开始')
    expect(commandsCalled()).toEqual([])
  })

  it.each([
    ['studio', ['generate', 'studio']],
    ['grid', ['generate', 'grid']],
    ['canvas', ['generate', 'canvas']],
    ['chat', ['chat']],
  ])('the %s card opens its page, even during the greeting', async (id, payload) => {
    const w = mount(HomePage)
    await vi.advanceTimersByTimeAsync(300)
    await w.get(`[data-entry="${id}"]`).trigger('click')
    expect(w.emitted('open')).toEqual([payload])
  })

  it('the history link opens the history page', async () => {
    const w = mount(HomePage)
    await w.get('[data-history-link]').trigger('click')
    expect(w.emitted('open')).toEqual([['history']])
  })
})
