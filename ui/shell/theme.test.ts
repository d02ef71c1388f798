import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { applyTheme, cubicBezier, readDurationToken } from './theme'

const root = document.documentElement

/** A 2-D context that records the radius of every cut-out circle. */
function fakeCanvas() {
  const radii: number[] = []
  const ctx = {
    setTransform: vi.fn(), clearRect: vi.fn(), fillRect: vi.fn(), beginPath: vi.fn(), fill: vi.fn(),
    arc: (_x: number, _y: number, r: number) => void radii.push(r),
    globalCompositeOperation: '', fillStyle: '',
  }
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(ctx as unknown as CanvasRenderingContext2D)
  return radii
}

/** Animation frames driven by hand with a given timestamp. */
function manualFrames() {
  let queue: FrameRequestCallback[] = []
  vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => queue.push(cb))
  vi.stubGlobal('cancelAnimationFrame', vi.fn())
  return (now: number) => {
    const run = queue
    queue = []
    for (const cb of run) cb(now)
  }
}

const veils = () => document.querySelectorAll('canvas.theme-reveal-veil')

beforeEach(() => {
  root.className = ''
  root.removeAttribute('style')
  document.body.innerHTML = ''
  Object.defineProperty(window, 'innerWidth', { value: 1000, configurable: true })
  Object.defineProperty(window, 'innerHeight', { value: 600, configurable: true })
  Object.defineProperty(window, 'devicePixelRatio', { value: 1, configurable: true })
})
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
  applyTheme('light')
})

describe('applyTheme', () => {
  it.each([
    ['dark', 'dark', 'light'],
    ['light', 'light', 'dark'],
  ] as const)('sets %s without animation', (theme, has, hasNot) => {
    root.classList.add(hasNot)
    applyTheme(theme)
    expect(root.classList.contains(has)).toBe(true)
    expect(root.classList.contains(hasNot)).toBe(false)
    expect(root.classList.contains('is-theme-switching')).toBe(false)
  })

  it('cross-fades for 520 ms when animated without an origin', () => {
    vi.useFakeTimers()
    applyTheme('dark', { animate: true })
    expect(root.classList.contains('is-theme-switching')).toBe(true)
    vi.advanceTimersByTime(519)
    expect(root.classList.contains('is-theme-switching')).toBe(true)
    applyTheme('light', { animate: true })
    vi.advanceTimersByTime(519)
    expect(root.classList.contains('is-theme-switching')).toBe(true)
    vi.advanceTimersByTime(1)
    expect(root.classList.contains('is-theme-switching')).toBe(false)
    expect(root.classList.contains('light')).toBe(true)
  })
})

describe('the circular reveal', () => {
  it('paints a veil over the window, grows a circle to the far corner plus 24 px, then goes', () => {
    const radii = fakeCanvas()
    const frame = manualFrames()
    root.style.setProperty('--duration-theme', '400ms')
    root.style.setProperty('--ease-theme', 'cubic-bezier(0, 0, 1, 1)')
    applyTheme('dark', { animate: true, origin: { x: 100, y: 100 } })
    expect(veils()).toHaveLength(1)
    expect(root.classList.contains('dark')).toBe(true)
    expect(root.classList.contains('is-theme-revealing')).toBe(true)
    const final = Math.ceil(Math.hypot(900, 500) + 24)
    frame(1000)
    frame(1200)
    // ten bisection steps find the curve parameter to about 1/1000
    expect(Math.abs((radii.at(-1) ?? 0) - final / 2)).toBeLessThan(2)
    expect(veils()).toHaveLength(1)
    frame(1400)
    expect(radii.at(-1)).toBeCloseTo(final, 5)
    expect(veils()).toHaveLength(0)
    expect(root.classList.contains('is-theme-revealing')).toBe(false)
  })

  it.each([
    [1, 1000, 600],
    [2, 2000, 1200],
    [3, 2000, 1200],
  ])('with a device pixel ratio of %d the canvas is %d × %d', (ratio, w, h) => {
    fakeCanvas()
    manualFrames()
    Object.defineProperty(window, 'devicePixelRatio', { value: ratio, configurable: true })
    applyTheme('dark', { animate: true, origin: { x: 0, y: 0 } })
    const canvas = veils()[0] as HTMLCanvasElement
    expect([canvas.width, canvas.height]).toEqual([w, h])
  })

  it('a second switch cancels the first: one veil, and old frames do nothing', () => {
    const radii = fakeCanvas()
    const frame = manualFrames()
    applyTheme('dark', { animate: true, origin: { x: 10, y: 10 } })
    applyTheme('light', { animate: true, origin: { x: 10, y: 10 } })
    expect(veils()).toHaveLength(1)
    expect(root.classList.contains('light')).toBe(true)
    const painted = radii.length
    frame(0)
    frame(10_000)
    // only the second reveal paints its final circle; the first one's frames are ignored
    expect(radii.length - painted).toBe(1)
    expect(veils()).toHaveLength(0)
    applyTheme('dark', { animate: true, origin: { x: 10, y: 10 } })
    expect(veils()).toHaveLength(1)
    applyTheme('dark')
    expect(veils()).toHaveLength(0)
    expect(root.classList.contains('is-theme-revealing')).toBe(false)
  })
})

describe('theme helpers', () => {
  it.each([
    ['0.52s', 999, 520],
    ['300ms', 999, 300],
    ['2', 999, 2000],
    ['', 520, 520],
    ['fast', 520, 520],
    ['-1s', 520, 520],
  ])('reads the duration token %j', (value, fallback, ms) => {
    root.style.setProperty('--duration-test', value)
    expect(readDurationToken('--duration-test', fallback)).toBe(ms)
  })

  it('evaluates cubic-bezier curves, clamped at both ends', () => {
    const linear = cubicBezier(0, 0, 1, 1)
    expect([-1, 0, 0.25, 0.5, 1, 2].map((p) => Number(linear(p).toFixed(2)))).toEqual([0, 0, 0.25, 0.5, 1, 1])
    const theme = cubicBezier(0.45, 0, 0.15, 1)
    expect(theme(0.2)).toBeLessThan(0.2)
    expect(theme(0.8)).toBeGreaterThan(0.8)
    const samples = [0.1, 0.3, 0.5, 0.7, 0.9].map(theme)
    expect(samples).toEqual([...samples].sort((a, b) => a - b))
  })
})
