import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type * as FakeBridge from '@/platform/testing/fake-bridge'
import { freshBridge } from '@/platform/testing/fresh-bridge'
import { markPlacement, watermarkLayout } from './watermark'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))

async function fresh() {
  const bridge = await freshBridge()
  return { bridge, saver: await import('./saver') }
}

let bridge: typeof FakeBridge
let saver: typeof import('./saver')
const NOW = 1_700_000_000_000

beforeEach(async () => {
  ;({ bridge, saver } = await fresh())
  vi.useFakeTimers({ toFake: ['Date'] })
  vi.setSystemTime(NOW)
  bridge.handle('save_local_file', ({ suggestedName, subdirectory }) => `/data/${subdirectory}/${suggestedName}`)
  bridge.handle('delete_app_data_file', () => null)
})
afterEach(() => {
  vi.useRealTimers()
})

describe('watermark layout', () => {
  it.each([
    [300, 300, { fontSize: 16, margin: 16, sparkle: 14, gap: 6, shadowBlur: 3 }],
    [512, 512, { fontSize: 25, margin: 18, sparkle: 22, gap: 10, shadowBlur: 5 }],
    [1000, 1000, { fontSize: 36, margin: 36, sparkle: 31, gap: 14, shadowBlur: 6 }],
    [1024, 1536, { fontSize: 36, margin: 37, sparkle: 31, gap: 14, shadowBlur: 6 }],
    [2048, 2048, { fontSize: 36, margin: 74, sparkle: 31, gap: 14, shadowBlur: 6 }],
    [8, 500, { fontSize: 16, margin: 16, sparkle: 14, gap: 6, shadowBlur: 3 }],
  ])('%i × %i', (w, h, want) => {
    expect(watermarkLayout(w, h)).toEqual(want)
  })

  it('ends the text margin pixels from the right, centred margin + 0.55 × font size above the bottom', () => {
    const p = markPlacement(1024, 1536, 170.5)
    expect(p.tx + 170.5).toBe(1024 - p.margin)
    expect(p.y).toBeCloseTo(1536 - 37 - 0.55 * 36, 10)
    expect(p.tx - p.sx).toBe(p.sparkle + p.gap)
  })
})

describe('saveGeneratedImage', () => {
  it('names images gen-{ms}-{n}, the counter never repeating', () => {
    expect(saver.makeGeneratedFileName('png')).toBe(`gen-${NOW}-1.png`)
    expect(saver.makeGeneratedFileName('jpg')).toBe(`gen-${NOW}-2.jpg`)
  })

  it.each([
    ['a JPEG result is stored as received', { b64: '/9j/4AAQ', mimeType: 'image/jpeg' }, 'jpg', 'image/jpeg'],
    ['a missing type is read from the data', { b64: 'UklGRiQAAABXRUJQ' }, 'webp', 'image/webp'],
    ['unknown data without a type is PNG', { b64: 'AAAA' }, 'png', 'image/png'],
  ])('watermark off: %s', async (_n, result, ext, mime) => {
    saver.setAiWatermarkEnabled(false)
    const saved = await saver.saveGeneratedImage(result)
    expect(bridge.callsOf('save_local_file')).toEqual([
      { suggestedName: `gen-${NOW}-1.${ext}`, contentsBase64: result.b64, subdirectory: 'outputs' },
    ])
    expect(saved).toEqual({ preview: `data:${mime};base64,${result.b64}`, path: `/data/outputs/gen-${NOW}-1.${ext}`, mimeType: mime })
  })

  it.each([
    ['the type comes from the saved name', '/data/outputs/gen-1.jpg', 'image/jpeg'],
    ['an unknown ending keeps the result type', '/data/outputs/gen-1.bin', 'image/png'],
  ])('watermark off, URL result: %s', async (_n, stored, mime) => {
    saver.setAiWatermarkEnabled(false)
    bridge.handle('download_to_local', () => stored)
    const saved = await saver.saveGeneratedImage({ url: 'https://cdn.example/r.png', mimeType: 'image/png' })
    expect(bridge.callsOf('download_to_local')).toEqual([{ url: 'https://cdn.example/r.png', suggestedName: `gen-${NOW}-1.png` }])
    expect(saved).toEqual({ preview: 'https://cdn.example/r.png', path: stored, mimeType: mime })
  })

  it('refuses a result with neither base64 nor a URL, and passes on a failed store', async () => {
    saver.setAiWatermarkEnabled(false)
    await expect(saver.saveGeneratedImage({ mimeType: 'image/png' })).rejects.toBe('出图结果既没有 base64 也没有 URL')
    bridge.handle('save_local_file', () => {
      throw '写入文件失败: No space left on device'
    })
    await expect(saver.saveGeneratedImage({ b64: 'AAAA' })).rejects.toBe('写入文件失败: No space left on device')
  })

  it('watermark on: a temporary download that cannot be read is deleted, and the image is saved unmarked', async () => {
    bridge.memoryStore({})
    bridge.handle('download_to_local', ({ suggestedName }) => `/data/outputs/${String(suggestedName).replace('.bin', '.png')}`)
    bridge.handle('read_app_data_file', () => {
      throw '文件不存在'
    })
    const saved = await saver.saveGeneratedImage({ url: 'https://cdn.example/r.png', mimeType: 'image/png' })
    const downloads = bridge.callsOf('download_to_local').map((c) => c.suggestedName)
    expect(downloads).toEqual([`wm-${NOW}.bin`, `gen-${NOW}-1.png`])
    expect(bridge.callsOf('delete_app_data_file')).toEqual([{ path: `/data/outputs/wm-${NOW}.png` }])
    expect(saved.preview).toBe('https://cdn.example/r.png')
  })

  it('watermark on: a failed download is skipped silently and tried once more for the final file', async () => {
    bridge.memoryStore({ 'appearance.json': { aiWatermark: true } })
    let calls = 0
    bridge.handle('download_to_local', () => {
      calls += 1
      if (calls === 1) throw '中转站长时间没有响应（超时）'
      return '/data/outputs/gen.png'
    })
    expect((await saver.saveGeneratedImage({ url: 'https://cdn.example/r.png', mimeType: 'image/png' })).path).toBe('/data/outputs/gen.png')
    expect(calls).toBe(2)
  })

  it('reads the switch from appearance.json once, and follows setAiWatermarkEnabled after that', async () => {
    bridge.memoryStore({ 'appearance.json': { aiWatermark: false } })
    bridge.handle('download_to_local', () => '/data/outputs/x.png')
    await saver.saveGeneratedImage({ url: 'https://a/1.png' })
    await saver.saveGeneratedImage({ url: 'https://a/2.png' })
    expect(bridge.callsOf('read_data_json')).toHaveLength(1)
    expect(bridge.callsOf('download_to_local').map((c) => c.suggestedName)).toEqual([`gen-${NOW}-1.png`, `gen-${NOW}-2.png`])
    saver.setAiWatermarkEnabled(true)
    await saver.saveGeneratedImage({ url: 'https://a/3.png' })
    expect(bridge.callsOf('download_to_local').map((c) => c.suggestedName)).toContain(`wm-${NOW}.bin`)
  })
})
