import { describe, expect, it } from 'vitest'
import { editorFitScale, surfaceSize } from './geometry'

describe('editor fit', () => {
  it.each([
    ['a wide picture fits the width', 800, 600, 1600, 900, 0.5, [800, 450]],
    ['a tall picture fits the height', 800, 600, 1000, 2000, 0.3, [300, 600]],
    ['a small picture is scaled up to fill', 800, 600, 100, 100, 6, [600, 600]],
    ['a stage below 160 px counts as 160', 40, 10, 320, 320, 0.5, [160, 160]],
    ['a 1-pixel line keeps at least 1 px', 800, 600, 8000, 1, 0.1, [800, 1]],
  ])('%s', (_n, sw, sh, w, h, scale, surface) => {
    const s = editorFitScale(sw, sh, w, h)
    expect(s).toBeCloseTo(scale, 10)
    const size = surfaceSize(w, h, s)
    expect([size.width, size.height]).toEqual(surface)
  })
})
