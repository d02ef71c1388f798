import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { resetToasts } from '@/components/ui/testing/toast-recorder'
import { callsOf, memoryStore, resetBridge } from './testing/fake-bridge'
import { mountInFrame } from '@/components/ui/testing/in-frame'
import { builtInCatalog } from './catalog'
import { resetModelPrefs, writeModelPrefs } from './model-prefs'
import { correctTextAssist, resolveTextAssistModel, textAssistModel } from './text-assist'
import TextAssistSettings from './TextAssistSettings.vue'
import type { ModelEntry } from './types'

vi.mock('@/platform/bridge', () => import('./testing/fake-bridge'))
vi.mock('@/components/ui/toast', () => import('@/components/ui/testing/toast-recorder'))

const built = builtInCatalog().models
const pick = (...ids: string[]) => ({ models: ids.map((id) => built.find((m) => m.id === id) as ModelEntry) })
const custom = (id: string): ModelEntry => ({ id, vendor: 'custom', mode: 'text', providerKind: 'openai-chat', label: id, chat: true })

beforeEach(() => {
  resetBridge()
  resetModelPrefs()
  resetToasts()
})

describe('textAssistModel and resolveTextAssistModel', () => {
  it.each([
    ['the first default present', pick('gpt-5.5', 'deepseek-v4.1-flash'), '', 'deepseek-v4.1-flash'],
    ['the second default', { models: [{ ...custom('deepseek-v4-flash'), vendor: 'deepseek' }] }, '', 'deepseek-v4-flash'],
    ['no default in the list', pick('gpt-5.5'), '', undefined],
    ['a chosen chat model', pick('gpt-5.5', 'deepseek-v4.1-flash'), 'gpt-5.5', 'gpt-5.5'],
    ['a chosen model gone from the list', pick('gpt-5.5'), 'gpt-4o-mini', undefined],
    ['an image model is no chat model', pick('gpt-image-2'), 'gpt-image-2', undefined],
  ])('%s', (_n, catalog, modelId, want) => {
    expect(textAssistModel(catalog, { modelId })?.id).toBe(want)
  })

  it.each([
    ['deepseek-v4-pro on the official channel', pick('deepseek-v4-pro'), { modelId: 'deepseek-v4-pro', channel: 'deepseek' }, { requestModel: 'deepseek-v4-pro', channel: 'deepseek' }],
    ['the default on the official channel', pick('deepseek-v4.1-flash'), { modelId: '', channel: 'deepseek' }, { requestModel: 'deepseek-flash', channel: 'deepseek' }],
    ['a custom model on the relay', { models: [custom('my-x')] }, { modelId: 'my-x', channel: 'relay' }, { requestModel: 'my-x', channel: undefined }],
  ] as const)('resolves %s', (_n, catalog, setting, want) => {
    const r = resolveTextAssistModel(catalog, setting)
    expect({ requestModel: r.requestModel, channel: r.channel }).toEqual(want)
  })

  it.each([
    ['no default in the list', pick('gpt-5.5'), { modelId: '', channel: 'relay' }, '文字辅助模型「DeepSeek Flash」不在「我的模型」里。到「账号 › 我的模型」加入，或在「账号 › 文字辅助」换一个'],
    ['a chosen id not in the list', pick('gpt-5.5'), { modelId: 'gpt-4o-mini', channel: 'relay' }, '文字辅助模型「gpt-4o-mini」不在「我的模型」里。到「账号 › 我的模型」加入，或在「账号 › 文字辅助」换一个'],
    ['a model without an official name on "官方"', pick('gpt-5.5'), { modelId: 'gpt-5.5', channel: 'deepseek' }, '这个型号还不能走 DeepSeek 官方，到「账号 › 文字辅助」把通道切回中转'],
  ] as const)('fails for %s', (_n, catalog, setting, message) => {
    expect(() => resolveTextAssistModel(catalog, setting)).toThrow(message)
  })

  it.each([
    [{ modelId: 'gpt-5.5', channel: 'deepseek' }, pick('gpt-5.5'), 'relay'],
    [{ modelId: 'deepseek-v4-pro', channel: 'deepseek' }, pick(), 'deepseek'],
    [{ modelId: '', channel: 'deepseek' }, pick(), 'deepseek'],
    [{ modelId: '', channel: 'deepseek' }, { models: [custom('my-x')] }, 'deepseek'],
    [{ modelId: 'my-x', channel: 'deepseek' }, { models: [custom('my-x')] }, 'relay'],
    [{ modelId: 'gpt-5.5', channel: 'relay' }, pick('gpt-5.5'), 'relay'],
  ] as const)('correctTextAssist(%j) keeps the channel %s', (setting, catalog, channel) => {
    expect(correctTextAssist(catalog, setting).channel).toBe(channel)
  })
})

describe('the section "文字辅助"', () => {
  let mounted: ReturnType<typeof mountInFrame> | undefined
  afterEach(() => {
    mounted?.frame.unmount()
    mounted = undefined
  })

  async function open(models: ModelEntry[], textAssist: unknown) {
    const files = memoryStore({ 'models.prefs.json': { version: 2, models }, 'appearance.json': { theme: 'dark', textAssist } })
    mounted = mountInFrame(TextAssistSettings, {})
    await flushPromises()
    return { w: mounted.inner, files }
  }

  const stored = (files: Map<string, unknown>) => (files.get('appearance.json') as { textAssist: unknown; theme: string })

  it('corrects "官方" for a model without an official name and saves it on load', async () => {
    const { w, files } = await open(pick('gpt-5.5').models, { modelId: 'gpt-5.5', channel: 'deepseek' })
    expect(stored(files)).toMatchObject({ theme: 'dark', textAssist: { modelId: 'gpt-5.5', channel: 'relay' } })
    expect(w.get('[data-value="deepseek"]').attributes('disabled')).toBeDefined()
    expect(w.get('[data-value="relay"]').attributes('aria-checked')).toBe('true')
  })

  it('writes nothing when the stored setting stands', async () => {
    await open(pick('deepseek-v4-pro').models, { modelId: 'deepseek-v4-pro', channel: 'deepseek' })
    expect(callsOf('write_data_json')).toEqual([])
  })

  it('corrects again when the list changes', async () => {
    const { files } = await open(pick('deepseek-v4-pro', 'gpt-5.5').models, { modelId: 'deepseek-v4-pro', channel: 'deepseek' })
    // Another view chose a model that cannot go the official way; the next change of the list corrects it.
    files.set('appearance.json', { theme: 'dark', textAssist: { modelId: 'gpt-5.5', channel: 'deepseek' } })
    await writeModelPrefs(pick('gpt-5.5').models)
    await flushPromises()
    expect(stored(files)).toEqual(expect.objectContaining({ theme: 'dark', textAssist: { modelId: 'gpt-5.5', channel: 'relay' } }))
  })

  it('lists the default, a chosen id that is gone, and the chat models with their marks', async () => {
    const { w } = await open([...pick('gpt-5.5', 'gpt-image-2').models, custom('my-x')], { modelId: 'gone-1', channel: 'relay' })
    const trigger = w.get('[data-assist-model]')
    expect(trigger.text()).toBe('gone-1（未加入）')
    await trigger.trigger('keydown', { key: 'Enter' })
    await flushPromises()
    const options = [...document.body.querySelectorAll('[role="option"]')]
    const mark = (o: Element) => o.querySelector('[data-mark], [data-letter]')
    expect(options.map((o) => o.textContent?.replace(mark(o)?.textContent ?? '', '').trim())).toEqual([
      '默认 · DeepSeek Flash（未加入）',
      'gone-1（未加入）',
      'GPT 5.5 · gpt-5.5',
      'my-x',
    ])
    expect(options.map((o) => mark(o)?.getAttribute('data-mark') ?? mark(o)?.textContent?.trim() ?? null)).toEqual([null, null, 'gpt', 'M'])
  })

  it('shows the default by its name when the list holds it, and stores a choice at once', async () => {
    const { w, files } = await open(pick('deepseek-v4.1-flash', 'deepseek-v4-pro').models, { modelId: '', channel: 'relay' })
    expect(w.get('[data-assist-model]').text()).toBe('默认 · DeepSeek V4.1 Flash')
    await w.get('[data-value="deepseek"]').trigger('click')
    await flushPromises()
    expect(stored(files).textAssist).toEqual({ modelId: '', channel: 'deepseek' })
  })
})
