// The user's model list (models.prefs.json): what every picker offers. The catalog lends
// it image parameters (mergeImageParams) and the relay import its matches.
import { invoke } from '@/platform/bridge'
import { emitCatalogChanged, loadCatalog, normalizeModelEntry, type ResolvedCatalog } from './catalog'
import { errorText } from '@/platform/error-text'
import { modelTexts } from './texts'
import type { ModelCatalog, ModelEntry } from './types'

export const MODEL_PREFS_FILE = 'models.prefs.json'
export const MAX_USER_MODELS = 200
export const MAX_MODEL_NAME = 80
export const MAX_MODEL_INTRO = 200
export const MAX_CONTEXT_WINDOW = 5_000_000
export const DEFAULT_CONTEXT_WINDOW = 128_000

export interface ModelPrefsFile {
  version: 2
  models: ModelEntry[]
}

type Rec = Record<string, unknown>

function isRec(v: unknown): v is Rec {
  return typeof v === 'object' && v !== null && !Array.isArray(v)
}

/** Valid, unique by id, at most 200, in order. */
export function normalizeModelList(raw: readonly unknown[]): ModelEntry[] {
  const out: ModelEntry[] = []
  const seen = new Set<string>()
  for (const r of raw) {
    if (out.length >= MAX_USER_MODELS) break
    const m = normalizeModelEntry(r)
    if (!m || seen.has(m.id)) continue
    seen.add(m.id)
    out.push(m)
  }
  return out
}

interface InspectedPrefs {
  models: ModelEntry[]
  /** True when the value was a version-2 list read whole: writing it back loses nothing. */
  whole: boolean
}

function inspectModelPrefs(value: unknown): InspectedPrefs {
  if (!isRec(value)) return { models: [], whole: false }
  if (value.version === 2 || Array.isArray(value.models)) {
    const raw = Array.isArray(value.models) ? value.models : []
    const models = normalizeModelList(raw)
    return { models, whole: Array.isArray(value.models) && models.length === raw.length }
  }
  // The older form: only the user's own models, under "custom".
  const raw = Array.isArray(value.custom) ? value.custom : []
  const models = normalizeModelList(raw.filter((r) => isRec(r) && typeof r.vendor === 'string' && r.vendor.trim() === 'custom'))
  return { models, whole: false }
}

export function parseModelPrefs(value: unknown): ModelEntry[] {
  return inspectModelPrefs(value).models
}

// ---------- the held list ----------

let held: ModelEntry[] | undefined
let reading: Promise<ModelEntry[]> | undefined
/** The stored file holds something the held list does not carry whole: copy it before the first write. */
let keepCopy = false

async function readFromStore(): Promise<ModelEntry[]> {
  try {
    const value = await invoke<unknown>('read_data_json', { fileName: MODEL_PREFS_FILE })
    if (value === null || value === undefined) {
      keepCopy = false
      return []
    }
    const inspected = inspectModelPrefs(value)
    keepCopy = !inspected.whole
    return inspected.models
  } catch {
    keepCopy = true
    return []
  }
}

/** The list, read once and then held; concurrent calls share one read. */
export function readModelPrefs(): Promise<ModelEntry[]> {
  if (held) return Promise.resolve(held.slice())
  reading ??= readFromStore().then((models) => {
    held = models
    reading = undefined
    return models
  })
  return reading.then((m) => m.slice())
}

const BACKUP_SOURCE_MISSING = '要备份的文件不存在'

async function keepStoredCopy(): Promise<void> {
  try {
    await invoke('backup_data_file', { fileName: MODEL_PREFS_FILE })
  } catch (e) {
    // Nothing left to protect when the file has gone meanwhile.
    if (errorText(e) !== BACKUP_SOURCE_MISSING) throw e
  }
}

/**
 * Normalises and writes the list, holds it and announces the change. A failed write
 * throws the store's error and keeps the held list. The first write over a file that was
 * not read whole keeps a copy of that file beside it first.
 */
export async function writeModelPrefs(list: readonly unknown[]): Promise<ModelEntry[]> {
  await readModelPrefs()
  const models = normalizeModelList(list)
  if (keepCopy) {
    await keepStoredCopy()
    keepCopy = false
  }
  const file: ModelPrefsFile = { version: 2, models }
  await invoke('write_data_json', { fileName: MODEL_PREFS_FILE, value: file })
  held = models
  emitCatalogChanged()
  return models.slice()
}

/** Forgets the held list (tests, and a store replaced behind the page's back). */
export function resetModelPrefs(): void {
  held = undefined
  reading = undefined
  keepCopy = false
}

// ---------- image parameters from the catalog ----------

const IMAGE_PARAM_KEYS = [
  'aspects',
  'resolutions',
  'refs',
  'maxRefs',
  'sizeKind',
  'defaultAspect',
  'defaultResolution',
  'resolutionHint',
  'qualities',
  'defaultQuality',
] as const satisfies readonly (keyof ModelEntry)[]

const wireName = (m: ModelEntry) => m.requestModel || m.id

/** A copy of the catalog whose models are the user's list, image models carrying the catalog's parameters. */
export function mergeImageParams(catalog: ModelCatalog, list: readonly ModelEntry[]): ModelCatalog {
  const models = list.map((m) => {
    if (m.mode !== 'image') return { ...m }
    const source =
      catalog.models.find((c) => c.id === m.id) ?? catalog.models.find((c) => wireName(c) === wireName(m))
    if (!source) return { ...m }
    const out: Rec = { ...m }
    for (const key of IMAGE_PARAM_KEYS) {
      const v = source[key]
      if (v === undefined) delete out[key]
      else out[key] = Array.isArray(v) ? [...v] : v
    }
    return out as unknown as ModelEntry
  })
  return { ...catalog, styles: [...catalog.styles], models }
}

/** The active catalog with the user's list in place of its models; every picker looks models up here. */
export async function loadCatalogWithPrefs(): Promise<ResolvedCatalog> {
  const [resolved, list] = await Promise.all([loadCatalog(), readModelPrefs()])
  return { ...resolved, catalog: mergeImageParams(resolved.catalog, list) }
}

// ---------- own models ----------

const NAME_RULE = /^[A-Za-z0-9._:/-]{1,80}$/

/** The problem text of a model name, or nothing when it is valid. */
export function modelNameProblem(id: string): string | undefined {
  const t = id.trim()
  if (!t) return modelTexts.nameEmpty
  if (!NAME_RULE.test(t)) return modelTexts.nameInvalid
  return undefined
}

export function isValidModelName(id: string): boolean {
  return NAME_RULE.test(id)
}

export type ModelUsage = 'chat' | 'image'

export interface UserModelForm {
  id: string
  intro: string
  usage: ModelUsage
  contextWindow?: number
  vision: boolean
  thinking: boolean
  allowRefs: boolean
}

export type UserModelResult = { ok: true; model: ModelEntry } | { ok: false; error: string }

export function validateUserModel(form: UserModelForm): UserModelResult {
  const problem = modelNameProblem(form.id)
  if (problem) return { ok: false, error: problem }
  const chat = form.usage === 'chat'
  const model: ModelEntry = {
    id: form.id.trim(),
    vendor: 'custom',
    vendorLabel: '自定义',
    mode: chat ? 'text' : 'image',
    providerKind: chat ? 'openai-chat' : 'openai-image',
    label: form.id.trim(),
  }
  if (chat) {
    model.chat = true
    if (form.vision) model.vision = true
    if (form.thinking) model.thinking = true
  } else {
    model.sizeKind = 'gpt-pixel'
    model.refs = form.allowRefs ? 'optional' : 'none'
    model.maxRefs = form.allowRefs ? 16 : 0
  }
  model.contextWindow = parseContextWindow(form.contextWindow) ?? DEFAULT_CONTEXT_WINDOW
  const intro = Array.from(form.intro.trim()).slice(0, MAX_MODEL_INTRO).join('').trim()
  if (intro) model.intro = intro
  return { ok: true, model }
}

export function userModelProblem(id: string, list: readonly ModelEntry[]): string | undefined {
  if (list.some((m) => m.id === id.trim())) return modelTexts.nameTaken
  if (list.length >= MAX_USER_MODELS) return modelTexts.listFull
  return undefined
}

/** A context size in tokens from a number or a text such as "128k" or "1.5 m"; none unless 1 … 5,000,000. */
export function parseContextWindow(value: unknown): number | undefined {
  let n: number | undefined
  if (typeof value === 'number') {
    n = Number.isFinite(value) ? Math.trunc(value) : undefined
  } else if (typeof value === 'string') {
    const t = value.toLowerCase().replace(/\s+/g, '')
    const m = /^(\d+(?:\.\d+)?)([km])?$/.exec(t)
    if (m) n = Math.round(Number(m[1]) * (m[2] === 'k' ? 1_000 : m[2] === 'm' ? 1_000_000 : 1))
  }
  return n !== undefined && n >= 1 && n <= MAX_CONTEXT_WINDOW ? n : undefined
}

export type ContextUnit = 'K' | 'M'

export function contextWindowParts(tokens: number): { amount: number; unit: ContextUnit } {
  if (tokens % 1_000_000 === 0) return { amount: tokens / 1_000_000, unit: 'M' }
  return { amount: Math.max(1, Math.round(tokens / 1_000)), unit: 'K' }
}

export const CONTEXT_PRESETS: readonly { label: string; tokens: number }[] = [
  { label: '32K', tokens: 32_000 },
  { label: '64K', tokens: 64_000 },
  { label: '128K', tokens: 128_000 },
  { label: '200K', tokens: 200_000 },
  { label: '1M', tokens: 1_000_000 },
]

/** The form's amount and unit as tokens, or none when outside 1 … 5M. */
export function contextFromParts(amount: string | number, unit: ContextUnit): number | undefined {
  const t = String(amount).trim()
  if (!/^\d+(?:\.\d+)?$/.test(t)) return undefined
  return parseContextWindow(`${t}${unit.toLowerCase()}`)
}
