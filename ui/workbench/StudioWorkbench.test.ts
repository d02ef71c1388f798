import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { nextTick } from 'vue'
import { callsOf, memoryStore } from '@/models/testing/fake-bridge'
import { mountInFrame } from '@/components/ui/testing/in-frame'
import { toasts } from '@/components/ui/testing/toast-recorder'
import { clearCurrentDragPayload, setMediaDragData, type MediaDragPayload } from '@/files/drag'
import StudioWorkbench from './StudioWorkbench.vue'
import { freshWorkbench } from './testing/fresh-workbench'

vi.mock('@/platform/bridge', () => import('@/models/testing/fake-bridge'))
vi.mock('@/components/ui/toast', () => import('@/components/ui/testing/toast-recorder'))

beforeEach(freshWorkbench)

const kit = (id: string, slot: number, name: string) => ({ id, slot, name, colors: [], logo: '', note: '' })
const kits = { version: 1, items: [kit('kit-a', 1, '晨光'), kit('kit-b', 2, '夜色')], defaultId: 'kit-a' }
const shownKit = (el: Element) => el.querySelector('[data-studio-kit]')?.textContent?.trim()
const kitReads = () => callsOf('read_data_json').filter((a) => a.fileName === 'brand-kits.json').length

describe('StudioWorkbench brand kit', () => {
  it.each([
    ['a draft without a kit takes the default one', {}, '晨光'],
    ['a draft with another kit keeps it', { 'studio.json': { version: 1, draft: { brandKitId: 'kit-b' }, results: [] } }, '夜色'],
  ])('%s, reading the kits file once', async (_n, stored, want) => {
    memoryStore({ 'brand-kits.json': kits, ...stored })
    const { frame } = mountInFrame(StudioWorkbench, {})
    await flushPromises()
    expect(shownKit(frame.element)).toBe(want)
    expect(kitReads()).toBe(1)
    frame.unmount()
  })
})

describe('StudioWorkbench prompt', () => {
  it('takes no typing until the stored draft is in, which would replace what was typed', async () => {
    memoryStore({ 'studio.json': { version: 1, draft: { prompt: '窗台上的橘猫' }, results: [] } })
    const { frame } = mountInFrame(StudioWorkbench, {})
    const prompt = frame.element.querySelector('[data-studio-prompt]') as HTMLTextAreaElement
    expect(prompt.readOnly).toBe(true)
    await flushPromises()
    expect(prompt.readOnly).toBe(false)
    expect(prompt.value).toBe('窗台上的橘猫')
    frame.unmount()
  })
})

describe('StudioWorkbench refused drops', () => {
  afterEach(() => vi.useRealTimers())
  type Dropped = File | MediaDragPayload
  /** A drag event over `el` carrying a system file or one of the page's own drags. */
  function dragEvent(type: string, what: Dropped): DragEvent {
    const file = what instanceof File ? what : null
    const data = new Map<string, string>()
    if (!file) {
      const dt = { setData: (k: string, v: string) => data.set(k, v), effectAllowed: '' }
      setMediaDragData({ shiftKey: false, dataTransfer: dt } as unknown as DragEvent, what as MediaDragPayload)
    }
    const dataTransfer = {
      types: file ? ['Files'] : [...data.keys()],
      items: file ? [{ kind: 'file', type: file.type }] : [],
      files: file ? [file] : [],
      getData: (k: string) => data.get(k) ?? '',
      dropEffect: 'none',
      effectAllowed: 'copy',
    }
    const e = new Event(type, { bubbles: true, cancelable: true }) as DragEvent
    Object.defineProperty(e, 'dataTransfer', { value: dataTransfer })
    return e
  }

  const note = new File(['a note'], 'note.txt', { type: 'text/plain' })
  const cat = new File([new Uint8Array([137, 80, 78, 71])], 'cat.png', { type: 'image/png' })
  const fromHistory: MediaDragPayload = { source: 'history', kind: 'image', name: '窗台', path: '/data/outputs/a.png' }

  // A refused drop is marked on its target for 200 ms after the drag last moved over it, and
  // is neither taken nor answered with a toast.
  it.each<[string, Dropped]>([
    ['a text file', note],
    ['a picture file', cat],
    ['a picture from the history', fromHistory],
  ])('%s on the prompt is marked refused for 200 ms and passes without a word', async (_n, what) => {
    vi.useFakeTimers()
    memoryStore({})
    const { frame } = mountInFrame(StudioWorkbench, {})
    await flushPromises()
    const prompt = frame.element.querySelector('[data-studio-prompt]') as HTMLTextAreaElement
    const refused = () => prompt.classList.contains('is-refused')
    const marks: boolean[] = []
    const over = dragEvent('dragover', what)
    prompt.dispatchEvent(over)
    await nextTick()
    marks.push(refused())
    await vi.advanceTimersByTimeAsync(150)
    // The drag moves on over it: the mark is held 200 ms from here.
    prompt.dispatchEvent(dragEvent('dragover', what))
    await vi.advanceTimersByTimeAsync(150)
    await nextTick()
    marks.push(refused())
    await vi.advanceTimersByTimeAsync(50)
    await nextTick()
    marks.push(refused())
    expect(marks).toEqual([true, true, false])
    expect(over.defaultPrevented).toBe(false)
    const dropped = dragEvent('drop', what)
    prompt.dispatchEvent(dropped)
    await flushPromises()
    expect(dropped.defaultPrevented).toBe(false)
    expect(prompt.value).toBe('')
    expect(toasts.error).toEqual([])
    clearCurrentDragPayload()
    frame.unmount()
  })

})
