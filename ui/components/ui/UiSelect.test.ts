import { describe, expect, it } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { defineComponent, h, ref } from 'vue'
import UiSelect from './UiSelect.vue'
import { mountInFrame } from './testing/in-frame'

const options = [
  { value: 'a', label: '甲' },
  { value: 'b', label: '乙' },
  { value: 'c', label: '丙' },
]

describe('UiSelect', () => {
  it('shows the bound value, and a choice made by keyboard in the opened list goes back through v-model', async () => {
    const chosen = ref('a')
    const { frame } = mountInFrame(
      defineComponent({
        setup: () => () => h(UiSelect, { options, modelValue: chosen.value, 'onUpdate:modelValue': (v: string) => (chosen.value = v), 'data-pick': '' }),
      }),
      {},
    )
    expect(frame.get('[data-pick]').text()).toBe('甲')
    chosen.value = 'c'
    await flushPromises()
    expect(frame.get('[data-pick]').text()).toBe('丙')

    await frame.get('[data-pick]').trigger('keydown', { key: 'Enter' })
    await flushPromises()
    const item = [...document.body.querySelectorAll('[role="option"]')].find((o) => o.textContent?.includes('乙')) as HTMLElement
    item.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }))
    await flushPromises()
    expect(chosen.value).toBe('b')
    expect(frame.get('[data-pick]').text()).toBe('乙')
    frame.unmount()
  })
})
