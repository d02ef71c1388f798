import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, type VueWrapper } from '@vue/test-utils'
import { resetToasts, toasts } from '@/components/ui/testing/toast-recorder'
import { callsOf, handle, memoryStore, resetBridge } from './testing/fake-bridge'
import { mountInFrame } from '@/components/ui/testing/in-frame'
import { builtInCatalog, invalidateCatalog } from './catalog'
import { MODEL_PREFS_FILE, resetModelPrefs } from './model-prefs'
import CatalogPrefsSettings from './CatalogPrefsSettings.vue'
import type { ModelEntry } from './types'

vi.mock('@/platform/bridge', () => import('./testing/fake-bridge'))
vi.mock('@/components/ui/toast', () => import('@/components/ui/testing/toast-recorder'))

const built = builtInCatalog().models
const byId = (id: string) => built.find((m) => m.id === id) as ModelEntry
const custom = (id: string, over: Partial<ModelEntry> = {}): ModelEntry => ({
  id,
  vendor: 'custom',
  vendorLabel: '自定义',
  mode: 'text',
  providerKind: 'openai-chat',
  label: id,
  chat: true,
  ...over,
})
const many = (n: number) => Array.from({ length: n }, (_, i) => custom(`m-${i}`))

let mounted: ReturnType<typeof mountInFrame> | undefined
let files: Map<string, unknown>

async function open(models: ModelEntry[] | undefined, relayReply: unknown = { data: [] }): Promise<VueWrapper> {
  files = memoryStore(models ? { [MODEL_PREFS_FILE]: { version: 2, models } } : {})
  handle('get_catalog_paths', () => ({ dataDir: '/data' }))
  handle('catalog_has_remote', () => false)
  handle('get_channel', () => ({ config: { id: 'custom-default', kind: 'custom', name: 'n', baseUrl: 'https://r.test/v1' }, hasApiKey: true, keyHint: 'sk••1234' }))
  handle('relay_fetch', () => ({ status: 200, bodyText: JSON.stringify(relayReply) }))
  mounted = mountInFrame(CatalogPrefsSettings, {})
  await flushPromises()
  return mounted.inner
}

const stored = () => ((files.get(MODEL_PREFS_FILE) as { models: ModelEntry[] } | undefined)?.models ?? []).map((m) => m.id)
const sheet = () => document.body.querySelector('[role="dialog"]')
const inSheet = (sel: string) => [...(sheet()?.querySelectorAll<HTMLElement>(sel) ?? [])]
const one = (sel: string) => inSheet(sel)[0]

async function click(el: Element | undefined): Promise<void> {
  expect(el).toBeDefined()
  ;(el as HTMLElement).click()
  await flushPromises()
}

async function typeInto(el: HTMLInputElement, text: string): Promise<void> {
  el.value = text
  el.dispatchEvent(new Event('input'))
  await flushPromises()
}

beforeEach(() => {
  resetBridge()
  resetModelPrefs()
  invalidateCatalog()
  resetToasts()
})
afterEach(() => {
  mounted?.frame.unmount()
  mounted = undefined
})

describe('the list', () => {
  it('starts empty with its text and two ways in', async () => {
    const w = await open(undefined)
    expect(w.get('[data-models-empty] p').text()).toBe('还没有型号。对话、生成里用到的都由你从中转站导入，或自己添加。')
    expect(w.findAll('[data-models-empty] button').map((b) => b.text())).toEqual(['从中转站导入', '自己添加'])
  })

  it('shows a bubble per vendor; a bubble folds out its models, each removable at once', async () => {
    const w = await open([byId('gpt-image-2'), custom('my-chat', { alias: 'Mine', intro: '我的' }), byId('gpt-5.5')])
    const bubbles = w.findAll('[data-bubbles] button')
    // A vendor bubble: its mark (a letter for the own models), its label and its count.
    expect(bubbles.map((b) => b.attributes('aria-label') ?? b.text())).toEqual(['自己添加型号', '从中转站导入', 'GPT2', '自自定义1'])
    expect(w.get('[data-vendor="gpt"] [data-mark]').attributes('data-mark')).toBe('gpt')
    await w.get('[data-vendor="gpt"]').trigger('click')
    expect(w.findAll('[data-vendor-models] li').map((li) => li.text())).toEqual(['GPT Image · gpt-image-2生图', 'GPT 5.5 · gpt-5.5对话'])
    expect(w.findAll('[data-remove]').map((b) => b.attributes('aria-label'))).toEqual(['删除 GPT Image · gpt-image-2', '删除 GPT 5.5 · gpt-5.5'])
    await w.get('[data-vendor="custom"]').trigger('click')
    expect(w.get('[data-remove]').attributes('aria-label')).toBe('删除 Mine')

    await w.get('[data-remove]').trigger('click')
    await flushPromises()
    expect(stored()).toEqual(['gpt-image-2', 'gpt-5.5'])
    expect(w.find('[data-vendor="custom"]').exists()).toBe(false)
    expect(w.find('[data-vendor-models]').exists()).toBe(false)
  })

  it('a failed write shows its toast and keeps the list on screen', async () => {
    const w = await open([custom('a')])
    handle('write_data_json', () => {
      throw '写入失败: read-only'
    })
    await w.get('[data-vendor="custom"]').trigger('click')
    await w.get('[data-remove]').trigger('click')
    await flushPromises()
    expect(toasts.error).toEqual(['写入失败: read-only'])
    expect(w.findAll('[data-vendor-models] li')).toHaveLength(1)
  })

  it('a full list opens no sheet and says why', async () => {
    const w = await open(many(200))
    await w.get('[data-open-import]').trigger('click')
    await w.get('[data-open-own]').trigger('click')
    expect(sheet()).toBeNull()
    expect(toasts.error).toEqual(['型号最多 200 个', '型号最多 200 个'])
  })
})

describe('the sheet "从中转站导入"', () => {
  const reply = {
    data: [
      { id: 'models/gemini-3.7-flash' },
      { id: 'text-embedding-3-large' },
      { id: 'x/deepseek-r9' },
      { id: 'gpt-10' },
      { id: 'gpt-9' },
      { id: 'kling-v3-omni' },
      { id: 'gpt-image-2' },
    ],
  }

  it('groups the offer, marks what is taken, and adds the common models in one go', async () => {
    const w = await open([byId('gpt-image-2')], reply)
    await w.get('[data-open-import]').trigger('click')
    await flushPromises()
    expect(inSheet('[data-group]').map((g) => g.dataset.group)).toEqual(['gpt', 'google', 'deepseek', 'kling'])
    expect(inSheet('[data-group="gpt"] [data-row]').map((r) => r.dataset.row)).toEqual(['gpt-9', 'gpt-10', 'gpt-image-2'])
    const taken = one('[data-row="gpt-image-2"]') as HTMLButtonElement
    expect(taken.disabled).toBe(true)
    expect(taken.textContent).toContain('已添加')
    expect(one('[data-row="kling-omni-image"]').textContent).toContain('Omni Image · kling-omni-image')

    await click(one('[data-recommend]'))
    expect(stored()).toEqual(['gpt-image-2', 'gemini-3.7-flash', 'kling-omni-image'])
    expect(toasts.success).toEqual(['已加入 2 个常用型号'])
    expect(sheet()).toBeNull()
    expect(w.get('[data-vendor="google"]').attributes('aria-expanded')).toBe('true')
  })

  it('selects by group and by row, and adds the selection', async () => {
    const w = await open([], reply)
    await w.get('[data-open-import]').trigger('click')
    await flushPromises()
    const add = () => one('[data-add-selected]') as HTMLButtonElement
    expect(add().textContent?.trim()).toBe('加入')
    expect(add().disabled).toBe(true)
    const toggle = () => one('[data-group="gpt"] [data-group-toggle]')
    expect(toggle().textContent?.trim()).toBe('选本组')
    await click(toggle())
    expect(toggle().textContent?.trim()).toBe('取消本组')
    await click(one('[data-row="x/deepseek-r9"]'))
    expect(add().textContent?.trim()).toBe('加入 4 个')
    await click(one('[data-row="gpt-10"]'))
    expect(toggle().textContent?.trim()).toBe('选本组')
    await click(add())
    expect(stored()).toEqual(['gpt-9', 'gpt-image-2', 'x/deepseek-r9'])
    expect(toasts.success).toEqual(['已加入 3 个型号'])
    expect(w.get('[data-vendor="gpt"]').attributes('aria-expanded')).toBe('true')
  })

  it('searches, folds, and says when nothing matches', async () => {
    const w = await open([], reply)
    await w.get('[data-open-import]').trigger('click')
    await flushPromises()
    const fold = one('[data-group="gpt"] [data-fold]')
    expect(fold.getAttribute('aria-label')).toBe('收起 GPT')
    await click(fold)
    expect(one('[data-group="gpt"] [data-fold]').getAttribute('aria-label')).toBe('展开 GPT')
    expect(inSheet('[data-group="gpt"] [data-row]')).toEqual([])
    await typeInto(one('[data-import-search]') as HTMLInputElement, 'GPT-1')
    expect(inSheet('[data-row]').map((r) => r.dataset.row)).toEqual(['gpt-10'])
    await typeInto(one('[data-import-search]') as HTMLInputElement, 'nothing')
    expect(one('[data-no-match]').textContent?.trim()).toBe('没有匹配的型号')
  })

  it('warns when the selection exceeds the room: 195 + 8', async () => {
    const ids = Array.from({ length: 8 }, (_, i) => `qwen-${i}`)
    const w = await open(many(195), { data: ids.map((id) => ({ id })) })
    await w.get('[data-open-import]').trigger('click')
    await flushPromises()
    expect(inSheet('[data-room-warning]')).toEqual([])
    await click(one('[data-group-toggle]'))
    expect(one('[data-room-warning]').textContent?.trim()).toBe('型号最多 200 个，这次最多还能加 5 个。')
    const add = one('[data-add-selected]') as HTMLButtonElement
    expect(add.textContent?.trim()).toBe('加入 8 个')
    expect(add.disabled).toBe(true)
  })

  it.each([
    ['a relay that is not ready', () => handle('get_channel', () => ({ config: { baseUrl: '' }, hasApiKey: false })), '请先在「账号 › 通道」里填写 Base URL 和 Key'],
    ['a 401', () => handle('relay_fetch', () => ({ status: 401, bodyText: '{"error":{"message":"无效的令牌"}}' })), '无效的令牌'],
    ['an HTML page', () => handle('relay_fetch', () => ({ status: 200, bodyText: '<html></html>' })), '中转站返回了无法解析的内容'],
  ])('shows %s inside the sheet with "重试"', async (_n, arrange, message) => {
    const w = await open([])
    arrange()
    await w.get('[data-open-import]').trigger('click')
    await flushPromises()
    expect(one('[data-import-error] h2').textContent).toBe(message)
    handle('get_channel', () => ({ config: { baseUrl: 'https://r.test/v1' }, hasApiKey: true }))
    handle('relay_fetch', () => ({ status: 200, bodyText: JSON.stringify({ data: ['gpt-4o'] }) }))
    await click(one('[data-retry]'))
    expect(inSheet('[data-row]').map((r) => r.dataset.row)).toEqual(['gpt-4o'])
  })

  it('an empty offer says so, with "重试"', async () => {
    const w = await open([], { data: ['whisper-1', 'tts-1'] })
    await w.get('[data-open-import]').trigger('click')
    await flushPromises()
    expect(one('[data-import-empty] h2').textContent).toBe('中转站没有返回可用的对话或生图型号')
    expect(one('[data-retry]')).toBeDefined()
  })
})

describe('the sheet "自己添加型号"', () => {
  async function openOwn(models: ModelEntry[] = []) {
    const w = await open(models)
    await w.get('[data-open-own]').trigger('click')
    await flushPromises()
    return w
  }
  const name = () => one('[data-own-name]') as HTMLInputElement
  const problem = () => one('[data-own-problem]')?.textContent?.trim()

  it.each([
    ['', '128', '请填写调用名称'],
    ['gpt 4o', '128', '调用名称只能用字母、数字和 . _ : / -'],
    ['m-1', '128', '已经加过这个调用名称'],
    ['ok-name', '0', '请填写有效的上下文大小，最大 5M'],
    ['ok-name', 'abc', '请填写有效的上下文大小，最大 5M'],
  ])('refuses name %j with context %j', async (id, amount, message) => {
    await openOwn(many(3))
    await typeInto(name(), id)
    await typeInto(one('[data-context-amount]') as HTMLInputElement, amount)
    await click(one('[data-own-add]'))
    expect(problem()).toBe(message)
    expect(callsOf('write_data_json')).toEqual([])
  })

  it('6 with the unit M is too large; 1.5 M is taken', async () => {
    await openOwn()
    await typeInto(name(), 'long-ctx')
    await typeInto(one('[data-context-amount]') as HTMLInputElement, '6')
    await click(one('[data-unit="M"]'))
    await click(one('[data-own-add]'))
    expect(problem()).toBe('请填写有效的上下文大小，最大 5M')
    await typeInto(one('[data-context-amount]') as HTMLInputElement, '1.5')
    await click(one('[data-own-add]'))
    expect((files.get(MODEL_PREFS_FILE) as { models: ModelEntry[] }).models[0]).toMatchObject({ id: 'long-ctx', contextWindow: 1_500_000 })
  })

  it('adds a chat model with the form defaults, closes and opens the custom group', async () => {
    const w = await openOwn()
    expect(inSheet('[aria-pressed="true"]').map((c) => c.textContent?.trim())).toEqual(['对话', '128K', 'K'])
    await typeInto(name(), ' my-chat ')
    await click(one('[data-switch="thinking"]'))
    await typeInto(one('[data-own-intro]') as HTMLInputElement, '自己的')
    await click(one('[data-own-add]'))
    expect((files.get(MODEL_PREFS_FILE) as { models: ModelEntry[] }).models).toEqual([
      {
        id: 'my-chat',
        vendor: 'custom',
        vendorLabel: '自定义',
        mode: 'text',
        providerKind: 'openai-chat',
        label: 'my-chat',
        chat: true,
        vision: true,
        thinking: true,
        contextWindow: 128_000,
        intro: '自己的',
      },
    ])
    expect(sheet()).toBeNull()
    expect(w.get('[data-vendor="custom"]').attributes('aria-expanded')).toBe('true')
  })

  it('adds an image model without references', async () => {
    await openOwn()
    await typeInto(name(), 'flux-x')
    await click(one('[data-usage="image"]'))
    expect(inSheet('[data-context-amount]')).toEqual([])
    await click(one('[data-switch="refs"]'))
    await click(one('[data-own-add]'))
    expect((files.get(MODEL_PREFS_FILE) as { models: ModelEntry[] }).models[0]).toMatchObject({
      id: 'flux-x',
      mode: 'image',
      providerKind: 'openai-image',
      refs: 'none',
      maxRefs: 0,
      sizeKind: 'gpt-pixel',
    })
  })

  it('"测试连通" calls the relay with the name, and with the thinking fields when on', async () => {
    await openOwn()
    await typeInto(name(), 'my-r1')
    await click(one('[data-switch="thinking"]'))
    await click(one('[data-own-probe]'))
    // The request itself is testUserModel's; here the sheet's name and switch reach it.
    expect(callsOf('relay_fetch').map((c) => c.body)).toEqual([
      expect.objectContaining({ model: 'my-r1', thinking: { type: 'enabled' }, reasoning_effort: 'high' }),
    ])
    expect(toasts.success).toEqual(['连通正常（my-r1）'])
    handle('relay_fetch', () => ({ status: 404, bodyText: '{"error":{"message":"model not found"}}' }))
    await click(one('[data-own-probe]'))
    expect(toasts.error).toEqual(['model not found'])
  })
})
