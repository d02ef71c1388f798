import { describe, expect, it } from 'vitest'
import { defineComponent, h } from 'vue'
import IconButton from './IconButton.vue'
import { provideTipRegion } from './tip-region'
import { mountInFrame } from './testing/in-frame'

// reka's tooltip trigger marks its element with data-state; a trigger standing alone has none.
const live = (el: Element) => el.hasAttribute('data-state')

const button = () => h(IconButton, { label: '删除', tip: true, 'data-x': '' }, () => 'x')
const Region = defineComponent({
  setup() {
    const region = provideTipRegion()
    return () => h('div', { 'data-region': '', onPointerover: region.pointerover, onFocusin: region.focusin }, [h('input', { 'data-first': '' }), button()])
  },
})

describe('IconButton tooltip', () => {
  it('is live at once outside a tip region, with its label as the accessible name', () => {
    const { frame } = mountInFrame(defineComponent({ render: button }), {})
    const el = frame.find('[data-x]').element
    expect(live(el)).toBe(true)
    expect(el.getAttribute('aria-label')).toBe('删除')
    frame.unmount()
  })

  it.each([
    ['a mouse over the region', (r: Element) => r.dispatchEvent(new PointerEvent('pointerover', { pointerType: 'mouse', bubbles: true })), true],
    ['a pen over the region', (r: Element) => r.dispatchEvent(new PointerEvent('pointerover', { pointerType: 'pen', bubbles: true })), true],
    ['a touch on the region', (r: Element) => r.dispatchEvent(new PointerEvent('pointerover', { pointerType: 'touch', bubbles: true })), false],
    ['the keyboard focus on its first stop', (r: Element) => (r.querySelector('[data-first]') as HTMLElement).focus(), true],
  ])('in a tip region, stands alone until the region wakes: %s', async (_name, act, wakes) => {
    const { frame } = mountInFrame(Region, {})
    expect(live(frame.find('[data-x]').element)).toBe(false)
    act(frame.find('[data-region]').element)
    await frame.vm.$nextTick()
    expect(live(frame.find('[data-x]').element)).toBe(wakes)
    expect(frame.find('[data-x]').attributes('aria-label')).toBe('删除')
    frame.unmount()
  })
})
