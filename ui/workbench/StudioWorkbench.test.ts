import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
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

describe('StudioWorkbench refused drops', () => {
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
  const ownResult: MediaDragPayload = { source: 'studio', kind: 'image', name: '橘猫', path: '/data/outputs/b.png' }
  const toRefs = (name: string) => `「${name}」要当参考图，先切到「参考图」，再拖到参考图框里`

  it.each<[string, string, Dropped, string[]]>([
    ['a text file on the prompt', '[data-studio-prompt]', note, ['「note.txt」是文件，提示词这里只收文字；文件可以先放进文件中转站']],
    ['a picture file on the prompt', '[data-studio-prompt]', cat, [toRefs('cat.png')]],
    ['a picture file on the results', '[data-studio-results]', cat, [toRefs('cat.png')]],
    ['a history picture on the results', '[data-studio-results]', fromHistory, [toRefs('窗台')]],
    ['a text file on the results passes without a word', '[data-studio-results]', note, []],
    ['a result dropped back among the results passes without a word', '[data-studio-results]', ownResult, []],
  ])('%s', async (_n, selector, what, want) => {
    memoryStore({})
    const { frame } = mountInFrame(StudioWorkbench, {})
    await flushPromises()
    const el = frame.element.querySelector(selector)!
    const over = dragEvent('dragover', what)
    el.dispatchEvent(over)
    // Taken while it hovers, so that the drop comes and can say why.
    expect(over.defaultPrevented).toBe(want.length > 0)
    el.dispatchEvent(dragEvent('drop', what))
    await flushPromises()
    expect(toasts.error).toEqual(want)
    clearCurrentDragPayload()
    frame.unmount()
  })
})
