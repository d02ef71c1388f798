// The model catalog: normalising any catalog record, choosing the active one, refreshing
// the service copy, and the lookups every picker uses.
import { invoke } from '@/platform/bridge'
import { BUILTIN_CATALOG_SOURCE } from './builtin-catalog'
import { normalizeIcon, resolveIcon } from './icons'
import { errorText } from '@/platform/error-text'
import {
  PROVIDER_KINDS,
  QUALITIES,
  REFS_MODES,
  SIZE_KINDS,
  type ImageQuality,
  type ModelCatalog,
  type ModelEntry,
  type ModelMode,
  type StylePreset,
} from './types'

export const CATALOG_EMPTY = '模型清单为空或格式不正确'
export const LOCAL_MODE_TEXT = '本地模式没有远程清单'
export const MODELS_FILE = 'models.json'
export const CACHE_FILE = 'models.cache.json'
export const REFRESH_INTERVAL_MS = 21_600_000

type Rec = Record<string, unknown>

function isRec(v: unknown): v is Rec {
  return typeof v === 'object' && v !== null && !Array.isArray(v)
}

function text(v: unknown): string | undefined {
  if (typeof v !== 'string') return undefined
  const t = v.trim()
  return t === '' ? undefined : t
}

function oneOf<T extends string>(v: unknown, allowed: readonly T[]): T | undefined {
  const t = text(v)
  return t !== undefined && (allowed as readonly string[]).includes(t) ? (t as T) : undefined
}

function textList(v: unknown): string[] | undefined {
  if (!Array.isArray(v)) return undefined
  const out = v.map(text).filter((x): x is string => x !== undefined)
  return out.length > 0 ? out : undefined
}

function toNumber(v: unknown): number | undefined {
  if (typeof v === 'number') return Number.isFinite(v) ? v : undefined
  if (typeof v === 'string' && v.trim() !== '') {
    const n = Number(v.trim())
    return Number.isFinite(n) ? n : undefined
  }
  return undefined
}

function assignDefined<T extends object>(target: T, fields: Partial<T>): void {
  for (const [k, v] of Object.entries(fields)) {
    if (v !== undefined) (target as Rec)[k] = v
  }
}

export function normalizeModelEntry(value: unknown): ModelEntry | undefined {
  if (!isRec(value)) return undefined
  const id = value.id === undefined || value.id === null ? text(value.model) : text(value.id)
  const vendor = text(value.vendor)
  const mode = oneOf<ModelMode>(value.mode, ['text', 'image'])
  const providerKind = oneOf(value.providerKind, PROVIDER_KINDS)
  if (!id || !vendor || !mode || !providerKind) return undefined

  const entry: ModelEntry = { id, vendor, mode, providerKind, label: text(value.label) ?? id }
  const maxRefs = toNumber(value.maxRefs)
  const context = toNumber(value.contextWindow)
  const qualities = Array.isArray(value.qualities)
    ? value.qualities.map((q) => oneOf(q, QUALITIES)).filter((q): q is ImageQuality => q !== undefined)
    : []
  assignDefined(entry, {
    alias: text(value.alias) ?? text(value.modelAlias),
    intro: text(value.intro) ?? text(value.description),
    vendorLabel: text(value.vendorLabel),
    vendorAlias: text(value.vendorAlias),
    vendorIntro: text(value.vendorIntro) ?? text(value.vendorDescription),
    icon: normalizeIcon(value.icon),
    vendorIcon: normalizeIcon(value.vendorIcon),
    requestModel: text(value.requestModel),
    apiPath: text(value.apiPath),
    aspects: textList(value.aspects),
    refAspects: textList(value.refAspects),
    resolutions: textList(value.resolutions),
    refs: oneOf(value.refs, REFS_MODES),
    maxRefs: maxRefs !== undefined && maxRefs >= 0 ? maxRefs : undefined,
    sizeKind: oneOf(value.sizeKind, SIZE_KINDS),
    defaultAspect: text(value.defaultAspect),
    defaultResolution: text(value.defaultResolution),
    qualities: qualities.length > 0 ? qualities : undefined,
    defaultQuality: oneOf(value.defaultQuality, QUALITIES),
    resolutionHint: text(value.resolutionHint),
    chat: value.chat === true ? true : undefined,
    vision: value.vision === true ? true : undefined,
    thinking: value.thinking === true ? true : undefined,
    contextWindow: context !== undefined && context > 0 && Math.trunc(context) > 0 ? Math.trunc(context) : undefined,
  })
  return entry
}

export function normalizeStyles(value: unknown): StylePreset[] {
  if (!Array.isArray(value)) return []
  const out: StylePreset[] = []
  const at = new Map<string, number>()
  for (const raw of value) {
    if (!isRec(raw)) continue
    const id = text(raw.id)
    const name = text(raw.name)
    const suffix = text(raw.suffix)
    if (!id || !name || !suffix) continue
    const style: StylePreset = { id, name, suffix }
    const example = text(raw.exampleUrl) ?? text(raw.example)
    assignDefined(style, {
      hint: text(raw.hint),
      prefix: text(raw.prefix),
      exampleUrl: example && !/^data:/i.test(example) ? example : undefined,
    })
    const index = at.get(id)
    if (index === undefined) {
      at.set(id, out.length)
      out.push(style)
    } else {
      out[index] = style
    }
  }
  return out
}

export function normalizeCatalog(value: unknown): ModelCatalog {
  let rawModels: unknown[]
  let version = 1
  let updatedAt: string | undefined
  let styles: StylePreset[] = []
  if (Array.isArray(value)) {
    rawModels = value
  } else if (isRec(value) && Array.isArray(value.models)) {
    rawModels = value.models
    const v = toNumber(value.version)
    version = v === undefined || v === 0 ? 1 : v
    updatedAt = text(value.updatedAt)
    styles = normalizeStyles(value.styles)
  } else {
    throw new Error(CATALOG_EMPTY)
  }
  const models = rawModels.map(normalizeModelEntry).filter((m): m is ModelEntry => m !== undefined)
  if (models.length === 0) throw new Error(CATALOG_EMPTY)
  const catalog: ModelCatalog = { version, models, styles }
  if (updatedAt) catalog.updatedAt = updatedAt
  return catalog
}

let builtIn: ModelCatalog | undefined

/** The normalised built-in catalog; each call answers a fresh copy that the caller may change. */
export function builtInCatalog(): ModelCatalog {
  builtIn ??= normalizeCatalog(BUILTIN_CATALOG_SOURCE)
  return structuredClone(builtIn)
}

// ---------- change event ----------

const catalogEvents = new EventTarget()
export const CATALOG_CHANGED = 'catalog-changed'

export function emitCatalogChanged(): void {
  catalogEvents.dispatchEvent(new Event(CATALOG_CHANGED))
}

export function onCatalogChanged(listener: () => void): () => void {
  const fn = () => listener()
  catalogEvents.addEventListener(CATALOG_CHANGED, fn)
  return () => catalogEvents.removeEventListener(CATALOG_CHANGED, fn)
}

// ---------- resolving ----------

export type CatalogSource = 'bundled' | 'cache' | 'local'

export interface ResolvedCatalog {
  catalog: ModelCatalog
  source: CatalogSource
  dataDir: string
  modelsPath: string
  cachePath: string
}

async function hasRemote(): Promise<boolean> {
  try {
    return (await invoke<unknown>('catalog_has_remote')) === true
  } catch {
    return false
  }
}

/** A stored catalog, or nothing when the file is missing, unreadable or not a catalog. */
export async function readCatalogFile(fileName: string): Promise<ModelCatalog | undefined> {
  try {
    const value = await invoke<unknown>('read_data_json', { fileName })
    if (value === null || value === undefined) return undefined
    return normalizeCatalog(value)
  } catch {
    return undefined
  }
}

export async function resolveCatalog(): Promise<ResolvedCatalog> {
  const b = builtInCatalog()
  let paths: Rec
  try {
    const answer = await invoke<unknown>('get_catalog_paths')
    paths = isRec(answer) ? answer : {}
  } catch {
    return { catalog: b, source: 'bundled', dataDir: '', modelsPath: '', cachePath: '' }
  }
  const remote = await hasRemote()
  const local = remote ? undefined : await readCatalogFile(MODELS_FILE)
  const cache = await readCatalogFile(CACHE_FILE)
  let catalog = b
  let source: CatalogSource = 'bundled'
  if (local) {
    catalog = local
    source = 'local'
  } else if (cache) {
    catalog = cache
    source = 'cache'
  }
  if (catalog.styles.length === 0) catalog.styles = b.styles
  const str = (v: unknown) => (typeof v === 'string' ? v : '')
  return { catalog, source, dataDir: str(paths.dataDir), modelsPath: str(paths.modelsPath), cachePath: str(paths.cachePath) }
}

let held: ResolvedCatalog | undefined
let loading: Promise<ResolvedCatalog> | undefined
let generation = 0

export function loadCatalog(): Promise<ResolvedCatalog> {
  if (held) return Promise.resolve(held)
  if (loading) return loading
  const mine = ++generation
  const p = resolveCatalog().then(
    (r) => {
      if (generation === mine) {
        held = r
        loading = undefined
      }
      return r
    },
    (e: unknown) => {
      if (generation === mine) loading = undefined
      throw e
    },
  )
  loading = p
  return p
}

export function invalidateCatalog(): void {
  generation++
  held = undefined
  loading = undefined
}

// ---------- refreshing ----------

export interface RefreshResult {
  ok: boolean
  localMode: boolean
  syncedAt: number | null
  error?: string
}

let lastSyncedAt: number | null = null
let refreshing: Promise<RefreshResult> | undefined
let timer: ReturnType<typeof setInterval> | undefined

async function doRefresh(): Promise<RefreshResult> {
  if (!(await hasRemote())) {
    return { ok: false, localMode: true, syncedAt: lastSyncedAt, error: LOCAL_MODE_TEXT }
  }
  try {
    const fetched = await invoke<unknown>('fetch_server_catalog')
    const catalog = normalizeCatalog(fetched)
    const syncedAt = Date.now()
    await invoke('write_data_json', { fileName: CACHE_FILE, value: { ...catalog, syncedAt } })
    lastSyncedAt = syncedAt
    invalidateCatalog()
    emitCatalogChanged()
    return { ok: true, localMode: false, syncedAt }
  } catch (e) {
    const message = errorText(e) || '拉取模型清单失败'
    return { ok: false, localMode: message === LOCAL_MODE_TEXT, syncedAt: lastSyncedAt, error: message }
  }
}

/** Fetches and caches the service catalog; concurrent calls share one run. Never rejects. */
export function refreshServerCatalog(): Promise<RefreshResult> {
  if (refreshing) return refreshing
  const p = doRefresh().finally(() => {
    if (refreshing === p) refreshing = undefined
  })
  refreshing = p
  return p
}

export function startCatalogRefresh(): void {
  stopCatalogRefresh()
  void refreshServerCatalog()
  timer = setInterval(() => void refreshServerCatalog(), REFRESH_INTERVAL_MS)
}

export function stopCatalogRefresh(): void {
  if (timer !== undefined) clearInterval(timer)
  timer = undefined
}

// ---------- lookups ----------

export interface VendorGroup {
  id: string
  label: string
  alias?: string
  intro?: string
  icon?: string
}

export function groupModelsByVendor(catalog: Pick<ModelCatalog, 'models'>): VendorGroup[] {
  const groups = new Map<string, { group: VendorGroup; models: ModelEntry[] }>()
  for (const m of catalog.models) {
    let g = groups.get(m.vendor)
    if (!g) {
      g = { group: { id: m.vendor, label: m.vendorLabel || m.vendor }, models: [] }
      groups.set(m.vendor, g)
    }
    g.models.push(m)
    g.group.alias ??= m.vendorAlias
    g.group.intro ??= m.vendorIntro
  }
  return [...groups.values()].map(({ group, models }) => {
    let icon = models.find((m) => m.vendorIcon)?.vendorIcon
    if (!icon) {
      for (const m of models) {
        const r = resolveIcon(m)
        if (r.kind === 'mark') icon = r.mark
        else if (r.kind === 'url') icon = r.url
        if (icon) break
      }
    }
    const out: VendorGroup = { id: group.id, label: group.label }
    assignDefined(out, { alias: group.alias, intro: group.intro, icon })
    return out
  })
}

export function vendorModels(catalog: Pick<ModelCatalog, 'models'>, vendor: string, mode: ModelMode): ModelEntry[] {
  return catalog.models.filter((m) => m.vendor === vendor && m.mode === mode)
}

export function findModel(
  catalog: Pick<ModelCatalog, 'models'>,
  vendor: string,
  mode: ModelMode,
  id: string,
): ModelEntry | undefined {
  return catalog.models.find((m) => m.vendor === vendor && m.mode === mode && m.id === id)
}

export function chatModels(catalog: { readonly models: readonly ModelEntry[] }): ModelEntry[] {
  return catalog.models.filter((m) => m.mode === 'text' && m.chat === true)
}

export function channelAllows(model: Pick<ModelEntry, 'vendor'>, channel?: string | null): boolean {
  return channel === 'deepseek' ? model.vendor === 'deepseek' : true
}

export function findDefaultModel(list: readonly ModelEntry[], mode: ModelMode): ModelEntry | undefined {
  const target = mode === 'image' ? 'gpt-image-2' : 'deepseek-v4.1-flash'
  return list.find((m) => {
    if (m.mode !== mode) return false
    const wire = m.requestModel || m.id
    return wire === target || ['-', '.', '_'].some((sep) => wire.startsWith(target + sep))
  })
}

export function modelDisplayName(
  model: Partial<Pick<ModelEntry, 'alias' | 'label' | 'id'>> | null | undefined,
  fallback = '未选',
): string {
  return model?.alias || model?.label || model?.id || fallback
}

export function modelFullName(
  model: Partial<Pick<ModelEntry, 'alias' | 'label' | 'id'>> | null | undefined,
  fallback = '未选',
): string {
  if (model?.alias && model.id && model.alias !== model.id) return `${model.alias} · ${model.id}`
  return modelDisplayName(model, fallback)
}

