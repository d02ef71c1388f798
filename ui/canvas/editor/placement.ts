// Where a node added by a click lands: the free spot nearest the middle of what the pane
// shows, clear of the nodes there and of what floats over the pane (the inspector, the
// minimap). Everything is in screen pixels; the caller turns the spot into the graph's own.
export interface Box {
  x: number
  y: number
  width: number
  height: number
}

export interface Spot {
  x: number
  y: number
}

const STEP = 16

function overlap(a: Box, b: Box): number {
  const w = Math.min(a.x + a.width, b.x + b.width) - Math.max(a.x, b.x)
  const h = Math.min(a.y + a.height, b.y + b.height) - Math.max(a.y, b.y)
  return w > 0 && h > 0 ? w * h : 0
}

/**
 * The top left of a `size` box inside `view` that touches none of `taken` (each kept `gap`
 * away), the one nearest the view's middle. With no such place, the place inside the view
 * that covers the least of them.
 */
export function freeSpot(view: Box, taken: readonly Box[], size: { width: number; height: number }, gap = 20): Spot {
  const grown = taken.map((b) => ({ x: b.x - gap, y: b.y - gap, width: b.width + 2 * gap, height: b.height + 2 * gap }))
  const cx = view.x + (view.width - size.width) / 2
  const cy = view.y + (view.height - size.height) / 2
  const maxX = view.x + Math.max(0, view.width - size.width)
  const maxY = view.y + Math.max(0, view.height - size.height)
  let best: { spot: Spot; covered: number; dist: number } | null = null
  const reach = Math.ceil(Math.max(view.width, view.height) / 2 / STEP) + 1
  for (let i = -reach; i <= reach; i++) {
    for (let j = -reach; j <= reach; j++) {
      const x = Math.min(maxX, Math.max(view.x, cx + i * STEP))
      const y = Math.min(maxY, Math.max(view.y, cy + j * STEP))
      const box = { x, y, ...size }
      const covered = grown.reduce((sum, b) => sum + overlap(box, b), 0)
      const dist = (x - cx) ** 2 + (y - cy) ** 2
      if (!best || covered < best.covered || (covered === best.covered && dist < best.dist)) best = { spot: { x, y }, covered, dist }
    }
  }
  return best?.spot ?? { x: cx, y: cy }
}
