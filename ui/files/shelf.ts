// The shelf: three stacks of images, videos and texts at the window's right edge that
// the user parks things on and drags them from into a workflow. One state for the
// whole page (the panel, the editor's "save to shelf", Nearby), read from shelf.json
// once and written 300 ms after the last change; the copies live in `shelf/`.
import { computed, reactive, watch } from 'vue'
import { toastError } from '@/components/ui/toast'
import { registerFlushable } from '@/platform/close-flow'
import { deleteAppDataFile } from './commands'
import { dataFile } from './data-file'
import { onShelfMoveDone } from './drag'
import { imageEditorState } from './editor-state'
import { maxTextChars } from './media'
import { shelfTexts } from './texts'

export const SHELF_FILE = 'shelf.json'
export const SHELF_DIR = 'shelf'
export const SHELF_SLOT_IDS = ['slot-1', 'slot-2', 'slot-3'] as const
export const SHELF_STACK_MAX = 20

export const EXPAND_DELAY_MS = 120
export const COLLAPSE_DELAY_MS = 400
export const SAVE_DELAY_MS = 300
/** Wheel units that turn a stack by one card. */
export const SHELF_WHEEL_STEP = 40

export type ShelfKind = 'image' | 'video' | 'text'

export interface ShelfItem {
  id: string
  kind: ShelfKind
  name: string
  createdAt: number
  path?: string
  mimeType?: string
  text?: string
  width?: number
  height?: number
  duration?: number
}

export interface ShelfSlot {
  id: string
  /** Index 0 is the top card. */
  items: ShelfItem[]
}

export interface ShelfFile {
  version: 1
  slots: ShelfSlot[]
}

/** An item to add: without id and time they are given on adding. */
export type NewShelfItem = Omit<ShelfItem, 'id' | 'createdAt'> & { id?: string; createdAt?: number }

const KINDS: readonly string[] = ['image', 'video', 'text']

export function defaultShelfFile(): ShelfFile {
  return { version: 1, slots: SHELF_SLOT_IDS.map((id) => ({ id, items: [] })) }
}

/** "{prefix}-{ms in base 36}-{five random base-36 digits}" */
export function makeShelfId(prefix = 'shelf'): string {
  const random = Math.random().toString(36).slice(2, 7).padEnd(5, '0')
  return `${prefix}-${Date.now().toString(36)}-${random}`
}

type Rec = Record<string, unknown>
const isRec = (v: unknown): v is Rec => typeof v === 'object' && v !== null && !Array.isArray(v)
const isNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v)

function normalizeItems(list: unknown, now: number): ShelfItem[] {
  const kept: ShelfItem[] = []
  if (!Array.isArray(list)) return kept
  for (const raw of list) {
    if (kept.length >= SHELF_STACK_MAX) break
    if (!isRec(raw) || !KINDS.includes(raw.kind as string)) continue
    const item: ShelfItem = {
      id: typeof raw.id === 'string' && raw.id !== '' ? raw.id : `item-${kept.length}`,
      kind: raw.kind as ShelfKind,
      name: typeof raw.name === 'string' ? raw.name : '',
      createdAt: isNumber(raw.createdAt) ? raw.createdAt : now,
    }
    for (const key of ['path', 'mimeType', 'text'] as const) if (typeof raw[key] === 'string') item[key] = raw[key]
    for (const key of ['width', 'height', 'duration'] as const) if (isNumber(raw[key])) item[key] = raw[key]
    kept.push(item)
  }
  return kept
}

/**
 * Every id once: removing or moving by id must never touch two items. A repeated id
 * (two stacks' "item-0", or a hand-edited file) gets a suffix.
 */
function uniqueIds(file: ShelfFile): ShelfFile {
  const seen = new Set<string>()
  for (const slot of file.slots) {
    for (const item of slot.items) {
      let id = item.id
      for (let n = 2; seen.has(id); n++) id = `${item.id}-${n}`
      item.id = id
      seen.add(id)
    }
  }
  return file
}

/** Reads any stored value leniently into three stacks of at most 20 valid items. */
export function normalizeShelfFile(value: unknown, now = Date.now()): ShelfFile {
  const file = defaultShelfFile()
  const stored = isRec(value) && Array.isArray(value.slots) ? value.slots : []
  file.slots.forEach((slot, i) => {
    const raw = stored[i]
    if (!isRec(raw)) return
    if (typeof raw.id === 'string' && raw.id !== '') slot.id = raw.id
    slot.items = normalizeItems(raw.items, now)
  })
  const last = file.slots[file.slots.length - 1]
  for (const extra of stored.slice(file.slots.length)) {
    if (last.items.length >= SHELF_STACK_MAX) break
    if (!isRec(extra)) continue
    for (const item of normalizeItems(extra.items, now)) {
      if (last.items.length >= SHELF_STACK_MAX) break
      last.items.push(item)
    }
  }
  return uniqueIds(file)
}

/** The stack whose vertical centre is nearest to y; the first of equals. */
export function nearestShelfSlot(y: number, rects: readonly { id: string; top: number; bottom: number }[]): string | null {
  let best: string | null = null
  let bestDistance = Infinity
  for (const r of rects) {
    const d = Math.abs((r.top + r.bottom) / 2 - y)
    if (d < bestDistance) {
      best = r.id
      bestDistance = d
    }
  }
  return best
}

/** The length in characters (code points), counted only as far as the limit needs. */
export function textTooLong(text: string): boolean {
  if (text.length <= maxTextChars) return false
  let n = 0
  for (let i = 0; i < text.length; i++) {
    const code = text.charCodeAt(i)
    // a surrogate pair is one character
    if (code >= 0xd800 && code <= 0xdbff && i + 1 < text.length) i++
    if (++n > maxTextChars) return true
  }
  return false
}

// ---------- the one state ----------

const state = reactive({
  file: defaultShelfFile(),
  ready: false,
  expanded: false,
  warming: false,
  hover: false,
  dragging: false,
  highlightSlotId: null as string | null,
  suspended: false,
  enabled: true,
})

const blocked = computed(() => state.suspended || !state.enabled)
const slots = computed(() => state.file.slots)
const hasItems = computed(() => state.file.slots.some((s) => s.items.length > 0))
const allFull = computed(() => state.file.slots.every((s) => s.items.length >= SHELF_STACK_MAX))

let expandTimer: ReturnType<typeof setTimeout> | null = null
let collapseTimer: ReturnType<typeof setTimeout> | null = null
let saveTimer: ReturnType<typeof setTimeout> | null = null
let loading: Promise<void> | null = null
let writing: Promise<void> | null = null
const store = dataFile(SHELF_FILE, normalizeShelfFile, defaultShelfFile)

function stopExpand(): void {
  if (expandTimer !== null) clearTimeout(expandTimer)
  expandTimer = null
}

function stopCollapse(): void {
  if (collapseTimer !== null) clearTimeout(collapseTimer)
  collapseTimer = null
}

// ---------- loading and saving ----------

async function read(): Promise<void> {
  state.file = await store.read()
  state.ready = true
}

/** Loads shelf.json once; concurrent calls share the one read. */
function ensureLoaded(): Promise<void> {
  loading ??= read()
  return loading
}

async function write(): Promise<void> {
  try {
    await store.write(normalizeShelfFile(state.file))
  } catch {
    // The shelf keeps working from memory and the next change writes again; a file that
    // did not read is not replaced before its copy is made.
  }
}

function saveNow(): Promise<void> {
  if (saveTimer !== null) clearTimeout(saveTimer)
  saveTimer = null
  // One write at a time, in order of the changes.
  const run = (writing ?? Promise.resolve()).then(write)
  writing = run
  void run.finally(() => {
    if (writing === run) writing = null
  })
  return run
}

function scheduleSave(): void {
  if (saveTimer !== null) clearTimeout(saveTimer)
  saveTimer = setTimeout(() => void saveNow(), SAVE_DELAY_MS)
}

registerFlushable({
  dirty: () => saveTimer !== null,
  flush: () => (saveTimer !== null ? saveNow() : (writing ?? Promise.resolve())),
})

// ---------- timing ----------

function collapse(): void {
  stopExpand()
  stopCollapse()
  state.expanded = false
  state.warming = false
  state.highlightSlotId = null
}

/** The pointer reached the hot strip at the right edge. */
function requestExpand(): void {
  if (blocked.value) return
  stopCollapse()
  state.warming = true
  if (state.expanded || expandTimer !== null) return
  expandTimer = setTimeout(() => {
    expandTimer = null
    state.expanded = true
  }, EXPAND_DELAY_MS)
}

function cancelWarming(): void {
  if (state.hover || state.dragging || state.expanded) return
  stopExpand()
  state.warming = false
}

function requestCollapse(): void {
  stopExpand()
  if (!state.expanded || state.hover || state.dragging || collapseTimer !== null) return
  collapseTimer = setTimeout(() => {
    collapseTimer = null
    if (!state.hover && !state.dragging) collapse()
  }, COLLAPSE_DELAY_MS)
}

/** Out at once, for the pointer over the strip or a drag. */
function comeOut(): void {
  stopCollapse()
  stopExpand()
  state.warming = true
  state.expanded = true
}

function setHover(on: boolean): void {
  if (blocked.value) {
    state.hover = false
    return
  }
  state.hover = on
  if (on) comeOut()
  else requestCollapse()
}

function setDragging(on: boolean): void {
  if (blocked.value) {
    state.dragging = false
    return
  }
  state.dragging = on
  if (on) comeOut()
  else if (!state.hover) requestCollapse()
}

function resetPanel(): void {
  collapse()
  state.hover = false
  state.dragging = false
}

function setSuspended(on: boolean): void {
  state.suspended = on
  if (blocked.value) resetPanel()
}

function setEnabled(on: boolean): void {
  state.enabled = on
  if (blocked.value) resetPanel()
}

// ---------- changes ----------

function findItem(id: string): { slot: ShelfSlot; index: number } | null {
  for (const slot of state.file.slots) {
    const index = slot.items.findIndex((it) => it.id === id)
    if (index >= 0) return { slot, index }
  }
  return null
}

/** Replaces the slot list (views see a new list) and schedules the save. */
function commit(next: ShelfSlot[]): void {
  state.file = { version: 1, slots: next }
  scheduleSave()
}

function withSlot(id: string, fn: (items: ShelfItem[]) => ShelfItem[]): ShelfSlot[] {
  return state.file.slots.map((s) => (s.id === id ? { ...s, items: fn(s.items) } : s))
}

function addToSlot(slotId: string, item: NewShelfItem): boolean {
  const slot = state.file.slots.find((s) => s.id === slotId)
  if (!slot) return false
  if (slot.items.length >= SHELF_STACK_MAX) {
    toastError(shelfTexts.full)
    return false
  }
  let id = item.id || makeShelfId()
  while (findItem(id)) id = makeShelfId()
  const added: ShelfItem = { ...item, id, createdAt: item.createdAt ?? Date.now() }
  commit(withSlot(slotId, (items) => [added, ...items]))
  return true
}

function removeItem(itemId: string): void {
  const found = findItem(itemId)
  if (!found) return
  const item = found.slot.items[found.index]
  commit(withSlot(found.slot.id, (items) => items.filter((it) => it.id !== itemId)))
  if (item.path) deleteAppDataFile(item.path).catch(() => {})
}

function moveItem(itemId: string, targetSlotId: string): boolean {
  const found = findItem(itemId)
  const target = state.file.slots.find((s) => s.id === targetSlotId)
  if (!found || !target || found.slot.id === targetSlotId) return false
  if (target.items.length >= SHELF_STACK_MAX) {
    toastError(shelfTexts.full)
    return false
  }
  const item = found.slot.items[found.index]
  commit(
    state.file.slots.map((s) => {
      if (s.id === found.slot.id) return { ...s, items: s.items.filter((it) => it.id !== itemId) }
      if (s.id === targetSlotId) return { ...s, items: [item, ...s.items] }
      return s
    }),
  )
  return true
}

/** +1 puts the top card at the bottom; −1 brings the bottom card to the top. */
function rotate(slotId: string, direction: 1 | -1): void {
  const slot = state.file.slots.find((s) => s.id === slotId)
  if (!slot || slot.items.length < 2) return
  commit(
    withSlot(slotId, (items) => (direction > 0 ? [...items.slice(1), items[0]] : [items[items.length - 1], ...items.slice(0, -1)])),
  )
}

function clear(): void {
  const paths = state.file.slots.flatMap((s) => s.items.map((it) => it.path ?? '')).filter((p) => p !== '')
  state.file = defaultShelfFile()
  scheduleSave()
  for (const p of paths) deleteAppDataFile(p).catch(() => {})
}

/** A stack that can take one more item, checked before anything is copied. */
function roomIn(slotId: string): boolean {
  const slot = state.file.slots.find((s) => s.id === slotId)
  return !!slot && slot.items.length < SHELF_STACK_MAX
}

// The editor suspends the shelf while it is up; a Shift drag out ends in a removal once
// the target reports its copy.
watch(
  () => imageEditorState.open,
  (open) => setSuspended(open),
)
onShelfMoveDone((itemId) => removeItem(itemId))

const shelf = {
  state,
  blocked,
  slots,
  hasItems,
  allFull,
  ensureLoaded,
  requestExpand,
  cancelWarming,
  requestCollapse,
  collapse,
  setHover,
  setDragging,
  setSuspended,
  setEnabled,
  addToSlot,
  removeItem,
  moveItem,
  rotate,
  clear,
  nearestSlot: nearestShelfSlot,
  roomIn,
}

export type Shelf = typeof shelf

/** The one shelf of the page. */
export function useShelf(): Shelf {
  return shelf
}
