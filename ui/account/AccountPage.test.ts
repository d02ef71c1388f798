import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, type VueWrapper } from '@vue/test-utils'
import { resetToasts, toasts } from '@/components/ui/testing/toast-recorder'
import { callsOf, handle, memoryStore, resetBridge } from '@/models/testing/fake-bridge'
import { mountInFrame } from '@/components/ui/testing/in-frame'
import { invalidateCatalog } from '@/models/catalog'
import { resetModelPrefs } from '@/models/model-prefs'
import AccountPage from './AccountPage.vue'

vi.mock('@/platform/bridge', () => import('@/models/testing/fake-bridge'))
vi.mock('@/components/ui/toast', () => import('@/components/ui/testing/toast-recorder'))
const flushables = vi.hoisted(() => new Set<{ dirty(): boolean; flush(): Promise<void> }>())
vi.mock('@/platform/close-flow', () => ({
  registerFlushable: (s: { dirty(): boolean; flush(): Promise<void> }) => {
    flushables.add(s)
    return () => flushables.delete(s)
  },
}))

const BASE = 'https://relay.test/v1'
const KEY = 'sk-relay-key-12345678'

interface Core {
  baseUrl: string
  key: string
  official: string
}

const hint = (k: string) => (k.length <= 6 ? '•'.repeat(k.length) : `${k.slice(0, 2)}${'•'.repeat(k.length - 6)}${k.slice(-4)}`)

/** The channel commands over a small in-memory core, the way the core answers them. */
function fakeCore(core: Core) {
  const view = () => ({
    config: { id: 'custom-default', kind: 'custom', name: '自定义中转站', baseUrl: core.baseUrl },
    hasApiKey: core.key !== '',
    keyHint: hint(core.key),
  })
  handle('get_channel', view)
  handle('save_channel', (a) => {
    core.baseUrl = String((a.config as { baseUrl: string }).baseUrl)
    if (a.clearKey === true) core.key = ''
    else if (typeof a.apiKey === 'string' && a.apiKey.trim()) core.key = a.apiKey.trim()
    return view()
  })
  handle('reveal_channel_key', () => core.key)
  const direct = () => ({ hasApiKey: core.official !== '', keyHint: hint(core.official) })
  handle('get_direct_channel', direct)
  handle('save_direct_key', (a) => {
    if (a.clearKey === true) core.official = ''
    else if (typeof a.apiKey === 'string' && a.apiKey.trim()) core.official = a.apiKey.trim()
    return direct()
  })
  handle('append_log', () => null)
  handle('get_catalog_paths', () => ({ dataDir: '/data' }))
  handle('catalog_has_remote', () => false)
  handle('list_webhooks', () => ({ items: [] }))
  accountCommands()
}

/** What the page's own sections read at opening, in local mode without an e-mail. */
function accountCommands() {
  handle('account_get', () => ({ nickname: '', email: '', mode: 'local' }))
  handle('account_avatar_path', () => null)
  handle('get_catalog_paths', () => ({ dataDir: '/data' }))
  handle('app_version', () => '0.1.5')
  handle('system_download_dir', () => '/home/u/Downloads')
}

let page: ReturnType<typeof mountInFrame> | undefined
let core: Core

async function open(start: Partial<Core> = {}): Promise<VueWrapper> {
  core = { baseUrl: '', key: '', official: '', ...start }
  memoryStore()
  fakeCore(core)
  page = mountInFrame(AccountPage, {})
  await flushPromises()
  return page.inner
}

const relay = (w: VueWrapper) => w.get('[data-section="relay"]')
const official = (w: VueWrapper) => w.get('[data-section="official"]')
const banner = (w: VueWrapper) => w.find('[data-banner]')
const logs = () => callsOf('append_log').map((a) => a.message)

async function typeKey(input: Element, key: string): Promise<void> {
  for (const ch of key) input.dispatchEvent(new InputEvent('beforeinput', { inputType: 'insertText', data: ch, cancelable: true }))
  await flushPromises()
}

beforeEach(() => {
  resetBridge()
  resetModelPrefs()
  invalidateCatalog()
  resetToasts()
  flushables.clear()
})
afterEach(() => {
  page?.frame.unmount()
  page = undefined
  vi.useRealTimers()
})

describe('the account page', () => {
  it('shows its header, the sections in order and no banner yet', async () => {
    const w = await open()
    expect(w.get('h1').text()).toBe('账号')
    expect(w.get('header p').text()).toMatch(/Key 只写进系统凭据库。$/)
    expect(w.findAll('[data-section]').map((s) => s.attributes('data-section'))).toEqual([
      'profile', 'relay', 'official', 'models', 'text-assist', 'data', 'download', 'shelf', 'webhooks', 'watermark', 'agreement', 'about',
    ])
    expect(w.findAll('section h3').map((h) => h.text())).toEqual([
      '账号', '中转站', 'DeepSeek 官方', '我的模型', '文字辅助', '数据', '下载', '文件中转站', '群机器人', '水印设置', '关于',
    ])
    expect(w.get('[data-open-agreement]').text()).toContain('用户协议')
    expect(w.get('[data-app-version]').text()).toBe('版本 0.1.5')
    expect(w.get('[data-data-dir]').text()).toBe('/data')
    expect(banner(w).exists()).toBe(false)
  })

  it('a failed load shows in the banner', async () => {
    handle('get_channel', () => {
      throw '通道配置损坏: missing field `baseUrl`'
    })
    core = { baseUrl: '', key: '', official: '' }
    memoryStore()
    handle('get_direct_channel', () => ({ hasApiKey: false, keyHint: '' }))
    accountCommands()
    page = mountInFrame(AccountPage, {})
    await flushPromises()
    expect(banner(page.inner).text()).toBe('通道配置损坏: missing field `baseUrl`')
    expect(banner(page.inner).attributes('data-banner')).toBe('err')
  })
})

describe('the page\'s own settings', () => {
  it('the switches reach their owners at once, then appearance.json; the agreement opens for reading', async () => {
    const w = await open()
    const { useShelf } = await import('@/files/shelf')
    const { applyAiWatermark } = await import('@/files/saver')
    const { agreementGateState } = await import('@/service/agreement')
    await w.get('[data-switch="watermark"]').trigger('click')
    await w.get('[data-switch="shelf"]').trigger('click')
    await flushPromises()
    expect(useShelf().state.enabled).toBe(false)
    // Off: the next saved image comes back as it went in, without a read of the file.
    const reads = callsOf('read_data_json').length
    expect(await applyAiWatermark({ b64: 'AAAA', mimeType: 'image/png' })).toEqual({ b64: 'AAAA', mimeType: 'image/png' })
    expect(callsOf('read_data_json')).toHaveLength(reads)
    const written = callsOf('write_data_json').filter((a) => a.fileName === 'appearance.json').at(-1)?.value as Record<string, unknown>
    expect([written.aiWatermark, written.shelfEnabled]).toEqual([false, false])

    await w.get('[data-open-agreement]').trigger('click')
    expect([agreementGateState.open, agreementGateState.readonly]).toEqual([true, true])
  })
})

describe('the section "中转站"', () => {
  it('saves a base URL on blur without its trailing slash, once, and shows "已保存" for 1.5 s', async () => {
    const w = await open()
    vi.useFakeTimers()
    const url = relay(w).get('[data-base-url]')
    await url.setValue(`${BASE}/`)
    await url.trigger('blur')
    await flushPromises()
    expect(callsOf('save_channel')).toEqual([
      { config: { id: 'custom-default', kind: 'custom', name: '自定义中转站', baseUrl: BASE }, apiKey: null, clearKey: false },
    ])
    expect((url.element as HTMLInputElement).value).toBe(BASE)
    expect(relay(w).get('[data-row-status]').text()).toBe('已保存')
    vi.advanceTimersByTime(1_499)
    await flushPromises()
    expect(relay(w).find('[data-row-status]').exists()).toBe(true)
    vi.advanceTimersByTime(1)
    await flushPromises()
    expect(relay(w).find('[data-row-status]').exists()).toBe(false)
    await url.trigger('blur')
    await flushPromises()
    expect(callsOf('save_channel')).toHaveLength(1)
    expect(logs()).toEqual(['autosaved channel config'])
  })

  it('an emptied base URL shows its error under the field and saves nothing', async () => {
    const w = await open({ baseUrl: BASE })
    const url = relay(w).get('[data-base-url]')
    await url.setValue('  ')
    await url.trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(relay(w).get('[data-field-error]').text()).toBe('Base URL 不能为空')
    expect(callsOf('save_channel')).toEqual([])
  })

  it('a key typed and committed with Enter is saved, the field emptied and the new hint shown', async () => {
    const w = await open({ baseUrl: BASE })
    const input = relay(w).get('[data-key-input]')
    await typeKey(input.element, `${KEY} `)
    expect((input.element as HTMLInputElement).value).toBe(hint(KEY))
    await input.trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(callsOf('save_channel')).toEqual([
      { config: { id: 'custom-default', kind: 'custom', name: '自定义中转站', baseUrl: BASE }, apiKey: KEY, clearKey: false },
    ])
    expect(core.key).toBe(KEY)
    expect((input.element as HTMLInputElement).value).toBe(hint(KEY))
    // The typed key is gone: the eye reveals the saved key through the core.
    await relay(w).get('[data-key-eye]').trigger('click')
    await flushPromises()
    expect(callsOf('reveal_channel_key')).toHaveLength(1)
  })

  it('a test waits for the save queued before it, then reports in the banner', async () => {
    const w = await open({ key: KEY })
    let release!: () => void
    const gate = new Promise<void>((r) => (release = r))
    const order: string[] = []
    const save = (a: Record<string, unknown>) => {
      core.baseUrl = String((a.config as { baseUrl: string }).baseUrl)
      return { config: { id: 'custom-default', kind: 'custom', name: 'n', baseUrl: core.baseUrl }, hasApiKey: true, keyHint: hint(KEY) }
    }
    handle('save_channel', async (a) => {
      order.push('save start')
      await gate
      order.push('save end')
      return save(a)
    })
    handle('relay_fetch', () => {
      order.push('test')
      return { status: 200, bodyText: '{"candidates":[]}' }
    })
    const url = relay(w).get('[data-base-url]')
    await url.setValue(BASE)
    await url.trigger('blur')
    await relay(w).get('[data-probe]').trigger('click')
    await flushPromises()
    expect(order).toEqual(['save start'])
    expect(relay(w).get('[data-probe]').attributes('aria-busy')).toBe('true')
    release()
    await flushPromises()
    expect(order).toEqual(['save start', 'save end', 'test'])
    expect(callsOf('relay_fetch')[0].path).toBe('/v1beta/models/gemini-3.7-flash:generateContent')
    expect(banner(w).text()).toBe('连通正常（Gemini Flash）')
    expect(banner(w).attributes('data-banner')).toBe('ok')
    expect(toasts.success).toEqual(['连通正常'])
    expect(logs()).toEqual(['autosaved channel config', 'probed channel'])
  })

  it('a failed test shows its error in the banner and as a toast', async () => {
    const w = await open({ baseUrl: BASE, key: KEY })
    handle('relay_fetch', () => ({ status: 401, bodyText: '{"error":{"message":"无效的令牌"}}' }))
    await relay(w).get('[data-probe]').trigger('click')
    await flushPromises()
    expect(banner(w).text()).toBe('无效的令牌')
    expect(banner(w).attributes('data-banner')).toBe('err')
    expect(toasts.error).toEqual(['无效的令牌'])
  })

  it('clearing the key removes it and says so in the banner', async () => {
    const w = await open({ baseUrl: BASE, key: KEY })
    expect(relay(w).get('[data-clear-key]').attributes('disabled')).toBeUndefined()
    await relay(w).get('[data-clear-key]').trigger('click')
    await flushPromises()
    expect(callsOf('save_channel')).toEqual([
      { config: { id: 'custom-default', kind: 'custom', name: '自定义中转站', baseUrl: BASE }, apiKey: null, clearKey: true },
    ])
    expect(core.key).toBe('')
    expect(banner(w).text()).toBe('已清除本机保存的 Key')
    expect(relay(w).get('[data-clear-key]').attributes('disabled')).toBeDefined()
    expect(logs()).toEqual(['cleared api key'])
  })

  it('enables the test only with a base URL and a saved or typed key', async () => {
    const w = await open()
    const probe = () => relay(w).get('[data-probe]').attributes('disabled')
    expect(probe()).toBeDefined()
    await relay(w).get('[data-base-url]').setValue(BASE)
    expect(probe()).toBeDefined()
    await typeKey(relay(w).get('[data-key-input]').element, 'sk-x')
    expect(probe()).toBeUndefined()
  })

  it('pending values register with the close flow, whose flush saves them', async () => {
    const w = await open({ baseUrl: BASE })
    expect(flushables.size).toBe(0)
    await relay(w).get('[data-base-url]').setValue('https://new.test/v1')
    expect(flushables.size).toBe(1)
    const [store] = flushables
    expect(store.dirty()).toBe(true)
    await store.flush()
    expect(core.baseUrl).toBe('https://new.test/v1')
    await flushPromises()
    expect(flushables.size).toBe(0)
  })

  it.each([
    ['saves pending values', 'https://left.test/v1', 'https://left.test/v1', []],
    ['says why an empty base URL was not saved', '', BASE, ['中转站没有保存：Base URL 不能为空']],
  ])('leaving the page %s', async (_n, typed, stored, errors) => {
    const w = await open({ baseUrl: BASE })
    await relay(w).get('[data-base-url]').setValue(typed)
    page!.frame.unmount()
    page = undefined
    await flushPromises()
    expect(core.baseUrl).toBe(stored)
    expect(toasts.error).toEqual(errors)
  })
})

describe('the section "DeepSeek 官方"', () => {
  it('saves a typed key on commit, tests the official channel and clears the key', async () => {
    const w = await open()
    const input = official(w).get('[data-key-input]')
    await typeKey(input.element, 'sk-official-0000')
    await input.trigger('blur')
    await flushPromises()
    expect(callsOf('save_direct_key')).toEqual([{ id: 'deepseek', apiKey: 'sk-official-0000', clearKey: false }])
    expect((input.element as HTMLInputElement).value).toBe(hint('sk-official-0000'))

    handle('relay_fetch', () => ({ status: 200, bodyText: '{"choices":[]}' }))
    await official(w).get('[data-probe]').trigger('click')
    await flushPromises()
    expect(callsOf('relay_fetch')[0]).toMatchObject({ path: '/chat/completions', channel: 'deepseek', body: { model: 'deepseek-flash' } })
    expect(banner(w).text()).toBe('连通正常（DeepSeek V4.1 Flash）')

    await official(w).get('[data-clear-key]').trigger('click')
    await flushPromises()
    expect(core.official).toBe('')
    expect(banner(w).text()).toBe('已清除 DeepSeek 官方 Key')
    expect(logs()).toEqual(['autosaved official deepseek key', 'probed official deepseek'])
  })
})
