// The rules of the image viewer (zoom steps, pan limits, rotation) and of the detail
// sheet's comparison (which images to put beside the shown one, and the switch).
import { ref } from 'vue'
import { loadAppearance, updateAppearance } from '@/platform/appearance'

export const ZOOM_MIN = 0.5
export const ZOOM_MAX = 4
export const ZOOM_STEP = 0.25
const EPSILON = 0.001

/** Rounded to the nearest step and clamped to 0.5 … 4. */
export function clampZoom(zoom: number): number {
  const stepped = Math.round(zoom / ZOOM_STEP) * ZOOM_STEP
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, stepped))
}

export function stepZoom(zoom: number, direction: 1 | -1): number {
  return clampZoom(zoom + direction * ZOOM_STEP)
}

export const canZoomIn = (zoom: number) => zoom < ZOOM_MAX - EPSILON
export const canZoomOut = (zoom: number) => zoom > ZOOM_MIN + EPSILON
export const isZoomed = (zoom: number) => zoom > 1 + EPSILON

export function stepRotation(rotation: number, direction: 1 | -1): number {
  return rotation + direction * 90
}

export interface PanGeometry {
  /** The image's layout size at zoom 1. */
  width: number
  height: number
  zoom: number
  rotation: number
  /** The stage's inner size. */
  stageWidth: number
  stageHeight: number
}

/** Room the toolbar and the edges leave around the picture. */
const ROOM_X = 48
const ROOM_Y = 148

/** Whether the rotation is a quarter or three quarters of a turn (width and height swap). */
export function isQuarterTurn(rotation: number): boolean {
  return ((Math.round(rotation / 90) % 2) + 2) % 2 === 1
}

function room(stageWidth: number, stageHeight: number): { w: number; h: number } {
  return { w: Math.max(0, stageWidth - ROOM_X), h: Math.max(0, stageHeight - ROOM_Y) }
}

/**
 * The picture is laid out to fit the stage unturned; turned by a quarter, it is scaled
 * down by this factor so that it still fits.
 */
export function rotationFit(g: Omit<PanGeometry, 'zoom'>): number {
  if (!isQuarterTurn(g.rotation) || g.width <= 0 || g.height <= 0) return 1
  const r = room(g.stageWidth, g.stageHeight)
  return Math.min(1, r.w / g.height, r.h / g.width)
}

/** The largest pan offset on each axis. */
export function panLimits(g: PanGeometry): { x: number; y: number } {
  if (!isZoomed(g.zoom)) return { x: 0, y: 0 }
  const quarter = isQuarterTurn(g.rotation)
  const w = (quarter ? g.height : g.width) * g.zoom
  const h = (quarter ? g.width : g.height) * g.zoom
  const r = room(g.stageWidth, g.stageHeight)
  return { x: Math.max(0, (w - r.w) / 2), y: Math.max(0, (h - r.h) / 2) }
}

export function clampPan(offset: { x: number; y: number }, g: PanGeometry): { x: number; y: number } {
  const lim = panLimits(g)
  const clamp = (v: number, m: number) => Math.min(m, Math.max(-m, v)) || 0
  return { x: clamp(offset.x, lim.x), y: clamp(offset.y, lim.y) }
}

export interface ViewImage {
  src?: string | null
  path?: string | null
  fileName?: string | null
}

export function sameImage(a: ViewImage, b: ViewImage): boolean {
  const pa = (a.path ?? '').trim()
  const pb = (b.path ?? '').trim()
  if (pa && pb && pa === pb) return true
  return !!a.src && !!b.src && a.src === b.src
}

export type CompareRole = 'input' | 'output'

/**
 * What to put beside the shown image: a produced image is compared with the inputs
 * ("input"), anything else with the produced images ("output").
 */
export function compareSetOf(
  shown: ViewImage,
  compareImages: readonly ViewImage[],
  inputImages: readonly ViewImage[],
): { role: CompareRole; images: ViewImage[] } {
  if (compareImages.some((img) => sameImage(img, shown))) {
    return { role: 'input', images: inputImages.filter((img) => !sameImage(img, shown)) }
  }
  return { role: 'output', images: compareImages.filter((img) => !sameImage(img, shown)) }
}

/** The comparison switch (`gridImageCompare`), shared by every detail sheet. */
export const compareSetting = ref(false)
let compareLoad: Promise<boolean> | undefined
let toggled = false

/** Loads the switch once; a failure leaves it off, and a click meanwhile wins. */
export function ensureCompareSetting(): Promise<boolean> {
  compareLoad ??= loadAppearance().then(
    (a) => (toggled ? compareSetting.value : (compareSetting.value = a.gridImageCompare)),
    () => compareSetting.value,
  )
  return compareLoad
}

/** Sets the switch at once; stores it only when it changed (a failed store is ignored). */
export function setCompareSetting(on: boolean): void {
  toggled = true
  if (compareSetting.value === on) return
  compareSetting.value = on
  updateAppearance({ gridImageCompare: on }).catch(() => {})
}
