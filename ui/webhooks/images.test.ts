import { beforeEach, describe, expect, it, vi } from 'vitest'
import { callsOf, handle, resetBridge } from '@/platform/testing/fake-bridge'
import { addPicture, drawLog, encodings, resetFakeCanvas, setCanvasAvailable, setEncoder } from '@/files/testing/fake-canvas'
import {
  base64ByteCount,
  compressForWebhook,
  fitWebhookImages,
  makeWebhookTestImage,
  removeTempFiles,
  ruleAccepts,
  webhookImageRules,
  webhookImageType,
} from './images'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))
vi.mock('@/files/canvas2d', () => import('@/files/testing/fake-canvas'))

/** Base64 text that decodes to n bytes. */
const b64Of = (n: number) => 'A'.repeat(Math.ceil(n / 3) * 4 - (n % 3 === 0 ? 0 : 3 - (n % 3))) + '='.repeat(n % 3 === 0 ? 0 : 3 - (n % 3))

const MIB = 1024 * 1024
let files: Map<string, string>

beforeEach(() => {
  resetBridge()
  resetFakeCanvas()
  files = new Map()
  handle('read_app_data_file', ({ path }) => {
    const f = files.get(String(path))
    if (f === undefined) throw '读文件失败: No such file or directory (os error 2)'
    return f
  })
  handle('save_local_file', ({ suggestedName, subdirectory }) => `/data/${String(subdirectory)}/${String(suggestedName)}`)
  handle('delete_app_data_file', () => null)
})

describe('the size of an image from its base64', () => {
  it.each([
    ['', 0],
    ['  \n', 0],
    ['QQ==', 1],
    ['QUI=', 2],
    ['QUJD', 3],
    ['QUJD\nRA==', 4],
    [' QU JD RE U= ', 5],
    ['=', 0],
  ])('%j counts %i bytes', (text, n) => {
    expect(base64ByteCount(text)).toBe(n)
  })

  it('agrees with the decoded length of a large text', () => {
    for (const n of [2 * MIB - 1, 2 * MIB, 2 * MIB + 1]) expect(base64ByteCount(b64Of(n))).toBe(n)
  })
})

describe('the type of an image', () => {
  it.each([
    ['/d/a.jpg', undefined, 'image/jpeg'],
    ['/d/a.JPEG', 'image/png', 'image/jpeg'],
    ['/d/a.PNG', 'image/jpeg', 'image/png'],
    ['/d/a.webp', undefined, 'image/webp'],
    ['/d/a.gif', undefined, 'image/gif'],
    ['/d/a.bmp', undefined, 'image/bmp'],
    ['/d/photo', 'image/jpg', 'image/jpeg'],
    ['/d/photo.bin', 'image/webp', 'image/webp'],
    ['/d/photo', undefined, ''],
    ['/d/photo', null, ''],
    ['/d.png/photo', undefined, ''],
  ])('%s given %s is %j', (path, mimeType, type) => {
    expect(webhookImageType({ path, mimeType })).toBe(type)
  })

  it.each([
    ['wecom', 'image/jpg', true],
    ['wecom', 'image/png', true],
    ['wecom', 'image/webp', false],
    ['wecom', 'image/gif', false],
    ['feishu', 'image/webp', true],
    ['feishu', 'image/bmp', false],
    ['dingtalk', 'image/bmp', true],
    ['dingtalk', 'image/webp', false],
    ['dingtalk', '', false],
  ] as const)('%s takes %j: %s', (platform, type, ok) => {
    expect(ruleAccepts(webhookImageRules[platform], type)).toBe(ok)
  })
})

describe('compressForWebhook', () => {
  it('tries 600 px at four qualities and 480 px at three, then gives up without writing', async () => {
    addPicture('/data/in/a.png', 600, 400)
    setEncoder(() => 5000)
    const r = await compressForWebhook('/data/in/a.png', { formats: ['image/jpeg'], maxBytes: 4999 })
    expect(r).toEqual({ ok: false, reason: '压缩后仍超过上限' })
    expect(encodings.map((e) => [e.width, e.height, e.quality])).toEqual([
      [600, 400, 0.92],
      [600, 400, 0.85],
      [600, 400, 0.75],
      [600, 400, 0.65],
      [480, 320, 0.85],
      [480, 320, 0.75],
      [480, 320, 0.65],
    ])
    expect(encodings.every((e) => e.type === 'image/jpeg')).toBe(true)
    expect(callsOf('save_local_file')).toEqual([])
  })

  it('caps the longer side at 4096, shrinks by 0.8 and saves the first JPEG that fits, once', async () => {
    addPicture('/data/in/wide.png', 5000, 2501)
    // Fits from the second size on at quality 0.75.
    setEncoder((e) => (e.width <= 3277 && (e.quality ?? 1) <= 0.75 ? 100 : 200))
    const r = await compressForWebhook('/data/in/wide.png', { formats: [], maxBytes: 150 })
    expect(encodings.map((e) => [e.width, e.height, e.quality])).toEqual([
      [4096, 2049, 0.92],
      [4096, 2049, 0.85],
      [4096, 2049, 0.75],
      [4096, 2049, 0.65],
      [3277, 1639, 0.85],
      [3277, 1639, 0.75],
    ])
    const saves = callsOf('save_local_file')
    expect(saves).toHaveLength(1)
    expect(saves[0].subdirectory).toBe('webhook-tmp')
    expect(String(saves[0].suggestedName)).toMatch(/^webhook-[0-9a-z]+-[0-9a-z]+\.jpg$/)
    expect(base64ByteCount(String(saves[0].contentsBase64))).toBe(100)
    expect(r).toEqual({ ok: true, path: `/data/webhook-tmp/${String(saves[0].suggestedName)}`, mimeType: 'image/jpeg', compressed: true, temp: true })
  })

  it('flattens onto white before drawing the picture over the whole canvas', async () => {
    addPicture('/data/in/clear.png', 300, 200)
    await compressForWebhook('/data/in/clear.png', webhookImageRules.wecom)
    expect(drawLog.map((c) => [c.op, c.fillStyle, c.args.slice(1)])).toEqual([
      ['fillRect', '#ffffff', [0, 300, 200]],
      ['drawImage', '#ffffff', [0, 0, 300, 200]],
    ])
  })

  it('uses the element size when the natural size is 0', async () => {
    addPicture('/data/in/svgish', 320, 240, false)
    await compressForWebhook('/data/in/svgish', webhookImageRules.wecom)
    expect(encodings[0]).toMatchObject({ width: 320, height: 240 })
  })

  it('answers "图片文件找不到了" for every failure on the way', async () => {
    addPicture('/data/in/a.png', 100, 100)
    expect(await compressForWebhook('/data/in/missing.png', webhookImageRules.wecom)).toEqual({ ok: false, reason: '图片文件找不到了' })
    setEncoder(() => null)
    expect(await compressForWebhook('/data/in/a.png', webhookImageRules.wecom)).toEqual({ ok: false, reason: '图片文件找不到了' })
    setEncoder(() => 10)
    setCanvasAvailable(false)
    expect(await compressForWebhook('/data/in/a.png', webhookImageRules.wecom)).toEqual({ ok: false, reason: '图片文件找不到了' })
    setCanvasAvailable(true)
    handle('save_local_file', () => {
      throw '写入文件失败: No space left on device (os error 28)'
    })
    expect(await compressForWebhook('/data/in/a.png', webhookImageRules.wecom)).toEqual({ ok: false, reason: '图片文件找不到了' })
  })

  it('gives every re-encoded image a file of its own', async () => {
    addPicture('/data/in/a.webp', 100, 100)
    const a = await compressForWebhook('/data/in/a.webp', webhookImageRules.wecom)
    const b = await compressForWebhook('/data/in/a.webp', webhookImageRules.wecom)
    expect(a.ok && b.ok && a.path !== b.path).toBe(true)
  })
})

describe('fitWebhookImages', () => {
  it.each([
    ['a PNG of 1.5 MB for WeCom stays', '/data/in/a.png', undefined, 1.5 * MIB, 'wecom', 'image/png'],
    ['a JPEG given as image/jpg stays as image/jpeg', '/data/in/a', 'image/jpg', 1000, 'wecom', 'image/jpeg'],
    ['a PNG of 3 MB for Feishu stays', '/data/in/big.png', undefined, 3 * MIB, 'feishu', 'image/png'],
    ['".PNG" given as a JPEG is a PNG', '/data/in/A.PNG', 'image/jpeg', 5000, 'wecom', 'image/png'],
    ['a WebP for Feishu stays', '/data/in/a.webp', undefined, 800, 'feishu', 'image/webp'],
    ['a PNG of exactly 2 MiB for WeCom stays', '/data/in/edge.png', undefined, 2 * MIB, 'wecom', 'image/png'],
  ] as const)('%s', async (_n, path, mimeType, size, platform, type) => {
    files.set(path, b64Of(size))
    const [r] = await fitWebhookImages([{ path, mimeType }], webhookImageRules[platform])
    expect(r).toEqual({ ok: true, path, mimeType: type, compressed: false, temp: false })
    expect(encodings).toEqual([])
  })

  it.each([
    ['a PNG of 3 MB for WeCom', '/data/in/big.png', 3 * MIB, 'wecom'],
    ['a PNG one byte above 2 MiB for WeCom', '/data/in/edge.png', 2 * MIB + 1, 'wecom'],
    ['a small WebP for WeCom', '/data/in/a.webp', 800, 'wecom'],
    ['a file without a type', '/data/in/photo', 800, 'dingtalk'],
    ['an empty PNG', '/data/in/empty.png', 0, 'feishu'],
  ] as const)('%s is re-encoded', async (_n, path, size, platform) => {
    files.set(path, b64Of(size))
    addPicture(path, 800, 600)
    const [r] = await fitWebhookImages([{ path }], webhookImageRules[platform])
    expect(r).toMatchObject({ ok: true, mimeType: 'image/jpeg', compressed: true, temp: true })
    expect(encodings).toHaveLength(1)
  })

  it('ends as "图片文件找不到了" for an unreadable file, and for an empty one that does not load', async () => {
    files.set('/data/in/empty.png', '')
    const r = await fitWebhookImages([{ path: '/elsewhere/a.png' }, { path: '/data/in/empty.png' }], webhookImageRules.wecom)
    expect(r).toEqual([
      { ok: false, reason: '图片文件找不到了' },
      { ok: false, reason: '图片文件找不到了' },
    ])
  })

  it('fits one image after another, in order, whatever happens to one of them', async () => {
    let running = 0
    let most = 0
    handle('read_app_data_file', async ({ path }) => {
      running += 1
      most = Math.max(most, running)
      await new Promise((r) => setTimeout(r, 0))
      running -= 1
      const f = files.get(String(path))
      if (f === undefined) throw 'no file'
      return f
    })
    files.set('/data/in/1.webp', b64Of(10))
    files.set('/data/in/3.png', b64Of(10))
    files.set('/data/in/4.gif', b64Of(10))
    addPicture('/data/in/1.webp', 10, 10)
    addPicture('/data/in/4.gif', 10, 10)
    const r = await fitWebhookImages(
      [{ path: '/data/in/1.webp' }, { path: '/data/in/2.png' }, { path: '/data/in/3.png' }, { path: '/data/in/4.gif' }],
      webhookImageRules.wecom,
    )
    expect(most).toBe(1)
    expect(r.map((x) => (x.ok ? [x.compressed, x.temp] : x.reason))).toEqual([[true, true], '图片文件找不到了', [false, false], [true, true]])
    expect(callsOf('read_app_data_file').map((a) => a.path)).toEqual(['/data/in/1.webp', '/data/in/2.png', '/data/in/3.png', '/data/in/4.gif'])
  })
})

describe('removeTempFiles', () => {
  it('deletes every path, skips empty ones and ignores failures', async () => {
    handle('delete_app_data_file', ({ path }) => {
      if (path === '/data/webhook-tmp/b.jpg') throw '删除失败'
      return null
    })
    await expect(removeTempFiles(['/data/webhook-tmp/a.jpg', '', '  ', '/data/webhook-tmp/b.jpg', '/data/webhook-tmp/c.jpg'])).resolves.toBeUndefined()
    expect(callsOf('delete_app_data_file').map((a) => a.path)).toEqual([
      '/data/webhook-tmp/a.jpg',
      '/data/webhook-tmp/b.jpg',
      '/data/webhook-tmp/c.jpg',
    ])
  })
})

describe('makeWebhookTestImage', () => {
  it('draws 640 × 360 on #007aff with the title and the label, and saves webhook-test.png', async () => {
    const r = await makeWebhookTestImage('飞书')
    expect(r).toEqual({ path: '/data/webhook-tmp/webhook-test.png', mimeType: 'image/png' })
    expect(encodings).toEqual([{ width: 640, height: 360, type: 'image/png', quality: undefined }])
    const [fill, title, line] = drawLog
    expect([fill.op, fill.fillStyle, fill.args]).toEqual(['fillRect', '#007aff', [0, 0, 640, 360]])
    expect([title.op, title.fillStyle, title.font, title.args]).toEqual(['fillText', '#ffffff', '28px system-ui, sans-serif', ['Lumavesta 测试图片', 320, 150]])
    expect([line.font, String(line.args[0]).endsWith(' · 飞书'), line.args.slice(1)]).toEqual(['16px system-ui, sans-serif', true, [320, 210]])
    expect(callsOf('save_local_file')).toMatchObject([{ suggestedName: 'webhook-test.png', subdirectory: 'webhook-tmp' }])
  })

  it.each([
    ['no canvas', () => setCanvasAvailable(false), '画布不可用'],
    ['no export', () => setEncoder(() => null), '导出失败'],
    [
      'no save',
      () =>
        handle('save_local_file', () => {
          throw '写入文件失败: Permission denied (os error 13)'
        }),
      '写入文件失败: Permission denied (os error 13)',
    ],
  ])('rejects with %s', async (_n, arrange, text) => {
    arrange()
    await expect(makeWebhookTestImage('企微')).rejects.toBe(text)
  })
})
