import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import WorkflowOverlay from './WorkflowOverlay.vue'
import { registerLayer } from './layers'

let wrappers: VueWrapper[] = []
function open(props: Record<string, unknown> = {}) {
  const w = mount(WorkflowOverlay, { props: { open: true, title: '设置', ...props }, slots: { default: '<p>内容</p>' } })
  wrappers.push(w)
  return w
}
const escape = () => {
  const ev = new KeyboardEvent('keydown', { key: 'Escape', cancelable: true, bubbles: true })
  window.dispatchEvent(ev)
  return ev
}

beforeEach(() => {
  Object.defineProperty(window, 'innerWidth', { value: 1000, configurable: true })
  Object.defineProperty(window, 'innerHeight', { value: 800, configurable: true })
})
afterEach(() => {
  for (const w of wrappers) w.unmount()
  wrappers = []
  document.documentElement.className = ''
})

describe('WorkflowOverlay', () => {
  it('renders into the body with its title, slot and a 完成 button that closes', async () => {
    const w = open({ size: 'wide', rootClass: 'is-sheet-photo-fill' })
    const root = document.body.querySelector('[data-workflow-overlay]') as HTMLElement
    expect(root.classList.contains('is-sheet-wide')).toBe(true)
    expect(root.classList.contains('is-sheet-photo-fill')).toBe(true)
    expect(root.querySelector('h2')?.textContent).toBe('设置')
    expect(root.textContent).toContain('内容')
    const done = root.querySelector('.lv-sheet-done') as HTMLButtonElement
    expect(done.textContent?.trim()).toBe('完成')
    done.click()
    expect(w.emitted('close')).toHaveLength(1)
  })

  it('hides 完成 and centres the title with hideDone', () => {
    open({ hideDone: true })
    expect(document.body.querySelector('.lv-sheet-done')).toBeNull()
    expect(document.body.querySelector('.lv-sheet-header')?.classList.contains('is-centered')).toBe(true)
  })

  it.each([
    ['closes on the backdrop by default', {}, 1],
    ['stays open when closeOnBackdrop is off', { closeOnBackdrop: false }, 0],
  ])('%s', (_n, props, closes) => {
    const w = open(props)
    ;(document.body.querySelector('[data-sheet-backdrop]') as HTMLElement).click()
    expect(w.emitted('close')?.length ?? 0).toBe(closes)
  })

  it.each([
    ['closes and consumes Escape', {}, () => {}, 1, true],
    ['ignores Escape with closeOnEscape off', { closeOnEscape: false }, () => {}, 0, false],
    ['leaves Escape to an open image viewer', {}, () => registerLayer({ level: 'lightbox' }, () => true), 0, false],
    ['leaves Escape to an open image editor', {}, () => registerLayer({ level: 'editor' }, () => true), 0, false],
    ['ignores Escape while closed', { open: false }, () => {}, 0, false],
  ] as const)('%s', (_n, props, setup, closes, consumed) => {
    const undo = setup()
    const w = open(props)
    const ev = escape()
    expect(w.emitted('close')?.length ?? 0).toBe(closes)
    expect(ev.defaultPrevented).toBe(consumed)
    if (typeof undo === 'function') undo()
  })

  it('gives Escape to the top sheet only, and stops listening once closed', async () => {
    const lower = open({ title: '下层' })
    const upper = open({ title: '上层' })
    escape()
    expect(upper.emitted('close')).toHaveLength(1)
    expect(lower.emitted('close')).toBeUndefined()
    await upper.setProps({ open: false })
    escape()
    expect(lower.emitted('close')).toHaveLength(1)
    expect(upper.emitted('close')).toHaveLength(1)
  })

  it('hands the focus back to its opener when closed while holding it, not when the focus went elsewhere', async () => {
    const opener = document.body.appendChild(document.createElement('button'))
    const elsewhere = document.body.appendChild(document.createElement('input'))
    try {
      for (const [moveTo, want] of [['sheet', opener], ['elsewhere', elsewhere]] as const) {
        opener.focus()
        const w = open({ open: false })
        await w.setProps({ open: true })
        const inSheet = document.body.querySelector('.lv-sheet-done') as HTMLElement
        ;(moveTo === 'sheet' ? inSheet : elsewhere).focus()
        await w.setProps({ open: false })
        expect(document.activeElement).toBe(want)
      }
    } finally {
      opener.remove()
      elsewhere.remove()
    }
  })

  it('drags by the header, keeps 8 px inside the window, and opens centred again', async () => {
    const w = open()
    const sheet = document.body.querySelector('.lv-sheet') as HTMLElement
    const header = document.body.querySelector('[data-sheet-header]') as HTMLElement
    // A 380 × 200 sheet centred in the 1000 × 800 window.
    sheet.getBoundingClientRect = () => DOMRect.fromRect({ x: 310, y: 300, width: 380, height: 200 })
    const pointer = (type: string, x: number, y: number, extra: PointerEventInit = {}) =>
      header.dispatchEvent(new PointerEvent(type, { clientX: x, clientY: y, button: 0, pointerId: 1, bubbles: true, ...extra }))
    pointer('pointerdown', 500, 310)
    pointer('pointermove', 560, 290)
    await nextTick()
    expect(sheet.style.translate).toBe('60px -20px')
    pointer('pointermove', -5000, -5000)
    await nextTick()
    expect(sheet.style.translate).toBe('-302px -292px')
    pointer('pointermove', 5000, 5000)
    await nextTick()
    expect(sheet.style.translate).toBe('302px 292px')
    pointer('pointerup', 5000, 5000)
    pointer('pointermove', 0, 0)
    await nextTick()
    expect(sheet.style.translate).toBe('302px 292px')

    await w.setProps({ open: false })
    await w.setProps({ open: true })
    const reopened = document.body.querySelector('.lv-sheet') as HTMLElement
    expect(reopened.style.translate).toBe('0px 0px')
  })

  it('does not drag from a button in the header, nor with another mouse button', async () => {
    open()
    const sheet = document.body.querySelector('.lv-sheet') as HTMLElement
    const done = document.body.querySelector('.lv-sheet-done') as HTMLElement
    const header = document.body.querySelector('[data-sheet-header]') as HTMLElement
    done.dispatchEvent(new PointerEvent('pointerdown', { clientX: 0, clientY: 0, button: 0, pointerId: 1, bubbles: true }))
    header.dispatchEvent(new PointerEvent('pointermove', { clientX: 100, clientY: 100, pointerId: 1, bubbles: true }))
    header.dispatchEvent(new PointerEvent('pointerdown', { clientX: 0, clientY: 0, button: 2, pointerId: 2, bubbles: true }))
    header.dispatchEvent(new PointerEvent('pointermove', { clientX: 100, clientY: 100, pointerId: 2, bubbles: true }))
    await nextTick()
    expect(sheet.style.translate).toBe('0px 0px')
  })
})
