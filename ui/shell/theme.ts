// Applying the light or dark theme to the document: plain, cross-faded, or wiped away
// by a growing circle (the reveal) centred where the user clicked.
import type { Theme } from '@/platform/appearance'

export interface ApplyThemeOptions {
  animate?: boolean
  origin?: { x: number; y: number }
}

const SWITCH_CLASS = 'is-theme-switching'
const REVEAL_CLASS = 'is-theme-revealing'
const SWITCH_MS = 520

let switchTimer: ReturnType<typeof setTimeout> | undefined
let revealGeneration = 0
let reveal: { canvas: HTMLCanvasElement; frame: number | undefined } | undefined

function root(): HTMLElement {
  return document.documentElement
}

/** A duration token in ms: "…ms" is milliseconds, any other number seconds. */
export function readDurationToken(name: string, fallbackMs: number): number {
  const raw = getComputedStyle(root()).getPropertyValue(name).trim()
  if (raw === '') return fallbackMs
  const ms = raw.endsWith('ms')
  const n = Number.parseFloat(raw)
  if (!Number.isFinite(n) || n < 0) return fallbackMs
  return ms ? n : n * 1000
}

function readEase(): [number, number, number, number] {
  const raw = getComputedStyle(root()).getPropertyValue('--ease-theme')
  const m = /cubic-bezier\(\s*([^,]+),([^,]+),([^,]+),([^)]+)\)/.exec(raw)
  if (m) {
    const nums = m.slice(1, 5).map((t) => Number.parseFloat(t))
    if (nums.every(Number.isFinite)) return nums as [number, number, number, number]
  }
  return [0.45, 0, 0.15, 1]
}

/** A CSS cubic-bezier curve from (0,0) to (1,1); t is found by ten bisection steps on x. */
export function cubicBezier(x1: number, y1: number, x2: number, y2: number): (p: number) => number {
  const coord = (t: number, a: number, b: number) => 3 * (1 - t) * (1 - t) * t * a + 3 * (1 - t) * t * t * b + t * t * t
  return (p: number) => {
    if (!(p > 0)) return 0
    if (p >= 1) return 1
    let lo = 0
    let hi = 1
    let t = p
    for (let i = 0; i < 10; i++) {
      t = (lo + hi) / 2
      if (coord(t, x1, x2) < p) lo = t
      else hi = t
    }
    t = (lo + hi) / 2
    return coord(t, y1, y2)
  }
}

function setThemeClasses(theme: Theme): void {
  const el = root()
  el.classList.toggle('dark', theme === 'dark')
  el.classList.toggle('light', theme === 'light')
}

function cancelReveal(): void {
  revealGeneration++
  if (!reveal) return
  if (reveal.frame !== undefined) cancelAnimationFrame(reveal.frame)
  reveal.canvas.remove()
  reveal = undefined
  root().classList.remove(REVEAL_CLASS)
}

export function applyTheme(theme: Theme, options: ApplyThemeOptions = {}): void {
  if (switchTimer !== undefined) clearTimeout(switchTimer)
  switchTimer = undefined
  root().classList.remove(SWITCH_CLASS)
  if (!options.animate) {
    cancelReveal()
    setThemeClasses(theme)
  } else if (options.origin) {
    runReveal(theme, options.origin)
  } else {
    cancelReveal()
    root().classList.add(SWITCH_CLASS)
    switchTimer = setTimeout(() => {
      switchTimer = undefined
      root().classList.remove(SWITCH_CLASS)
    }, SWITCH_MS)
    setThemeClasses(theme)
  }
}

function viewportSize(): { w: number; h: number } {
  const vv = window.visualViewport
  return {
    w: Math.max(window.innerWidth, vv?.width ?? 0),
    h: Math.max(window.innerHeight, vv?.height ?? 0),
  }
}

function runReveal(theme: Theme, origin: { x: number; y: number }): void {
  const oldColour = getComputedStyle(root()).getPropertyValue('--background').trim() || '#f2f2f7'
  const duration = readDurationToken('--duration-theme', 520)
  const ease = cubicBezier(...readEase())

  cancelReveal()
  const generation = revealGeneration

  const { w, h } = viewportSize()
  const ratio = Math.min(window.devicePixelRatio || 1, 2)
  const canvas = document.createElement('canvas')
  canvas.className = 'theme-reveal-veil'
  canvas.setAttribute('aria-hidden', 'true')
  canvas.width = Math.max(1, Math.round(w * ratio))
  canvas.height = Math.max(1, Math.round(h * ratio))
  const ctx = canvas.getContext('2d')
  if (!ctx) {
    setThemeClasses(theme)
    return
  }
  const corners = [
    [0, 0],
    [w, 0],
    [0, h],
    [w, h],
  ]
  const finalRadius = Math.ceil(Math.max(...corners.map(([cx, cy]) => Math.hypot(cx - origin.x, cy - origin.y))) + 24)

  const paint = (radius: number) => {
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0)
    ctx.globalCompositeOperation = 'source-over'
    ctx.clearRect(0, 0, w, h)
    ctx.fillStyle = oldColour
    ctx.fillRect(0, 0, w, h)
    if (radius > 0) {
      ctx.globalCompositeOperation = 'destination-out'
      ctx.beginPath()
      ctx.arc(origin.x, origin.y, radius, 0, Math.PI * 2)
      ctx.fill()
    }
  }

  paint(0)
  document.body.appendChild(canvas)
  root().classList.add(REVEAL_CLASS)
  setThemeClasses(theme)
  reveal = { canvas, frame: undefined }
  const current = reveal

  let start: number | undefined
  const step = (now: number) => {
    if (generation !== revealGeneration) return
    start ??= now
    const progress = duration > 0 ? Math.min(1, (now - start) / duration) : 1
    paint(finalRadius * ease(progress))
    if (progress >= 1) {
      canvas.remove()
      root().classList.remove(REVEAL_CLASS)
      if (reveal === current) reveal = undefined
      return
    }
    current.frame = requestAnimationFrame(step)
  }
  current.frame = requestAnimationFrame(step)
}
