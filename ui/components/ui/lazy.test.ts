import { describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { defineComponent, h, nextTick, reactive } from 'vue'
import { lazyComponent, openedOnce } from './lazy'

describe('openedOnce', () => {
  it.each([
    ['closed at first', false, [false, true, true, true]],
    ['open at first', true, [true, true, true, true]],
  ])('%s: true from the first opening on', async (_, first, want) => {
    const state = reactive({ open: first })
    const wanted = openedOnce(() => state.open)
    const seen = [wanted.value]
    for (const open of [true, false, true]) {
      state.open = open
      await nextTick()
      seen.push(wanted.value)
    }
    expect(seen).toEqual(want)
  })
})

describe('lazyComponent', () => {
  const Shown = defineComponent({ render: () => h('p', { 'data-shown': '' }, 'loaded') })

  it('loads only when rendered, and tries a failed load once more', async () => {
    const loader = vi.fn().mockRejectedValueOnce(new Error('offline')).mockResolvedValue(Shown)
    const Lazy = lazyComponent(loader)
    const state = reactive({ on: false })
    const w = mount(defineComponent({ render: () => (state.on ? h(Lazy) : null) }))
    await flushPromises()
    expect(loader).not.toHaveBeenCalled()
    state.on = true
    await vi.waitFor(() => expect(w.find('[data-shown]').exists()).toBe(true))
    expect(loader).toHaveBeenCalledTimes(2)
    w.unmount()
  })

  it('gives up after the second failure', async () => {
    const loader = vi.fn().mockRejectedValue(new Error('gone'))
    const errors: unknown[] = []
    const w = mount(defineComponent({ render: () => h(lazyComponent(loader)) }), {
      global: { config: { errorHandler: (e) => void errors.push(e) } },
    })
    await vi.waitFor(() => expect(errors).toHaveLength(1))
    expect(loader).toHaveBeenCalledTimes(2)
    expect(w.text()).toBe('')
    w.unmount()
  })
})
