// What the editor offers: the tools, the palette, the weight and the sizes it gives
// marks on a picture of a given size, and the weight slider's rules.
import { EDITOR_PALETTE_NAMES, EDITOR_TOOL_LABELS, EDITOR_WEIGHT_NAMES, editorWeightSpoken } from './texts'

export type EditorTool = 'select' | 'pen' | 'rect' | 'circle' | 'arrow' | 'text' | 'erase' | 'crop'

const TOOL_ORDER: readonly EditorTool[] = ['select', 'pen', 'rect', 'circle', 'arrow', 'text', 'erase', 'crop']

export const TOOLS: readonly { id: EditorTool; label: string }[] = TOOL_ORDER.map((id) => ({ id, label: EDITOR_TOOL_LABELS[id] }))

/** Tools that draw a shape by dragging. */
export const SHAPE_TOOLS: readonly EditorTool[] = ['rect', 'circle', 'arrow']

// Colours of marks drawn into the picture, not of the interface: they stay the same in both themes.
const PALETTE_VALUES = ['#FF3B30', '#FF9500', '#FFCC00', '#34C759', '#007AFF', '#AF52DE', '#1C1C1E', '#FFFFFF'] as const

export const PALETTE: readonly { name: string; value: string }[] = PALETTE_VALUES.map((value, i) => ({
  name: EDITOR_PALETTE_NAMES[i],
  value,
}))

export const START_COLOR = PALETTE[0].value
export const START_WEIGHT = 0.5

export const WEIGHT_LEVELS: readonly { name: string; value: number }[] = [0, 0.5, 1].map((value, i) => ({
  name: EDITOR_WEIGHT_NAMES[i],
  value,
}))

const LEVEL_TOLERANCE = 0.02

/** The named level the weight lies at (within 0.02), if any. */
export function weightLevelOf(weight: number): string | undefined {
  return WEIGHT_LEVELS.find((l) => Math.abs(l.value - weight) <= LEVEL_TOLERANCE + 1e-9)?.name
}

/** Linear between three anchors at weights 0, 0.5 and 1. */
function between(anchors: readonly [number, number, number], weight: number): number {
  const w = Math.min(1, Math.max(0, weight))
  return w <= 0.5 ? anchors[0] + (anchors[1] - anchors[0]) * (w / 0.5) : anchors[1] + (anchors[2] - anchors[1]) * ((w - 0.5) / 0.5)
}

function sized(fractions: readonly [number, number, number], width: number, height: number, weight: number): number {
  const m = Math.min(width, height)
  return Math.max(2, Math.round(m * between(fractions, weight)))
}

/** Line width of pen strokes, outlines and arrows, in picture pixels. */
export function editorStrokeWidth(width: number, height: number, weight: number): number {
  return sized([0.012, 0.024, 0.048], width, height, weight)
}

/** Text size, in picture pixels. */
export function editorFontSize(width: number, height: number, weight: number): number {
  return sized([0.06, 0.09, 0.135], width, height, weight)
}

export function eraserWidth(strokeWidth: number): number {
  return 3 * strokeWidth
}

/** Side of an arrow's head. */
export function arrowHeadSize(strokeWidth: number): number {
  return Math.max(4 * strokeWidth, 10)
}

// ---------- the weight slider ----------

/** The thumb's centre stays this far from each end of the track. */
export const SLIDER_INSET = 7

const round3 = (v: number) => Math.round(v * 1000) / 1000
const clamp01 = (v: number) => Math.min(1, Math.max(0, v))

/** The weight under a pointer at x over a track starting at left, width wide. */
export function weightAtPointer(x: number, left: number, width: number): number {
  const span = width - 2 * SLIDER_INSET
  if (span <= 0) return 0
  return round3(clamp01((x - left - SLIDER_INSET) / span))
}

/** The weight after a key, or undefined for a key the slider leaves alone. */
export function weightAfterKey(weight: number, key: string, shift: boolean): number | undefined {
  const step = shift ? 0.1 : 0.02
  switch (key) {
    case 'ArrowLeft':
    case 'ArrowDown':
      return round3(clamp01(weight - step))
    case 'ArrowRight':
    case 'ArrowUp':
      return round3(clamp01(weight + step))
    case 'Home':
      return 0
    case 'End':
      return 1
    default:
      return undefined
  }
}

/** What a screen reader says: the level's name, else the weight in percent. */
export function weightSpoken(weight: number): string {
  return weightLevelOf(weight) ?? editorWeightSpoken(Math.round(weight * 100))
}
