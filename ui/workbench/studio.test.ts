import { beforeEach, describe, expect, it, vi } from 'vitest'
import { callsOf, handle, memoryStore, resetBridge } from '@/models/testing/fake-bridge'
import type { ModelEntry } from '@/models/types'
import {
  defaultStudioDraft,
  normalizeStudioFile,
  planGeneration,
  runStudioDraft,
  studioTemplateSource,
  type ImageSaver,
} from './studio'
import type { StudioDraft, StudioResult } from './types'

vi.mock('@/platform/bridge', () => import('@/models/testing/fake-bridge'))

const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=='
const model = (id: string, extra: Partial<ModelEntry> = {}): ModelEntry => ({
  id,
  vendor: 'gpt',
  mode: 'image',
  providerKind: 'openai-image',
  label: id,
  ...extra,
})
const catalog = {
  models: [
    model('gpt-image-2', { aspects: ['1:1', '16:9'], resolutions: ['1K', '2K'], defaultAspect: '1:1', defaultResolution: '1K' }),
    model('no-refs', { refs: 'none' }),
    model('two-refs', { refs: 'optional', maxRefs: 2 }),
    // Listed as an image model, but its protocol only writes text.
    model('chat-only', { providerKind: 'openai-chat' }),
  ],
}
const ref = (n: number) => ({ name: `r${n}.png`, path: `/data/refs/r${n}.png`, dataUrl: '', mimeType: 'image/png' })
const draft = (extra: Partial<StudioDraft> = {}): StudioDraft => ({
  ...defaultStudioDraft(),
  vendor: 'gpt',
  model: 'gpt-image-2',
  prompt: 'a cat',
  ...extra,
})
const saver: ImageSaver = vi.fn(async () => ({ path: '/data/outputs/gen-1.png' }))

beforeEach(() => {
  resetBridge()
  vi.mocked(saver).mockClear()
  handle('relay_fetch', () => ({ status: 200, bodyText: JSON.stringify({ data: [{ b64_json: PNG }] }) }))
  handle('read_app_data_file', ({ path }) => `b64-of-${String(path)}`)
})

describe('runStudioDraft', () => {
  it.each([
    ['a model missing from the list', { model: 'gone' }, '模型不在清单里'],
    ['a model of another vendor', { vendor: 'google' }, '模型不在清单里'],
    ['no model at all', { model: '' }, '模型不在清单里'],
    ['text mode without a prompt', { prompt: '  ' }, '先写提示词'],
    ['reference mode without references', { mode: 'reference' as const }, '先加参考图'],
    ['references the model refuses', { mode: 'reference' as const, model: 'no-refs', refs: [ref(1)] }, '当前模型不支持参考图，请去掉参考图或换一个支持的模型'],
    ['more references than the model takes', { mode: 'reference' as const, model: 'two-refs', refs: [ref(1), ref(2), ref(3)] }, '当前模型最多 2 张参考图'],
    ['a model whose protocol makes no images', { model: 'chat-only' }, '该模型不能出图'],
  ])('fails before any call for %s', async (_n, extra, message) => {
    await expect(runStudioDraft(draft(extra), catalog, saver)).rejects.toThrow(message)
    expect(callsOf('relay_fetch')).toEqual([])
    expect(saver).not.toHaveBeenCalled()
  })

  it('sends the prompt as given with clamped parameters and answers the saved path', async () => {
    const out = await runStudioDraft(draft({ prompt: ' styled, cat ', aspectRatio: '4:3', imageResolution: '2K' }), catalog, saver)
    expect(out).toEqual({ path: '/data/outputs/gen-1.png' })
    const [sent] = callsOf('relay_fetch')
    expect(sent).toMatchObject({ path: '/images/generations', body: { model: 'gpt-image-2', prompt: 'styled, cat' } })
    // 4:3 is not offered: the model's default aspect; 2K is kept.
    expect((sent.body as { size: string }).size).toBe(
      (await import('@/models/sizing')).openAiImageSize('1:1', '2K', 'gpt-image-2'),
    )
    expect(saver).toHaveBeenCalledWith({ b64: PNG, mimeType: 'image/png' })
  })

  it('sends stored references only in reference mode', async () => {
    await runStudioDraft(draft({ mode: 'reference', model: 'two-refs', refs: [ref(1)] }), catalog, saver)
    await runStudioDraft(draft({ mode: 'text', model: 'two-refs', refs: [ref(1)] }), catalog, saver)
    const [withRefs, without] = callsOf('relay_fetch')
    expect(withRefs.path).toBe('/images/edits')
    expect(callsOf('read_app_data_file')).toEqual([{ path: '/data/refs/r1.png' }])
    expect(without.path).toBe('/images/generations')
  })

  it('passes a relay 400 on as its text and saves nothing', async () => {
    handle('relay_fetch', () => ({ status: 400, bodyText: JSON.stringify({ error: { message: 'prompt rejected' } }) }))
    await expect(runStudioDraft(draft(), catalog, saver)).rejects.toThrow('prompt rejected')
    expect(saver).not.toHaveBeenCalled()
  })
})

describe('planGeneration', () => {
  function ready(email = 'a@b.c', relay = true) {
    memoryStore()
    handle('account_get', () => ({ email, nickname: '', mode: 'local' }))
    handle('get_channel', () => ({ config: { baseUrl: relay ? 'http://r' : '' }, hasApiKey: relay }))
  }
  const styles = [{ id: 'oil', name: '油画', prefix: 'masterpiece', suffix: 'oil painting' }]

  it('styles the raw prompt with the kit note and keeps the raw parts for the result', async () => {
    ready()
    const plan = await planGeneration(draft({ prompt: 'a cat ', styleId: 'oil', count: 9, refs: [ref(1)] }), catalog, styles, 'brand blue')
    expect(plan.prompt).toBe('masterpiece, a cat\nbrand blue, oil painting')
    expect(plan.draft.prompt).toBe(plan.prompt)
    expect(plan.count).toBe(4)
    expect(plan.result).toMatchObject({ rawPrompt: 'a cat ', brandNote: 'brand blue', styleId: 'oil', refs: [] })
  })

  it.each([
    ['no e-mail', () => ready(''), '请先到「账号」验证邮箱'],
    ['no relay channel', () => ready('a@b.c', false), '请先在「账号 › 通道」里填写 Base URL 和 Key'],
  ])('checks %s first', async (_n, setup, message) => {
    setup()
    await expect(planGeneration(draft({ model: 'gone' }), catalog, styles, '')).rejects.toThrow(message)
  })
})

describe('studio.json', () => {
  it('normalises the draft and keeps results that have an id and a path, at most 100', () => {
    const results = Array.from({ length: 105 }, (_, i) => ({ id: `s${i}`, path: `/o/${i}.png`, rawPrompt: 'p', createdAt: i }))
    const file = normalizeStudioFile({
      version: 1,
      draft: { mode: 'reference', prompt: 'x', count: 0, refs: [ref(1), ref(2), ref(3), ref(4)], brandKitId: 'kit-1' },
      results: [{ id: 'no-path' }, ...results, { id: 's0', path: '/dup.png' }],
    })
    expect(file.draft).toMatchObject({ mode: 'reference', prompt: 'x', count: 1, brandKitId: 'kit-1' })
    expect(file.draft.refs).toHaveLength(3)
    expect(file.results).toHaveLength(100)
    expect(file.results[0]).toMatchObject({ id: 's0', path: '/o/0.png', mode: 'text' })
    expect(() => normalizeStudioFile([])).toThrow()
  })
})

describe('studioTemplateSource', () => {
  const result: StudioResult = {
    id: 'studio-1',
    createdAt: 1,
    rawPrompt: '  一只在窗台上晒太阳的橘猫，旁边放着一杯冒热气的咖啡和一本翻开的书  ',
    brandNote: '品牌蓝',
    mode: 'reference',
    styleId: 'oil',
    vendor: 'gpt',
    model: 'gpt-image-2',
    aspectRatio: '1:1',
    imageResolution: '2K',
    imageQuality: 'high',
    refs: [ref(1)],
    path: '/data/outputs/a.png',
  }
  it('gives the draft, styles, cover and origin the save sheet opens with', () => {
    const src = studioTemplateSource(result, [])
    expect(src.draft).toMatchObject({ mode: 'reference', styleId: 'oil', brandKitId: '', count: 1, refs: [ref(1)] })
    expect(src.draft.prompt).toBe(`${result.rawPrompt.trimStart()}\n品牌蓝`)
    expect(src.covers).toEqual([{ kind: 'image', path: '/data/outputs/a.png' }])
    expect(src.originId).toBe('studio-1')
    expect([...src.originName]).toHaveLength(30)
    expect(studioTemplateSource({ ...result, mode: 'text', rawPrompt: ' ' }, []).originName).toBe('常规')
    expect(studioTemplateSource({ ...result, mode: 'text' }, []).draft.refs).toEqual([])
  })
})
