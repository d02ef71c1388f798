import { beforeEach, describe, expect, it, vi } from 'vitest'
import { callsOf, handle, memoryStore, resetBridge } from '@/models/testing/fake-bridge'
import { resetModelPrefs } from '@/models/model-prefs'
import { invalidateCatalog } from '@/models/catalog'
import { polishPrompt } from './polish'

vi.mock('@/platform/bridge', () => import('@/models/testing/fake-bridge'))

const flash = { id: 'deepseek-v4.1-flash', vendor: 'deepseek', mode: 'text', providerKind: 'openai-chat', label: 'Flash', chat: true }

function world(opts: { email?: string; relay?: boolean; officialKey?: boolean; channel?: 'relay' | 'deepseek'; models?: unknown[] }) {
  const files = memoryStore({
    'models.prefs.json': { version: 2, models: opts.models ?? [flash] },
    'appearance.json': { textAssist: { modelId: '', channel: opts.channel ?? 'relay' } },
  })
  handle('account_get', () => ({ nickname: '', email: opts.email ?? 'a@b.c', mode: 'local' }))
  handle('get_channel', () => ({ config: { baseUrl: opts.relay === false ? '' : 'http://r/v1' }, hasApiKey: opts.relay !== false }))
  handle('get_direct_channel', () => ({ hasApiKey: opts.officialKey === true }))
  handle('get_catalog_paths', () => ({}))
  handle('catalog_has_remote', () => false)
  handle('relay_fetch', () => ({ status: 200, bodyText: JSON.stringify({ choices: [{ message: { content: '  一只橘猫，午后窗台  ' } }] }) }))
  return files
}

beforeEach(() => {
  resetBridge()
  resetModelPrefs()
  invalidateCatalog()
})

describe('polishPrompt', () => {
  it('makes one text call with the prompt and answers the trimmed text, writing nothing', async () => {
    world({})
    expect(await polishPrompt(' 橘猫 ')).toBe('一只橘猫，午后窗台')
    const sent = callsOf('relay_fetch')
    expect(sent).toHaveLength(1)
    expect(sent[0]).toMatchObject({ path: '/chat/completions', channel: null })
    const body = sent[0].body as { model: string; messages: { role: string; content: string }[] }
    expect(body.model).toBe('deepseek-v4.1-flash')
    expect(body.messages.at(-1)).toEqual({ role: 'user', content: '橘猫' })
    expect(callsOf('write_data_json')).toEqual([])
  })

  it('uses the official name and channel when the setting says "deepseek"', async () => {
    world({ channel: 'deepseek', officialKey: true })
    await polishPrompt('猫')
    expect(callsOf('relay_fetch')[0]).toMatchObject({ channel: 'deepseek', body: { model: 'deepseek-flash' } })
  })

  it.each([
    ['an empty prompt', { }, '  ', '先写几个字，再让 AI 帮写'],
    ['no e-mail', { email: '' }, '猫', '请先到「账号」验证邮箱'],
    ['no relay channel', { relay: false }, '猫', '请先在「账号 › 通道」里填写 Base URL 和 Key'],
    ['no DeepSeek key on the official channel', { channel: 'deepseek' as const }, '猫', '请先在「账号 › DeepSeek 官方」保存 Key'],
    ['the model not in the list', { models: [] }, '猫', '不在「我的模型」里'],
    ['a model whose protocol writes no text', { models: [{ ...flash, providerKind: 'openai-image' }] }, '猫', '该模型不能生文'],
  ])('fails before any call with %s', async (_n, opts, prompt, message) => {
    world(opts)
    await expect(polishPrompt(prompt)).rejects.toThrow(message)
    expect(callsOf('relay_fetch')).toEqual([])
  })

  it('passes a relay 400 on as its text', async () => {
    world({})
    handle('relay_fetch', () => ({ status: 400, bodyText: JSON.stringify({ error: { message: 'bad prompt' } }) }))
    await expect(polishPrompt('猫')).rejects.toThrow('bad prompt')
  })
})
