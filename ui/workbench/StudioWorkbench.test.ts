import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { callsOf, memoryStore } from '@/models/testing/fake-bridge'
import { mountInFrame } from '@/components/ui/testing/in-frame'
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
