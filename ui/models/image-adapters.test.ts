import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { callsOf, handle, resetBridge } from './testing/fake-bridge'
import { fixtureJson, fixtureText } from './testing/fixtures'
import { ASYNC_JOB_PENDING, getProviderAdapter, providerAdapters } from './providers'
import { extractImageResult, findImageInReply, imageDataUrl, mimeFromUrl, sniffImageMime } from './image-reply'
import { PROVIDER_KINDS, type ImageRequest, type ImageResult } from './types'

vi.mock('@/platform/bridge', () => import('./testing/fake-bridge'))

const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=='
const JPG = '/9j/4AAQSkZJRgABAQEASABIAAD/2wBDAP'
const WEBP = 'UklGRiQAAABXRUJQVlA4IBgAAAAwAQCdASoBAAEAAwA0JaQAA3AA/vuUAAA='

type Reply = { status: number; bodyText: string }
const ok = (v: unknown): Reply => ({ status: 200, bodyText: typeof v === 'string' ? v : JSON.stringify(v) })

/** Answers relay_fetch calls in turn (the last answer repeats); answers the call times. */
function replies(...list: (Reply | string)[]): number[] {
  let n = 0
  const times: number[] = []
  handle('relay_fetch', () => {
    times.push(Date.now())
    const r = list[Math.min(n++, list.length - 1)]
    if (typeof r === 'string') throw r
    return r
  })
  return times
}

beforeEach(() => resetBridge())

function generate(kind: string, req: ImageRequest, signal?: AbortSignal): Promise<ImageResult> {
  const a = getProviderAdapter(kind)
  if (!a.generateImage) throw new Error('该模型不能出图')
  return a.generateImage(req, { signal })
}

describe('registry', () => {
  it('holds the eight protocols in order with their operations', () => {
    expect(Object.keys(providerAdapters)).toEqual([...PROVIDER_KINDS])
    const ops = Object.values(providerAdapters).map((a) =>
      (['generateText', 'generateImage', 'streamText', 'submitJob', 'pollJob'] as const).filter((k) => a[k]).join(','),
    )
    expect(ops).toEqual([
      'generateText,streamText',
      'generateImage',
      'generateText,generateImage,streamText',
      'generateImage',
      'generateImage',
      'generateImage',
      'generateImage',
      'submitJob,pollJob',
    ])
    for (const [k, a] of Object.entries(providerAdapters)) expect(a.kind).toBe(k)
  })

  it.each(['sora', '', 'toString', '__proto__'])('refuses the unknown protocol %j', (kind) => {
    expect(() => getProviderAdapter(kind)).toThrow(`未知协议适配: ${kind}`)
  })

  it('has async-job operations that only refuse', async () => {
    const a = getProviderAdapter('async-job')
    await expect(a.submitJob!({})).rejects.toThrow(ASYNC_JOB_PENDING)
    await expect(a.pollJob!({})).rejects.toThrow(ASYNC_JOB_PENDING)
  })
})

describe('request forms against vendor samples', () => {
  const cases: [string, string, ImageRequest, string, string, string, ImageResult][] = [
    [
      'openai-image, text only',
      'openai-image',
      { model: 'gpt-image-2', prompt: '一只橘猫坐在窗台上，清晨的光', aspectRatio: '16:9', imageResolution: '2K', imageQuality: 'high' },
      '/images/generations',
      'openai-image.generations.request.json',
      'openai-image.reply.json',
      { b64: PNG, mimeType: 'image/png' },
    ],
    [
      'openai-image, with references',
      'openai-image',
      {
        model: 'gpt-image-2',
        prompt: '把背景换成海边',
        imageQuality: 'auto',
        referenceImages: [
          { b64: PNG, mimeType: 'image/png' },
          { b64: `data:image/jpeg;base64,${JPG}`, mimeType: 'image/jpeg' },
        ],
      },
      '/images/edits',
      'openai-image.edits.request.json',
      'openai-image.reply.json',
      { b64: PNG, mimeType: 'image/png' },
    ],
    [
      'gemini, with a reference',
      'gemini',
      { model: 'gemini-3.1-flash-image-preview', prompt: 'make it a watercolor', aspectRatio: '16:9', imageResolution: '2k', referenceImages: [{ b64: `data:image/png;base64,${PNG}`, mimeType: 'image/png' }] },
      '/v1beta/models/gemini-3.1-flash-image-preview:generateContent',
      'gemini.image.request.json',
      'gemini.image.reply.json',
      { b64: WEBP, mimeType: 'image/webp' },
    ],
    [
      'qwen-image, text only',
      'qwen-image',
      { model: 'qwen-image-3.0', prompt: '海报：春日茶会，中文标题“春山”', aspectRatio: '9:21', imageResolution: '2K' },
      '/images/generations',
      'qwen-image.request.json',
      'qwen-image.reply.json',
      {
        url: 'https://dashscope-result-sh.oss-cn-shanghai.aliyuncs.com/7d/a1/20250901/abc.png?Expires=1756790000&Signature=x%2By',
        mimeType: 'image/png',
      },
    ],
    [
      'wan27, one reference at 4K',
      'wan27',
      { model: 'wan2.7-image-pro', prompt: '把人物换成古装', aspectRatio: '1:1', imageResolution: '4K', referenceImages: [{ b64: PNG, mimeType: 'IMAGE/PNG' }] },
      '/images/generations',
      'wan27.request.json',
      'wan27.reply.json',
      { url: 'https://dashscope-result-wlcb.oss-cn-wulanchabu.aliyuncs.com/1d/3f/result?Expires=1756', mimeType: 'image/png' },
    ],
    [
      'doubao, two references',
      'doubao',
      { model: 'doubao-seedream-5-0-260128', prompt: '将两张图融合成一张海报', aspectRatio: '16:9', imageResolution: '2K', referenceImages: [{ b64: PNG, mimeType: 'image/png' }, { b64: JPG, mimeType: 'image/jpeg' }] },
      '/images/generations',
      'doubao.request.json',
      'doubao.reply.json',
      {
        url: 'https://ark-content-generation-v2-cn-beijing.tos-cn-beijing.volces.com/doubao-seedream/0217.jpeg?X-Tos-Algorithm=TOS4-HMAC-SHA256&X-Tos-Expires=86400',
        mimeType: 'image/jpeg',
      },
    ],
  ]

  it.each(cases)('%s', async (_n, kind, req, path, requestFile, replyFile, result) => {
    replies(ok(fixtureJson(replyFile)))
    expect(await generate(kind, req)).toEqual(result)
    const [call] = callsOf('relay_fetch')
    expect(call).toMatchObject({ method: 'POST', path, channel: null })
    if (call.form) expect(call.form).toEqual(fixtureJson(requestFile))
    else expect(call.body).toEqual(fixtureJson(requestFile))
    expect(callsOf('relay_fetch')).toHaveLength(1)
  })

  it.each([
    ['gpt-image-1 at 16:9 falls back to auto', { model: 'gpt-image-1', prompt: 'p', aspectRatio: '16:9' }, { size: 'auto' }],
    ['defaults to 1:1 at 2K', { model: 'gpt-image-2', prompt: 'p' }, { size: '2048x2048' }],
    ['a ready size wins', { model: 'gpt-image-2', prompt: 'p', size: '1024x1536', aspectRatio: '16:9' }, { size: '1024x1536' }],
  ])('openai-image size: %s, and no quality for auto', async (_n, req, body) => {
    replies(ok(fixtureJson('openai-image.reply.json')))
    await generate('openai-image', { ...req, imageQuality: 'auto' })
    const sent = callsOf('relay_fetch')[0].body as Record<string, unknown>
    expect(sent).toMatchObject(body)
    expect(sent).not.toHaveProperty('quality')
  })

  it.each([
    ['gemini-3-pro-image-preview', '512', 'dynamic', { aspectRatio: '1:1', imageSize: '512' }, false],
    ['gemini-3.1-flash-image-preview', undefined, '', { aspectRatio: '1:1', imageSize: '1K' }, true],
  ])('gemini config for %s', async (model, res, aspect, imageConfig, thinks) => {
    replies(ok(fixtureJson('gemini.image.reply.json')))
    await generate('gemini', { model, prompt: 'p', imageResolution: res, aspectRatio: aspect })
    const cfg = (callsOf('relay_fetch')[0].body as { generationConfig: Record<string, unknown> }).generationConfig
    expect(cfg.imageConfig).toEqual(imageConfig)
    expect('thinkingConfig' in cfg).toBe(thinks)
  })

  it.each([
    ['the first inlineData part, its own type or png unsniffed', [{ text: 'x' }, { inlineData: { data: JPG } }, { inlineData: { mimeType: 'image/webp', data: WEBP } }], { b64: JPG, mimeType: 'image/png' }],
    ['an empty first inlineData falls to the reply search', [{ inlineData: { mimeType: 'image/png', data: '' } }, { text: '见 https://x/out.jpg' }], { url: 'https://x/out.jpg', mimeType: 'image/jpeg' }],
    ['snake_case inline_data is not an image part', [{ inline_data: { mime_type: 'image/png', data: PNG } }], 'Gemini 未返回图片'],
  ] as const)('gemini reply: %s', async (_n, parts, out) => {
    replies(ok({ candidates: [{ content: { parts } }] }))
    const p = generate('gemini', { model: 'gemini-3-pro-image-preview', prompt: 'p' })
    if (typeof out === 'string') await expect(p).rejects.toThrow(out)
    else expect(await p).toEqual(out)
  })

  it('qwen sends one data URL for one reference and a list for several', async () => {
    replies(ok(fixtureJson('qwen-image.reply.json')))
    await generate('qwen-image', { model: 'q', prompt: 'p', referenceImages: [{ b64: PNG }] })
    await generate('qwen-image', { model: 'q', prompt: 'p', referenceImages: [{ b64: PNG }, { b64: JPG, mimeType: 'image/jpeg' }] })
    const [one, two] = callsOf('relay_fetch').map((c) => (c.body as { image: unknown }).image)
    expect(one).toBe(`data:image/png;base64,${PNG}`)
    expect(two).toEqual([`data:image/png;base64,${PNG}`, `data:image/jpeg;base64,${JPG}`])
  })
})

describe('replies without an image and relay failures', () => {
  const reqs: Record<string, ImageRequest> = {
    'openai-image': { model: 'gpt-image-2', prompt: 'p' },
    gemini: { model: 'gemini-3-pro-image-preview', prompt: 'p' },
    'qwen-image': { model: 'qwen-image-3.0', prompt: 'p' },
    wan27: { model: 'wan2.7-image-pro', prompt: 'p' },
    doubao: { model: 'doubao-seedream-5-0-260128', prompt: 'p' },
  }
  it.each([
    ['openai-image', '出图接口未返回图片'],
    ['gemini', 'Gemini 未返回图片'],
    ['qwen-image', '通义出图未返回图片'],
    ['wan27', '万相出图未返回图片'],
    ['doubao', '豆包出图未返回图片'],
  ])('%s names its missing image', async (kind, text) => {
    replies(ok({ data: [], candidates: [{ content: { parts: [{ text: 'I cannot draw that.' }] } }], output: { task_status: 'SUCCEEDED' } }))
    await expect(generate(kind, reqs[kind])).rejects.toThrow(text)
  })

  it.each([
    ['an empty body', ok(''), { message: '中转站返回空响应' }],
    ['a body that is not JSON', ok('<html>ok</html>'), { message: '中转站返回了无法解析的内容' }],
    ['an HTML error page', { status: 502, bodyText: '<html><body>Bad Gateway</body></html>' }, { status: 502, message: '中转站请求失败 (502): <html><body>Bad Gateway</body></html>' }],
    ['a vendor error', { status: 400, bodyText: '{"error":{"message":"Invalid size","type":"invalid_request_error","param":"size"}}' }, { status: 400, message: 'Invalid size' }],
    ['a transport failure', '连不上中转站；connection refused', { status: 0, message: '连不上中转站；connection refused' }],
  ])('every protocol passes on %s', async (_n, reply, error) => {
    for (const kind of Object.keys(reqs)) {
      replies(reply)
      await expect(generate(kind, reqs[kind])).rejects.toMatchObject(error)
    }
  })
})

describe('doubao edits fallback', () => {
  const refs = [{ b64: PNG, mimeType: 'image/png' }, { b64: JPG, mimeType: 'image/jpeg' }]
  const req = { model: 'doubao-seedream-5-0-260128', prompt: '将两张图融合成一张海报', aspectRatio: '16:9', imageResolution: '2K' }
  const imageError = { status: 400, bodyText: '{"error":{"code":"InvalidParameter","message":"The parameter `image` specified in the request is not valid","param":"image"}}' }

  it.each([
    ['400 naming the image, with references', imageError, true, true],
    ['404 naming the path', { status: 404, bodyText: 'unknown path /images/generations' }, true, true],
    ['400 naming the image, without references', imageError, false, false],
    ['500 with references', { status: 500, bodyText: '{"error":{"message":"image service down"}}' }, true, false],
    ['400 about something else', { status: 400, bodyText: '{"error":{"message":"prompt too long"}}' }, true, false],
    ['400 with "images" only as part of a word', { status: 400, bodyText: '{"error":{"message":"too many imagesets"}}' }, true, false],
  ])('%s', async (_n, failure, withRefs, falls) => {
    replies(failure, ok(fixtureJson('doubao.reply.json')))
    const p = generate('doubao', withRefs ? { ...req, referenceImages: refs } : req)
    if (!falls) {
      await expect(p).rejects.toMatchObject({ status: failure.status })
      expect(callsOf('relay_fetch')).toHaveLength(1)
      return
    }
    expect(await p).toMatchObject({ mimeType: 'image/jpeg' })
    const [, edit] = callsOf('relay_fetch')
    expect(edit).toMatchObject({ path: '/images/edits', body: null })
    expect(edit.form).toEqual(fixtureJson('doubao.edits.request.json'))
  })
})

describe('kling', () => {
  const req: ImageRequest = {
    model: 'kling-omni-image',
    prompt: '<<<image_1>>> 中的小狗在雪地里奔跑',
    aspectRatio: '3:4',
    imageResolution: '2K',
    requestModel: 'kling-v3-omni',
    apiPath: '/kling/v1/images/omni-image',
    referenceImages: [{ b64: `data:image/png;base64,${PNG}`, mimeType: 'image/png' }],
  }
  const submitted = ok(fixtureJson('kling.submit.reply.json'))
  const processing = ok(fixtureJson('kling.poll.processing.reply.json'))
  const succeed = ok(fixtureJson('kling.poll.succeed.reply.json'))
  const failed = ok(fixtureJson('kling.poll.failed.reply.json'))

  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  async function settle<T>(p: Promise<T>, ms = 200_000): Promise<{ value?: T; error?: unknown }> {
    const out: { value?: T; error?: unknown } = {}
    p.then((v) => (out.value = v), (e: unknown) => (out.error = e))
    await vi.advanceTimersByTimeAsync(ms)
    return out
  }

  it('submits, polls the task path with growing waits, and answers the image', async () => {
    const t0 = Date.now()
    const times = replies(submitted, processing, processing, succeed)
    const r = await settle(generate('kling', req))
    expect(r.value).toEqual({ url: 'https://p2-kling.klingai.com/kcdn/cdn-kcdn112452/kling-images/0b1e.png', mimeType: 'image/png' })
    const calls = callsOf('relay_fetch')
    expect(calls[0]).toMatchObject({ method: 'POST', path: '/kling/v1/images/omni-image' })
    expect(calls[0].body).toEqual(fixtureJson('kling.submit.request.json'))
    expect(calls.slice(1).map((c) => [c.method, c.path, c.body])).toEqual(
      Array(3).fill(['GET', '/kling/v1/images/omni-image/862381066469474387', null]),
    )
    expect(times.map((t) => t - t0)).toEqual([0, 800, 2800, 4800])
  })

  it.each([
    ['a failed task', [failed], '可灵任务失败', 2],
    ['a poll refused with a plain 400', [{ status: 400, bodyText: 'bad request' }], '中转站请求失败 (400): bad request', 2],
    ['a task that never finishes', [processing], '可灵任务超时，未返回图片', 61],
  ] as const)('ends on %s', async (_n, polls, text, count) => {
    replies(submitted, ...polls)
    const r = await settle(generate('kling', req), 172_800)
    expect((r.error as Error).message).toBe(text)
    expect(callsOf('relay_fetch')).toHaveLength(count)
  })

  it('takes 172.8 s for its 60 waits', async () => {
    replies(submitted, processing)
    const r = await settle(generate('kling', req), 172_799)
    expect(r.error).toBeUndefined()
    await vi.advanceTimersByTimeAsync(1)
    expect((r.error as Error).message).toBe('可灵任务超时，未返回图片')
  })

  it.each([
    ['a 503', { status: 503, bodyText: 'busy' }],
    ['a 404', { status: 404, bodyText: 'not found' }],
    ['a 429', { status: 429, bodyText: 'slow down' }],
    ['a 400 with a JSON message', { status: 400, bodyText: '{"code":1201,"message":"task not ready"}' }],
    ['a transport failure', '连不上中转站'],
    ['an empty body', ok('')],
    ['an HTML page', ok('<html></html>')],
    ['an unknown status word', ok({ data: { task_status: 'queueing' } })],
  ] as const)('polls on after %s', async (_n, poll) => {
    replies(submitted, poll, succeed)
    const r = await settle(generate('kling', req))
    expect(r.value).toMatchObject({ mimeType: 'image/png' })
    expect(callsOf('relay_fetch')).toHaveLength(3)
  })

  it.each([
    [{ data: { task_id: 'in-data' } }, 'in-data'],
    [{ task_id: 'top' }, 'top'],
    [{ data: { id: 42 } }, '42'],
    [{ id: ' spaced/id ' }, 'spaced%2Fid'],
  ])('finds the task id in %j', async (reply, id) => {
    replies(ok(reply), succeed)
    await settle(generate('kling', { model: 'k', prompt: 'p' }))
    const [submit, poll] = callsOf('relay_fetch')
    expect(submit.path).toBe('/kling/v1/images/omni-image')
    expect(submit.body).toMatchObject({ model_name: 'kling-v3-omni', aspect_ratio: '1:1', resolution: '1k' })
    expect(submit.body).not.toHaveProperty('image_list')
    expect(poll.path).toBe(`/kling/v1/images/omni-image/${id}`)
  })

  it('needs a task id', async () => {
    replies(ok({ code: 0, data: {} }))
    await expect(generate('kling', req)).rejects.toThrow('可灵未返回任务 ID')
  })

  it('stops at once when cancelled during a wait, and before submitting when already cancelled', async () => {
    replies(submitted, processing)
    const ac = new AbortController()
    const p = settle(generate('kling', req, ac.signal), 0)
    await vi.advanceTimersByTimeAsync(1000)
    ac.abort()
    const r = await p
    await vi.advanceTimersByTimeAsync(0)
    expect(r.error).toMatchObject({ name: 'AbortError', message: '已取消' })
    const before = callsOf('relay_fetch').length
    await vi.advanceTimersByTimeAsync(200_000)
    expect(callsOf('relay_fetch')).toHaveLength(before)
    resetBridge()
    await expect(generate('kling', req, ac.signal)).rejects.toMatchObject({ name: 'AbortError' })
    expect(callsOf('relay_fetch')).toHaveLength(0)
  })
})

describe('reading images out of replies', () => {
  it.each([
    ['first data element is a text', { data: ['https://x/a.png'] }, { url: 'https://x/a.png' }],
    ['first data url, any extension', { data: [{ url: 'https://x/render' }] }, { url: 'https://x/render' }],
    ['first data b64_json', { data: [{ b64_json: '/9j/4AA' }] }, { b64: '/9j/4AA' }],
    ['top url before top b64', { url: 'https://x/t', b64_json: 'AAAA' }, { url: 'https://x/t' }],
    ['top b64_json', { b64_json: 'R0lGODlh' }, { b64: 'R0lGODlh' }],
    ['deep preferred key', { output: { result: { image_url: 'https://x/deep' } } }, { url: 'https://x/deep' }],
    ['deep inlineData', { a: [{ b: { inlineData: { mimeType: 'image/webp', data: WEBP } } }] }, { b64: WEBP }],
    ['deep whole image URL text', { msg: { content: 'https://x/y.JPG?sig=1' } }, { url: 'https://x/y.JPG?sig=1' }],
    ['markdown image in text', { choices: [{ message: { content: '好了 ![img](https://x/z.webp) 请查看' } }] }, { url: 'https://x/z.webp' }],
    ['data URL text', { content: `data:image/png;base64,${PNG}` }, { b64: PNG }],
    ['plain base64 under another key is not found', { result: PNG }, undefined],
    ['non-image link is not found', { text: 'see https://x/page.html' }, undefined],
    ['nothing', { data: [] }, undefined],
    ['not an object', 'oops', undefined],
  ])('%s', (_n, reply, found) => {
    expect(findImageInReply(reply)).toEqual(found)
  })

  it('survives cycles and very deep nesting', () => {
    const cyc: Record<string, unknown> = { a: 1 }
    cyc.self = cyc
    expect(findImageInReply(cyc)).toBeUndefined()
    let deep: unknown = { url: 'https://x/deep.png' }
    for (let i = 0; i < 10_000; i++) deep = [deep]
    expect(() => findImageInReply({ deep })).not.toThrow()
  })

  it.each([
    [{ data: [{ url: 'https://cdn.x/img.webp?token=1' }] }, { url: 'https://cdn.x/img.webp?token=1', mimeType: 'image/webp' }],
    [{ data: [{ b64_json: 'iVBORw0KGgoAAA' }] }, { b64: 'iVBORw0KGgoAAA', mimeType: 'image/png' }],
    [{ data: [{ b64_json: '/9j/4AAQ' }] }, { b64: '/9j/4AAQ', mimeType: 'image/jpeg' }],
    [{ data: [{ b64_json: 'AAAAAA' }] }, { b64: 'AAAAAA', mimeType: 'image/png' }],
    [{ data: [{ url: 'https://x/render' }] }, { url: 'https://x/render', mimeType: 'image/png' }],
  ])('extractImageResult %#', (reply, result) => {
    expect(extractImageResult(reply, 'none')).toEqual(result)
  })

  it('throws the failure text when nothing is found', () => {
    expect(() => extractImageResult({}, '出图接口未返回图片')).toThrow('出图接口未返回图片')
  })

  it.each([
    ['/9j/4AAQ', 'image/jpeg'],
    ['data:image/png;base64,iVBORw0KGgo', 'image/png'],
    ['  R0lG\nODlh', 'image/gif'],
    ['UklGRiQ', 'image/webp'],
    ['AAAA', undefined],
  ])('sniffImageMime(%j)', (data, mime) => {
    expect(sniffImageMime(data)).toBe(mime)
  })

  it.each([
    ['https://x/a.JPEG?x=1', 'image/jpeg'],
    ['https://x/a.jpg#frag', 'image/jpeg'],
    ['https://x/a.png', 'image/png'],
    ['https://x/a.webp', 'image/webp'],
    ['https://x/a.gif', 'image/gif'],
    ['https://x/a?f=.png', undefined],
  ])('mimeFromUrl(%j)', (url, mime) => {
    expect(mimeFromUrl(url)).toBe(mime)
  })

  it.each([
    [{ b64: 'AAAA' }, 'data:image/png;base64,AAAA'],
    [{ b64: 'AAAA', mimeType: ' Image/JPEG ' }, 'data:image/jpeg;base64,AAAA'],
    [{ b64: 'data:IMAGE/WEBP;base64,AAAA', mimeType: 'image/png' }, 'data:image/webp;base64,AAAA'],
  ])('imageDataUrl never prefixes twice %#', (img, url) => {
    expect(imageDataUrl(img)).toBe(url)
  })
})

it('keeps the fixtures readable as text', () => {
  expect(fixtureText('openai-image.reply.json')).toContain('b64_json')
})
