import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { flushPromises } from '@vue/test-utils'
import { callsOf, handle, memoryStore } from '@/models/testing/fake-bridge'
import { mountInFrame } from '@/components/ui/testing/in-frame'
import { freshWorkbench } from '@/workbench/testing/fresh-workbench'
import { loadChatPage } from './page'
import { resetChatSession } from './session'

vi.mock('@/platform/bridge', () => import('@/models/testing/fake-bridge'))
vi.mock('@/components/ui/toast', () => import('@/components/ui/testing/toast-recorder'))

const TEXT = { id: 'gpt-4o-mini', label: 'gpt-4o-mini', vendor: 'gpt', mode: 'text', providerKind: 'openai-chat', chat: true }
const chat = (id: string, texts: string[]) => ({
  version: 1,
  id,
  title: `题 ${id}`,
  createdAt: 10,
  messages: texts.map((text, i) => ({ id: `${id}-${i}`, role: i % 2 ? 'assistant' : 'user', text })),
})

beforeEach(() => {
  freshWorkbench()
  resetChatSession()
  handle('account_get', () => ({ nickname: '', email: 'me@example.com', mode: 'local' }))
})

/**
 * Counts what asks the page for its layout (a read of a box's size or scroll, a scroll
 * written) and holds the size observers, to report sizes as a laid-out page does.
 */
function layoutProbe() {
  const asked: string[] = []
  const observers: { cb: ResizeObserverCallback; els: Element[] }[] = []
  vi.stubGlobal(
    'ResizeObserver',
    class {
      private o: { cb: ResizeObserverCallback; els: Element[] }
      constructor(cb: ResizeObserverCallback) {
        observers.push((this.o = { cb, els: [] }))
      }
      observe(el: Element) {
        this.o.els.push(el)
      }
      unobserve(el: Element) {
        this.o.els = this.o.els.filter((e) => e !== el)
      }
      disconnect() {
        this.o.els = []
      }
    },
  )
  const sizes: Record<string, number> = { scrollHeight: 4000, clientHeight: 600, clientWidth: 700, offsetHeight: 34 }
  for (const [name, value] of Object.entries(sizes)) {
    const owner = name === 'offsetHeight' ? HTMLElement.prototype : Element.prototype
    vi.spyOn(owner, name as 'scrollHeight', 'get').mockImplementation(() => (asked.push(name), value))
  }
  const scrolled = new WeakMap<Element, number>()
  vi.spyOn(Element.prototype, 'scrollTop', 'get').mockImplementation(function (this: Element) {
    asked.push('scrollTop')
    return scrolled.get(this) ?? 0
  })
  vi.spyOn(Element.prototype, 'scrollTop', 'set').mockImplementation(function (this: Element, v: number) {
    asked.push('scrollTop=')
    scrolled.set(this, v)
  })
  Element.prototype.scrollTo = function (this: Element, o?: ScrollToOptions | number) {
    asked.push('scrollTo')
    scrolled.set(this, typeof o === 'object' ? (o.top ?? 0) : 0)
  }
  vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(() => (asked.push('rect'), new DOMRect(0, 0, 700, 600)))
  return {
    asked,
    scrollOf: (el: Element) => scrolled.get(el) ?? 0,
    /** The page laid out: every observed element reported, as after a layout. */
    laidOut: () => {
      for (const o of observers) if (o.els.length > 0) o.cb(o.els.map((target) => ({ target }) as ResizeObserverEntry), o as never)
    },
  }
}

const frame = () => new Promise((r) => requestAnimationFrame(() => r(undefined)))

describe('the chat page', () => {
  afterEach(() => {
    vi.unstubAllGlobals()
    vi.restoreAllMocks()
    delete (Element.prototype as Partial<Element>).scrollTo
  })

  it('opened, asks for no layout before the page has been laid out, its list rows and last messages in its first render', async () => {
    const items = Array.from({ length: 200 }, (_v, i) => ({ id: `c${i}`, title: `题 ${i}`, createdAt: 1000 - i }))
    memoryStore({
      'appearance.json': { chatTools: 'off' },
      'models.prefs.json': { version: 2, models: [TEXT] },
      'chats/index.json': { version: 1, currentId: 'c0', items },
      ...Object.fromEntries(items.map((it) => [`chats/${it.id}.json`, chat(it.id, ['问'])])),
      'chats/c0.json': chat('c0', Array.from({ length: 40 }, (_v, i) => `第 ${i} 条`)),
    })
    const Page = await loadChatPage()
    const probe = layoutProbe()
    const { frame: page } = mountInFrame(Page, { onOpen: vi.fn() })
    const rows = () => page.findAll('[data-chat-item]').length
    const first = rows()
    expect(first).toBeGreaterThan(10)
    expect(first).toBeLessThan(40)
    expect(page.findAll('[data-chat-message]').at(-1)?.text()).toBe('第 39 条')
    // Its settings and models read, a frame drawn: still nothing asked of the layout.
    await flushPromises()
    await frame()
    await flushPromises()
    expect(probe.asked).toEqual([])
    expect(rows()).toBe(first)

    // Laid out: the chat goes to its end, the list stays at its top with the rows its box holds.
    probe.laidOut()
    await flushPromises()
    expect(probe.scrollOf(page.get('[data-chat-scroll]').element)).toBe(4000)
    expect(probe.scrollOf(page.get('[data-chat-rows]').element)).toBe(0)
    expect(rows()).toBeGreaterThan(600 / 40)
    expect(rows()).toBeLessThan(first)
    page.unmount()
  })


  it('opened, reads its chats first and mounts with the list and the chat last open', async () => {
    memoryStore({
      'appearance.json': { chatTools: 'off' },
      'models.prefs.json': { version: 2, models: [TEXT] },
      'chats/index.json': { version: 1, currentId: 'b', items: [{ id: 'b', title: '题 b', createdAt: 20 }, { id: 'a', title: '题 a', createdAt: 10 }] },
      'chats/a.json': chat('a', ['第一问', '第一答']),
      'chats/b.json': chat('b', ['后来的问', '**后来的答**']),
    })
    const Page = await loadChatPage()
    const reads = callsOf('read_data_json').length
    const { frame } = mountInFrame(Page, { onOpen: vi.fn() })
    // Mounted with the chat last open, and its list once the list knows its box: nothing
    // more asked of the core for either.
    expect(frame.findAll('[data-chat-message]').at(-1)?.text()).toContain('后来的答')
    await nextTick()
    expect(frame.findAll('[data-chat-item]').map((r) => r.attributes('data-chat-id'))).toEqual(['b', 'a'])
    expect(frame.get('[data-chat-item][aria-current="true"]').attributes('data-chat-id')).toBe('b')
    await flushPromises()
    expect(callsOf('read_data_json').slice(reads).map((a) => a.fileName)).not.toContainEqual(expect.stringMatching(/^chats\//))
    expect(callsOf('list_data_json')).toHaveLength(1)
    frame.unmount()
  })
})
