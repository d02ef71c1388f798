import { afterEach, describe, expect, it } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { defineComponent, h, nextTick } from 'vue'
import UiMenu from './UiMenu.vue'

let wrappers: VueWrapper[] = []
afterEach(() => {
  for (const w of wrappers) w.unmount()
  wrappers = []
  document.body.innerHTML = ''
})

/** A trigger button that had the focus, and a menu of a, b (disabled), c opened from it. */
function openMenu() {
  const trigger = document.body.appendChild(document.createElement('button'))
  trigger.focus()
  const item = (name: string, disabled = false) => h('button', { role: 'menuitem', 'data-item': name, disabled })
  const w = mount(
    defineComponent({
      render: () => h(UiMenu, { keep: () => trigger }, () => [item('a'), item('b', true), item('c')]),
    }),
    { attachTo: document.body },
  )
  wrappers.push(w)
  const menu = w.findComponent(UiMenu)
  const key = (k: string) => document.activeElement?.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }))
  const focused = () => (document.activeElement as HTMLElement | null)?.dataset.item ?? document.activeElement?.getAttribute('role')
  return { trigger, menu, key, focused }
}

describe('UiMenu', () => {
  it('takes the focus and goes through its enabled items with the arrows, Home and End', () => {
    const { key, focused } = openMenu()
    expect(focused()).toBe('menu')
    const seen = ['ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowUp', 'ArrowUp', 'End', 'Home'].map((k) => (key(k), focused()))
    expect(seen).toEqual(['a', 'c', 'a', 'c', 'a', 'c', 'a'])
  })

  it('closes on Escape and hands the focus back', async () => {
    const { trigger, menu, key } = openMenu()
    key('ArrowDown')
    key('Escape')
    expect(menu.emitted('close')).toHaveLength(1)
    await nextTick()
    expect(document.activeElement).toBe(trigger)
  })

  it('closes on a press outside, not on one inside or on its button', () => {
    const { trigger, menu } = openMenu()
    const press = (t: Element) => t.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }))
    press(menu.element.querySelector('[data-item="a"]')!)
    press(trigger)
    expect(menu.emitted('close')).toBeUndefined()
    press(document.body)
    expect(menu.emitted('close')).toHaveLength(1)
  })

  it('stands under the button it opens from, at the button\'s end, and follows it', () => {
    const button = document.body.appendChild(document.createElement('button'))
    button.getBoundingClientRect = () => ({ left: 300, top: 100, right: 332, bottom: 132 }) as DOMRect
    const w = mount(UiMenu, { props: { anchor: () => button, align: 'end' }, attachTo: document.body })
    wrappers.push(w)
    const style = (w.element as HTMLElement).style
    expect([style.position, style.left, style.top]).toEqual(['fixed', '332px', '136px'])
    // the button moved (the window narrowed, a box scrolled): the menu follows it
    button.getBoundingClientRect = () => ({ left: 200, top: 60, right: 232, bottom: 92 }) as DOMRect
    window.dispatchEvent(new Event('resize'))
    expect([style.left, style.top]).toEqual(['232px', '96px'])
    button.getBoundingClientRect = () => ({ left: 200, top: 20, right: 232, bottom: 52 }) as DOMRect
    document.body.dispatchEvent(new Event('scroll'))
    expect([style.left, style.top]).toEqual(['232px', '56px'])
  })
})
