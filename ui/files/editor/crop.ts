// The crop box, in picture pixels: ratios, the centred box of a ratio, moving and
// resizing it by its handles, typed sizes, and the whole-pixel region an export takes.
import { EDITOR_FREE_RATIO } from './texts'

export interface CropRect {
  x: number
  y: number
  width: number
  height: number
}

export interface CropRatio {
  label: string
  /** Width to height; null for the free ratio. */
  value: number | null
}

export const CROP_RATIOS: readonly CropRatio[] = [
  { label: EDITOR_FREE_RATIO, value: null },
  ...(
    [
      [1, 1],
      [4, 3],
      [3, 4],
      [16, 9],
      [9, 16],
      [3, 2],
      [2, 3],
    ] as const
  ).map(([w, h]) => ({ label: `${w}:${h}`, value: w / h })),
]

/** A side never gets shorter than this, unless the picture itself is. */
export const MIN_CROP_SIDE = 24

export type CropHandle = 'nw' | 'ne' | 'sw' | 'se' | 'n' | 's' | 'w' | 'e'

export const CROP_HANDLES: readonly CropHandle[] = ['nw', 'ne', 'sw', 'se', 'n', 's', 'w', 'e']

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v))

export function wholePicture(width: number, height: number): CropRect {
  return { x: 0, y: 0, width, height }
}

export function isWholePicture(rect: CropRect, width: number, height: number): boolean {
  return rect.x === 0 && rect.y === 0 && rect.width === width && rect.height === height
}

export function sameRect(a: CropRect, b: CropRect): boolean {
  return a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height
}

/** Whole pixels, each edge rounded on its own so the box stays inside the picture. */
function rounded(left: number, top: number, right: number, bottom: number): CropRect {
  const x = Math.round(left)
  const y = Math.round(top)
  return { x, y, width: Math.round(right) - x, height: Math.round(bottom) - y }
}

/** The largest box of the ratio centred on the picture; the whole picture for no ratio. */
export function centeredCropRect(ratio: number | null, width: number, height: number): CropRect {
  if (ratio === null) return wholePicture(width, height)
  let w = width
  let h = width / ratio
  if (h > height) {
    h = height
    w = height * ratio
  }
  w = clamp(Math.round(w), 1, width)
  h = clamp(Math.round(h), 1, height)
  return { x: Math.round((width - w) / 2), y: Math.round((height - h) / 2), width: w, height: h }
}

/** The box moved by dx, dy picture pixels, kept inside the picture. */
export function moveCropRect(rect: CropRect, dx: number, dy: number, width: number, height: number): CropRect {
  return {
    x: Math.round(clamp(rect.x + dx, 0, Math.max(0, width - rect.width))),
    y: Math.round(clamp(rect.y + dy, 0, Math.max(0, height - rect.height))),
    width: rect.width,
    height: rect.height,
  }
}

/** The box kept inside the picture, each side at least the minimum (or the picture's size). */
export function clampCropRect(rect: CropRect, width: number, height: number): CropRect {
  const w = clamp(Math.round(rect.width), Math.min(MIN_CROP_SIDE, width), width)
  const h = clamp(Math.round(rect.height), Math.min(MIN_CROP_SIDE, height), height)
  return {
    x: clamp(Math.round(rect.x), 0, width - w),
    y: clamp(Math.round(rect.y), 0, height - h),
    width: w,
    height: h,
  }
}

/**
 * The box `start` after its handle was dragged by dx, dy picture pixels. Without a
 * ratio each named edge moves on its own; with one, a side handle changes the other
 * dimension around the box's centre, and a corner handle leads with the width and
 * shrinks both to the room towards that corner.
 */
export function resizeCropRect(
  start: CropRect,
  handle: CropHandle,
  dx: number,
  dy: number,
  ratio: number | null,
  width: number,
  height: number,
): CropRect {
  const minW = Math.min(MIN_CROP_SIDE, width)
  const minH = Math.min(MIN_CROP_SIDE, height)
  let left = start.x
  let top = start.y
  let right = start.x + start.width
  let bottom = start.y + start.height
  const west = handle.includes('w')
  const east = handle.includes('e')
  const north = handle.includes('n')
  const south = handle.includes('s')

  if (ratio === null) {
    if (west) left = clamp(left + dx, 0, right - minW)
    if (east) right = clamp(right + dx, left + minW, width)
    if (north) top = clamp(top + dy, 0, bottom - minH)
    if (south) bottom = clamp(bottom + dy, top + minH, height)
    return rounded(left, top, right, bottom)
  }

  // The smallest box of this ratio that keeps both sides at their minimum.
  const leastW = Math.max(minW, minH * ratio)

  if ((west || east) && !(north || south)) {
    const cy = (top + bottom) / 2
    let w = east ? start.width + dx : start.width - dx
    const room = east ? width - left : right
    w = clamp(w, Math.min(leastW, room), Math.min(room, height * ratio))
    const h = w / ratio
    if (east) right = left + w
    else left = right - w
    top = clamp(cy - h / 2, 0, height - h)
    bottom = top + h
    return rounded(left, top, right, bottom)
  }

  if ((north || south) && !(west || east)) {
    const cx = (left + right) / 2
    let h = south ? start.height + dy : start.height - dy
    const room = south ? height - top : bottom
    h = clamp(h, Math.min(leastW / ratio, room), Math.min(room, width / ratio))
    const w = h * ratio
    if (south) bottom = top + h
    else top = bottom - h
    left = clamp(cx - w / 2, 0, width - w)
    right = left + w
    return rounded(left, top, right, bottom)
  }

  // A corner: the opposite corner stays; the width leads.
  const roomW = east ? width - left : right
  const roomH = south ? height - top : bottom
  let w = Math.max(leastW, east ? start.width + dx : start.width - dx)
  let h = w / ratio
  const fit = Math.min(1, roomW / w, roomH / h)
  w *= fit
  h *= fit
  if (east) right = left + w
  else left = right - w
  if (south) bottom = top + h
  else top = bottom - h
  return rounded(left, top, right, bottom)
}

/**
 * A typed size applied around the box's centre. With a ratio the leading dimension
 * decides the other, and both are scaled down to fit the picture and up to the minimum
 * where the picture allows; without one each is clamped to minimum … picture.
 */
export function applyCropSize(
  rect: CropRect,
  typedWidth: number,
  typedHeight: number,
  leading: 'width' | 'height',
  ratio: number | null,
  width: number,
  height: number,
): CropRect {
  let w: number
  let h: number
  if (ratio === null) {
    w = clamp(typedWidth, Math.min(MIN_CROP_SIDE, width), width)
    h = clamp(typedHeight, Math.min(MIN_CROP_SIDE, height), height)
  } else {
    if (leading === 'width') {
      w = Math.max(1, typedWidth)
      h = w / ratio
    } else {
      h = Math.max(1, typedHeight)
      w = h * ratio
    }
    const scale = Math.min(width / w, height / h, Math.max(1, MIN_CROP_SIDE / w, MIN_CROP_SIDE / h))
    w *= scale
    h *= scale
  }
  w = clamp(Math.round(w), 1, width)
  h = clamp(Math.round(h), 1, height)
  const cx = rect.x + rect.width / 2
  const cy = rect.y + rect.height / 2
  return {
    x: Math.round(clamp(cx - w / 2, 0, width - w)),
    y: Math.round(clamp(cy - h / 2, 0, height - h)),
    width: w,
    height: h,
  }
}

/** The other dimension of a typed one at a ratio, rounded, for the size fields. */
export function otherCropSide(typed: number, typedSide: 'width' | 'height', ratio: number): number {
  return Math.round(typedSide === 'width' ? typed / ratio : typed * ratio)
}

/**
 * The region an export takes, in whole pixels inside the picture: left and top clamped
 * to it, right and bottom at least one pixel beyond them.
 */
export function cropPlan(rect: CropRect, width: number, height: number): CropRect {
  const left = clamp(Math.round(rect.x), 0, Math.max(0, width - 1))
  const top = clamp(Math.round(rect.y), 0, Math.max(0, height - 1))
  const right = clamp(Math.round(rect.x + rect.width), left + 1, Math.max(left + 1, width))
  const bottom = clamp(Math.round(rect.y + rect.height), top + 1, Math.max(top + 1, height))
  return { x: left, y: top, width: right - left, height: bottom - top }
}
