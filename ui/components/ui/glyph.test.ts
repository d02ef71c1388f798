import { describe, expect, it } from 'vitest'
import { defineComponent, h, nextTick, ref, withDirectives } from 'vue'
import { mount } from '@vue/test-utils'
import { Ellipsis, Star } from 'lucide-vue-next'
import { vGlyph, type Glyph } from './glyph'

const star: Glyph = { icon: Star, size: 13 }
const starOn: Glyph = { icon: Star, size: 13, props: { fill: 'currentColor' } }
const more: Glyph = { icon: Ellipsis, size: 15 }

describe('v-glyph', () => {
  it('fills each element with its own copy of the glyph, and follows a change of glyph', async () => {
    const on = ref(false)
    const Two = defineComponent(() => () => h('div', [
      withDirectives(h('button', { class: 'a' }), [[vGlyph, on.value ? starOn : star]]),
      withDirectives(h('button', { class: 'b' }), [[vGlyph, more]]),
      withDirectives(h('button', { class: 'c' }), [[vGlyph, more]]),
    ]))
    const w = mount(Two)
    const svg = (c: string) => w.find(`.${c}`).element.firstElementChild as SVGElement
    expect(svg('a').tagName).toBe('svg')
    expect([svg('a').getAttribute('width'), svg('a').getAttribute('fill')]).toEqual(['13', 'none'])
    expect(svg('b').getAttribute('width')).toBe('15')
    expect(svg('b').querySelectorAll('circle')).toHaveLength(3)
    expect(svg('b')).not.toBe(svg('c'))
    on.value = true
    await nextTick()
    expect(w.find('.a').element.children).toHaveLength(1)
    expect(svg('a').getAttribute('fill')).toBe('currentColor')
  })
})
