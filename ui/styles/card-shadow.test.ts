import { afterEach, describe, expect, it, vi } from 'vitest'
import { parseShadows, startCardShadows } from './card-shadow'

const LIGHT = '0 0 0 1px rgba(60, 60, 67, 0.12), 0 1px 2px rgb(0 0 0 / 0.04), 0 8px 24px rgb(0 0 0 / 0.05)'
const DARK = '0 0 0 1px rgb(255 255 255 / 0.08), 0 1px 2px rgb(0 0 0 / 0.4), 0 8px 24px rgb(0 0 0 / 0.35)'

describe('parseShadows', () => {
  it.each([
    ['the token as written', LIGHT, [
      { x: 0, y: 0, blur: 0, spread: 1, color: 'rgba(60, 60, 67, 0.12)' },
      { x: 0, y: 1, blur: 2, spread: 0, color: 'rgb(0 0 0 / 0.04)' },
      { x: 0, y: 8, blur: 24, spread: 0, color: 'rgb(0 0 0 / 0.05)' },
    ]],
    ['the colour first, as box-shadow computes', 'rgba(0, 0, 0, 0.1) 0px 1px 3px 0px, #3c3c431f -2px 0px 0px 1px', [
      { x: 0, y: 1, blur: 3, spread: 0, color: 'rgba(0, 0, 0, 0.1)' },
      { x: -2, y: 0, blur: 0, spread: 1, color: '#3c3c431f' },
    ]],
    ['none', 'none', []],
    ['nothing', '  ', []],
  ])('reads %s', (_what, text, shadows) => {
    expect(parseShadows(text)).toEqual(shadows)
  })
})

/** A 2D context that notes the shadows thrown and the shapes filled; its picture names the shadows. */
function recordingCanvas() {
  const blurs: number[] = []
  const ctx = {
    scale: vi.fn(), save: vi.fn(), restore: vi.fn(), translate: vi.fn(), beginPath: vi.fn(), roundRect: vi.fn(), fill: vi.fn(),
    globalCompositeOperation: '', fillStyle: '', shadowColor: '', shadowOffsetX: 0, shadowOffsetY: 0,
    set shadowBlur(b: number) {
      blurs.push(b)
    },
  }
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(ctx as unknown as CanvasRenderingContext2D)
  vi.spyOn(HTMLCanvasElement.prototype, 'toDataURL').mockImplementation(function (this: HTMLCanvasElement) {
    return `data:image/png;base64,${this.width}-${blurs.join('-')}`
  })
  return blurs
}

describe('startCardShadows', () => {
  let stop: (() => void) | undefined
  const root = document.documentElement
  afterEach(() => {
    stop?.()
    vi.restoreAllMocks()
    vi.unstubAllGlobals()
    root.removeAttribute('style')
    root.removeAttribute('class')
    delete root.dataset.cardShadows
  })

  it('lays the picture around each radius, reaching as far as the widest blur does', () => {
    recordingCanvas()
    root.style.setProperty('--shadow-card', LIGHT)
    stop = startCardShadows()
    expect(root.dataset.cardShadows).toBe('')
    // 3 deviations of a 24 px blur plus its 8 px offset, and a pixel: 45 px past the box; each
    // slice reaches as far into it past the corner.
    expect(root.style.getPropertyValue('--card-shadow-16')).toMatch(/^url\(data:image\/png;base64,[^)]*\) 106 \/ 106px \/ 45px stretch$/)
    expect(root.style.getPropertyValue('--card-shadow-12')).toMatch(/\) 102 \/ 102px \/ 45px stretch$/)
  })

  it('draws at the pixel density, with the slices in its pixels', () => {
    const blurs = recordingCanvas()
    vi.stubGlobal('devicePixelRatio', 2)
    root.style.setProperty('--shadow-card', LIGHT)
    stop = startCardShadows()
    expect(root.style.getPropertyValue('--card-shadow-16')).toMatch(/\) 212 \/ 106px \/ 45px stretch$/)
    // The ring is filled, not thrown; the blurs are in the canvas's pixels.
    expect(blurs.slice(0, 2)).toEqual([48, 4])
  })

  it('is drawn again when the theme classes change, and only then', async () => {
    const blurs = recordingCanvas()
    root.style.setProperty('--shadow-card', LIGHT)
    stop = startCardShadows()
    const light = root.style.getPropertyValue('--card-shadow-16')
    const drawn = blurs.length
    root.style.setProperty('--shadow-card', DARK.replace('24px', '30px'))
    root.classList.add('dark')
    await Promise.resolve()
    expect(root.style.getPropertyValue('--card-shadow-16')).not.toBe(light)
    const dark = blurs.length
    expect(dark).toBeGreaterThan(drawn)
    root.classList.add('is-theme-switching')
    await Promise.resolve()
    expect(blurs.length).toBe(dark)
  })

  it('leaves the box-shadow in place without a 2D canvas', () => {
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null)
    root.style.setProperty('--shadow-card', LIGHT)
    stop = startCardShadows()
    expect(root.dataset.cardShadows).toBeUndefined()
    expect(root.style.getPropertyValue('--card-shadow-16')).toBe('')
  })
})
