import { beforeEach, describe, expect, it, vi } from 'vitest'
import { callsOf, handle, memoryStore, resetBridge } from './testing/fake-bridge'
import { invalidateCatalog } from './catalog'
import {
  getChannel,
  getDirectChannel,
  keyMask,
  normalizeBaseUrl,
  officialModelName,
  requireOfficialKey,
  requireRelayChannel,
  saveChannel,
  saveDirectKey,
  testOfficialConnection,
  testRelayConnection,
  testUserModel,
} from './channels'
import { RelayHttpError } from './relay'

vi.mock('@/platform/bridge', () => import('./testing/fake-bridge'))

beforeEach(() => {
  resetBridge()
  invalidateCatalog()
})

const BASE = 'https://relay.test/v1'

function channel(baseUrl = BASE, hasApiKey = true) {
  handle('get_channel', () => ({ config: { id: 'custom-default', kind: 'custom', name: '自定义中转站', baseUrl }, hasApiKey, keyHint: 'sk••••abcd' }))
}

function okReply(body: unknown = { ok: true }) {
  handle('relay_fetch', () => ({ status: 200, bodyText: JSON.stringify(body) }))
}

/** The relay calls as the core received them, bodies parsed. */
const sent = () => callsOf('relay_fetch')

describe('channel wrappers', () => {
  it('fills a missing config and hint with the defaults', async () => {
    handle('get_channel', () => ({ hasApiKey: false }))
    expect(await getChannel()).toEqual({
      config: { id: 'custom-default', kind: 'custom', name: '自定义中转站', baseUrl: '' },
      hasApiKey: false,
      keyHint: '',
    })
    handle('get_direct_channel', () => ({ hasApiKey: true, keyHint: 'sk••1234' }))
    expect(await getDirectChannel('deepseek')).toEqual({ hasApiKey: true, keyHint: 'sk••1234' })
    expect(callsOf('get_direct_channel')).toEqual([{ id: 'deepseek' }])
  })

  it.each([
    [{ baseUrl: ' https://r.test/v1// ', apiKey: ' sk-abc \n' }, { baseUrl: 'https://r.test/v1', apiKey: 'sk-abc', clearKey: false }],
    [{ baseUrl: 'https://r.test', apiKey: '   ' }, { baseUrl: 'https://r.test', apiKey: null, clearKey: false }],
    [{ baseUrl: 'https://r.test', clearKey: true }, { baseUrl: 'https://r.test', apiKey: null, clearKey: true }],
  ])('saveChannel(%j) sends the default config and a trimmed key', async (input, want) => {
    handle('save_channel', () => ({ config: { id: 'custom-default', kind: 'custom', name: 'n', baseUrl: want.baseUrl }, hasApiKey: true, keyHint: 'h' }))
    await saveChannel(input)
    expect(callsOf('save_channel')).toEqual([
      { config: { id: 'custom-default', kind: 'custom', name: '自定义中转站', baseUrl: want.baseUrl }, apiKey: want.apiKey, clearKey: want.clearKey },
    ])
  })

  it('saveDirectKey sends the id with the same key rules', async () => {
    handle('save_direct_key', () => ({ hasApiKey: false, keyHint: '' }))
    await saveDirectKey({ id: 'deepseek', apiKey: ' ' })
    await saveDirectKey({ id: 'deepseek', apiKey: 'sk-x', clearKey: true })
    expect(callsOf('save_direct_key')).toEqual([
      { id: 'deepseek', apiKey: null, clearKey: false },
      { id: 'deepseek', apiKey: 'sk-x', clearKey: true },
    ])
  })

  it.each([
    [' https://a.test/v1/ ', 'https://a.test/v1'],
    ['https://a.test///', 'https://a.test'],
    ['', ''],
  ])('normalizeBaseUrl(%j)', (input, want) => {
    expect(normalizeBaseUrl(input)).toBe(want)
  })

  it.each([
    [BASE, true, true],
    ['', true, false],
    ['  ', true, false],
    [BASE, false, false],
  ])('requireRelayChannel with %j and key %s', async (baseUrl, hasKey, ready) => {
    channel(baseUrl, hasKey)
    if (ready) await expect(requireRelayChannel()).resolves.toMatchObject({ hasApiKey: true })
    else await expect(requireRelayChannel()).rejects.toThrow('请先在「账号 › 通道」里填写 Base URL 和 Key')
  })

  it.each([
    [true, true],
    [false, false],
  ])('requireOfficialKey with a saved key %s', async (hasApiKey, ready) => {
    handle('get_direct_channel', () => ({ hasApiKey, keyHint: '' }))
    if (ready) await expect(requireOfficialKey()).resolves.toMatchObject({ hasApiKey: true })
    else await expect(requireOfficialKey()).rejects.toThrow('请先在「账号 › DeepSeek 官方」保存 Key')
    expect(callsOf('get_direct_channel')).toEqual([{ id: 'deepseek' }])
  })

  it.each([
    ['deepseek-v4-flash', 'deepseek-flash'],
    [' deepseek-v4.1-flash ', 'deepseek-flash'],
    ['deepseek-v4-flash-vision-exp', 'deepseek-flash'],
    ['deepseek-v4-pro', 'deepseek-v4-pro'],
    ['deepseek-r9', undefined],
    ['toString', undefined],
  ])('officialModelName(%j)', (id, want) => {
    expect(officialModelName(id)).toBe(want)
  })
})

describe('testRelayConnection', () => {
  it('asks the first Gemini text model of the active catalog, not the user list', async () => {
    channel()
    okReply({ candidates: [] })
    memoryStore({ 'models.prefs.json': { version: 2, models: [] } })
    handle('get_catalog_paths', () => ({ dataDir: '/d' }))
    handle('catalog_has_remote', () => false)
    expect(await testRelayConnection({ baseUrl: `${BASE}/`, typedKey: '' })).toBe('Gemini Flash')
    expect(sent()).toEqual([
      {
        method: 'POST',
        path: '/v1beta/models/gemini-3.7-flash:generateContent',
        body: {
          contents: [{ role: 'user', parts: [{ text: 'Reply with the single word ok' }] }],
          generationConfig: { thinkingConfig: { includeThoughts: false, thinkingLevel: 'low' } },
        },
        form: null,
        channel: null,
      },
    ])
  })

  it('URL-encodes the wire name and falls back to a Gemini image model', async () => {
    channel()
    okReply()
    memoryStore({
      'models.cache.json': {
        models: [
          { id: 'gpt-x', vendor: 'gpt', mode: 'text', providerKind: 'openai-chat' },
          { id: 'g-img', requestModel: 'gemini img/1', alias: 'G', vendor: 'google', mode: 'image', providerKind: 'gemini' },
        ],
      },
    })
    handle('get_catalog_paths', () => ({}))
    handle('catalog_has_remote', () => true)
    expect(await testRelayConnection({ baseUrl: BASE, typedKey: '' })).toBe('G')
    expect(sent()[0].path).toBe('/v1beta/models/gemini%20img%2F1:generateContent')
  })

  it.each([
    ['an unsaved base URL', 'https://other.test/v1', '', '请先保存 Base URL 和 Key，再测试连通'],
    ['an unsaved key', BASE, 'sk-new', '请先保存 Base URL 和 Key，再测试连通'],
  ])('refuses %s', async (_n, baseUrl, typedKey, message) => {
    channel()
    await expect(testRelayConnection({ baseUrl, typedKey })).rejects.toThrow(message)
    expect(sent()).toEqual([])
  })

  it('refuses a relay without a key, and a catalog without Gemini', async () => {
    channel(BASE, false)
    await expect(testRelayConnection({ baseUrl: BASE, typedKey: '' })).rejects.toThrow('请先在「账号 › 通道」里填写 Base URL 和 Key')
    channel()
    memoryStore({ 'models.cache.json': { models: [{ id: 'gpt-x', vendor: 'gpt', mode: 'text', providerKind: 'openai-chat' }] } })
    handle('get_catalog_paths', () => ({}))
    handle('catalog_has_remote', () => true)
    await expect(testRelayConnection({ baseUrl: BASE, typedKey: '' })).rejects.toThrow('服务端清单里没有 Gemini 模型，无法测试连通')
    expect(sent()).toEqual([])
  })

  it('passes the relay error on', async () => {
    channel()
    handle('relay_fetch', () => ({ status: 401, bodyText: '{"error":{"message":"bad key"}}' }))
    const e = await testRelayConnection({ baseUrl: BASE, typedKey: '' }).catch((x: unknown) => x)
    expect(e).toBeInstanceOf(RelayHttpError)
    expect(e).toMatchObject({ status: 401, message: 'bad key' })
  })
})

describe('testOfficialConnection', () => {
  it('asks the official channel with the flash model', async () => {
    handle('get_direct_channel', () => ({ hasApiKey: true, keyHint: 'sk••1234' }))
    okReply({ choices: [] })
    expect(await testOfficialConnection({ typedKey: '' })).toBe('DeepSeek V4.1 Flash')
    expect(sent()).toEqual([
      {
        method: 'POST',
        path: '/chat/completions',
        body: {
          model: 'deepseek-flash',
          messages: [{ role: 'user', content: 'Reply with the single word ok' }],
          max_tokens: 16,
          thinking: { type: 'disabled' },
        },
        form: null,
        channel: 'deepseek',
      },
    ])
  })

  it('takes the first model with an official name when no flash is listed', async () => {
    handle('get_direct_channel', () => ({ hasApiKey: true, keyHint: 'x' }))
    okReply()
    memoryStore({
      'models.cache.json': { models: [{ id: 'deepseek-v4-pro', alias: 'Pro', vendor: 'deepseek', mode: 'text', providerKind: 'openai-chat' }] },
    })
    handle('get_catalog_paths', () => ({}))
    handle('catalog_has_remote', () => true)
    expect(await testOfficialConnection({ typedKey: '' })).toBe('Pro')
    expect((sent()[0].body as { model: string }).model).toBe('deepseek-v4-pro')
  })

  it.each([
    ['a typed key', true, 'sk-new', '请先保存 Key，再测试连通'],
    ['no saved key', false, '', '请先保存 Key，再测试连通'],
  ])('refuses %s', async (_n, hasApiKey, typedKey, message) => {
    handle('get_direct_channel', () => ({ hasApiKey, keyHint: '' }))
    await expect(testOfficialConnection({ typedKey })).rejects.toThrow(message)
    expect(sent()).toEqual([])
  })

  it('refuses a catalog without an official model', async () => {
    handle('get_direct_channel', () => ({ hasApiKey: true, keyHint: 'x' }))
    memoryStore({ 'models.cache.json': { models: [{ id: 'gpt-x', vendor: 'gpt', mode: 'text', providerKind: 'openai-chat' }] } })
    handle('get_catalog_paths', () => ({}))
    handle('catalog_has_remote', () => true)
    await expect(testOfficialConnection({ typedKey: '' })).rejects.toThrow('清单里没有能走官方的 DeepSeek 型号，无法测试连通')
  })
})

describe('testUserModel', () => {
  it.each([
    [
      'a chat model',
      { id: ' my-chat ', usage: 'chat', thinking: false },
      { path: '/chat/completions', body: { model: 'my-chat', messages: [{ role: 'user', content: 'Reply with the single word ok' }], max_tokens: 16 } },
    ],
    [
      'a thinking chat model',
      { id: 'my-r1', usage: 'chat', thinking: true },
      {
        path: '/chat/completions',
        body: {
          model: 'my-r1',
          messages: [{ role: 'user', content: 'Reply with the single word ok' }],
          max_tokens: 16,
          thinking: { type: 'enabled' },
          reasoning_effort: 'high',
        },
      },
    ],
    [
      'an image model',
      { id: 'flux-x', usage: 'image', thinking: true },
      { path: '/images/generations', body: { model: 'flux-x', prompt: 'ok', n: 1, size: '1024x1024' } },
    ],
  ] as const)('%s', async (_n, input, want) => {
    channel()
    okReply()
    expect(await testUserModel(input)).toBe(input.id.trim())
    expect(sent()).toEqual([{ method: 'POST', ...want, form: null, channel: null }])
  })

  it.each([
    ['', '请填写调用名称'],
    ['bad name', '调用名称只能用字母、数字和 . _ : / -'],
  ])('checks the name %j first', async (id, message) => {
    await expect(testUserModel({ id, usage: 'chat' })).rejects.toThrow(message)
    expect(callsOf('get_channel')).toEqual([])
  })

  it('needs a ready relay', async () => {
    channel('', true)
    await expect(testUserModel({ id: 'x', usage: 'chat' })).rejects.toThrow('请先在「账号 › 通道」里填写 Base URL 和 Key')
  })
})

describe('keyMask', () => {
  it.each([
    ['', ''],
    ['abc', '•••'],
    ['abcdef', '••••••'],
    ['abcdefg', 'ab•defg'],
    ['sk-123456789', 'sk••••••6789'],
    ['密钥密钥密钥密', '密钥•钥密钥密'],
  ])('keyMask(%j) = %j', (key, mask) => {
    expect(keyMask(key)).toBe(mask)
  })
})
