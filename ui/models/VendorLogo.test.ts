import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import VendorLogo from './VendorLogo.vue'
import { BUILTIN_MARKS, INK_MARKS, vendorMarkSvg } from './icons'

describe('vendor marks', () => {
  it.each(BUILTIN_MARKS)('%s is a well-formed square SVG', (mark) => {
    const doc = new DOMParser().parseFromString(vendorMarkSvg[mark], 'image/svg+xml')
    expect(doc.getElementsByTagName('parsererror')).toHaveLength(0)
    expect(doc.documentElement.getAttribute('viewBox')).toBe('0 0 24 24')
    expect(doc.documentElement.children.length).toBeGreaterThan(1)
  })

  it('draws every mark differently; the ink marks only in the text colour', () => {
    expect(new Set(Object.values(vendorMarkSvg)).size).toBe(BUILTIN_MARKS.length)
    for (const mark of BUILTIN_MARKS) {
      const svg = vendorMarkSvg[mark]
      if (INK_MARKS.includes(mark)) expect(svg.match(/#[0-9a-f]{3,6}/gi)).toBeNull()
      else expect(svg).toContain('<rect')
    }
  })
})

describe('VendorLogo', () => {
  it.each([
    ['a mark id', { icon: 'kling' }, { mark: 'kling', ink: true }],
    ['"Wan" as the qwen mark', { icon: 'Wan' }, { mark: 'qwen', ink: false }],
    ['a resolved mark', { icon: { kind: 'mark', mark: 'gpt' } }, { mark: 'gpt', ink: false }],
    ['an https URL', { icon: 'https://cdn.x/i.png' }, { src: 'https://cdn.x/i.png' }],
    ['a data URL falls to the letter of the label', { icon: 'data:image/png;base64,AA', label: 'quasar' }, { letter: 'Q' }],
    ['no icon: the vendor letter', { vendor: 'relay' }, { letter: 'R' }],
    ['nothing at all', {}, { letter: '?' }],
  ] as const)('renders %s', (_n, props, want) => {
    const w = mount(VendorLogo, { props: props as Record<string, unknown> })
    if ('mark' in want) {
      const el = w.get('[data-mark]')
      expect(el.attributes('data-mark')).toBe(want.mark)
      expect(el.classes().includes('is-ink')).toBe(want.ink)
      expect(el.find('svg').exists()).toBe(true)
    } else if ('src' in want) {
      expect(w.get('img').attributes('src')).toBe(want.src)
    } else {
      expect(w.get('[data-letter]').text()).toBe(want.letter)
    }
  })

  it('sizes sm and md', () => {
    expect(mount(VendorLogo, { props: { icon: 'gpt', size: 'sm' } }).get('[data-mark]').attributes('style')).toContain('16px')
    expect(mount(VendorLogo, { props: { icon: 'gpt' } }).get('[data-mark]').attributes('style')).toContain('22px')
  })

  it('falls back to the letter when a remote image fails', async () => {
    const w = mount(VendorLogo, { props: { icon: { kind: 'url', url: 'https://cdn.x/i.png' }, label: 'zeta' } })
    await w.get('img').trigger('error')
    expect(w.find('img').exists()).toBe(false)
    expect(w.get('[data-letter]').text()).toBe('Z')
  })
})
