// The one stack of overlays. Every layer (a sheet, a menu, the image viewer, the image
// editor, the agreement gate…) registers here while it is open; the topmost one gets
// Escape and presses outside it, and nothing below reacts. "Topmost" is the level first
// (the same order as the z-index scale in the theme), then the one opened last.
//
// Escape is looked at on the window in the capture phase: a key that comes from outside
// the top layer (a field of the page below, the body) is taken there, before anything
// under the layer sees it. A key from inside the top layer goes on to the layer's own
// fields first (a field that uses Escape itself may stop it) and reaches the layer on
// its way back up.
import { getCurrentInstance, onActivated, onBeforeUnmount, onDeactivated, onMounted, onScopeDispose, watch } from 'vue'
import { listenWindowKeys, type KeyHandler } from './window-keys'

/** Bottom first; the z-index scale in styles/theme.css follows the same order. */
export const LAYER_LEVELS = ['dock', 'menu', 'panel', 'sheet', 'shelf', 'lightbox', 'editor', 'prompt', 'gate'] as const
export type LayerLevel = (typeof LAYER_LEVELS)[number]

export interface LayerSpec {
  level: LayerLevel
  /** The layer's own elements; a key or press inside them is the layer's own. */
  el?: () => Element | null | undefined
  /**
   * Escape on this layer while it is the top one. Without it the layer still holds the
   * key (nothing below acts) but leaves it unhandled.
   */
  onEscape?: (e: KeyboardEvent) => void
  /** A press outside the layer while it is the top one. */
  onOutside?: (e: PointerEvent) => void
}

interface Entry {
  // held by reference: a spec may answer with getters that follow its owner's props
  spec: LayerSpec
  active: () => boolean
  seq: number
}

// One stack per window, even where the module is loaded afresh (the unit tests do).
const SHARED = Symbol.for('lumavesta.layers')
type Shared = { entries: Set<Entry>; seq: number }
const shared: Shared = ((globalThis as Record<symbol, Shared | undefined>)[SHARED] ??= { entries: new Set(), seq: 0 })
const entries = shared.entries

function rank(e: Entry): number {
  return LAYER_LEVELS.indexOf(e.spec.level)
}

/** The layer that gets Escape and outside presses now, if any is open. */
export function topLayer(): LayerSpec | undefined {
  let top: Entry | undefined
  for (const e of entries) {
    if (!safe(e.active)) continue
    if (!top || rank(e) > rank(top) || (rank(e) === rank(top) && e.seq > top.seq)) top = e
  }
  return top?.spec
}

/** Whether a layer of `level` or above it is open (a page's shortcuts stay off under one). */
export function layerOpenFrom(level: LayerLevel): boolean {
  const min = LAYER_LEVELS.indexOf(level)
  for (const e of entries) if (rank(e) >= min && safe(e.active)) return true
  return false
}

function safe(active: () => boolean): boolean {
  try {
    return active()
  } catch {
    // a broken test holds nothing
    return false
  }
}

function inside(top: LayerSpec, target: EventTarget | null): boolean {
  const el = top.el?.()
  return !!el && target instanceof Node && el.contains(target)
}

function escape(e: KeyboardEvent, phase: 'capture' | 'bubble'): void {
  // 229: a key the input method is still composing
  if (e.key !== 'Escape' || e.isComposing || e.keyCode === 229) return
  const top = topLayer()
  if (!top) return
  if (inside(top, e.target) !== (phase === 'bubble')) return
  // a field of the layer that uses Escape itself has taken it
  if (phase === 'bubble' && e.defaultPrevented) return
  if (!top.onEscape) {
    // The layer holds the key: stop it before anything under the layer sees it.
    if (phase === 'capture') e.stopImmediatePropagation()
    return
  }
  e.preventDefault()
  e.stopImmediatePropagation()
  top.onEscape(e)
}

const onCapture = (e: KeyboardEvent) => escape(e, 'capture')
const onBubble = (e: KeyboardEvent) => escape(e, 'bubble')

function onPress(e: PointerEvent): void {
  const top = topLayer()
  if (!top?.onOutside || inside(top, e.target)) return
  top.onOutside(e)
}

// Listening from the start puts the stack ahead of the pages' own capture listeners.
if (typeof window !== 'undefined' && shared.seq === 0) {
  shared.seq = 1
  listenWindowKeys(onCapture, { capture: true })
  listenWindowKeys(onBubble)
  window.addEventListener('pointerdown', onPress, true)
}

/**
 * A layer that lives as long as the module that registers it; `active` is asked at each
 * key. For states held outside a component (the editor while it is still loading).
 */
export function registerLayer(spec: LayerSpec, active: () => boolean): () => void {
  const entry: Entry = { spec, active, seq: ++shared.seq }
  entries.add(entry)
  return () => {
    entries.delete(entry)
  }
}

/**
 * The component's layer: on the stack while `open()` is true, taken off when the
 * component goes or is put aside by a KeepAlive.
 */
export function useLayer(open: () => boolean, spec: LayerSpec): void {
  let drop: (() => void) | undefined
  // false while a KeepAlive holds the component out of view: its watch still runs then
  let shown = true
  const set = (on: boolean) => {
    if (on && shown && !drop) drop = registerLayer(spec, () => true)
    else if (!on && drop) {
      drop()
      drop = undefined
    }
  }
  watch(open, set, { immediate: true, flush: 'sync' })
  onScopeDispose(() => set(false))
  if (getCurrentInstance()) {
    onDeactivated(() => {
      set(false)
      shown = false
    })
    onActivated(() => {
      shown = true
      set(open())
    })
  }
}

/**
 * The component's own window key listener (a page's shortcuts, a layer's keys other than
 * Escape), there while the component shows: added when it mounts or comes back from a
 * KeepAlive, removed when it goes or is put aside.
 */
export function useWindowKeys(handler: KeyHandler, options: { capture?: boolean } = {}): void {
  let stop: (() => void) | undefined
  const on = () => {
    stop ??= listenWindowKeys(handler, options)
  }
  const off = () => {
    stop?.()
    stop = undefined
  }
  onMounted(on)
  onActivated(on)
  onDeactivated(off)
  onBeforeUnmount(off)
}
