import { beforeEach, describe, expect, it, vi } from 'vitest'
import { callsOf, handle, resetBridge } from './testing/fake-bridge'
import { builtInCatalog } from './catalog'
import {
  appendModels,
  compareNatural,
  groupRelayModels,
  listRelayModels,
  matchRelayModels,
  parseRelayModelList,
  recommendedRows,
  relayModelToEntry,
  vendorRuleOf,
} from './relay-import'
import type { ModelEntry } from './types'

vi.mock('@/platform/bridge', () => import('./testing/fake-bridge'))

beforeEach(() => resetBridge())

const catalog = builtInCatalog().models
const chat = (id: string, vendor = 'custom'): ModelEntry => ({ id, vendor, mode: 'text', providerKind: 'openai-chat', label: id })

describe('vendorRules', () => {
  it.each([
    ['gpt-4o', 'gpt', 'GPT'],
    ['ChatGPT-4o-latest', 'gpt', 'GPT'],
    ['o3-mini', 'gpt', 'GPT'],
    ['omni-x', 'relay', '其他'],
    ['dall-e-3', 'gpt', 'GPT'],
    ['codex-mini', 'gpt', 'GPT'],
    ['gemma-3', 'google', '谷歌'],
    ['imagen-4', 'google', '谷歌'],
    ['DeepSeek-R1', 'deepseek', 'DeepSeek'],
    ['x/deepseek-r9', 'deepseek', 'DeepSeek'],
    ['Pro/deepseek-ai/DeepSeek-V3', 'deepseek', 'DeepSeek'],
    ['claude-sonnet', 'claude', 'Claude'],
    ['wan2.7-image-pro', 'wan', '万相'],
    ['qwq-32b', 'qwen', '通义'],
    ['qvq-max', 'qwen', '通义'],
    ['seed-1.6', 'doubao', '豆包'],
    ['seedream-4', 'doubao', '豆包'],
    ['kling-v3', 'kling', '可灵'],
    ['glm-4.6', 'zhipu', '智谱'],
    ['THUDM/chatglm3', 'zhipu', '智谱'],
    ['kimi-k2', 'moonshot', 'Kimi'],
    ['grok-4', 'grok', 'Grok'],
    ['meta-llama/Llama-3', 'meta', 'Llama'],
    ['codestral-2', 'mistral', 'Mistral'],
    ['abab6.5', 'minimax', 'MiniMax'],
    ['my-gpt', 'relay', '其他'],
  ])('%s → %s', (id, vendor, label) => {
    expect(vendorRuleOf(id)).toEqual({ vendor, label })
  })
})

describe('parseRelayModelList', () => {
  it.each([
    ['a bare list of texts', [' gpt-4o ', 'gpt-4o', 'qwen-max'], ['gpt-4o', 'qwen-max']],
    ['the data list', { data: [{ id: 'models/gemini-3.7-flash', owned_by: 'google' }, { id: 'a' }] }, ['gemini-3.7-flash', 'a']],
    ['the models list with names', { models: [{ name: 'models/gemini-2.5-pro' }, { id: '', name: 'b' }] }, ['gemini-2.5-pro', 'b']],
    ['objects without an id or name', { data: [{ object: 'model' }, { id: 3 }, null, 7, ['x']] }, []],
    ['names breaking the rule', ['gpt 4o', 'a#b', 'x'.repeat(81), 'ok-1'], ['ok-1']],
    ['neither list', { object: 'list' }, []],
    ['an HTML text', '<html>gateway</html>', []],
    ['nothing', null, []],
  ])('%s', (_n, reply, want) => {
    expect(parseRelayModelList(reply).map((r) => r.id)).toEqual(want)
  })

  it('keeps owned_by', () => {
    expect(parseRelayModelList({ data: [{ id: 'a', owned_by: ' acme ' }, 'b'] })).toEqual([{ id: 'a', ownedBy: 'acme' }, { id: 'b' }])
  })

  it('drops what neither chats nor draws', () => {
    const dropped = [
      'text-embedding-3-small',
      'whisper-1',
      'gpt-4o-mini-tts',
      'gpt-4o-audio-preview',
      'speech-02',
      'gpt-4o-transcribe',
      'omni-moderation-latest',
      'bge-reranker',
      'gpt-realtime',
      'gpt-4o-search-preview',
      'paddle-recognize',
      'veo3',
      'vidu-q1',
      'sora-2',
      'hailuo-02',
      'doubao-seedance-1',
      'wan2.2-t2v',
      'wan-i2v',
      'vidu-r2v',
      'runway-gen4',
      'pika-2',
      'pixverse-v5',
      'luma-ray',
      'suno-v4',
      'music-01',
      'kling-VIDEO-v2',
      'mj_imagine',
      'MJ_blend',
    ]
    expect(parseRelayModelList([...dropped, 'gpt-4o', 'midjourney-v7']).map((r) => r.id)).toEqual(['gpt-4o', 'midjourney-v7'])
  })
})

describe('relayModelToEntry', () => {
  it.each([
    ['gpt-4o', { vendor: 'gpt', vendorLabel: 'GPT', vendorIcon: 'gpt', mode: 'text', providerKind: 'openai-chat', chat: true, vision: true, contextWindow: 128_000 }],
    ['gemini-2.5-pro', { vendor: 'google', mode: 'text', providerKind: 'gemini', chat: true, contextWindow: 128_000 }],
    ['gemini-2.5-flash-image', { mode: 'image', providerKind: 'gemini', chat: undefined, sizeKind: undefined, contextWindow: undefined }],
    ['flux-kontext-pro', { vendor: 'relay', vendorLabel: '其他', vendorIcon: undefined, mode: 'image', providerKind: 'openai-image', sizeKind: 'gpt-pixel', refs: 'optional', maxRefs: 16 }],
    ['wan2.7-image', { vendor: 'wan', vendorIcon: 'qwen', mode: 'image' }],
    ['llama-4', { vendor: 'meta', vendorIcon: undefined, mode: 'text' }],
  ] as const)('%s', (id, want) => {
    const e = relayModelToEntry(id)
    expect(e).toMatchObject({ id, label: id })
    for (const [k, v] of Object.entries(want)) {
      if (v === undefined) expect(e).not.toHaveProperty(k)
      else expect(e).toHaveProperty(k, v)
    }
  })
})

describe('matching and grouping the import', () => {
  it('matches catalog ids and wire names, marks what the list holds, recommends the rest', () => {
    const relay = parseRelayModelList({
      data: [{ id: 'models/gemini-3.7-flash' }, { id: 'kling-v3-omni' }, { id: 'kling-omni-image' }, { id: 'gpt-4o' }, { id: 'gpt-image-2' }],
    })
    const rows = matchRelayModels(relay, catalog, [chat('gpt-image-2', 'gpt')])
    expect(rows.map((r) => [r.id, r.matched, r.taken])).toEqual([
      ['gemini-3.7-flash', true, false],
      ['kling-omni-image', true, false],
      ['gpt-4o', false, false],
      ['gpt-image-2', true, true],
    ])
    expect(rows[1].model).toMatchObject({ requestModel: 'kling-v3-omni', apiPath: '/kling/v1/images/omni-image', alias: 'Omni Image' })
    expect(rows[2].model).toMatchObject({ vendor: 'gpt', mode: 'text', providerKind: 'openai-chat' })
    expect(recommendedRows(rows).map((r) => r.id)).toEqual(['gemini-3.7-flash', 'kling-omni-image'])
    // The rows are copies: changing one leaves the catalog alone.
    rows[0].model.alias = 'changed'
    expect(catalog.find((m) => m.id === 'gemini-3.7-flash')?.alias).toBe('Gemini Flash')
  })

  it('groups by rule order, vendors without a rule next, "其他" last, ids in numeric order', () => {
    const rows = matchRelayModels(
      ['zz-9', 'qwen-max', 'gpt-10', 'gpt-9', 'gpt-4o', 'claude-3', 'gpt-4.1', 'aa-1', 'x/deepseek-r9'],
      catalog,
      [],
    )
    const odd = { id: 'acme-1', model: { ...chat('acme-1', 'acme'), vendorLabel: 'Acme' }, matched: true, taken: false }
    const groups = groupRelayModels([...rows, odd])
    expect(groups.map((g) => [g.vendor, g.label, g.icon])).toEqual([
      ['gpt', 'GPT', 'gpt'],
      ['deepseek', 'DeepSeek', 'deepseek'],
      ['claude', 'Claude', 'claude'],
      ['qwen', '通义', 'qwen'],
      ['acme', 'Acme', undefined],
      ['relay', '其他', undefined],
    ])
    expect(groups[0].items.map((r) => r.id)).toEqual(['gpt-4.1', 'gpt-4o', 'gpt-9', 'gpt-10'])
    expect(groups[5].items.map((r) => r.id)).toEqual(['aa-1', 'zz-9'])
  })

  it.each([
    ['model-9', 'model-10', -1],
    ['a2b10', 'a2b9', 1],
    ['v007', 'v7', 1],
    ['abc', 'ABC', 1],
    ['same', 'same', 0],
    ['x', 'x-1', -1],
  ])('compareNatural(%s, %s)', (a, b, sign) => {
    expect(Math.sign(compareNatural(a, b))).toBe(sign)
  })
})

describe('appendModels', () => {
  const many = (n: number) => Array.from({ length: n }, (_, i) => chat(`m-${i}`))

  it('adds new ids in order, skipping those held or repeated', () => {
    const r = appendModels([chat('a')], [chat('b'), chat('a'), chat('c'), chat('b')])
    expect(r.added.map((m) => m.id)).toEqual(['b', 'c'])
    expect(r.skipped).toBe(2)
    expect(r.prefs.version).toBe(2)
    expect(r.prefs.models.map((m) => m.id)).toEqual(['a', 'b', 'c'])
  })

  it('fills the room of 195 + 8 with five', () => {
    const r = appendModels(many(195), Array.from({ length: 8 }, (_, i) => chat(`n-${i}`)))
    expect(r.added.map((m) => m.id)).toEqual(['n-0', 'n-1', 'n-2', 'n-3', 'n-4'])
    expect(r.skipped).toBe(3)
    expect(r.prefs.models).toHaveLength(200)
  })

  it('adds nothing to a full list', () => {
    expect(appendModels(many(200), [chat('x')])).toMatchObject({ added: [], skipped: 1 })
  })
})

describe('listRelayModels', () => {
  function relayReady(baseUrl = 'https://relay.test/v1', hasApiKey = true) {
    handle('get_channel', () => ({ config: { id: 'custom-default', kind: 'custom', name: 'x', baseUrl }, hasApiKey, keyHint: 'sk••••abcd' }))
  }

  it('GETs /models from the relay and parses the reply', async () => {
    relayReady()
    handle('relay_fetch', () => ({ status: 200, bodyText: JSON.stringify({ object: 'list', data: [{ id: 'gpt-4o' }, { id: 'text-embedding-3' }] }) }))
    expect(await listRelayModels()).toEqual([{ id: 'gpt-4o' }])
    expect(callsOf('relay_fetch')).toEqual([{ method: 'GET', path: '/models', body: null, form: null, channel: null }])
  })

  it.each([
    ['no base URL', '', true, '请先在「账号 › 通道」里填写 Base URL 和 Key'],
    ['no key', 'https://relay.test/v1', false, '请先在「账号 › 通道」里填写 Base URL 和 Key'],
  ])('refuses without a ready relay: %s', async (_n, baseUrl, hasKey, message) => {
    relayReady(baseUrl, hasKey)
    await expect(listRelayModels()).rejects.toThrow(message)
    expect(callsOf('relay_fetch')).toEqual([])
  })

  it.each([
    [401, '{"error":{"message":"invalid key"}}', 'invalid key'],
    [200, '<html>ok</html>', '中转站返回了无法解析的内容'],
    [200, '', '中转站返回空响应'],
  ])('a %i reply fails with the relay text', async (status, bodyText, message) => {
    relayReady()
    handle('relay_fetch', () => ({ status, bodyText }))
    await expect(listRelayModels()).rejects.toThrow(message)
  })
})
