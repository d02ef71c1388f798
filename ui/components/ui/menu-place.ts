// Where a menu opened from a button goes: under it, or over it when only that side has
// room, kept EDGE px inside the window.

const EDGE = 8
const GAP = 4

export interface Rect {
  left: number
  top: number
  right: number
  bottom: number
}

export function placeMenu(
  anchor: Rect,
  menu: { width: number; height: number },
  win: { width: number; height: number },
  align: 'start' | 'end',
): { x: number; y: number } {
  const clamp = (v: number, max: number) => Math.max(EDGE, Math.min(v, max))
  const x = clamp(align === 'start' ? anchor.left : anchor.right - menu.width, win.width - EDGE - menu.width)
  const below = anchor.bottom + GAP
  const above = anchor.top - GAP - menu.height
  const roomBelow = win.height - EDGE - below
  const roomAbove = anchor.top - GAP - EDGE
  const y = roomBelow >= menu.height || roomBelow >= roomAbove ? below : above
  return { x, y: clamp(y, win.height - EDGE - menu.height) }
}
