// Where the peers stand on the radar: a layout that depends only on the set of ids and
// the stage size, so dots keep their places when the list arrives in another order.
export interface Point {
  x: number
  y: number
}

export interface RadarLayout {
  peerSize: number
  orbit: number
  points: Map<string, Point>
}

export const LABEL_WIDTH = 84
export const LABEL_HEIGHT = 18
const INNER_RADIUS = 124
const ROUNDS = 120

/** 32-bit FNV-1a over the UTF-16 code units, scaled to 0..1. */
export function radarHash(text: string): number {
  let h = 2166136261
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i)
    h = Math.imul(h, 16777619) >>> 0
  }
  return h / 4294967295
}

export function peerSizeFor(n: number): number {
  if (n <= 8) return 64
  if (n <= 16) return 56
  if (n <= 28) return 48
  return 42
}

export function layoutRadar(w: number, h: number, ids: readonly string[]): RadarLayout {
  const n = ids.length
  const peerSize = peerSizeFor(n)
  const boxW = Math.max(peerSize, LABEL_WIDTH) + 12
  const boxH = peerSize + LABEL_HEIGHT + 14
  const ux = Math.max(60, w / 2 - boxW / 2)
  const uy = Math.max(60, h / 2 - boxH / 2)
  const orbit = Math.max(168, Math.max(w, h) / 2)
  const points = new Map<string, Point>()
  if (n === 0 || w < 80 || h < 80) return { peerSize, orbit, points }

  const keep = (p: Point): void => {
    const d = Math.hypot(p.x, p.y)
    if (d > 0 && d < INNER_RADIUS) {
      p.x = (p.x / d) * INNER_RADIUS
      p.y = (p.y / d) * INNER_RADIUS
    }
    p.x = Math.min(ux, Math.max(-ux, p.x))
    p.y = Math.min(uy, Math.max(-uy, p.y))
  }

  const hashed = [...ids].map((id) => ({ id, hash: radarHash(id) }))
  hashed.sort((a, b) => a.hash - b.hash || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0))
  const placed = hashed.map(({ id }) => {
    const a = radarHash(`${id}:a`) * 2 * Math.PI
    const t = 0.2 + radarHash(`${id}:t`) * 0.8
    const jx = (radarHash(`${id}:x`) - 0.5) * ux * 0.36
    const jy = (radarHash(`${id}:y`) - 0.5) * uy * 0.36
    const p = { id, x: Math.cos(a) * ux * t + jx, y: Math.sin(a) * uy * t + jy }
    keep(p)
    return p
  })

  for (let round = 0; round < ROUNDS; round++) {
    for (const p of placed) keep(p)
    for (let i = 0; i < placed.length; i++) {
      for (let j = i + 1; j < placed.length; j++) {
        const p = placed[i]
        const q = placed[j]
        const dx = q.x - p.x
        const dy = q.y - p.y
        const ox = boxW - Math.abs(dx)
        const oy = boxH - Math.abs(dy)
        if (ox <= 0 || oy <= 0) continue
        const d = Math.hypot(dx, dy)
        if (d < 0.5) {
          const b = radarHash(p.id + q.id) * 2 * Math.PI
          p.x -= Math.cos(b) * 8
          p.y -= Math.sin(b) * 8
          q.x += Math.cos(b) * 8
          q.y += Math.sin(b) * 8
        } else {
          const push = Math.min(ox, oy) / 2 + 2
          p.x -= (dx / d) * push
          p.y -= (dy / d) * push
          q.x += (dx / d) * push
          q.y += (dy / d) * push
        }
      }
    }
  }
  for (const p of placed) {
    keep(p)
    points.set(p.id, { x: Math.round(p.x), y: Math.round(p.y) })
  }
  return { peerSize, orbit, points }
}
