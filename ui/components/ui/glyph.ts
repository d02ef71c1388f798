// An icon as a copy of its lucide glyph's SVG, made once per icon, size and drawing, for
// views that mount icons by the screenful (a jump of a long list's scroll bar): each use
// costs one clone, where a component builds its SVG tree anew, and paints as the SVG it
// is, where a mask image of it paints the whole SVG image again at each use.
import { createVNode, render, type Component, type Directive } from 'vue'

export interface Glyph {
  icon: Component
  size: number
  /** Passed to the icon, e.g. a stroke width, or a fill for a glyph drawn filled. */
  props?: Readonly<Record<string, unknown>>
}

const made = new WeakMap<Glyph, Element>()

function svgOf(glyph: Glyph): Element {
  let svg = made.get(glyph)
  if (!svg) {
    const box = document.createElement('div')
    render(createVNode(glyph.icon, { size: glyph.size, ...glyph.props }), box)
    svg = box.firstElementChild!.cloneNode(true) as Element
    render(null, box)
    made.set(glyph, svg)
  }
  return svg
}

/**
 * `v-glyph="g"` fills the element with the glyph `g`, a constant of the caller (it is made
 * once per object).
 */
export const vGlyph: Directive<Element, Glyph> = {
  mounted(el, { value }) {
    el.replaceChildren(svgOf(value).cloneNode(true))
  },
  updated(el, { value, oldValue }) {
    if (value !== oldValue) el.replaceChildren(svgOf(value).cloneNode(true))
  },
}
