import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { h, nextTick } from 'vue'
import { BROKEN, callsOf, memoryStore, resetBridge } from '@/platform/testing/fake-bridge'
import { mountInFrame } from '@/components/ui/testing/in-frame'
import GeneratePage from './GeneratePage.vue'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))
vi.mock('@/workbench/StudioWorkbench.vue', () => ({ __esModule: true, default: { name: 'StudioStub', render: () => null } }))
vi.mock('@/workbench/GridWorkbench.vue', () => ({ __esModule: true, default: { name: 'GridStub', render: () => null } }))
vi.mock('@/canvas/editor/CanvasWorkbench.vue', () => ({ __esModule: true, default: { name: 'CanvasStub', render: () => h('div', { 'data-canvas-stub': '' }) } }))

beforeEach(() => resetBridge())

const shownMode = (el: Element) => el.querySelector('[data-generate-page]')?.getAttribute('data-mode')
const savedModes = () => callsOf('write_data_json').map((a) => (a.value as { generateMode: string }).generateMode)

describe('GeneratePage mode', () => {
  it.each([
    ['no start mode, nothing stored', undefined, undefined, 'studio'],
    ['no start mode, grid stored', undefined, { generateMode: 'grid' }, 'grid'],
    ['no start mode, a broken file', undefined, BROKEN, 'studio'],
    ['no start mode, an unknown stored mode', undefined, { generateMode: 'paint' }, 'studio'],
    ['a start mode wins over the stored one', 'canvas', { generateMode: 'grid' }, 'canvas'],
    ['an unknown start mode falls back to the stored one', 'paint', { generateMode: 'grid' }, 'grid'],
  ])('opens in the right tab with %s, and saves nothing at mount', async (_n, startMode, stored, want) => {
    memoryStore(stored === undefined ? {} : { 'appearance.json': stored })
    const { frame } = mountInFrame(GeneratePage, { startMode })
    await flushPromises()
    expect(shownMode(frame.element)).toBe(want)
    expect(callsOf('write_data_json')).toEqual([])
    frame.unmount()
  })

  it('follows a newly given start mode and saves every change after mount, merged into the file', async () => {
    const files = memoryStore({ 'appearance.json': { generateMode: 'studio', theme: 'dark' } })
    const { frame, props } = mountInFrame(GeneratePage, { startMode: undefined as string | undefined })
    await flushPromises()
    props.startMode = 'grid'
    await nextTick()
    await flushPromises()
    expect(shownMode(frame.element)).toBe('grid')
    await frame.find('[data-generate-tabs] [data-value="canvas"]').trigger('click')
    await flushPromises()
    expect(shownMode(frame.element)).toBe('canvas')
    expect(frame.find('[data-canvas-stub]').exists()).toBe(true)
    expect(savedModes()).toEqual(['grid', 'canvas'])
    expect(files.get('appearance.json')).toMatchObject({ generateMode: 'canvas', theme: 'dark' })
    frame.unmount()
  })

  it('shows the page even when the save fails', async () => {
    memoryStore()
    const { frame } = mountInFrame(GeneratePage, {})
    await flushPromises()
    const { handle } = await import('@/platform/testing/fake-bridge')
    handle('write_data_json', () => {
      throw '写入失败'
    })
    await frame.find('[data-generate-tabs] [data-value="grid"]').trigger('click')
    await flushPromises()
    expect(shownMode(frame.element)).toBe('grid')
    frame.unmount()
  })
})
