import { beforeEach, describe, expect, it, vi } from 'vitest'
import type * as FakeBridge from '@/platform/testing/fake-bridge'
import { freshBridge } from '@/platform/testing/fresh-bridge'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))

async function fresh() {
  const bridge = await freshBridge()
  return { bridge, ex: await import('./export') }
}

let bridge: typeof FakeBridge
let ex: typeof import('./export')

beforeEach(async () => {
  ;({ bridge, ex } = await fresh())
  vi.unstubAllGlobals()
})

const b64 = (s: string) => Buffer.from(s, 'binary').toString('base64')
const text = (bytes: Uint8Array) => Buffer.from(bytes).toString('binary')

describe('names and paths', () => {
  it.each([
    ['https://cdn.example/x/%E5%9B%BE.png?sig=1', undefined, '图.png'],
    ['https://cdn.example/x/render', undefined, 'image.png'],
    ['data:image/png;base64,AAAA', undefined, 'image.png'],
    ['', ' a/b:c.png ', 'a_b_c.png'],
    ['https://cdn.example/a.png', 'x*?"<>|.jpg', 'x______.jpg'],
    ['https://cdn.example/photo.JPEG', '  ', 'photo.JPEG'],
    ['/__asset/%2Fhome%2Fu%2Fcat.webp', undefined, 'cat.webp'],
    ['relative/pic.gif', null, 'pic.gif'],
    ['https://cdn.example/%E0%A4%A.png', undefined, '%E0%A4%A.png'],
  ])('suggestImageFileName(%s, %s) is %s', (src, name, want) => {
    expect(ex.suggestImageFileName(src, name)).toBe(want)
  })

  it.each([
    ['a.JPG', 'image/jpeg'],
    ['a.jpeg', 'image/jpeg'],
    ['b.WebP', 'image/webp'],
    ['c.gif', 'image/gif'],
    ['d.bmp', 'image/png'],
    ['noext', 'image/png'],
  ])('mimeOfImageName(%s) is %s', (name, mime) => {
    expect(ex.mimeOfImageName(name)).toBe(mime)
  })

  it.each([
    ['/home/u/Pictures', 'a.png', '/home/u/Pictures/a.png'],
    ['/home/u/Pictures///', 'a.png', '/home/u/Pictures/a.png'],
    ['C:\\Users\\u\\Pictures\\', 'a.png', 'C:\\Users\\u\\Pictures\\a.png'],
    ['C:\\Users/u', 'a.png', 'C:\\Users/u/a.png'],
    ['/', 'a.png', '/a.png'],
  ])('joinFolderPath(%s, %s) is %s', (folder, name, want) => {
    expect(ex.joinFolderPath(folder, name)).toBe(want)
  })

  it('encodes bytes to base64 in slices, as the standard alphabet with padding', () => {
    const bytes = new Uint8Array(100_003).map((_, i) => (i * 7919) % 256)
    expect(ex.bytesToBase64(bytes)).toBe(Buffer.from(bytes).toString('base64'))
    expect(ex.bytesToBase64(new Uint8Array([0xfb, 0xff]))).toBe('+/8=')
  })
})

describe('pickSaveTarget', () => {
  beforeEach(() => {
    bridge.setDoor('window')
    bridge.handle('unique_user_file', ({ dir, fileName }) => `${dir}/free-${fileName}`)
  })

  const downloads = (ok: boolean) =>
    bridge.handle('system_download_dir', () => {
      if (!ok) throw '找不到本机下载目录'
      return '/home/u/Downloads'
    })

  it.each([
    ['ask, with a folder', { mode: 'ask', folder: ' /pics ' }, true, '/pics/cat.png', null],
    ['ask, no folder: Downloads', { mode: 'ask', folder: '' }, true, '/home/u/Downloads/cat.png', null],
    ['ask, no folder and no Downloads: the name alone', { mode: 'ask', folder: '' }, false, 'cat.png', null],
    ['folder mode with forceAsk still asks', { mode: 'folder', folder: '/pics', forceAsk: true }, true, '/pics/cat.png', null],
    ['folder mode: a free name there, no dialog', { mode: 'folder', folder: '/pics' }, true, null, '/pics/free-cat.png'],
    ['folder mode, no folder: a free name in Downloads', { mode: 'folder', folder: '' }, true, null, '/home/u/Downloads/free-cat.png'],
  ] as const)('%s', async (_n, opts, downloadsOk, dialogDefault, direct) => {
    downloads(downloadsOk)
    bridge.handle('dialog_save', ({ defaultPath }) => `${defaultPath}.chosen`)
    const got = await ex.pickSaveTarget({ fileName: 'cat.png', ...opts })
    const dialogs = bridge.callsOf('dialog_save')
    if (dialogDefault === null) {
      expect(dialogs).toEqual([])
      expect(got).toBe(direct)
    } else {
      expect(dialogs).toEqual([{ defaultPath: dialogDefault, filters: ex.imageSaveFilters }])
      expect(got).toBe(`${dialogDefault}.chosen`)
    }
  })

  it('a cancelled dialog answers null and nothing is written', async () => {
    downloads(true)
    bridge.handle('read_app_data_file', () => b64('PNGDATA'))
    bridge.handle('read_data_json', () => ({ downloadMode: 'ask' }))
    bridge.handle('dialog_save', () => null)
    expect(await ex.saveImageToUserFile({ path: '/data/outputs/a.png', fileName: 'a.png' })).toBe(false)
    expect(bridge.commandsCalled()).not.toContain('write_user_file')
  })

  it('saves the bytes to the chosen file, following the download preferences', async () => {
    downloads(true)
    bridge.handle('read_app_data_file', () => b64('JPEGDATA'))
    bridge.handle('read_data_json', () => ({ downloadMode: 'folder', downloadFolder: '/pics' }))
    bridge.handle('write_user_file', () => null)
    expect(await ex.saveImageToUserFile({ path: '/data/outputs/a.jpg', src: '', fileName: 'a.jpg' })).toBe(true)
    expect(bridge.callsOf('write_user_file')).toEqual([{ path: '/pics/free-a.jpg', contentsBase64: b64('JPEGDATA') }])
  })

  it('the batch folder: the preference in folder mode, else the folder dialog (null when cancelled)', async () => {
    downloads(true)
    expect(await ex.folderForBatchSave({ mode: 'folder', folder: '' })).toBe('/home/u/Downloads')
    bridge.handle('dialog_pick_folder', ({ defaultPath }) => (defaultPath === '/pics' ? '/pics/batch' : null))
    expect(await ex.folderForBatchSave({ mode: 'ask', folder: '/pics' })).toBe('/pics/batch')
    expect(await ex.folderForBatchSave({ mode: 'ask', folder: '' })).toBeNull()
  })
})

describe('saveImagesToFolder', () => {
  beforeEach(() => {
    bridge.setDoor('window')
    bridge.handle('unique_user_file', ({ dir, fileName }) => `${dir}/free-${fileName}`)
    bridge.handle('write_user_file', () => null)
    bridge.handle('read_app_data_file', ({ path }) => {
      if (String(path).includes('gone')) throw '文件不存在'
      return b64(`BYTES:${path}`)
    })
  })

  it('writes every image under a free name in the folder; one that fails does not stop the rest', async () => {
    bridge.handle('read_data_json', () => ({ downloadMode: 'folder', downloadFolder: '/pics' }))
    const got = await ex.saveImagesToFolder([
      { path: '/data/outputs/a.png' },
      { path: '/data/outputs/gone.png' },
      { path: '/data/outputs/b.jpg', fileName: 'x:y.jpg' },
    ])
    expect(got).toEqual({ saved: 2, failed: 1, firstError: '读不到这张图' })
    expect(bridge.callsOf('write_user_file')).toEqual([
      { path: '/pics/free-a.png', contentsBase64: b64('BYTES:/data/outputs/a.png') },
      { path: '/pics/free-x_y.jpg', contentsBase64: b64('BYTES:/data/outputs/b.jpg') },
    ])
  })

  it('answers null and writes nothing when the folder dialog is cancelled', async () => {
    bridge.handle('read_data_json', () => ({ downloadMode: 'ask', downloadFolder: '' }))
    bridge.handle('dialog_pick_folder', () => null)
    expect(await ex.saveImagesToFolder([{ path: '/data/outputs/a.png' }])).toBeNull()
    expect(bridge.commandsCalled()).not.toContain('write_user_file')
    expect(bridge.commandsCalled()).not.toContain('read_app_data_file')
  })
})

describe('readImageBytes', () => {
  it('reads the local file first', async () => {
    bridge.handle('read_app_data_file', ({ path }) => (path === '/data/a.JPG' ? b64('J') : ''))
    const got = await ex.readImageBytes({ path: '/data/a.JPG', src: 'https://x/y.png' })
    expect({ ...got, bytes: text(got.bytes) }).toEqual({ mime: 'image/jpeg', bytes: 'J', origin: 'file' })
  })

  it.each([
    ['no source left', undefined, '读不到这张图'],
    ['a data URL that is not base64 data', 'data:image/png,AAAA', '无法读取这张预览图'],
    ['a data URL with broken base64', 'data:image/png;base64,@@@', '无法读取这张预览图'],
    ['a source of no known kind', 'blob:xyz', '读不到这张预览图'],
  ])('a file that cannot be read, %s, fails', async (_n, src, error) => {
    bridge.handle('read_app_data_file', () => {
      throw '只能读取应用数据目录内的文件'
    })
    await expect(ex.readImageBytes({ path: '/lib/a.png', src })).rejects.toBe(error)
  })

  it('falls back to a data URL, its type defaulting to PNG', async () => {
    bridge.handle('read_app_data_file', () => {
      throw '文件不存在'
    })
    const got = await ex.readImageBytes({ path: '/gone.png', src: `DATA:;base64,${b64('P')}` })
    expect({ ...got, bytes: text(got.bytes) }).toEqual({ mime: 'image/png', bytes: 'P', origin: 'src' })
  })

  it('fetches an asset URL; it is the original when it shows the path itself', async () => {
    const fetched: string[] = []
    vi.stubGlobal('fetch', async (url: string) => {
      fetched.push(url)
      if (url.includes('missing')) return new Response('', { status: 404 })
      return new Response('WEBP', { headers: { 'content-type': 'image/webp; charset=binary' } })
    })
    bridge.handle('read_app_data_file', () => {
      throw '只能读取应用数据目录内的文件'
    })
    const own = await ex.readImageBytes({ path: '/lib/a.webp', src: '/__asset/%2Flib%2Fa.webp?v=1' })
    expect({ ...own, bytes: text(own.bytes) }).toEqual({ mime: 'image/webp', bytes: 'WEBP', origin: 'asset' })
    const other = await ex.readImageBytes({ path: '/lib/a.webp', src: '/__asset/%2Flib%2Fb.webp' })
    expect(other.origin).toBe('src')
    await expect(ex.readImageBytes({ src: '/__asset/missing.png' })).rejects.toBe('读不到这张预览图')
    expect(fetched).toHaveLength(3)
  })

  it('downloads a remote image into a temporary file and deletes it, even when reading it fails', async () => {
    bridge.handle('download_to_local', ({ suggestedName }) => `/data/outputs/${String(suggestedName).replace('.bin', '.jpg')}`)
    bridge.handle('delete_app_data_file', () => null)
    bridge.handle('read_app_data_file', () => b64('R'))
    const got = await ex.readImageBytes({ src: 'https://cdn.example/p/photo.jpg?x=1' })
    expect({ mime: got.mime, bytes: text(got.bytes), origin: got.origin }).toEqual({ mime: 'image/jpeg', bytes: 'R', origin: 'src' })
    const [download] = bridge.callsOf('download_to_local')
    expect(download.suggestedName).toMatch(/^preview-\d+\.bin$/)
    bridge.handle('read_app_data_file', () => {
      throw '文件不存在'
    })
    await expect(ex.readImageBytes({ src: 'https://cdn.example/q.png' })).rejects.toBe('文件不存在')
    expect(bridge.callsOf('delete_app_data_file')).toHaveLength(2)
  })
})

describe('the clipboard', () => {
  it('refuses where the page cannot write images, before reading anything', async () => {
    bridge.setDoor('serve')
    await expect(ex.copyImageToClipboard({ path: '/data/a.png' })).rejects.toBe('当前环境不能复制图片')
    expect(bridge.calls).toEqual([])
  })
})
