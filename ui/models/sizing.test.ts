import { describe, expect, it } from 'vitest'
import {
  DOUBAO_ASPECTS,
  WIDE_ASPECTS,
  buildRefFormFiles,
  checkReferenceImages,
  clampImageParams,
  doubaoImageSize,
  extensionOfMime,
  fitImageParams,
  imageCapsOf,
  klingAspect,
  klingResolution,
  openAiImageSize,
  pickAllowed,
  pixelSize,
  qualitiesOf,
  qualityLabel,
  qwenImageSize,
  refsProblem,
  wanImageSize,
} from './sizing'
import type { ModelEntry } from './types'

const entry = (e: Partial<ModelEntry>): ModelEntry =>
  ({ id: 'm', vendor: 'v', mode: 'image', providerKind: 'openai-image', label: 'm', ...e }) as ModelEntry

describe('pickAllowed', () => {
  it.each([
    ['b', ['a', 'b'], 'a', 'b'],
    ['z', ['a', 'b'], 'b', 'b'],
    ['z', ['a', 'b'], 'y', 'a'],
    ['z', [], 'y', 'y'],
    [undefined, ['a'], 'a', 'a'],
  ] as const)('pickAllowed(%j, %j, %j) = %j', (v, list, fb, out) => {
    expect(pickAllowed(v, list, fb)).toBe(out)
  })
})

describe('imageCapsOf', () => {
  it.each([
    ['openai-image', WIDE_ASPECTS, ['1K', '2K', '4K'], 'optional', 16, 'gpt-pixel', '2K'],
    ['gemini', undefined, ['1K', '2K', '4K'], 'optional', 4, 'gemini-config', '2K'],
    ['wan27', WIDE_ASPECTS, ['1K', '2K', '4K'], 'optional', 9, 'wan-size', '2K'],
    ['qwen-image', WIDE_ASPECTS, ['1K', '2K'], 'optional', 3, 'qwen-size', '2K'],
    ['doubao', DOUBAO_ASPECTS, ['2K', '3K', '4K'], 'optional', 14, 'doubao-size', '2K'],
    ['kling', undefined, ['1K', '2K', '4K'], 'optional', 10, 'kling-ratio', '1K'],
    ['openai-chat', WIDE_ASPECTS, ['1K', '2K', '4K'], 'none', 0, 'gpt-pixel', '2K'],
  ] as const)('defaults of %s', (kind, aspects, resolutions, refs, maxRefs, sizeKind, defRes) => {
    const caps = imageCapsOf(entry({ id: 'plain', providerKind: kind }))
    if (aspects) expect(caps.aspects).toEqual(aspects)
    expect(caps).toMatchObject({ resolutions, refs, maxRefs, sizeKind, defaultAspect: '1:1', defaultResolution: defRes })
  })

  it('gives the text-model row for no model', () => {
    expect(imageCapsOf(undefined)).toMatchObject({
      refs: 'none',
      maxRefs: 0,
      resolutions: ['1K', '2K', '4K'],
      qualities: [],
      defaultQuality: '',
    })
  })

  it('lets the entry override lists, refs, maxRefs and defaults', () => {
    const caps = imageCapsOf(
      entry({ providerKind: 'doubao', aspects: ['9:16', '1:1'], resolutions: ['3K'], refs: 'required', maxRefs: 2, defaultAspect: '9:16', defaultResolution: '4K' }),
    )
    expect(caps).toMatchObject({ aspects: ['9:16', '1:1'], resolutions: ['3K'], refs: 'required', maxRefs: 2, defaultAspect: '9:16', defaultResolution: '3K' })
  })

  it('zeroes maxRefs when refs are none', () => {
    expect(imageCapsOf(entry({ refs: 'none', maxRefs: 5 })).maxRefs).toBe(0)
  })

  it('pins the old fixed-size model whatever its entry lists', () => {
    const caps = imageCapsOf(entry({ id: 'x', requestModel: 'GPT-Image-1', aspects: ['16:9', '3:2'], resolutions: ['4K'], defaultAspect: '16:9' }))
    expect(caps).toMatchObject({ aspects: ['1:1', '3:2', '2:3'], resolutions: ['1K'], sizeKind: 'gpt-fixed', defaultAspect: '1:1', defaultResolution: '1K' })
  })

  it.each([
    [{ providerKind: 'wan27' }, true, ['1K', '2K'], '2K'],
    [{ providerKind: 'wan27', defaultResolution: '4K' }, true, ['1K', '2K'], '2K'],
    [{ providerKind: 'wan27', defaultResolution: '4K' }, false, ['1K', '2K', '4K'], '4K'],
    [{ providerKind: 'openai-image', sizeKind: 'wan-size', resolutions: ['4K'] }, true, ['2K'], '2K'],
  ] as const)('wan reference rule %#', (e, hasRefs, resolutions, def) => {
    const caps = imageCapsOf(entry(e as Partial<ModelEntry>), { hasRefs })
    expect([caps.resolutions, caps.defaultResolution]).toEqual([resolutions, def])
  })

  it('clamps a stored 4K on wan with references to 2K', () => {
    const out = fitImageParams({ aspectRatio: '16:9', imageResolution: '4K', prompt: 'p' }, entry({ providerKind: 'wan27' }), { hasRefs: true })
    expect(out).toEqual({ aspectRatio: '16:9', imageResolution: '2K', imageQuality: '', prompt: 'p' })
  })
})

describe('qualities', () => {
  it.each([
    [{ id: 'gpt-image-2.5' }, ['auto', 'low', 'medium', 'high', 'xhigh', 'max'], 'auto'],
    [{ id: 'gpt-image-2' }, ['auto', 'low', 'medium', 'high'], 'auto'],
    [{ id: 'x', requestModel: 'ChatGPT-Image-Latest' }, ['auto', 'low', 'medium', 'high'], 'auto'],
    [{ id: 'dall-e-3' }, [], ''],
    [{ id: 'gpt-image-2', providerKind: 'doubao' }, [], ''],
    [{ id: 'x', qualities: ['low', 'high'], defaultQuality: 'high' }, ['low', 'high'], 'high'],
    [{ id: 'x', qualities: ['low', 'high'] }, ['low', 'high'], 'low'],
  ] as const)('%j', (e, list, def) => {
    expect(qualitiesOf(entry(e as Partial<ModelEntry>))).toEqual(list)
    expect(imageCapsOf(entry(e as Partial<ModelEntry>)).defaultQuality).toBe(def)
  })

  it.each([
    ['auto', '自动'],
    ['low', '低'],
    ['medium', '中'],
    ['high', '高'],
    ['xhigh', '超高'],
    ['max', '最高'],
    ['ultra', 'ultra'],
  ])('label of %s', (q, label) => {
    expect(qualityLabel(q)).toBe(label)
  })

  it('clamps unknown aspect and quality to the defaults', () => {
    const caps = imageCapsOf(entry({ id: 'gpt-image-2' }))
    expect(clampImageParams({ aspectRatio: '7:5', imageResolution: '2K', imageQuality: 'max' }, caps)).toEqual({
      aspectRatio: '1:1',
      imageResolution: '2K',
      imageQuality: 'auto',
    })
  })
})

describe('refsProblem', () => {
  const caps = (refs: 'none' | 'optional' | 'required', maxRefs: number) => ({ ...imageCapsOf(undefined), refs, maxRefs })
  it.each([
    [caps('none', 0), 1, '当前模型不支持参考图，请去掉参考图或换一个支持的模型'],
    [caps('none', 0), 0, ''],
    [caps('required', 3), 0, '当前模型需要参考图'],
    [caps('optional', 3), 4, '当前模型最多 3 张参考图'],
    [caps('optional', 3), 3, ''],
    [caps('required', 3), 2, ''],
  ])('%#', (c, n, text) => {
    expect(refsProblem(c, n)).toBe(text)
  })
})

describe('size texts', () => {
  it.each([
    ['16:9', '4K', 'gpt-image-2', '3840x2160'],
    ['21:9', '4K', 'gpt-image-2', '3840x1632'],
    ['1:1', '4K', 'gpt-image-2', '2880x2880'],
    ['16:9', '2K', 'gpt-image-2', '2720x1536'],
    ['1:1', '1K', 'gpt-image-2', '1024x1024'],
    ['1:1', '8K', 'gpt-image-2', '2048x2048'],
    ['16:9', '4k', 'gpt-image-2', '2720x1536'],
    ['1:1', '1k', 'gpt-image-2', '2048x2048'],
    ['0:9', '1K', 'gpt-image-2', '336x3072'],
    ['1:1000', '1K', 'gpt-image-2', '16x3840'],
    [undefined, '2K', 'gpt-image-2', '2048x2048'],
    ['abc', '2K', 'gpt-image-2', '2048x2048'],
    ['dynamic', '2K', 'gpt-image-2', 'auto'],
    ['1:1', '4K', 'gpt-image-1', '1024x1024'],
    ['3:2', '2K', 'GPT-IMAGE-1-mini', '1536x1024'],
    ['2:3', '1K', 'gpt-image-1', '1024x1536'],
    ['16:9', '1K', 'gpt-image-1', 'auto'],
  ])('openAiImageSize(%j, %j, %j) = %s', (a, r, m, out) => {
    expect(openAiImageSize(a, r, m)).toBe(out)
  })

  it.each([
    ['1:1', '1K', '1024x1024'],
    ['1:1', '2K', '2048x2048'],
    ['1:1', '4K', '2048x2048'],
    ['1:1', '1k', '2048x2048'],
    ['16:9', '2K', '2720x1536'],
    ['9:21', '2K', '1328x3120'],
    ['dynamic', '2K', 'auto'],
  ])('qwenImageSize(%j, %j) = %s', (a, r, out) => {
    expect(qwenImageSize(a, r)).toBe(out)
  })

  it.each([
    ['16:9', '2K', false, '2720*1536'],
    ['1:1', '4K', false, '4096*4096'],
    ['1:1', '4K', true, '2048*2048'],
    ['1:1', '4k', false, '4096*4096'],
    ['1:1', '1K', true, '1024*1024'],
    ['1:1', '3K', false, '2048*2048'],
    ['dynamic', '4K', false, '2K'],
  ])('wanImageSize(%j, %j, %j) = %s', (a, r, refs, out) => {
    expect(wanImageSize(a, r, refs)).toBe(out)
  })

  const doubaoTable = `
    1:1   2048x2048 3072x3072 4096x4096
    4:3   2304x1728 3456x2592 4704x3520
    3:4   1728x2304 2592x3456 3520x4704
    16:9  2848x1600 4096x2304 5504x3040
    9:16  1600x2848 2304x4096 3040x5504
    3:2   2496x1664 3744x2496 4992x3328
    2:3   1664x2496 2496x3744 3328x4992
    21:9  3136x1344 4704x2016 6240x2656`
  const doubaoCases = doubaoTable
    .trim()
    .split('\n')
    .flatMap((line) => {
      const [aspect, ...sizes] = line.trim().split(/\s+/)
      return sizes.map((size, i) => [aspect, ['2K', '3K', '4K'][i], size] as [string, string, string])
    })
  it.each([
    ...doubaoCases,
    ['1:1', '1K', '2048x2048'],
    ['5:4', '4K', '2048x2048'],
    ['dynamic', '2K', '2048x2048'],
    ['16:9', '4k', '2048x2048'],
    ['16:9', undefined, '2048x2048'],
  ])('doubaoImageSize(%j, %j) = %s', (a, r, out) => {
    expect(doubaoImageSize(a, r)).toBe(out)
  })

  it.each([
    ['21:9', '21:9'],
    ['5:4', '1:1'],
    [undefined, '1:1'],
  ])('klingAspect(%j) = %s', (a, out) => {
    expect(klingAspect(a)).toBe(out)
  })

  it.each([
    ['2K', '2k'],
    ['4k', '4k'],
    ['3K', '1k'],
    [undefined, '1k'],
  ])('klingResolution(%j) = %s', (r, out) => {
    expect(klingResolution(r)).toBe(out)
  })

  it('pixelSize never writes a zero side and honours the separator', () => {
    expect(pixelSize('1:100000', 1024, { align: 16, maxEdge: 99_999, separator: '*' })).toBe('16*10112')
  })
})

describe('reference images', () => {
  it('refuses seventeen images before anything else', () => {
    const imgs = Array.from({ length: 17 }, () => ({ b64: 'AAAA', mimeType: 'image/png' }))
    expect(() => checkReferenceImages(imgs)).toThrow('参考图超过 16 张上限')
    expect(() => buildRefFormFiles(imgs)).toThrow('参考图超过 16 张上限')
    expect(() => checkReferenceImages(imgs.slice(1))).not.toThrow()
  })

  it('allows exactly 50 MiB of estimated data and refuses one byte more', () => {
    // 69,905,064 characters estimate 52,428,798 bytes; "AAA=" adds 2 and "AAAA" 3.
    const big = 'A'.repeat(69_905_064)
    expect(() => checkReferenceImages([{ b64: big }, { b64: 'AAA=' }])).not.toThrow()
    expect(() => checkReferenceImages([{ b64: big }, { b64: 'data:image/png;base64,AAAA' }])).toThrow(
      '参考图总体积超过 50MB 上限',
    )
    expect(() => checkReferenceImages([{ b64: `${big}==` }, { b64: 'AAAA' }])).not.toThrow()
  })

  it('builds numbered form files with the extension of each type', () => {
    const files = buildRefFormFiles([
      { b64: 'data:image/png;base64,iVBORw0KGgo=', mimeType: 'image/png' },
      { b64: '/9j/4AAQ', mimeType: 'image/jpeg' },
      { b64: 'UklGRg==', mimeType: 'image/webp' },
      { b64: 'R0lGODlh', mimeType: 'image/gif' },
      { b64: 'data:image/jpeg;base64,/9j/\n4AAQ' },
    ])
    expect(files).toEqual([
      { field: 'image', filename: 'image-0.png', mimeType: 'image/png', contentsBase64: 'iVBORw0KGgo=' },
      { field: 'image', filename: 'image-1.jpg', mimeType: 'image/jpeg', contentsBase64: '/9j/4AAQ' },
      { field: 'image', filename: 'image-2.webp', mimeType: 'image/webp', contentsBase64: 'UklGRg==' },
      { field: 'image', filename: 'image-3.png', mimeType: 'image/gif', contentsBase64: 'R0lGODlh' },
      { field: 'image', filename: 'image-4.jpg', mimeType: 'image/jpeg', contentsBase64: '/9j/4AAQ' },
    ])
  })

  it.each([
    ['image/jpeg', 'jpg'],
    ['IMAGE/JPG', 'jpg'],
    ['image/webp', 'webp'],
    ['image/gif', 'gif'],
    ['image/png', 'png'],
    ['application/octet-stream', 'png'],
  ])('extensionOfMime(%s) = %s', (m, ext) => {
    expect(extensionOfMime(m)).toBe(ext)
  })
})
