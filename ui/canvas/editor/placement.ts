// Where a node added by a click lands: the free spot nearest the middle of what the pane
// shows, clear of the nodes there and of what floats over the pane (the inspector, the
// minimap), with room kept below each card for what a run shows on it. Everything is in
// screen pixels; the caller turns the spot into the graph's own. And where cards go when
// a run has made some taller than that room: the cards they now reach move down.
import type { ItemKind } from '../engine'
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

/** A box in the way; `room` is how much taller it may grow downwards in a run. */
export type Taken = Box & { room?: number }

/**
 * The top left of a `size` box inside `view` that touches none of `taken` (each kept `gap`
 * away), the one nearest the view's middle; among those, first the ones that still touch
 * none once every card, the new one too, has grown by its `room`. With no place free now,
 * the place inside the view that covers the least of them.
 */
export function freeSpot(view: Box, taken: readonly Taken[], size: { width: number; height: number; room?: number }, gap = 20): Spot {
  const around = (b: Box, room = 0) => ({ x: b.x - gap, y: b.y - gap, width: b.width + 2 * gap, height: b.height + room + 2 * gap })
  const now = taken.map((b) => around(b))
  const later = taken.map((b) => around(b, b.room))
  const cx = view.x + (view.width - size.width) / 2
  const cy = view.y + (view.height - size.height) / 2
  const maxX = view.x + Math.max(0, view.width - size.width)
  const maxY = view.y + Math.max(0, view.height - size.height)
  let best: { spot: Spot; covered: number; coveredLater: number; dist: number } | null = null
  const reach = Math.ceil(Math.max(view.width, view.height) / 2 / STEP) + 1
  for (let i = -reach; i <= reach; i++) {
    for (let j = -reach; j <= reach; j++) {
      const x = Math.min(maxX, Math.max(view.x, cx + i * STEP))
      const y = Math.min(maxY, Math.max(view.y, cy + j * STEP))
      const box = { x, y, width: size.width, height: size.height }
      const tall = { ...box, height: box.height + (size.room ?? 0) }
      const covered = now.reduce((sum, b) => sum + overlap(box, b), 0)
      const coveredLater = later.reduce((sum, b) => sum + overlap(tall, b), 0)
      const dist = (x - cx) ** 2 + (y - cy) ** 2
      const better =
        !best ||
        covered < best.covered ||
        (covered === best.covered && (coveredLater < best.coveredLater || (coveredLater === best.coveredLater && dist < best.dist)))
      if (better) best = { spot: { x, y }, covered, coveredLater, dist }
    }
  }
  return best?.spot ?? { x: cx, y: cy }
}

// What a run adds under a card's ports (the card's own style): up to two rows of picture
// thumbnails, or four lines of text, and one line of its error, warning or receipt.
const PICTURES_ROOM = 208
const TEXT_ROOM = 80
const NOTE_ROOM = 44

/** How much taller a card whose outputs carry `kinds` may grow in a run, at zoom 1. */
export function runRoom(kinds: readonly ItemKind[]): number {
  return (kinds.includes('image') ? PICTURES_ROOM : kinds.includes('text') ? TEXT_ROOM : 0) + NOTE_ROOM
}

/** A card of the canvas at its place in the graph, with its height now. */
export interface Card extends Box {
  id: string
}

/**
 * The new tops of the cards that must move so that no card covers another after some grew
 * downwards (`before`: the heights the grown cards had): going down the canvas, a card
 * that lay clear below one that grew or moved, and is now within `gap` of it, moves to
 * `gap` under it. Nothing moves sideways, and cards that already overlapped stay.
 */
export function makeRoom(cards: readonly Card[], before: ReadonlyMap<string, number>, gap = 20): Map<string, number> {
  const order = [...cards].sort((a, b) => a.y - b.y || a.x - b.x)
  const top = new Map<string, number>()
  const moved = new Map<string, number>()
  const changed = (c: Card) => moved.has(c.id) || (before.get(c.id) ?? c.height) < c.height
  for (const [i, c] of order.entries()) {
    let y = c.y
    for (const a of order.slice(0, i)) {
      const across = a.x < c.x + c.width && c.x < a.x + a.width
      const clearBefore = c.y >= a.y + (before.get(a.id) ?? a.height)
      if (!across || !clearBefore || a.y >= c.y || !changed(a)) continue
      y = Math.max(y, top.get(a.id)! + a.height + gap)
    }
    top.set(c.id, y)
    if (y !== c.y) moved.set(c.id, y)
  }
  return moved
}
