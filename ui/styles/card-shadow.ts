// The card shadow, painted from a picture of it. A blurred box-shadow is blurred again
// at every repaint that touches its box, even one wholly inside it: typing into a field
// on a card took 30 times a plain field's time in the window, painting in software. The
// picture (the shadow outside a rounded box, drawn once per theme) is laid around the
// card as a nine-slice border image, which a repaint only copies.

/** One shadow of a box-shadow list, in px. */
export interface Shadow {
  x: number
  y: number
  blur: number
  spread: number
  color: string
}

/** The radii of the cards that wear the picture (the classes card-shadow-12 and -16). */
export const PICTURED_RADII = [12, 16] as const

/** An outer box-shadow list as the browser computes it ("0px 1px 2px rgba(…)" or colour first). */
export function parseShadows(text: string): Shadow[] {
  const parts: string[] = []
  let depth = 0
  let part = ''
  for (const ch of text) {
    if (ch === '(') depth++
    if (ch === ')') depth--
    if (ch === ',' && depth === 0) {
      parts.push(part)
      part = ''
    } else part += ch
  }
  parts.push(part)
  return parts
    .map((p) => p.trim())
    .filter((p) => p !== '' && p !== 'none')
    .map((p) => {
      const color = /[a-z-]+\([^)]*\)|#[0-9a-f]{3,8}\b|\b(?!px\b)[a-z]+\b/i.exec(p)?.[0] ?? 'currentcolor'
      const [x = 0, y = 0, blur = 0, spread = 0] = p
        .replace(color, ' ')
        .trim()
        .split(/\s+/)
        .filter(Boolean)
        .map((n) => Number.parseFloat(n))
      return { x, y, blur, spread, color }
    })
}

/** How far past the box the shadows reach: three deviations of the widest blur, plus offset and spread. */
export function shadowReach(shadows: readonly Shadow[]): number {
  return Math.ceil(Math.max(0, ...shadows.map((s) => 1.5 * s.blur + Math.max(Math.abs(s.x), Math.abs(s.y)) + s.spread))) + 1
}

/**
 * The border-image value that paints `shadows` around a box of `radius` corners, or
 * undefined without a 2D canvas. The picture is of a box just larger than its corner
 * slices; each slice reaches `reach` into the box, past where its corner shapes the
 * shadow, so the stretched edges are the straight edge's shadow.
 */
export function cardShadowPicture(shadows: readonly Shadow[], radius: number, scale: number): string | undefined {
  const reach = shadowReach(shadows)
  const slice = reach + radius + reach
  const box = 2 * (radius + reach) + 2
  const size = box + 2 * reach
  const canvas = document.createElement('canvas')
  canvas.width = canvas.height = Math.ceil(size * scale)
  const ctx = canvas.getContext('2d')
  if (!ctx) return undefined
  ctx.scale(scale, scale)
  // Each shape is drawn off the canvas and only its shadow thrown onto it; the last
  // shadow of the list is the lowest. An outer shadow is not drawn under its box; a ring
  // (no blur) is drawn as the browser draws it, in one pass with the box as its hole.
  const away = 2 * size
  const shape = (grow: number, dx: number) => ctx.roundRect(reach - grow + dx, reach - grow, box + 2 * grow, box + 2 * grow, Math.max(0, radius + grow))
  for (const s of [...shadows].reverse()) {
    ctx.save()
    ctx.beginPath()
    if (s.blur === 0) {
      ctx.fillStyle = s.color
      ctx.translate(s.x, s.y)
      shape(s.spread, 0)
      ctx.translate(-s.x, -s.y)
      shape(0, 0)
      ctx.fill('evenodd')
    } else {
      ctx.shadowColor = s.color
      ctx.shadowBlur = s.blur * scale
      ctx.shadowOffsetX = (s.x + away) * scale
      ctx.shadowOffsetY = s.y * scale
      shape(s.spread, -away)
      ctx.fill()
      ctx.globalCompositeOperation = 'destination-out'
      ctx.beginPath()
      shape(0, 0)
      ctx.fill()
    }
    ctx.restore()
  }
  return `url(${canvas.toDataURL('image/png')}) ${slice * scale} / ${slice}px / ${reach}px stretch`
}

/**
 * Keeps --card-shadow-12 and --card-shadow-16 on the root the pictures of the theme's
 * --shadow-card, and marks the root data-card-shadows while they are there. Drawn again
 * when the theme classes change, once a cross-fade of the tokens has ended, and when the
 * screen's pixel density changes.
 */
export function startCardShadows(root: HTMLElement = document.documentElement): () => void {
  let drawn = ''
  const draw = () => {
    const scale = Math.min(Math.max(window.devicePixelRatio || 1, 1), 3)
    const text = getComputedStyle(root).getPropertyValue('--shadow-card')
    const key = `${scale} ${text}`
    if (key === drawn) return
    drawn = key
    const shadows = parseShadows(text)
    const pictures = PICTURED_RADII.map((r) => [r, cardShadowPicture(shadows, r, scale)] as const)
    if (shadows.length === 0 || pictures.some(([, p]) => p === undefined)) {
      delete root.dataset.cardShadows
      return
    }
    for (const [r, p] of pictures) root.style.setProperty(`--card-shadow-${r}`, p as string)
    root.dataset.cardShadows = ''
  }
  draw()
  // While the tokens cross-fade the ring's colour is the old theme's; the end draws the new.
  const classes = new MutationObserver(draw)
  classes.observe(root, { attributes: true, attributeFilter: ['class'] })
  let density: MediaQueryList | undefined
  const watchDensity = () => {
    density?.removeEventListener('change', onDensity)
    density = window.matchMedia?.(`(resolution: ${window.devicePixelRatio || 1}dppx)`)
    density?.addEventListener('change', onDensity)
  }
  const onDensity = () => {
    draw()
    watchDensity()
  }
  watchDensity()
  return () => {
    classes.disconnect()
    density?.removeEventListener('change', onDensity)
  }
}
