import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { freshBridge } from '@/platform/testing/fresh-bridge'
import { mountInFrame } from '@/components/ui/testing/in-frame'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))
vi.mock('@/components/ui/toast', () => import('@/components/ui/testing/toast-recorder'))

const item = (id: string) => ({ id, kind: 'image', name: `${id}.png`, createdAt: 1, path: `/d/shelf/${id}.png` })

async function fresh(slots: unknown[] = [{ items: [item('a0'), item('a1'), item('a2')] }]) {
  const bridge = await freshBridge()
  bridge.memoryStore({ 'shelf.json': { version: 1, slots } })
  bridge.handle('delete_app_data_file', () => null)
  const Panel = (await import('./ShelfPanel.vue')).default
  const shelf = (await import('./shelf')).useShelf()
  const drag = await import('./drag')
  const m = mountInFrame(Panel, {})
  await shelf.ensureLoaded()
  await flushPromises()
  return { bridge, shelf, drag, m }
}

let env: Awaited<ReturnType<typeof fresh>>
afterEach(() => {
  env?.m.frame.unmount()
  document.body.innerHTML = ''
  vi.useRealTimers()
})

const stackIds = () => env.shelf.slots.value[0].items.map((it) => it.id)
const slotEl = () => document.querySelector('[data-slot-id="slot-1"]') as HTMLElement

function wheel(deltaY: number): WheelEvent {
  const e = new WheelEvent('wheel', { deltaY, bubbles: true, cancelable: true })
  slotEl().dispatchEvent(e)
  return e
}

describe('a stack', () => {
  beforeEach(async () => {
    env = await fresh()
  })

  it('shows the top card and two behind, the count and the top card’s name', () => {
    const layers = [...slotEl().querySelectorAll<HTMLElement>('[data-depth]')]
    expect(layers.map((l) => [l.dataset.depth, l.querySelector('[data-item-id]')?.getAttribute('data-item-id')])).toEqual([
      ['2', 'a2'],
      ['1', 'a1'],
      ['0', 'a0'],
    ])
    expect(slotEl().querySelector('[data-count-badge]')?.textContent).toBe('3')
    expect(slotEl().querySelector('[data-caption]')?.textContent).toBe('a0.png')
    expect([...slotEl().querySelectorAll('[draggable="true"]')].map((c) => c.getAttribute('data-item-id'))).toEqual(['a0'])
    expect(document.querySelector('[data-shelf-guide]')).toBeNull()
  })

  it('turns by one card each time the wheel adds up to 40, either way', async () => {
    for (let i = 0; i < 3; i++) expect(wheel(10).defaultPrevented).toBe(true)
    expect(stackIds()).toEqual(['a0', 'a1', 'a2'])
    wheel(10)
    expect(stackIds()).toEqual(['a1', 'a2', 'a0'])
    wheel(-25)
    wheel(-15)
    expect(stackIds()).toEqual(['a0', 'a1', 'a2'])
    await flushPromises()
    expect(slotEl().querySelector('[data-depth="0"]')?.classList.contains('flip-up')).toBe(true)
  })

  it('"×" removes the top card with its file', async () => {
    ;(slotEl().querySelector('[data-remove-top]') as HTMLButtonElement).click()
    await flushPromises()
    expect(stackIds()).toEqual(['a1', 'a2'])
    expect(env.bridge.callsOf('delete_app_data_file')).toEqual([{ path: '/d/shelf/a0.png' }])
  })
})

describe('the window’s drags', () => {
  function dragStartOn(el: Element): Event {
    const e = new Event('dragstart', { bubbles: true, cancelable: true })
    el.dispatchEvent(e)
    return e
  }

  function placeInPage(html: string): HTMLElement {
    const host = document.createElement('div')
    host.innerHTML = html
    document.body.appendChild(host)
    return host
  }

  beforeEach(async () => {
    env = await fresh([])
  })

  it.each([
    ['inside a canvas node card is cancelled', '<div class="canvas-node-card"><span id="from"></span></div>', true, false],
    ['on a canvas library item is left to the canvas', '<div class="canvas-library-item"><span id="from"></span></div>', false, false],
    ['anywhere else brings the strip out', '<span id="from"></span>', false, true],
  ])('a drag that starts %s', (_n, html, cancelled, out) => {
    placeInPage(html)
    const e = dragStartOn(document.getElementById('from') as HTMLElement)
    expect(e.defaultPrevented).toBe(cancelled)
    expect(env.shelf.state.dragging).toBe(out)
    expect(env.shelf.state.expanded).toBe(out)
  })

  it('nothing happens while the shelf is disabled, not even to the canvas', async () => {
    env.shelf.setEnabled(false)
    placeInPage('<div class="canvas-node-card"><span id="from"></span></div>')
    expect(dragStartOn(document.getElementById('from') as HTMLElement).defaultPrevented).toBe(false)
    expect(env.shelf.state.expanded).toBe(false)
    await flushPromises()
    expect(document.querySelector('[data-shelf-hot-edge]')).toBeNull()
    expect((document.querySelector('[data-shelf]') as HTMLElement).style.display).toBe('none')
  })

  it('the end of a drag forgets its payload and lets the strip go back', () => {
    vi.useFakeTimers()
    const from = placeInPage('<span></span>')
    dragStartOn(from)
    env.drag.setMediaDragData({ shiftKey: false, dataTransfer: null } as unknown as DragEvent, { source: 'history', kind: 'image', name: 'h', path: '/d/h.png' })
    env.shelf.state.highlightSlotId = 'slot-2'
    from.dispatchEvent(new Event('dragend', { bubbles: true }))
    expect(env.drag.currentDragPayload()).toBeNull()
    expect([env.shelf.state.dragging, env.shelf.state.highlightSlotId]).toEqual([false, null])
    vi.advanceTimersByTime(400)
    expect(env.shelf.state.expanded).toBe(false)
  })

  it('Escape in the strip puts it back at once and goes no further', () => {
    env.shelf.setHover(true)
    const heard: string[] = []
    window.addEventListener('keydown', (e) => heard.push(e.key))
    const e = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true })
    document.querySelector('[data-shelf]')?.dispatchEvent(e)
    expect(env.shelf.state.expanded).toBe(false)
    expect(heard).toEqual([])
  })

  it('an empty shelf shows the guide and no "清空"', () => {
    expect(document.querySelector('[data-shelf-guide]')?.textContent).toBe('可放图、视频、文字悬停时 Ctrl+V 也能贴')
    expect(document.querySelector('[data-shelf-clear]')).toBeNull()
  })
})
