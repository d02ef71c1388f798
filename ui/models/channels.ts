// The page's side of the two channels: the channel commands, the readiness guard, the
// official model names, the connection tests and the key mask.
import { invoke } from '@/platform/bridge'
import { loadCatalog, modelDisplayName } from './catalog'
import { modelNameProblem, type ModelUsage } from './model-prefs'
import { relayJson } from './relay'
import { channelTexts } from './texts'
import type { ModelEntry } from './types'

export interface ChannelConfig {
  id: string
  kind: string
  name: string
  baseUrl: string
}

export interface ChannelView {
  config: ChannelConfig
  hasApiKey: boolean
  keyHint: string
}

export interface DirectKeyView {
  hasApiKey: boolean
  keyHint: string
}

export const OFFICIAL_CHANNEL = 'deepseek'

export function defaultChannelConfig(): ChannelConfig {
  return { id: 'custom-default', kind: 'custom', name: '自定义中转站', baseUrl: '' }
}

type Rec = Record<string, unknown>

function rec(v: unknown): Rec {
  return typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Rec) : {}
}

const str = (v: unknown, fallback = '') => (typeof v === 'string' ? v : fallback)

function channelView(answer: unknown): ChannelView {
  const a = rec(answer)
  const d = defaultChannelConfig()
  const c = typeof a.config === 'object' && a.config !== null ? rec(a.config) : undefined
  return {
    config: c
      ? { id: str(c.id, d.id), kind: str(c.kind, d.kind), name: str(c.name, d.name), baseUrl: str(c.baseUrl) }
      : d,
    hasApiKey: a.hasApiKey === true,
    keyHint: str(a.keyHint),
  }
}

function directView(answer: unknown): DirectKeyView {
  const a = rec(answer)
  return { hasApiKey: a.hasApiKey === true, keyHint: str(a.keyHint) }
}

export async function getChannel(): Promise<ChannelView> {
  return channelView(await invoke('get_channel'))
}

export async function getDirectChannel(id: string = OFFICIAL_CHANNEL): Promise<DirectKeyView> {
  return directView(await invoke('get_direct_channel', { id }))
}

export function revealChannelKey(): Promise<string> {
  return invoke<string>('reveal_channel_key')
}

export function revealDirectKey(id: string = OFFICIAL_CHANNEL): Promise<string> {
  return invoke<string>('reveal_direct_key', { id })
}

export function normalizeBaseUrl(text: string): string {
  return text.trim().replace(/\/+$/, '')
}

function keyArg(apiKey: string | null | undefined): string | null {
  const t = (apiKey ?? '').trim()
  return t === '' ? null : t
}

export async function saveChannel(input: { baseUrl: string; apiKey?: string | null; clearKey?: boolean }): Promise<ChannelView> {
  const config = { ...defaultChannelConfig(), baseUrl: normalizeBaseUrl(input.baseUrl) }
  return channelView(
    await invoke('save_channel', { config, apiKey: keyArg(input.apiKey), clearKey: input.clearKey === true }),
  )
}

export async function saveDirectKey(input: { id: string; apiKey?: string | null; clearKey?: boolean }): Promise<DirectKeyView> {
  return directView(
    await invoke('save_direct_key', { id: input.id, apiKey: keyArg(input.apiKey), clearKey: input.clearKey === true }),
  )
}

export function isRelayReady(view: ChannelView): boolean {
  return view.config.baseUrl.trim() !== '' && view.hasApiKey
}

/** The relay channel, when it has a base URL and a key; workflows call this before relay calls. */
export async function requireRelayChannel(): Promise<ChannelView> {
  const view = await getChannel()
  if (!isRelayReady(view)) throw new Error(channelTexts.relayNotReady)
  return view
}

/** For the official channel: a DeepSeek key must be saved. */
export async function requireOfficialKey(): Promise<DirectKeyView> {
  const view = await getDirectChannel(OFFICIAL_CHANNEL)
  if (!view.hasApiKey) throw new Error(channelTexts.officialNotReady)
  return view
}

const OFFICIAL_NAMES: Record<string, string> = {
  'deepseek-v4-flash': 'deepseek-flash',
  'deepseek-v4.1-flash': 'deepseek-flash',
  'deepseek-v4-flash-vision-exp': 'deepseek-flash',
  'deepseek-v4-pro': 'deepseek-v4-pro',
}

/** The official API's name of a catalog model, or none when it cannot use the official channel. */
export function officialModelName(id: string): string | undefined {
  return Object.hasOwn(OFFICIAL_NAMES, id.trim()) ? OFFICIAL_NAMES[id.trim()] : undefined
}

// ---------- connection tests ----------

const PING = 'Reply with the single word ok'

export async function testRelayConnection(input: { baseUrl: string; typedKey: string }): Promise<string> {
  const saved = await getChannel()
  if (normalizeBaseUrl(input.baseUrl) !== saved.config.baseUrl || input.typedKey.trim() !== '') {
    throw new Error(channelTexts.relayUnsaved)
  }
  await requireRelayChannel()
  const { catalog } = await loadCatalog()
  const gemini = catalog.models.filter((m) => m.providerKind === 'gemini')
  const model = gemini.find((m) => m.mode === 'text') ?? gemini[0]
  if (!model) throw new Error(channelTexts.noGemini)
  await relayJson({
    path: `/v1beta/models/${encodeURIComponent(model.requestModel || model.id)}:generateContent`,
    body: {
      contents: [{ role: 'user', parts: [{ text: PING }] }],
      generationConfig: { thinkingConfig: { includeThoughts: false, thinkingLevel: 'low' } },
    },
  })
  return modelDisplayName(model)
}

export async function testOfficialConnection(input: { typedKey: string }): Promise<string> {
  if (input.typedKey.trim() !== '' || !(await getDirectChannel(OFFICIAL_CHANNEL)).hasApiKey) {
    throw new Error(channelTexts.officialUnsaved)
  }
  const { catalog } = await loadCatalog()
  const model: ModelEntry | undefined =
    catalog.models.find((m) => officialModelName(m.id) === 'deepseek-flash') ??
    catalog.models.find((m) => officialModelName(m.id) !== undefined)
  if (!model) throw new Error(channelTexts.noOfficial)
  await relayJson({
    path: '/chat/completions',
    channel: OFFICIAL_CHANNEL,
    body: {
      model: officialModelName(model.id),
      messages: [{ role: 'user', content: PING }],
      max_tokens: 16,
      thinking: { type: 'disabled' },
    },
  })
  return modelDisplayName(model)
}

export async function testUserModel(input: { id: string; usage: ModelUsage; thinking?: boolean }): Promise<string> {
  const problem = modelNameProblem(input.id)
  if (problem) throw new Error(problem)
  const model = input.id.trim()
  await requireRelayChannel()
  if (input.usage === 'image') {
    await relayJson({ path: '/images/generations', body: { model, prompt: 'ok', n: 1, size: '1024x1024' } })
  } else {
    const body: Rec = { model, messages: [{ role: 'user', content: PING }], max_tokens: 16 }
    if (input.thinking) {
      body.thinking = { type: 'enabled' }
      body.reasoning_effort = 'high'
    }
    await relayJson({ path: '/chat/completions', body })
  }
  return model
}

// ---------- key mask ----------

/** A key as the field shows it hidden: the same rule as the core's key hint. */
export function keyMask(key: string): string {
  const chars = Array.from(key)
  const n = chars.length
  if (n === 0) return ''
  if (n <= 6) return '•'.repeat(n)
  return chars.slice(0, 2).join('') + '•'.repeat(n - 6) + chars.slice(-4).join('')
}
