// Test-only entry for the shelf: the harness bundles it at test time and injects it into
// the served page. It makes files in the page, drops them on the strip the way the
// system's file manager does (a DataTransfer carrying files, dispatched as dragenter,
// dragover and drop), pastes through a ClipboardEvent, and offers a drop target that
// copies what it is given and reports the copy as every workflow target does.
import { invoke } from '@/platform/bridge'
import { MEDIA_TYPE, reportShelfCopy, type MediaDragPayload } from '@/files/drag'

const MIB = 1024 * 1024

export interface FileToDrop {
  name: string
  type?: string
  /** A w × h PNG picture. */
  png?: [number, number]
  text?: string
  /** This many zero bytes. */
  bytes?: number
}

async function pngBlob(w: number, h: number): Promise<Blob> {
  const canvas = document.createElement('canvas')
  canvas.width = w
  canvas.height = h
  const ctx = canvas.getContext('2d') as CanvasRenderingContext2D
  const grad = ctx.createLinearGradient(0, 0, w, h)
  grad.addColorStop(0, '#ff9500')
  grad.addColorStop(1, '#5856d6')
  ctx.fillStyle = grad
  ctx.fillRect(0, 0, w, h)
  return new Promise((res, rej) => canvas.toBlob((b) => (b ? res(b) : rej(new Error('no PNG'))), 'image/png'))
}

async function makeFile(file: FileToDrop): Promise<File> {
  let part: BlobPart
  if (file.png) part = await pngBlob(...file.png)
  else if (file.text !== undefined) part = file.text
  else part = new Uint8Array(file.bytes ?? 0)
  return new File([part], file.name, { type: file.type ?? '' })
}

function slotCentre(slotId: string): { x: number; y: number; el: Element } {
  const el = document.querySelector(`[data-slot-id="${slotId}"]`)
  if (!el) throw new Error(`no stack ${slotId}`)
  const r = el.getBoundingClientRect()
  return { x: r.left + r.width / 2, y: r.top + r.height / 2, el }
}

function fire(target: EventTarget, type: string, dt: DataTransfer, x: number, y: number): boolean {
  return target.dispatchEvent(new DragEvent(type, { dataTransfer: dt, clientX: x, clientY: y, bubbles: true, cancelable: true }))
}

/** Drops system files on a stack; answers whether the page refused the default handling of the drop. */
async function dropFiles(toDrop: FileToDrop[], slotId: string): Promise<boolean> {
  const dt = new DataTransfer()
  for (const file of toDrop) dt.items.add(await makeFile(file))
  fire(document.body, 'dragenter', dt, 4, 400)
  const { x, y, el } = slotCentre(slotId)
  fire(el, 'dragenter', dt, x, y)
  fire(el, 'dragover', dt, x, y)
  return !fire(el, 'drop', dt, x, y)
}

/** The same drop on the right edge while the strip is in: the hot strip or nothing. */
async function dropAtEdge(toDrop: FileToDrop[]): Promise<{ prevented: boolean; target: string }> {
  const dt = new DataTransfer()
  for (const file of toDrop) dt.items.add(await makeFile(file))
  const x = innerWidth - 2
  const y = innerHeight / 2
  const el = document.elementFromPoint(x, y) ?? document.body
  fire(document.body, 'dragenter', dt, x, y)
  fire(el, 'dragover', dt, x, y)
  const prevented = !fire(el, 'drop', dt, x, y)
  fire(document.body, 'dragleave', dt, x, y)
  return { prevented, target: el.tagName.toLowerCase() + (el instanceof HTMLElement ? Object.keys(el.dataset).join(',') : '') }
}

/** Ctrl+V over the strip: a ClipboardEvent on the focused strip, carrying a PNG or text. */
async function paste(content: { png?: [number, number]; text?: string }): Promise<void> {
  const dt = new DataTransfer()
  if (content.png) dt.items.add(new File([await pngBlob(...content.png)], 'image.png', { type: 'image/png' }))
  if (content.text !== undefined) dt.setData('text/plain', content.text)
  const strip = document.querySelector('[data-shelf]') as HTMLElement
  strip.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }))
}

/** A drop target at the left of the page: it copies what it is given into `refs` and reports. */
function addReportingTarget(): void {
  const target = document.createElement('div')
  target.dataset.testTarget = ''
  Object.assign(target.style, {
    position: 'fixed',
    left: '240px',
    top: '300px',
    width: '240px',
    height: '200px',
    zIndex: '5000',
    border: '2px dashed currentColor',
  })
  target.addEventListener('dragover', (e) => {
    e.preventDefault()
    if (e.dataTransfer) e.dataTransfer.dropEffect = 'copy'
  })
  target.addEventListener('drop', (e) => {
    e.preventDefault()
    let payload: MediaDragPayload | null = null
    try {
      payload = JSON.parse(e.dataTransfer?.getData(MEDIA_TYPE) ?? '') as MediaDragPayload
    } catch {
      payload = null
    }
    if (!payload?.path) return
    const taken = payload
    state.drops += 1
    void invoke<{ path: string }>('copy_into_app_data', { src: taken.path, subdirectory: 'refs', maxBytes: 20 * MIB }).then(
      (copied) => {
        state.copies.push(copied.path)
        reportShelfCopy(taken)
      },
      (err: unknown) => state.errors.push(String(err)),
    )
  })
  document.body.appendChild(target)
}

const state = { drops: 0, copies: [] as string[], errors: [] as string[] }

const api = { dropFiles, dropAtEdge, paste, addReportingTarget, state, MIB }

export type ShelfE2eApi = typeof api

declare global {
  interface Window {
    __shelf: ShelfE2eApi
  }
}

window.__shelf = api
