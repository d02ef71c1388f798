// Files dragged onto the window from other applications, behind the desktop door.
// WebKitGTK gives the page no files for such drags, so the door takes them: it says
// where the drag is, and fills a file input the page opens for it (File objects of the
// files themselves, read only when a target reads them). The page replays the drag as
// DOM drag events at those points, so every drop target sees the same files as in a
// browser. What is no file to read (a folder, a FIFO, a dangling link) the door names,
// and the drop says so.
import { toastError } from '@/components/ui/toast'
import { currentDoor, listen } from '@/platform/bridge'
import { fileDragTexts } from './texts'

export const FILE_DRAG_EVENT = 'shell://file-drag'
/** The accept value of the file input the door fills with the dragged files. */
export const DROPPED_FILES_MARKER = 'application/x-lumavesta-dropped-files'

type Reason = keyof typeof fileDragTexts

interface Message {
  phase?: unknown
  x?: unknown
  y?: unknown
  files?: unknown
  refused?: unknown
}

interface Drag {
  /** The dragged files, once the door has filled the input; null while it has not, or without files. */
  data: DataTransfer | null
  ready: Promise<void>
  /** The element the drag is over, and whether its last dragover took the drag. */
  under: Element | null
  accepted: boolean
  x: number
  y: number
  gone: boolean
}

let drag: Drag | null = null
// The inputs whose chooser is open. Nothing else holds them: a garbage collection would
// take one with its listeners, and its drop would wait for ever.
const asking = new Set<HTMLInputElement>()

function draggedFiles(): Promise<File[]> {
  return new Promise((resolve) => {
    const input = document.createElement('input')
    input.type = 'file'
    input.multiple = true
    input.accept = DROPPED_FILES_MARKER
    const answered = (files: File[]) => {
      asking.delete(input)
      resolve(files)
    }
    input.addEventListener('change', () => answered([...(input.files ?? [])]), { once: true })
    input.addEventListener('cancel', () => answered([]), { once: true })
    asking.add(input)
    input.click()
  })
}

/** Dispatches a drag event; answers whether a listener took it (prevented its default). */
function fire(type: string, target: Element, d: Drag, relatedTarget: Element | null = null): boolean {
  const event = new DragEvent(type, {
    bubbles: true,
    cancelable: type !== 'dragleave',
    composed: true,
    clientX: d.x,
    clientY: d.y,
    relatedTarget,
    dataTransfer: d.data,
  })
  return !target.dispatchEvent(event)
}

/** Over the element at the drag's point: enter it (leaving the last one), then dragover. */
function moveOver(d: Drag): void {
  if (!d.data) return
  const el = document.elementFromPoint(d.x, d.y) ?? document.documentElement
  if (el !== d.under) {
    const before = d.under
    fire('dragenter', el, d, before)
    if (before) fire('dragleave', before, d, el)
    d.under = el
  }
  d.accepted = fire('dragover', el, d)
}

function leave(d: Drag): void {
  d.gone = true
  if (d.under && d.data) fire('dragleave', d.under, d)
  d.under = null
}

function num(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0
}

function refusals(v: unknown): string[] {
  if (!Array.isArray(v)) return []
  return v.flatMap((r: { name?: unknown; reason?: unknown }) =>
    typeof r?.name === 'string' && typeof r.reason === 'string' && Object.hasOwn(fileDragTexts, r.reason)
      ? [fileDragTexts[r.reason as Reason](r.name)]
      : [],
  )
}

function enter(m: Message): void {
  if (drag) leave(drag)
  const d: Drag = { data: null, ready: Promise.resolve(), under: null, accepted: false, x: num(m.x), y: num(m.y), gone: false }
  drag = d
  // Asked for at once: the door's message counts as the user's gesture a file input needs.
  if (num(m.files) > 0) {
    d.ready = draggedFiles().then((files) => {
      if (files.length === 0) return
      const data = new DataTransfer()
      for (const f of files) data.items.add(f)
      d.data = data
      if (!d.gone) moveOver(d)
    })
  }
}

async function drop(m: Message): Promise<void> {
  const d = drag
  drag = null
  for (const text of refusals(m.refused)) toastError(text)
  if (!d) return
  d.x = num(m.x)
  d.y = num(m.y)
  // From here the drop moves the drag, also when its files come only now.
  d.gone = true
  await d.ready
  if (!d.data) return
  moveOver(d)
  const target = d.under
  if (!target) return
  if (d.accepted) fire('drop', target, d)
  else fire('dragleave', target, d)
}

function onMessage(m: Message): void {
  if (!m || typeof m !== 'object') return
  switch (m.phase) {
    case 'enter':
      enter(m)
      break
    case 'over':
      if (!drag) return
      drag.x = num(m.x)
      drag.y = num(m.y)
      moveOver(drag)
      break
    case 'leave':
      if (drag) leave(drag)
      drag = null
      break
    case 'drop':
      void drop(m)
      break
  }
}

/** Replays the door's drags of files from other applications; nothing behind the serve door. */
export function listenFileDrags(): () => void {
  if (currentDoor() !== 'window') return () => {}
  const stop = listen<Message>(FILE_DRAG_EVENT, onMessage)
  return () => {
    stop()
    if (drag) leave(drag)
    drag = null
  }
}
