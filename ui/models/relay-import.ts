// Importing models from the relay's "/models" list: which ids to offer, how each maps to
// the catalog or to a guessed entry, and how the offer is grouped.
import { builtinVendorIcon } from './icons'
import { MAX_USER_MODELS, isValidModelName, type ModelPrefsFile } from './model-prefs'
import { relayJson } from './relay'
import { requireRelayChannel } from './channels'
import type { ModelEntry } from './types'

export interface VendorRule {
  vendor: string
  label: string
  /** Matched at the start of the name, without regard to case. */
  pattern: RegExp
}

export const vendorRules: readonly VendorRule[] = [
  { vendor: 'gpt', label: 'GPT', pattern: /^(?:gpt|chatgpt|o\d|dall-e|codex)/i },
  { vendor: 'google', label: '谷歌', pattern: /^(?:gemini|gemma|imagen)/i },
  { vendor: 'deepseek', label: 'DeepSeek', pattern: /^deepseek/i },
  { vendor: 'claude', label: 'Claude', pattern: /^claude/i },
  { vendor: 'wan', label: '万相', pattern: /^wan/i },
  { vendor: 'qwen', label: '通义', pattern: /^(?:qwen|qwq|qvq)/i },
  { vendor: 'doubao', label: '豆包', pattern: /^(?:doubao|seedream|seed-)/i },
  { vendor: 'kling', label: '可灵', pattern: /^kling/i },
  { vendor: 'zhipu', label: '智谱', pattern: /^(?:glm|cogview|chatglm)/i },
  { vendor: 'moonshot', label: 'Kimi', pattern: /^(?:kimi|moonshot)/i },
  { vendor: 'grok', label: 'Grok', pattern: /^grok/i },
  { vendor: 'meta', label: 'Llama', pattern: /^(?:llama|meta-llama)/i },
  { vendor: 'mistral', label: 'Mistral', pattern: /^(?:mistral|mixtral|codestral)/i },
  { vendor: 'minimax', label: 'MiniMax', pattern: /^(?:minimax|abab)/i },
]

export const OTHER_VENDOR: Readonly<Omit<VendorRule, 'pattern'>> = { vendor: 'relay', label: '其他' }

/** The first rule that matches the id or the part after its last "/"; else "其他". */
export function vendorRuleOf(id: string): { vendor: string; label: string } {
  const tail = id.slice(id.lastIndexOf('/') + 1)
  const rule = vendorRules.find((r) => r.pattern.test(id) || r.pattern.test(tail))
  return rule ? { vendor: rule.vendor, label: rule.label } : { ...OTHER_VENDOR }
}

// ---------- the relay's list ----------

export interface RelayModelId {
  id: string
  ownedBy?: string
}

const EXCLUDED_WORDS = [
  'embed',
  'whisper',
  'tts',
  'audio',
  'speech',
  'transcri',
  'moderation',
  'rerank',
  'realtime',
  'search-preview',
  'recognize',
  'video',
  'vidu',
  'sora',
  'veo',
  'hailuo',
  'seedance',
  't2v',
  'i2v',
  'r2v',
  'runway',
  'pika',
  'pixverse',
  'luma',
  'suno',
  'music',
]

/** Models that neither chat nor draw pictures: embeddings, speech, video, music … */
export function isExcludedRelayId(id: string): boolean {
  const lower = id.toLowerCase()
  return lower.startsWith('mj_') || EXCLUDED_WORDS.some((w) => lower.includes(w))
}

function trimmedText(v: unknown): string | undefined {
  return typeof v === 'string' && v.trim() !== '' ? v.trim() : undefined
}

export function parseRelayModelList(reply: unknown): RelayModelId[] {
  const rec = typeof reply === 'object' && reply !== null ? (reply as Record<string, unknown>) : {}
  const list = Array.isArray(reply)
    ? reply
    : Array.isArray(rec.data)
      ? rec.data
      : Array.isArray(rec.models)
        ? rec.models
        : []
  const out: RelayModelId[] = []
  const seen = new Set<string>()
  for (const item of list) {
    let raw: string | undefined
    let ownedBy: string | undefined
    if (typeof item === 'string') {
      raw = item.trim()
    } else if (typeof item === 'object' && item !== null && !Array.isArray(item)) {
      const o = item as Record<string, unknown>
      raw = trimmedText(o.id) ?? trimmedText(o.name)
      ownedBy = trimmedText(o.owned_by)
    }
    const id = raw?.replace(/^models\//, '').trim()
    if (!id || seen.has(id) || !isValidModelName(id) || isExcludedRelayId(id)) continue
    seen.add(id)
    out.push(ownedBy ? { id, ownedBy } : { id })
  }
  return out
}

/** The relay's chat and image models, once the relay channel is ready. */
export async function listRelayModels(): Promise<RelayModelId[]> {
  await requireRelayChannel()
  const reply = await relayJson({ method: 'GET', path: '/models' })
  return parseRelayModelList(reply)
}

// ---------- rows of the import ----------

const IMAGE_WORDS = [
  'image',
  'dall-e',
  'dalle',
  'seedream',
  'flux',
  'midjourney',
  'imagen',
  'stable-diffusion',
  'sdxl',
  'sd3',
  'kolors',
  'cogview',
  'recraft',
  'ideogram',
]

/** A guessed entry for a relay id the catalog does not know. */
export function relayModelToEntry(id: string): ModelEntry {
  const { vendor, label } = vendorRuleOf(id)
  const entry: ModelEntry = { id, vendor, vendorLabel: label, mode: 'text', providerKind: 'openai-chat', label: id }
  const icon = builtinVendorIcon(vendor)
  if (icon) entry.vendorIcon = icon
  const lower = id.toLowerCase()
  const image = IMAGE_WORDS.some((w) => lower.includes(w))
  if (lower.startsWith('gemini-')) {
    entry.providerKind = 'gemini'
    if (image) entry.mode = 'image'
    else Object.assign(entry, { chat: true, vision: true, contextWindow: 128_000 })
  } else if (image) {
    Object.assign(entry, { mode: 'image', providerKind: 'openai-image', sizeKind: 'gpt-pixel', refs: 'optional', maxRefs: 16 })
  } else {
    Object.assign(entry, { chat: true, vision: true, contextWindow: 128_000 })
  }
  return entry
}

export interface ImportRow {
  /** The id the list will hold: the catalog model's when matched. */
  id: string
  model: ModelEntry
  matched: boolean
  taken: boolean
}

export function matchRelayModels(
  relay: readonly (RelayModelId | string)[],
  catalogModels: readonly ModelEntry[],
  list: readonly ModelEntry[],
): ImportRow[] {
  const have = new Set(list.map((m) => m.id))
  const rows: ImportRow[] = []
  const seen = new Set<string>()
  for (const r of relay) {
    const relayId = typeof r === 'string' ? r : r.id
    const hit = catalogModels.find((c) => c.id === relayId || c.requestModel === relayId)
    // A JSON copy: the caller's models may be reactive proxies, which structuredClone refuses.
    const model = hit ? (JSON.parse(JSON.stringify(hit)) as ModelEntry) : relayModelToEntry(relayId)
    // Two relay names of one catalog model offer it once.
    if (seen.has(model.id)) continue
    seen.add(model.id)
    rows.push({ id: model.id, model, matched: hit !== undefined, taken: have.has(model.id) })
  }
  return rows
}

/** Rows worth adding at once: known to the catalog and not yet in the list. */
export function recommendedRows(rows: readonly ImportRow[]): ImportRow[] {
  return rows.filter((r) => r.matched && !r.taken)
}

export interface ImportGroup {
  vendor: string
  label: string
  icon?: string
  items: ImportRow[]
}

/** Orders texts with digit runs compared by value: "m9" before "m10". */
export function compareNatural(a: string, b: string): number {
  const split = (s: string) => s.match(/\d+|\D+/g) ?? []
  const pa = split(a.toLowerCase())
  const pb = split(b.toLowerCase())
  for (let i = 0; i < Math.min(pa.length, pb.length); i++) {
    const x = pa[i]
    const y = pb[i]
    if (x === y) continue
    const dx = /^\d/.test(x)
    const dy = /^\d/.test(y)
    if (dx && dy) {
      const nx = x.replace(/^0+/, '')
      const ny = y.replace(/^0+/, '')
      if (nx.length !== ny.length) return nx.length - ny.length
      if (nx !== ny) return nx < ny ? -1 : 1
      if (x.length !== y.length) return x.length - y.length
      continue
    }
    return x < y ? -1 : 1
  }
  if (pa.length !== pb.length) return pa.length - pb.length
  return a < b ? -1 : a > b ? 1 : 0
}

export function groupRelayModels(rows: readonly ImportRow[]): ImportGroup[] {
  const groups = new Map<string, ImportGroup>()
  for (const row of rows) {
    const vendor = row.model.vendor
    let g = groups.get(vendor)
    if (!g) {
      g = { vendor, label: row.model.vendorLabel || vendor, items: [] }
      const icon = row.model.vendorIcon ?? builtinVendorIcon(vendor)
      if (icon) g.icon = icon
      groups.set(vendor, g)
    }
    g.items.push(row)
  }
  const rank = (vendor: string) => {
    if (vendor === OTHER_VENDOR.vendor) return vendorRules.length + 1
    const i = vendorRules.findIndex((r) => r.vendor === vendor)
    return i < 0 ? vendorRules.length : i
  }
  const ordered = [...groups.values()]
    .map((g, at) => ({ g, at }))
    .sort((x, y) => rank(x.g.vendor) - rank(y.g.vendor) || x.at - y.at)
    .map(({ g }) => g)
  for (const g of ordered) g.items.sort((x, y) => compareNatural(x.id, y.id))
  return ordered
}

export interface AppendResult {
  prefs: ModelPrefsFile
  added: ModelEntry[]
  /** How many of the given models were not added: already there, repeated, or no room. */
  skipped: number
}

export function appendModels(list: readonly ModelEntry[], models: readonly ModelEntry[]): AppendResult {
  const ids = new Set(list.map((m) => m.id))
  let room = Math.max(0, MAX_USER_MODELS - list.length)
  const added: ModelEntry[] = []
  for (const m of models) {
    if (room === 0) break
    if (ids.has(m.id)) continue
    ids.add(m.id)
    added.push(m)
    room--
  }
  return { prefs: { version: 2, models: [...list, ...added] }, added, skipped: models.length - added.length }
}
