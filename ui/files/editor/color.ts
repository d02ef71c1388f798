// Colours of the colour wheel: "#RRGGBB" in capitals, hue, saturation and value, and
// the typed hexadecimal field.

export interface Hsv {
  /** 0 … 360, 0 at the top of the ring. */
  h: number
  /** 0 … 100 */
  s: number
  /** 0 … 100 */
  v: number
}

/** Three or six hexadecimal digits, with or without "#", as "#RRGGBB"; null otherwise. */
export function parseHexColor(text: string): string | null {
  const m = /^#?([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(text.trim())
  if (!m) return null
  const digits = m[1].length === 3 ? [...m[1]].map((d) => d + d).join('') : m[1]
  return `#${digits.toUpperCase()}`
}

const hex2 = (n: number) => Math.round(Math.min(255, Math.max(0, n))).toString(16).padStart(2, '0').toUpperCase()

export function hsvToHex({ h, s, v }: Hsv): string {
  const sat = Math.min(100, Math.max(0, s)) / 100
  const val = Math.min(100, Math.max(0, v)) / 100
  const hue = (((h % 360) + 360) % 360) / 60
  const c = val * sat
  const x = c * (1 - Math.abs((hue % 2) - 1))
  const [r, g, b] =
    hue < 1 ? [c, x, 0] : hue < 2 ? [x, c, 0] : hue < 3 ? [0, c, x] : hue < 4 ? [0, x, c] : hue < 5 ? [x, 0, c] : [c, 0, x]
  const m = val - c
  return `#${hex2((r + m) * 255)}${hex2((g + m) * 255)}${hex2((b + m) * 255)}`
}

/** The colour's hue, saturation and value; a grey keeps the hue it is given. */
export function hexToHsv(hex: string, keepHue = 0): Hsv {
  const parsed = parseHexColor(hex) ?? '#000000'
  const [r, g, b] = [1, 3, 5].map((i) => Number.parseInt(parsed.slice(i, i + 2), 16) / 255)
  const max = Math.max(r, g, b)
  const d = max - Math.min(r, g, b)
  let h = keepHue
  if (d > 0) {
    if (max === r) h = 60 * (((g - b) / d) % 6)
    else if (max === g) h = 60 * ((b - r) / d + 2)
    else h = 60 * ((r - g) / d + 4)
    if (h < 0) h += 360
  }
  return { h, s: max === 0 ? 0 : (d / max) * 100, v: max * 100 }
}

/** The hue at a point dx, dy from the ring's centre: 0° at the top, growing clockwise. */
export function hueAt(dx: number, dy: number): number {
  const deg = (Math.atan2(dx, -dy) * 180) / Math.PI
  return (deg + 360) % 360
}

/** Saturation and value at x, y inside a square of the given side. */
export function saturationValueAt(x: number, y: number, side: number): { s: number; v: number } {
  const clamp = (n: number) => Math.min(1, Math.max(0, n))
  return { s: clamp(x / side) * 100, v: (1 - clamp(y / side)) * 100 }
}
