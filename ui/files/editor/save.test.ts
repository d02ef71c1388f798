import { describe, expect, it, vi } from 'vitest'
import { freshBridge } from '@/platform/testing/fresh-bridge'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))
vi.mock('@/components/ui/toast', () => import('@/components/ui/testing/toast-recorder'))

const PNG = { ext: 'png', mime: 'image/png' } as const
const JPEG = { ext: 'jpg', mime: 'image/jpeg', quality: 0.92 } as const
const AT = new Date(2025, 0, 2, 3, 4, 5)

const item = (id: string) => ({ id, kind: 'image', name: `${id}.png`, createdAt: 1, path: `/data/shelf/${id}.png` })
const stack = (prefix: string, n: number) => Array.from({ length: n }, (_, i) => item(`${prefix}${i}`))

async function fresh(slots: unknown[][] = [[], [], []], existing: string[] = []) {
  const bridge = await freshBridge()
  bridge.memoryStore({ 'shelf.json': { version: 1, slots: slots.map((items, i) => ({ id: `slot-${i + 1}`, items })) } })
  bridge.handle('get_catalog_paths', () => ({ dataDir: '/data' }))
  bridge.handle('app_data_files_exist', ({ paths }) => (paths as string[]).map((p) => existing.includes(p)))
  bridge.handle('save_local_file', ({ suggestedName, subdirectory }) => `/data/${String(subdirectory)}/${String(suggestedName)}`)
  bridge.handle('delete_app_data_file', () => null)
  const exported: string[] = []
  const exporter = (format: typeof PNG | typeof JPEG = PNG) => async () => {
    exported.push(format.ext)
    return { base64: 'QUJD', width: 900, height: 900, format }
  }
  const save = await import('./save')
  const shelf = (await import('../shelf')).useShelf()
  return { bridge, save, shelf, exported, exporter, asset: await import('../asset') }
}

describe('saving to the shelf', () => {
  it('puts the picture on the first stack with room, under the edited name', async () => {
    const { bridge, save, shelf, exporter } = await fresh([stack('a', 20), stack('b', 3), []])
    await save.saveToShelf('cat.png', exporter(), AT)
    expect(bridge.callsOf('save_local_file')).toEqual([
      { suggestedName: 'cat-编辑-20250102-030405.png', contentsBase64: 'QUJD', subdirectory: 'shelf' },
    ])
    const top = shelf.slots.value[1].items[0]
    expect(top).toMatchObject({
      kind: 'image',
      name: 'cat-编辑-20250102-030405.png',
      path: '/data/shelf/cat-编辑-20250102-030405.png',
      mimeType: 'image/png',
      width: 900,
      height: 900,
    })
    expect(shelf.slots.value[1].items).toHaveLength(4)
    expect(shelf.slots.value[0].items).toHaveLength(20)
  })

  it('numbers the stored file when shelf/ holds the name already; the shown name stays plain', async () => {
    const taken = ['/data/shelf/cat-编辑-20250102-030405.jpg', '/data/shelf/cat-编辑-20250102-030405-2.jpg']
    const { bridge, save, shelf, exporter } = await fresh(undefined, taken)
    await save.saveToShelf('cat.png', exporter(JPEG), AT)
    expect(bridge.callsOf('save_local_file')[0].suggestedName).toBe('cat-编辑-20250102-030405-3.jpg')
    expect(shelf.slots.value[0].items[0]).toMatchObject({
      name: 'cat-编辑-20250102-030405.jpg',
      path: '/data/shelf/cat-编辑-20250102-030405-3.jpg',
      mimeType: 'image/jpeg',
    })
  })

  it.each([
    ['with every stack full', [stack('a', 20), stack('b', 20), stack('c', 20)], true, '中转站满了，先清理一下'],
    ['with the shelf switched off', [[], [], []], false, '请先到「账号」打开侧边文件中转站'],
  ])('saves nothing %s', async (_n, slots, enabled, text) => {
    const { bridge, save, shelf, exported, exporter } = await fresh(slots)
    shelf.setEnabled(enabled)
    await expect(save.saveToShelf('cat.png', exporter(), AT)).rejects.toBe(text)
    expect(exported).toEqual([])
    expect(bridge.callsOf('save_local_file')).toEqual([])
  })

  it('passes on a failed write and adds nothing', async () => {
    const { bridge, save, shelf, exporter } = await fresh()
    bridge.handle('save_local_file', () => {
      throw '写入文件失败: No space left on device'
    })
    await expect(save.saveToShelf('cat.png', exporter(), AT)).rejects.toBe('写入文件失败: No space left on device')
    expect(shelf.hasItems.value).toBe(false)
  })
})

describe('overwriting the original', () => {
  it('replaces the file and raises its asset version', async () => {
    const { bridge, save, exporter, asset } = await fresh()
    bridge.handle('image_overwrite', () => null)
    await save.overwriteOriginal('/data/outputs/gen-1.jpg', exporter(JPEG))
    expect(bridge.callsOf('image_overwrite')).toEqual([{ path: '/data/outputs/gen-1.jpg', contentsBase64: 'QUJD' }])
    expect(asset.assetUrl('/data/outputs/gen-1.jpg')).toMatch(/[?&]v=1$/)
  })

  it('shows the core’s refusal as it comes and keeps the version', async () => {
    const { bridge, save, exporter, asset } = await fresh()
    bridge.handle('image_overwrite', () => {
      throw '这个文件是只读的，不能覆盖'
    })
    await expect(save.overwriteOriginal('/data/outputs/gen-1.png', exporter())).rejects.toBe('这个文件是只读的，不能覆盖')
    expect(asset.assetUrl('/data/outputs/gen-1.png')).not.toMatch(/v=/)
  })
})

describe('saving to a file of the user’s choosing', () => {
  async function inWindow(answer: string | null) {
    const env = await fresh()
    env.bridge.setDoor('window')
    env.bridge.handle('system_download_dir', () => '/home/u/Downloads')
    env.bridge.handle('dialog_save', () => answer)
    env.bridge.handle('write_user_file', () => null)
    return env
  }

  it('asks with one filter named by the format and writes the chosen file', async () => {
    const { bridge, save, exporter } = await inWindow('/home/u/Pictures/x.jpg')
    expect(await save.saveToUserFile('cat.png', exporter(JPEG), AT)).toBe(true)
    expect(bridge.callsOf('dialog_save')).toEqual([
      { defaultPath: '/home/u/Downloads/cat-编辑-20250102-030405.jpg', filters: [{ name: 'JPG', extensions: ['jpg'] }] },
    ])
    expect(bridge.callsOf('write_user_file')).toEqual([{ path: '/home/u/Pictures/x.jpg', contentsBase64: 'QUJD' }])
  })

  it('writes nothing when the dialog is cancelled', async () => {
    const { bridge, save, exporter } = await inWindow(null)
    expect(await save.saveToUserFile('cat.png', exporter(), AT)).toBe(false)
    expect(bridge.callsOf('write_user_file')).toEqual([])
  })
})
