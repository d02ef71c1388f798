// Test-only entry for the library page: the harness bundles it at test time and injects
// it into the served page. It drops files and texts on a target the way the system and
// other applications do (a DataTransfer dispatched as dragenter, dragover and drop), and
// starts a drag on an entry to read what the page put on it.

import { makeImage } from './pictures'

export interface FileToDrop {
  name: string
  text?: string
  /** This many bytes. */
  bytes?: number
}

function fire(target: EventTarget, type: string, dt: DataTransfer): boolean {
  const r = target instanceof Element ? target.getBoundingClientRect() : { left: 0, top: 0, width: 0, height: 0 }
  const init = { dataTransfer: dt, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, bubbles: true, cancelable: true }
  return target.dispatchEvent(new DragEvent(type, init))
}

function element(selector: string): Element {
  const el = document.querySelector(selector)
  if (!el) throw new Error(`nothing matches ${selector}`)
  return el
}

function drop(selector: string, dt: DataTransfer): boolean {
  const el = element(selector)
  fire(el, 'dragenter', dt)
  fire(el, 'dragover', dt)
  return !fire(el, 'drop', dt)
}

/** System files dropped on a target; answers whether the page took the drop. */
function dropFiles(selector: string, files: FileToDrop[]): boolean {
  const dt = new DataTransfer()
  for (const f of files) dt.items.add(new File([f.text ?? new Uint8Array(f.bytes ?? 0)], f.name))
  return drop(selector, dt)
}

/** Plain text from another application. */
function dropText(selector: string, text: string): boolean {
  const dt = new DataTransfer()
  dt.setData('text/plain', text)
  return drop(selector, dt)
}

/** A payload another view would put on its drag, dropped without a drag of this page under way. */
function dropForeignPayload(selector: string, payload: unknown): boolean {
  const dt = new DataTransfer()
  dt.setData('application/x-lumavesta-media', JSON.stringify(payload))
  return drop(selector, dt)
}

/** Starts a drag on an element and answers what the page put on it. */
function dragStart(selector: string): { refused: boolean; data: Record<string, string> } {
  const el = element(selector)
  const dt = new DataTransfer()
  const refused = !fire(el, 'dragstart', dt)
  const data: Record<string, string> = {}
  for (const type of dt.types) data[type] = dt.getData(type)
  fire(el, 'dragend', dt)
  return { refused, data }
}

let heldRead: (() => void) | null = null

/** Makes the next file read by a stream wait before its first chunk until `releaseRead`. */
function holdNextRead(): void {
  const stream = Blob.prototype.stream
  Blob.prototype.stream = function (this: Blob) {
    Blob.prototype.stream = stream
    const inner = stream.call(this).getReader()
    let open = () => {}
    const gate = new Promise<void>((resolve) => (open = resolve))
    heldRead = open
    return new ReadableStream<Uint8Array<ArrayBuffer>>({
      async pull(controller) {
        await gate
        const { done, value } = await inner.read()
        if (done) controller.close()
        else controller.enqueue(value)
      },
      cancel(reason) {
        open()
        return inner.cancel(reason)
      },
    })
  }
}

const readHeld = () => heldRead !== null

function releaseRead(): void {
  heldRead?.()
  heldRead = null
}

/** A picture of coloured quarters, as PNG base64, for the screenshots. */
const picture = (w: number, h: number) => makeImage(w, h, 'image/png')

const api = { dropFiles, dropText, dropForeignPayload, dragStart, picture, holdNextRead, readHeld, releaseRead }

export type LibraryE2eApi = typeof api

declare global {
  interface Window {
    __library: LibraryE2eApi
  }
}

window.__library = api
