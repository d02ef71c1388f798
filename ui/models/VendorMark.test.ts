import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import VendorMark from './VendorMark.vue'
import { BUILTIN_MARKS, markDataUrl, vendorMarkSvg } from './icons'

describe('vendor marks', () => {
  it.each(BUILTIN_MARKS)('%s is a well-formed square SVG', (mark) => {
    const doc = new DOMParser().parseFromString(vendorMarkSvg[mark], 'image/svg+xml')
    expect(doc.getElementsByTagName('parsererror')).toHaveLength(0)
    expect(doc.documentElement.getAttribute('viewBox')).toBe('0 0 24 24')
    expect(doc.documentElement.children.length).toBeGreaterThan(1)
  })

  it('draws every mark differently', () => {
    expect(new Set(Object.values(vendorMarkSvg)).size).toBe(BUILTIN_MARKS.length)
  })

  it.each([
    [{ kind: 'mark', mark: 'kling' }, markDataUrl('kling'), ''],
    [{ kind: 'url', url: 'https://cdn.x/i.png' }, 'https://cdn.x/i.png', ''],
    [{ kind: 'letter', letter: 'Q' }, undefined, 'Q'],
  ] as const)('renders %j', (icon, src, letter) => {
    const w = mount(VendorMark, { props: { icon, label: 'Quasar' } })
    const img = w.find('img')
    expect(img.exists() ? img.attributes('src') : undefined).toBe(src)
    expect(w.text()).toBe(letter)
  })

  it('falls back to the letter when a remote image fails', async () => {
    const w = mount(VendorMark, { props: { icon: { kind: 'url', url: 'https://cdn.x/i.png' }, label: 'zeta' } })
    await w.find('img').trigger('error')
    expect(w.find('img').exists()).toBe(false)
    expect(w.text()).toBe('Z')
  })
})
