// templates.json: at most 50 templates, newest first, read afresh by every operation.
// Operations run one after another on one chain, so no two of them interleave their
// read and write of the file.
import { deleteAppDataFile } from '@/files/commands'
import { dataFile } from '@/files/data-file'
import { storeTexts } from './texts'
import type { ModelChoice, TemplatePack, TemplatesFile } from './types'

export const TEMPLATES_FILE = 'templates.json'
export const TEMPLATE_FILES_DIR = 'template-files'
export const TEMPLATE_INPUTS_DIR = 'template-inputs'
export const MAX_TEMPLATES = 50

type Rec = Record<string, unknown>
const isRec = (v: unknown): v is Rec => typeof v === 'object' && v !== null && !Array.isArray(v)
const KINDS = ['canvas', 'grid', 'studio']

export class TemplatePackError extends Error {
  readonly errors: string[]
  constructor(errors: readonly string[]) {
    super(errors[0] ?? storeTexts.packError)
    this.name = 'TemplatePackError'
    this.errors = [...errors]
  }
}

function normalizeItem(raw: unknown): TemplatePack | undefined {
  if (!isRec(raw)) return undefined
  if (typeof raw.id !== 'string' || typeof raw.name !== 'string') return undefined
  if (typeof raw.kind !== 'string' || !KINDS.includes(raw.kind) || !isRec(raw.workflow)) return undefined
  const item: Rec = { ...raw }
  if (item.favorite !== true) delete item.favorite
  const tags = Array.isArray(item.tags)
    ? item.tags.filter((t): t is string => typeof t === 'string').map((t) => t.trim()).filter((t) => t !== '')
    : []
  if (tags.length > 0) item.tags = tags
  else delete item.tags
  const overrides: Record<string, ModelChoice> = {}
  if (isRec(item.modelOverrides)) {
    for (const [key, v] of Object.entries(item.modelOverrides)) {
      if (!key.trim() || !isRec(v) || typeof v.vendor !== 'string' || typeof v.model !== 'string') continue
      const vendor = v.vendor.trim()
      const model = v.model.trim()
      if (vendor && model) overrides[key] = { vendor, model }
    }
  }
  if (Object.keys(overrides).length > 0) item.modelOverrides = overrides
  else delete item.modelOverrides
  return item as unknown as TemplatePack
}

export function normalizeTemplatesFile(raw: unknown): TemplatesFile {
  if (!isRec(raw) || !Array.isArray(raw.items)) throw new Error('not a templates file')
  const items: TemplatePack[] = []
  for (const it of raw.items) {
    const item = normalizeItem(it)
    if (item) items.push(item)
  }
  return { version: 1, items }
}

const store = dataFile<TemplatesFile>(TEMPLATES_FILE, normalizeTemplatesFile, () => ({ version: 1, items: [] }))

let chain: Promise<unknown> = Promise.resolve()

/** Runs `op` after every operation queued before it, whatever their outcome. */
function serial<T>(op: () => Promise<T>): Promise<T> {
  const next = chain.then(op, op)
  chain = next.catch(() => undefined)
  return next
}

export function readTemplates(): Promise<TemplatesFile> {
  return serial(() => store.read())
}

function write(file: TemplatesFile): Promise<void> {
  return store.write({ version: 1, items: file.items.slice(0, MAX_TEMPLATES) })
}

export function writeTemplates(file: TemplatesFile): Promise<void> {
  return serial(() => write(file))
}

export function saveTemplate(pack: TemplatePack): Promise<void> {
  return serial(async () => {
    const file = await store.read()
    const at = file.items.findIndex((t) => t.id === pack.id)
    if (at >= 0) file.items[at] = pack
    else if (file.items.length >= MAX_TEMPLATES) throw new Error(storeTexts.full)
    else file.items.unshift(pack)
    await write(file)
  })
}

export function templateFiles(pack: Pick<TemplatePack, 'assets' | 'cover'>): string[] {
  const out = (Array.isArray(pack.assets) ? pack.assets : []).map((a) => (typeof a?.path === 'string' ? a.path : ''))
  if (typeof pack.cover === 'string') out.push(pack.cover)
  return out.filter((p) => p.trim() !== '')
}

/** Whether `path` names a file directly or deeper inside a "template-files" folder. */
export function insideTemplateFiles(path: string): boolean {
  const parts = path.split(/[/\\]/)
  if (parts.includes('..') || parts.includes('.')) return false
  const at = parts.lastIndexOf(TEMPLATE_FILES_DIR)
  return at >= 0 && at < parts.length - 1 && parts.slice(at + 1).every((p) => p !== '')
}

export function deleteTemplate(id: string): Promise<void> {
  return serial(async () => {
    const file = await store.read()
    const gone = file.items.find((t) => t.id === id)
    if (!gone) return
    const rest = file.items.filter((t) => t.id !== id)
    const kept = new Set(rest.flatMap(templateFiles))
    // A crafted record must never make this delete a file of the user or another store.
    for (const path of new Set(templateFiles(gone))) {
      if (kept.has(path) || !insideTemplateFiles(path)) continue
      await deleteAppDataFile(path).catch(() => undefined)
    }
    await write({ version: 1, items: rest })
  })
}

export function toggleTemplateFavorite(id: string): Promise<TemplatePack | undefined> {
  return serial(async () => {
    const file = await store.read()
    const item = file.items.find((t) => t.id === id)
    if (!item) return undefined
    if (item.favorite) delete item.favorite
    else item.favorite = true
    await write(file)
    return item
  })
}

/**
 * Takes the service's word on the templates' submissions: each template whose submission
 * the list names gets that status (a withdrawn or rejected one can be published again).
 * Answers whether any template changed.
 */
export function takeSubmissionStatuses(listed: readonly { id?: unknown; status?: unknown }[], now = Date.now()): Promise<boolean> {
  const status = new Map<string, string>()
  for (const s of listed) if (typeof s?.id === 'string' && s.id && typeof s.status === 'string' && s.status) status.set(s.id, s.status)
  return serial(async () => {
    const file = await store.read()
    let changed = false
    for (const t of file.items) {
      const sub = t.submission
      const told = sub?.id ? status.get(sub.id) : undefined
      if (!sub || told === undefined || told === sub.status) continue
      t.submission = { ...sub, status: told, updatedAt: now }
      changed = true
    }
    if (changed) await write(file)
    return changed
  })
}

export function isUnderReview(pack: Pick<TemplatePack, 'submission'>): boolean {
  const s = pack.submission?.status
  return s === 'pending' || s === 'approved'
}

export function filterTemplates<T extends Pick<TemplatePack, 'name' | 'summary' | 'tags'>>(list: readonly T[], query: string): T[] {
  const q = query.trim().toLowerCase()
  if (!q) return [...list]
  return list.filter((t) =>
    [t.name, t.summary, ...(t.tags ?? [])].some((s) => typeof s === 'string' && s.toLowerCase().includes(q)),
  )
}

export function favoritesFirst<T extends Pick<TemplatePack, 'favorite'>>(list: readonly T[]): T[] {
  return [...list.filter((t) => t.favorite), ...list.filter((t) => !t.favorite)]
}
