import { setFlagsFromString } from 'node:v8'
import { runInNewContext } from 'node:vm'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import type * as FakeBridge from '@/platform/testing/fake-bridge'
import type * as ToastRecorder from '@/components/ui/testing/toast-recorder'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))
vi.mock('@/components/ui/toast', () => import('@/components/ui/testing/toast-recorder'))

// jsdom has no drag events, data transfers or layout: small stand-ins for what WebKit gives.
class FakeDataTransfer {
  files: File[] = []
  items = { add: (f: File) => this.files.push(f) }
  get types(): string[] {
    return this.files.length ? ['Files'] : []
  }
}

class FakeDragEvent extends MouseEvent {
  dataTransfer: FakeDataTransfer | null
  constructor(type: string, init: MouseEventInit & { dataTransfer?: FakeDataTransfer | null }) {
    super(type, init)
    this.dataTransfer = init.dataTransfer ?? null
  }
}

let bridge: typeof FakeBridge
let recorder: typeof ToastRecorder
let drags: typeof import('./file-drag')
let stop: () => void
/** The file inputs the page opened for the door, in order. */
let inputs: HTMLInputElement[]
let log: string[]
let left: HTMLElement
let right: HTMLElement

const name = (el: EventTarget | null) => (el instanceof HTMLElement ? el.id : String(el))

function area(id: string, takes: boolean): HTMLElement {
  const el = document.createElement('div')
  el.id = id
  for (const type of ['dragenter', 'dragover', 'dragleave', 'drop']) {
    el.addEventListener(type, (e) => {
      const d = e as FakeDragEvent
      const files = d.dataTransfer?.files.map((f) => f.name).join(',')
      log.push(`${type} ${id}${d.relatedTarget ? ` (${name(d.relatedTarget)})` : ''} ${files} @${d.clientX}`)
      if (takes && type !== 'dragleave') e.preventDefault()
    })
  }
  document.body.append(el)
  return el
}

/** The door fills the page's file input with `files` (or the user gets nothing: a cancel). */
async function doorFills(files: File[] | null): Promise<void> {
  const input = inputs.at(-1)
  if (!input) throw new Error('no file input was opened')
  if (files) {
    Object.defineProperty(input, 'files', { value: files })
    input.dispatchEvent(new Event('change'))
  } else {
    input.dispatchEvent(new Event('cancel'))
  }
  await flushPromises()
}

async function door(payload: Record<string, unknown>): Promise<void> {
  bridge.emit('shell://file-drag', payload)
  await flushPromises()
}

const png = new File(['x'], 'cat.png', { type: 'image/png' })
const txt = new File(['y'], 'note.txt', { type: 'text/plain' })

beforeEach(async () => {
  vi.resetModules()
  vi.stubGlobal('DataTransfer', FakeDataTransfer)
  vi.stubGlobal('DragEvent', FakeDragEvent)
  bridge = (await import('@/platform/bridge')) as unknown as typeof FakeBridge
  recorder = (await import('@/components/ui/toast')) as unknown as typeof ToastRecorder
  bridge.resetBridge()
  recorder.resetToasts()
  bridge.setDoor('window')
  drags = await import('./file-drag')
  inputs = []
  log = []
  vi.spyOn(HTMLInputElement.prototype, 'click').mockImplementation(function (this: HTMLInputElement) {
    inputs.push(this)
  })
  left = area('left', false)
  right = area('right', true)
  document.elementFromPoint = (x: number) => (x < 100 ? left : right)
  stop = drags.listenFileDrags()
})

afterEach(() => {
  stop()
  document.body.replaceChildren()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

describe('files dragged in from other applications, behind the window door', () => {
  it('replays the drag over the elements under it and drops the files the door gave on the last one', async () => {
    await door({ phase: 'enter', x: 20, y: 5, files: 2 })
    expect(inputs.map((i) => [i.type, i.multiple, i.accept])).toEqual([['file', true, drags.DROPPED_FILES_MARKER]])
    expect(log).toEqual([])
    await doorFills([png, txt])
    await door({ phase: 'over', x: 30, y: 5 })
    await door({ phase: 'over', x: 150, y: 5 })
    await door({ phase: 'drop', x: 160, y: 5, refused: [] })
    expect(log).toEqual([
      'dragenter left cat.png,note.txt @20',
      'dragover left cat.png,note.txt @20',
      'dragover left cat.png,note.txt @30',
      'dragenter right (left) cat.png,note.txt @150',
      'dragleave left (right) cat.png,note.txt @150',
      'dragover right cat.png,note.txt @150',
      'dragover right cat.png,note.txt @160',
      'drop right cat.png,note.txt @160',
    ])
    expect(recorder.toasts.error).toEqual([])
  })

  it('leaves instead of dropping where nobody takes the drag, and leaves when the drag leaves the window', async () => {
    await door({ phase: 'enter', x: 20, y: 5, files: 1 })
    await doorFills([png])
    await door({ phase: 'drop', x: 40, y: 5, refused: [] })
    await door({ phase: 'enter', x: 150, y: 5, files: 1 })
    await doorFills([txt])
    await door({ phase: 'leave' })
    await door({ phase: 'over', x: 160, y: 5 })
    expect(log).toEqual([
      'dragenter left cat.png @20',
      'dragover left cat.png @20',
      'dragover left cat.png @40',
      'dragleave left cat.png @40',
      'dragenter right note.txt @150',
      'dragover right note.txt @150',
      'dragleave right note.txt @150',
    ])
  })

  it('waits for the files when the drop comes first, and says why the rest was refused', async () => {
    await door({ phase: 'enter', x: 150, y: 5, files: 1 })
    await door({
      phase: 'drop',
      x: 150,
      y: 5,
      refused: [
        { name: 'photos', reason: 'folder' },
        { name: 'pipe', reason: 'special' },
        { name: 'gone.png', reason: 'missing' },
        { name: 'odd', reason: 'unheard-of' },
      ],
    })
    expect(recorder.toasts.error).toEqual([
      '「photos」是文件夹，请拖入其中的文件',
      '「pipe」不是普通文件，不能拖入',
      '找不到「gone.png」，它可能已被移走或是失效的链接',
    ])
    expect(log).toEqual([])
    await doorFills([png])
    expect(log).toEqual(['dragenter right cat.png @150', 'dragover right cat.png @150', 'drop right cat.png @150'])
  })

  it('with no file to give, opens no input and drops nothing; a cancelled input neither', async () => {
    await door({ phase: 'enter', x: 150, y: 5, files: 0 })
    await door({ phase: 'drop', x: 150, y: 5, refused: [{ name: 'photos', reason: 'folder' }] })
    expect(inputs).toEqual([])
    await door({ phase: 'enter', x: 150, y: 5, files: 1 })
    await doorFills(null)
    await door({ phase: 'over', x: 150, y: 5 })
    await door({ phase: 'drop', x: 150, y: 5, refused: [] })
    expect(log).toEqual([])
    expect(recorder.toasts.error).toEqual(['「photos」是文件夹，请拖入其中的文件'])
  })

  // The page holds no element of its own for the door's file input: while its chooser is
  // open, a garbage collection must not take it, or its change never comes and the drop
  // waits for ever.
  it('keeps the file input it opened until the door has filled it, whatever the garbage collector does', async () => {
    setFlagsFromString('--expose-gc')
    const gc = runInNewContext('gc') as () => void
    vi.mocked(HTMLInputElement.prototype.click).mockRestore()
    const opened: WeakRef<HTMLInputElement>[] = []
    vi.spyOn(HTMLInputElement.prototype, 'click').mockImplementation(function (this: HTMLInputElement) {
      opened.push(new WeakRef(this))
    })
    await door({ phase: 'enter', x: 150, y: 5, files: 1 })
    // The spy's own record of its calls would hold the input.
    vi.mocked(HTMLInputElement.prototype.click).mockClear()
    for (let i = 0; i < 3; i++) {
      await new Promise((resolve) => setTimeout(resolve))
      gc()
    }
    const input = opened[0]?.deref()
    expect(input, 'the file input was collected while its chooser was open').toBeDefined()
    inputs.push(input as HTMLInputElement)
    await door({ phase: 'drop', x: 150, y: 5, refused: [] })
    await doorFills([png])
    expect(log).toEqual(['dragenter right cat.png @150', 'dragover right cat.png @150', 'drop right cat.png @150'])
  })

  it('listens to nothing behind the serve door', async () => {
    stop()
    expect(bridge.listenerCount('shell://file-drag')).toBe(0)
    bridge.setDoor('serve')
    stop = drags.listenFileDrags()
    expect(bridge.listenerCount('shell://file-drag')).toBe(0)
  })
})
