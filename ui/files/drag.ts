// The drag payload that carries a file or a text from one view to another (history,
// shelf, library, chat, studio, grid, canvas). The page remembers the payload of its
// own drag in progress: a payload whose path arrives only with the drop's data, while
// no drag of this page is under way, was made elsewhere and its path is not trusted.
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
let movingShelfItem: string | null = null
let watchingDragEnd = false

export function currentDragPayload(): MediaDragPayload | null {
  return dragPayload
}

export function clearCurrentDragPayload(): void {
  dragPayload = null
}

export function movingShelfItemId(): string | null {
  return movingShelfItem
}

export function clearMovingShelfItem(): void {
  movingShelfItem = null
}

function watchDragEnd(): void {
  if (watchingDragEnd || typeof window === 'undefined') return
  watchingDragEnd = true
  // Window-wide and in the bubbling phase, so the source's own dragend handlers
  // (the shelf's card) still see the payload; the drop came before it.
  window.addEventListener('dragend', clearCurrentDragPayload)
}

/** Starts a drag of `payload` from this page. */
export function setMediaDragData(e: DragEvent, payload: MediaDragPayload): void {
  dragPayload = payload
  movingShelfItem = e.shiftKey && payload.source === 'shelf' && payload.itemId ? payload.itemId : null
  watchDragEnd()
  const dt = e.dataTransfer
  if (!dt) return
  dt.setData(MEDIA_TYPE, JSON.stringify(payload))
  dt.setData(`${KIND_TYPE_PREFIX}${payload.kind}`, '1')
  if (payload.kind === 'text' && payload.text) dt.setData('text/plain', payload.text)
  dt.effectAllowed = movingShelfItem ? 'copyMove' : 'copy'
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
