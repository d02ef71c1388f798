// What lands on the shelf: files from the system's file manager, payloads dragged from
// other views (or plain text from other applications), and pasted screenshots or text.
// Each rule checks the stack first and throws its text; nothing is half-added: a copy
// whose item could not be added is deleted again.
import { errorText } from '@/platform/error-text'
import { toastError } from '@/components/ui/toast'
import { assetUrl } from './asset'
import { copyIntoAppData, deleteAppDataFile, saveLocalFile } from './commands'
import { readBlobDataUrl, splitDataUrl, uploadLimitOf } from './upload'
import { clearMovingShelfItem, type MediaDragPayload } from './drag'
import { fileKindOfFile, maxFileBytes } from './media'
import { SHELF_DIR, textTooLong, useShelf, type NewShelfItem, type ShelfKind } from './shelf'
import { shelfPasteTooBig, shelfTexts, shelfTooBig, shelfUnreadable, shelfUnsupported } from './texts'

const MIB = 1024 * 1024
/** A file whose metadata never loads must not hold up the drop for ever. */
const MEASURE_GIVE_UP_MS = 15_000

export interface ShelfMeasures {
  width?: number
  height?: number
  duration?: number
}

let lastStamp = 0

/** Milliseconds for a copy's name, never the same twice in this page: two drops never share a file. */
function stamp(): number {
  lastStamp = Math.max(Date.now(), lastStamp + 1)
  return lastStamp
}

function loadWithin<T>(start: (done: (v: T) => void) => () => void, fallback: T): Promise<T> {
  return new Promise((resolve) => {
    let settled = false
    let cleanup = () => {}
    const done = (v: T) => {
      if (settled) return
      settled = true
      clearTimeout(timer)
      cleanup()
      resolve(v)
    }
    const timer = setTimeout(() => done(fallback), MEASURE_GIVE_UP_MS)
    cleanup = start(done)
  })
}

/** An image's natural size, read through the asset URL of the copy; nothing when it does not decode. */
export function measureImage(path: string): Promise<ShelfMeasures> {
  return loadWithin<ShelfMeasures>((done) => {
    const img = new Image()
    img.onload = () => done(img.naturalWidth > 0 ? { width: img.naturalWidth, height: img.naturalHeight } : {})
    img.onerror = () => done({})
    img.src = assetUrl(path)
    return () => {
      img.onload = img.onerror = null
    }
  }, {})
}

/** A video's length in seconds; 0 when its metadata does not load. */
export function measureVideo(path: string): Promise<ShelfMeasures> {
  return loadWithin<ShelfMeasures>((done) => {
    const video = document.createElement('video')
    video.muted = true
    video.preload = 'metadata'
    video.onloadedmetadata = () => done({ duration: Number.isFinite(video.duration) ? video.duration : 0 })
    video.onerror = () => done({ duration: 0 })
    video.src = assetUrl(path)
    return () => {
      video.onloadedmetadata = video.onerror = null
      video.removeAttribute('src')
      video.load()
    }
  }, { duration: 0 })
}

function measure(kind: ShelfKind, path: string): Promise<ShelfMeasures> {
  return kind === 'video' ? measureVideo(path) : measureImage(path)
}

function ensureRoom(slotId: string): void {
  if (!useShelf().roomIn(slotId)) throw shelfTexts.full
}

/** Adds a file item whose copy exists already; the copy goes again when the stack refuses it. */
async function addCopy(slotId: string, item: NewShelfItem & { path: string }): Promise<void> {
  if (!useShelf().addToSlot(slotId, item)) await deleteAppDataFile(item.path).catch(() => {})
}

function addText(slotId: string, name: string, raw: string): void {
  const text = raw.trim()
  if (!text) return
  if (textTooLong(text)) throw shelfTexts.textTooLong
  ensureRoom(slotId)
  useShelf().addToSlot(slotId, { kind: 'text', name, text })
}

/** One file from the system's file manager. */
export async function addSystemFile(slotId: string, file: File): Promise<void> {
  const kind = fileKindOfFile(file)
  if (kind === 'other') throw shelfUnsupported(file.name)
  const limit = uploadLimitOf(kind)
  if (file.size > limit) throw shelfTooBig(file.name, Math.round(limit / MIB))
  if (kind === 'text') {
    let text: string
    try {
      text = await file.text()
    } catch {
      throw shelfUnreadable(file.name)
    }
    addText(slotId, file.name, text)
    return
  }
  ensureRoom(slotId)
  let url: string
  try {
    url = await readBlobDataUrl(file)
  } catch {
    throw shelfUnreadable(file.name)
  }
  const { mime, base64 } = splitDataUrl(url)
  const path = await saveLocalFile({
    suggestedName: `${stamp().toString(36)}-${file.name}`,
    contentsBase64: base64,
    subdirectory: SHELF_DIR,
  })
  const measures = await measure(kind, path)
  await addCopy(slotId, { kind, name: file.name, path, mimeType: file.type || mime, ...measures })
}

/** Files dropped together, one after another; each failure is shown and the rest still land. */
export async function addSystemFiles(slotId: string, files: readonly File[]): Promise<void> {
  for (const file of files) {
    try {
      await addSystemFile(slotId, file)
    } catch (e) {
      toastError(errorText(e))
    }
  }
}

/** A payload dragged from another view, a shelf card dropped back, or outside text. */
export async function addPayload(slotId: string, payload: MediaDragPayload): Promise<void> {
  const shelf = useShelf()
  if (payload.source === 'shelf' && payload.itemId && shelf.slots.value.some((s) => s.items.some((it) => it.id === payload.itemId))) {
    clearMovingShelfItem()
    shelf.moveItem(payload.itemId, slotId)
    return
  }
  if (payload.kind === 'text') {
    addText(slotId, payload.name || shelfTexts.textName, payload.text ?? '')
    return
  }
  if (!payload.path) throw shelfTexts.noFile
  ensureRoom(slotId)
  const copied = await copyIntoAppData(payload.path, SHELF_DIR, uploadLimitOf(payload.kind))
  const measures = await measure(payload.kind, copied.path)
  await addCopy(slotId, {
    kind: payload.kind,
    name: payload.name || copied.name,
    path: copied.path,
    ...(payload.mimeType ? { mimeType: payload.mimeType } : {}),
    ...measures,
  })
}

/** Ctrl+V over the strip: an image first, else plain text. Answers whether it took something. */
export async function pasteInto(slotId: string, data: DataTransfer | null): Promise<boolean> {
  const image = [...(data?.files ?? [])].find((f) => f.type.startsWith('image/'))
  if (image) {
    if (image.size > maxFileBytes) throw shelfPasteTooBig(Math.round(maxFileBytes / MIB))
    ensureRoom(slotId)
    let url: string
    try {
      url = await readBlobDataUrl(image)
    } catch {
      throw shelfTexts.clipboardFailed
    }
    const { mime, base64 } = splitDataUrl(url)
    const path = await saveLocalFile({ suggestedName: `paste-${stamp()}.png`, contentsBase64: base64, subdirectory: SHELF_DIR })
    const measures = await measureImage(path)
    await addCopy(slotId, { kind: 'image', name: shelfTexts.pasteName, path, mimeType: mime, ...measures })
    return true
  }
  const text = data?.getData('text/plain') ?? ''
  if (!text.trim()) return false
  addText(slotId, shelfTexts.textName, text)
  return true
}
