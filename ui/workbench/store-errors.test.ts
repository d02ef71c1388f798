import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, type VueWrapper } from '@vue/test-utils'
import { handle, memoryStore } from '@/models/testing/fake-bridge'
import { toasts } from '@/components/ui/testing/toast-recorder'
import { mountInFrame } from '@/components/ui/testing/in-frame'
import { flushAllStores } from '@/platform/close-flow'
import { afterFirstFrame } from '@/platform/first-frame'
import GridWorkbench from './GridWorkbench.vue'
import StudioWorkbench from './StudioWorkbench.vue'
import { freshWorkbench } from './testing/fresh-workbench'

vi.mock('@/platform/bridge', () => import('@/models/testing/fake-bridge'))
vi.mock('@/components/ui/toast', () => import('@/components/ui/testing/toast-recorder'))

beforeEach(freshWorkbench)

// What the core answers when the store cannot take a write.
const DISK_FULL = '写入临时文件失败: No space left on device'
const REFUSED = '替换数据文件失败: Permission denied'

interface Bench {
  name: string
  fileName: string
  mount: () => VueWrapper
  edit: (frame: VueWrapper, n: number) => Promise<void>
  /** What of the edit `n` shows in the stored file. */
  stored: (file: unknown) => string
}

const benches: Bench[] = [
  {
    name: 'the grid',
    fileName: 'tasks.json',
    mount: () => mountInFrame(GridWorkbench, {}).frame,
    edit: async (frame) => {
      await frame.find('[data-grid-add-row]').trigger('click')
    },
    stored: (file) => String((file as { rows: unknown[] }).rows.length),
  },
  {
    name: 'the studio',
    fileName: 'studio.json',
    mount: () => mountInFrame(StudioWorkbench, {}).frame,
    edit: async (frame, n) => {
      await frame.find('[data-studio-prompt]').setValue(`灯塔 ${n}`)
    },
    stored: (file) => (file as { draft: { prompt: string } }).draft.prompt.replace('灯塔 ', ''),
  },
]

const cases = benches.flatMap((b) => [
  { ...b, failure: DISK_FULL, label: 'a full disk' },
  { ...b, failure: REFUSED, label: 'a refused rename' },
])

describe('a save the store cannot take', { timeout: 60_000 }, () => {
  it.each(cases)('$name, $label: one error with the core’s text; the next save that goes through writes every edit', async (c) => {
    const files = memoryStore()
    const write = handleWrites(files, c.fileName)
    const frame = c.mount()
    await flushPromises()
    await afterFirstFrame()

    write.failing = c.failure
    await c.edit(frame, 1)
    // As the 400 ms timer would; a page switch flushes once more, with nothing left to write.
    await flushAllStores()
    await flushPromises()
    expect(toasts.error).toEqual([c.failure])
    expect(files.has(c.fileName)).toBe(false)

    write.failing = ''
    await c.edit(frame, 2)
    await flushAllStores()
    frame.unmount()
    await flushPromises()
    expect(toasts.error).toEqual([c.failure])
    expect(c.stored(files.get(c.fileName))).toBe('2')
  })
})

/** write_data_json over the memory store, refused for `fileName` with `failing` while it is set. */
function handleWrites(files: Map<string, unknown>, fileName: string) {
  const state = { failing: '' }
  handle('write_data_json', ({ fileName: name, value }) => {
    if (name === fileName && state.failing) throw state.failing
    files.set(String(name), structuredClone(value))
    return null
  })
  return state
}
