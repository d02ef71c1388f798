import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, type VueWrapper } from '@vue/test-utils'
import { mountInFrame } from '@/components/ui/testing/in-frame'
import { freshBridge } from '@/platform/testing/fresh-bridge'
import type * as FakeBridge from '@/platform/testing/fake-bridge'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))
vi.mock('@/components/ui/toast', () => import('@/components/ui/testing/toast-recorder'))
const picked = vi.hoisted(() => ({ value: null as string | null }))
vi.mock('@/platform/dialogs', () => ({ pickFolderDialog: vi.fn(async () => picked.value) }))

let bridge: typeof FakeBridge
let files: Map<string, unknown>
let wrapper: VueWrapper | undefined

async function setup(opts: { stored?: Record<string, unknown>; systemDir?: string | Error } = {}) {
  bridge = await freshBridge()
  files = bridge.memoryStore(opts.stored ? { 'appearance.json': opts.stored } : {})
  bridge.handle('system_download_dir', () => {
    if (opts.systemDir instanceof Error) throw '找不到本机下载目录'
    return opts.systemDir ?? '/home/u/Downloads'
  })
  bridge.handle('open_user_dir', () => null)
  const DownloadSettings = (await import('./DownloadSettings.vue')).default
  wrapper = mountInFrame(DownloadSettings, {}).frame
  await flushPromises()
  return wrapper
}

afterEach(() => {
  wrapper?.unmount()
  document.body.replaceChildren()
  picked.value = null
})

const stored = () => files.get('appearance.json') as Record<string, unknown>

describe('the section "下载"', () => {
  it('"固定目录" without a folder shows the system folder; a chosen folder is stored over the other settings and opened', async () => {
    const w = await setup({ stored: { theme: 'dark', downloadMode: 'ask' } })
    expect(w.find('[data-download-location]').exists()).toBe(false)
    await w.get('[data-download-mode] [data-value="folder"]').trigger('click')
    await flushPromises()
    expect(w.get('[data-download-location]').text()).toBe('/home/u/Downloads')
    expect([stored().downloadMode, stored().theme]).toEqual(['folder', 'dark'])

    picked.value = '/home/u/出图'
    await w.get('[data-choose-folder]').trigger('click')
    await flushPromises()
    expect(w.get('[data-download-location]').text()).toBe('/home/u/出图')
    expect(stored().downloadFolder).toBe('/home/u/出图')
    await w.get('[data-open-download-dir]').trigger('click')
    expect(bridge.callsOf('open_user_dir')).toEqual([{ path: '/home/u/出图' }])

    // Cancelling the choice keeps the folder.
    picked.value = null
    await w.get('[data-choose-folder]').trigger('click')
    await flushPromises()
    expect(stored().downloadFolder).toBe('/home/u/出图')
  })

  it('without a system folder it says so and cannot open anything', async () => {
    const w = await setup({ stored: { downloadMode: 'folder' }, systemDir: new Error() })
    expect(w.get('[data-download-location]').text()).toBe('未能识别本机下载目录')
    expect(w.get('[data-open-download-dir]').attributes('disabled')).toBeDefined()
  })
})
