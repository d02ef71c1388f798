// The drag payload that carries a file or a text from one view to another (history,
// shelf, library, chat, studio, grid, canvas). The page remembers the payload of its
// own drag in progress: a payload whose path arrives only with the drop's data, while
// no drag of this page is under way, was made elsewhere and its path is not trusted.
// The shelf's window-wide drag watching forgets the payload when a drag ends.
import { exportTexts } from './texts'

export const MEDIA_TYPE = 'application/x-lumavesta-media'
export const KIND_TYPE_PREFIX = 'application/x-lumavesta-kind-'

export type DragKind = 'image' | 'video' | 'text'
export type DragSource = 'history' | 'shelf' | 'library' | 'chat' | 'studio' | 'grid' | 'external'

export interface MediaDragPayload {
  source: DragSource | string
  kind: DragKind
  name: string
  path?: string
  mimeType?: string
  text?: string
  itemId?: string
}

export type DropTarget =
  | 'studio-prompt'
  | 'grid-text'
  | 'canvas-input-text'
  | 'studio-refs'
  | 'grid-image'
  | 'canvas-input-image'
  | 'grid-file'
  | 'grid-video'
  | 'canvas-pane'
  | 'shelf'

const ACCEPTS: Readonly<Record<DropTarget, readonly DragKind[]>> = {
  'studio-prompt': ['text'],
  'grid-text': ['text'],
  'canvas-input-text': ['text'],
  'studio-refs': ['image'],
  'grid-image': ['image'],
  'canvas-input-image': ['image'],
  'grid-file': ['image', 'text'],
  'grid-video': ['video'],
  'canvas-pane': ['image', 'text'],
  shelf: ['image', 'video', 'text'],
}

const KINDS: readonly DragKind[] = ['image', 'video', 'text']

let dragPayload: MediaDragPayload | null = null

/*
 * Shift-dragging a shelf card moves it, but the shelf lets go of the item and its file
 * only once the target holds its own copy. The target says so with reportShelfCopy; a
 * target that keeps just the path, a failed copy or a drop outside the page never does,
 * and then the item stays. The report travels as an in-page event, so a target loaded
 * from any bundle of the page reaches the shelf.
 */
export const SHELF_COPY_EVENT = 'shelf-copy-taken'

/** The Shift-dragged shelf item while its drag is under way. */
let movingShelfItem: string | null = null
/** The copy of the moving item was reported before its drag ended. */
let copiedEarly: string | null = null
/** A taken Shift drag whose copy has not been reported yet. */
let awaitingCopy: string | null = null
const moveListeners = new Set<(itemId: string) => void>()
let hearingReports = false

export function currentDragPayload(): MediaDragPayload | null {
  return dragPayload
}

export function clearCurrentDragPayload(): void {
  dragPayload = null
}

export function movingShelfItemId(): string | null {
  return movingShelfItem
}

/** Forgets the moving shelf item and any move still waiting for its copy. */
export function clearMovingShelfItem(): void {
  movingShelfItem = null
  copiedEarly = null
  awaitingCopy = null
}

function moveDone(itemId: string): void {
  for (const cb of [...moveListeners]) cb(itemId)
}

function onCopyReported(itemId: string): void {
  if (itemId === awaitingCopy) {
    awaitingCopy = null
    moveDone(itemId)
  } else if (itemId === movingShelfItem) {
    copiedEarly = itemId
  }
}

function hearReports(): void {
  if (hearingReports || typeof window === 'undefined') return
  hearingReports = true
  window.addEventListener(SHELF_COPY_EVENT, (e) => {
    const id = (e as CustomEvent<unknown>).detail
    if (typeof id === 'string' && id) onCopyReported(id)
  })
}

/**
 * Called by a drop target once its own copy of a dropped payload exists (its
 * copy_into_app_data or its read has answered). Only shelf payloads count.
 */
export function reportShelfCopy(payload: MediaDragPayload | null | undefined): void {
  if (payload?.source !== 'shelf' || !payload.itemId || typeof window === 'undefined') return
  window.dispatchEvent(new CustomEvent(SHELF_COPY_EVENT, { detail: payload.itemId }))
}

/**
 * The shelf card's drag has ended; `taken` when a target took the drop. A taken Shift
 * drag completes once the target's copy is reported (at once if it already was).
 */
export function endShelfDrag(itemId: string, taken: boolean): void {
  if (movingShelfItem !== itemId) return
  const copied = copiedEarly === itemId
  movingShelfItem = null
  copiedEarly = null
  if (!taken) return
  if (copied) moveDone(itemId)
  else awaitingCopy = itemId
}

/** The shelf hears here which of its items a Shift drag has moved out. */
export function onShelfMoveDone(cb: (itemId: string) => void): () => void {
  hearReports()
  moveListeners.add(cb)
  return () => {
    moveListeners.delete(cb)
  }
}

/** Starts a drag of `payload` from this page; a move still waiting for its copy is forgotten. */
export function setMediaDragData(e: DragEvent, payload: MediaDragPayload): void {
  dragPayload = payload
  clearMovingShelfItem()
  movingShelfItem = e.shiftKey && payload.source === 'shelf' && payload.itemId ? payload.itemId : null
  if (movingShelfItem) hearReports()
  const dt = e.dataTransfer
  if (!dt) return
  dt.setData(MEDIA_TYPE, JSON.stringify(payload))
  dt.setData(`${KIND_TYPE_PREFIX}${payload.kind}`, '1')
  if (payload.kind === 'text' && payload.text) dt.setData('text/plain', payload.text)
  // WebKitGTK turns a Shift-held drag into a move request and refuses its drop unless
  // the source allows a move; only a shelf item is ever moved (see above).
  dt.effectAllowed = e.shiftKey ? 'copyMove' : 'copy'
}

function parsePayload(raw: string): MediaDragPayload | null {
  try {
    const v = JSON.parse(raw) as Partial<MediaDragPayload> | null
    if (!v || typeof v !== 'object' || !KINDS.includes(v.kind as DragKind)) return null
    return v as MediaDragPayload
  } catch {
    return null
  }
}

/** The payload of a drop: this page's own drag, or only the text of one made elsewhere. */
export function readMediaDragData(dt: DataTransfer | null | undefined): MediaDragPayload | null {
  const parsed = parsePayload(dt?.getData(MEDIA_TYPE) ?? '')
  if (!parsed || dragPayload) return dragPayload
  if (parsed.kind === 'text' && typeof parsed.text === 'string' && parsed.text.trim() !== '') {
    return { source: 'external', kind: 'text', name: exportTexts.externalText, text: parsed.text }
  }
  return null
}

/** The kind of a hovering drag from its marker types; undefined when it carries none. */
export function dragKindOf(types: readonly string[] | null | undefined): DragKind | undefined {
  const list = types ?? []
  if (list.includes(`${KIND_TYPE_PREFIX}image`)) return 'image'
  if (list.includes(`${KIND_TYPE_PREFIX}video`)) return 'video'
  if (list.includes(`${KIND_TYPE_PREFIX}text`) || list.includes('text/plain')) return 'text'
  return undefined
}

export function dropTargetAccepts(target: string, kind: DragKind | undefined): boolean {
  if (!kind) return false
  return Object.hasOwn(ACCEPTS, target) && ACCEPTS[target as DropTarget].includes(kind)
}

/**
 * The effect a drop target accepts a hovering drag with: a copy, or a move where the web
 * view turned a Shift-held drag into a move request (WebKitGTK offers only "move" then,
 * and a target that insists on "copy" would make the drop fail).
 */
export function acceptDrag(e: DragEvent): void {
  const dt = e.dataTransfer
  if (!dt) return
  const allowed = dt.effectAllowed
  dt.dropEffect = allowed === 'move' || allowed === 'linkMove' ? 'move' : 'copy'
}

/** Plain text dropped from outside the page, as a text payload. */
export function externalTextPayload(dt: DataTransfer | null | undefined): MediaDragPayload | null {
  const text = (dt?.getData('text/plain') ?? '').trim()
  return text ? { source: 'external', kind: 'text', name: exportTexts.externalText, text } : null
}

/** The classes the canvas puts on its node cards and library items, whose drags are its own. */
export const CANVAS_NODE_CARD_CLASS = 'canvas-node-card'
export const CANVAS_LIBRARY_ITEM_CLASS = 'canvas-library-item'

/** Whether a drag began on a canvas node card or a canvas library item. */
export function isCanvasDragSource(el: EventTarget | null | undefined): boolean {
  return el instanceof Element && el.closest(`.${CANVAS_NODE_CARD_CLASS}, .${CANVAS_LIBRARY_ITEM_CLASS}`) !== null
}
