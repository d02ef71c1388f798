import { describe, expect, it, vi } from 'vitest'
import { addImages } from './answers'
import { imageLimit, modelsBanner, resultCards, runBlocker, runCount } from './detail'
import type { TemplateJob } from './jobs'
import type { ModelStep } from './run'
import { pack } from './testing/fixtures'
import type { TemplateInput } from './types'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))

const img = (p: string) => ({ path: p, name: p, mimeType: 'image/png' })
const input = (id: string, extra: Partial<TemplateInput>): TemplateInput => ({
  id,
  label: id,
  type: 'text',
  list: false,
  required: true,
  bind: { target: 'studio', field: 'prompt' },
  ...extra,
})
const step = (status: ModelStep['status'], extra: Partial<ModelStep> = {}): ModelStep => ({
  key: 'studio',
  label: '生图',
  mode: 'image',
  vendor: 'openai',
  model: 'img-1',
  needsRefs: false,
  status,
  ...(status === 'missing' ? {} : { use: { vendor: 'openai', model: 'img-2' } }),
  ...extra,
})

describe('the run bar', () => {
  const inputs = [input('选项', { options: ['a', 'b'] }), input('商品名', {}), input('图', { type: 'image' }), input('可选', { required: false })]
  const p = pack('p', { inputs })
  const all = { 选项: 'a', 商品名: 'x', 图: [img('/1'), img('/2'), img('/3')] }

  it.each([
    ['a newer app needed', pack('p', { engine: { nodeTypes: [], minApp: '9' }, inputs }), [step('missing')], {}, 1, 0, '这个模板需要新版软件'],
    ['a missing model', p, [step('ok'), step('missing')], {}, 1, 0, '没有可用的模型，先到「账号 › 我的模型」添加'],
    ['an unchosen option', p, [step('ok')], {}, 1, 0, '先选「选项」'],
    ['a blank text', p, [step('ok')], { 选项: 'a', 商品名: '  ' }, 1, 0, '先填「商品名」'],
    ['no image', p, [step('ok')], { 选项: 'a', 商品名: 'x' }, 1, 0, '先加「图」'],
    ['more than 20 at once', p, [step('ok')], all, 24, 0, '一次最多 20 份，减少图片或份数'],
    ['a full queue', p, [step('ok')], all, 6, 15, '前面还有任务在跑，稍等再加'],
    ['ready', p, [step('ok')], all, 12, 8, ''],
  ])('%s', (_n, pk, steps, answers, count, inFlight, want) => {
    expect(runBlocker(pk, steps, answers, count, inFlight)).toBe(want)
  })

  it('counts batch images times copies', () => {
    expect(runCount({ b: [img('/1'), img('/2'), img('/3')] }, 'b', 4)).toBe(12)
    expect(runCount({ b: [img('/1'), img('/2'), img('/3'), img('/4'), img('/5'), img('/6')] }, 'b', 4)).toBe(24)
    expect(runCount({ b: [] }, 'b', 3)).toBe(3)
    expect(runCount({}, null, 2)).toBe(2)
  })

  it('image limits: 20 for the batch or a list input, else 1, keeping the first', () => {
    expect(imageLimit({ id: 'a', list: false }, 'a')).toBe(20)
    expect(imageLimit({ id: 'a', list: true }, null)).toBe(20)
    expect(imageLimit({ id: 'a', list: false }, 'b')).toBe(1)
    expect(addImages([img('/1')], [img('/2'), img('/3')], 1).map((i) => i.path)).toEqual(['/1'])
  })
})

describe('banners and cards', () => {
  const catalog = { models: [{ id: 'img-2', vendor: 'openai', mode: 'image' as const, providerKind: 'openai-image' as const, label: 'Image Two' }] }

  it.each([
    ['a missing reference step', [step('missing', { needsRefs: true }), step('swapped')], '这个模板需要一个支持参考图的生图模型，你的「我的模型」里没有。先到「账号 › 我的模型」添加。'],
    ['a missing text step', [step('missing', { mode: 'text' })], '这个模板需要一个文字模型，你的「我的模型」里没有。先到「账号 › 我的模型」添加。'],
    ['one swapped', [step('swapped')], '模板用的是「img-1」，你的「我的模型」里没有，已换成「Image Two」。效果可能和示例不同，可以在下面改。'],
    ['two swapped', [step('swapped'), step('swapped')], '模板用到的 2 个模型你没有，已自动换成同类模型。效果可能和示例不同。'],
    ['all fine', [step('ok'), step('override')], undefined],
  ])('%s', (_n, steps, want) => {
    expect(modelsBanner(steps, catalog)?.text).toBe(want)
  })

  it('a succeeded job gives one card per image; a text-only or failed one gives one card', () => {
    const job = (extra: Partial<TemplateJob>): TemplateJob => ({
      id: 'job-b-1',
      packId: 'p',
      batchId: 'b',
      index: 0,
      status: 'succeeded',
      answers: {},
      extraPrompt: '',
      models: {},
      images: [],
      texts: [],
      error: '',
      createdAt: 5,
      ...extra,
    })
    const two = job({ images: [{ kind: 'image', path: '/a', mimeType: '' }, { kind: 'image', path: '/b', mimeType: '' }] })
    expect(resultCards(two).map((c) => [c.id, c.path])).toEqual([
      ['job-b-1-0', '/a'],
      ['job-b-1-1', '/b'],
    ])
    expect(resultCards(job({ texts: [{ kind: 'text', value: 'hi' }] })).map((c) => [c.id, c.status, c.path])).toEqual([['job-b-1-0', 'succeeded', '']])
    expect(resultCards(job({ status: 'failed', error: '失败了' }))[0]).toMatchObject({ status: 'failed', error: '失败了' })
  })
})
