// An icon drawn as a CSS mask of its lucide glyph: one empty element and no SVG tree per
// use, for views that repeat icons by the hundred (a grid row draws about 25). Each glyph
// is rendered once and kept as a data URL; the element paints in currentColor.
import { createVNode, render, type Component } from 'vue'

export type MaskIconStyle = Readonly<Record<'--mask-icon' | 'width' | 'height', string>>

const urls = new Map<Component, string>()

function urlOf(icon: Component): string {
  let url = urls.get(icon)
  if (url === undefined) {
    const box = document.createElement('div')
    render(createVNode(icon, { size: 24 }), box)
    url = `url("data:image/svg+xml,${encodeURIComponent(box.innerHTML)}")`
    render(null, box)
    urls.set(icon, url)
  }
  return url
}

/** The style of an element with the class `mask-icon` that shows `icon` at `size` px. */
export function maskIcon(icon: Component, size: number): MaskIconStyle {
  return { '--mask-icon': urlOf(icon), width: `${size}px`, height: `${size}px` }
}
