// Adding a market template to the local ones: the core downloads and unpacks the pack,
// this turns it into a fresh local template whose every file reference is a copy of ours.
// A pack comes from anyone: whatever it names that is not one of those copies is cut off,
// so a run can never read, upload or write a file the pack chose, nor deleting the
// template delete one.
import { copyIntoAppData, deleteAppDataFile } from '@/files/commands'
import { makeId } from '@/files/media'
import { invoke } from '@/platform/bridge'
import { MAX_TEMPLATES, readTemplates, saveTemplate, TEMPLATE_FILES_DIR } from './store'
import { installTexts, storeTexts } from './texts'
import type { TemplateAsset, TemplatePack } from './types'

export interface DownloadedFile {
  zipPath: string
  path: string
}

export interface MarketDownload {
  pack: unknown
  files: DownloadedFile[]
  tags: string[]
}

type Rec = Record<string, unknown>
const isRec = (v: unknown): v is Rec => typeof v === 'object' && v !== null && !Array.isArray(v)
const FILE_KEYS = new Set(['path', 'cover', 'example'])
const MAX_TAGS = 8

const chars = (text: string, n: number) => [...text].slice(0, n).join('')

/** A deep copy with every "path", "cover" or "example" text found in `map` replaced by its value. */
export function remapPackPaths(value: unknown, map: ReadonlyMap<string, string>): unknown {
  if (Array.isArray(value)) return value.map((v) => remapPackPaths(v, map))
  if (!isRec(value)) return value
  const out: Rec = {}
  for (const [key, v] of Object.entries(value)) {
    out[key] = FILE_KEYS.has(key) && typeof v === 'string' && map.has(v) ? map.get(v) : remapPackPaths(v, map)
  }
  return out
}

/** Empties every file reference that is not one of `fresh`, in place. */
function cutForeignPaths(value: unknown, fresh: ReadonlySet<string>): void {
  if (Array.isArray(value)) {
    for (const v of value) cutForeignPaths(v, fresh)
    return
  }
  if (!isRec(value)) return
  for (const [key, v] of Object.entries(value)) {
    if (FILE_KEYS.has(key) && typeof v === 'string') {
      if (!fresh.has(v)) value[key] = ''
    } else cutForeignPaths(v, fresh)
  }
}

/** A pack's folder saves would write where its author chose: every one is bypassed, its folder empty. */
function disarmSaveNodes(value: unknown): void {
  if (Array.isArray(value)) {
    for (const v of value) disarmSaveNodes(v)
    return
  }
  if (!isRec(value)) return
  if (value.type === 'output.save') {
    value.bypass = true
    value.config = { ...(isRec(value.config) ? value.config : {}), dir: '' }
  }
  for (const v of Object.values(value)) disarmSaveNodes(v)
}

/** Whether the pack has one of the three shapes of a template: a kind and its workflow. */
function wellFormed(pack: unknown): pack is Rec {
  if (!isRec(pack) || !isRec(pack.workflow)) return false
  const w = pack.workflow
  if (pack.kind === 'canvas') return isRec(w.doc) && Array.isArray(w.doc.nodes)
  if (pack.kind === 'grid') return isRec(w.row)
  if (pack.kind === 'studio') return isRec(w.draft)
  return false
}

function fileFor(files: readonly DownloadedFile[], zipPath: string): DownloadedFile | undefined {
  if (!zipPath) return undefined
  return files.find((f) => f.zipPath === zipPath || f.zipPath.startsWith(`${zipPath}.`))
}

/** The name itself, else with "（市场）", else "（市场2）", "（市场3）" … whichever is free first. */
export function uniqueMarketName(name: string, used: Iterable<string>): string {
  const taken = new Set(used)
  if (!taken.has(name)) return name
  const marked = name + installTexts.marketSuffix
  if (!taken.has(marked)) return marked
  for (let n = 2; ; n++) {
    const next = name + installTexts.marketNumbered(n)
    if (!taken.has(next)) return next
  }
}

/** A new local template from a downloaded pack; its files are copied, nothing is saved yet. */
export async function convertMarketPack(
  pack: unknown,
  files: readonly DownloadedFile[],
  marketId: string,
  tags: readonly unknown[],
): Promise<TemplatePack> {
  if (!wellFormed(pack)) throw new Error(installTexts.badPack)
  const existing = (await readTemplates()).items
  if (existing.length >= MAX_TEMPLATES) throw new Error(storeTexts.full)

  const copied = new Map<string, string>()
  const assets: TemplateAsset[] = []
  for (const raw of Array.isArray(pack.assets) ? pack.assets : []) {
    if (!isRec(raw) || typeof raw.path !== 'string') continue
    const file = fileFor(files, raw.path)
    if (!file) continue
    const copy = await copyIntoAppData(file.path, TEMPLATE_FILES_DIR)
    copied.set(raw.path, copy.path)
    assets.push({ ...(raw as unknown as TemplateAsset), path: copy.path })
  }
  if (typeof pack.cover === 'string' && !copied.has(pack.cover)) {
    const file = fileFor(files, pack.cover)
    if (file) copied.set(pack.cover, (await copyIntoAppData(file.path, TEMPLATE_FILES_DIR)).path)
  }

  const out = remapPackPaths(pack, copied) as Rec
  const fresh = new Set(copied.values())
  out.assets = []
  cutForeignPaths(out, fresh)
  disarmSaveNodes(out.workflow)
  out.assets = assets
  if (typeof out.cover !== 'string' || !fresh.has(out.cover)) delete out.cover

  const now = Date.now()
  const origin = isRec(pack.origin) ? pack.origin : {}
  const packName = typeof pack.name === 'string' ? pack.name : ''
  out.id = makeId('tpk')
  out.createdAt = now
  out.updatedAt = now
  out.origin = {
    kind: pack.kind,
    sourceId: marketId,
    sourceName: typeof origin.sourceName === 'string' ? origin.sourceName : packName,
    source: 'market',
  }
  delete out.submission
  delete out.modelOverrides
  delete out.favorite
  const names = tags
    .filter((t): t is string => typeof t === 'string')
    .map((t) => t.trim())
    .filter((t) => t !== '')
    .slice(0, MAX_TAGS)
  if (names.length > 0) out.tags = names
  else delete out.tags
  const name = chars(packName.trim(), 30) || installTexts.defaultName
  out.name = uniqueMarketName(name, existing.map((t) => t.name))
  return out as unknown as TemplatePack
}

// Two installs of one id share the core's download folder: the later would empty it under
// the earlier one. They run one after the other.
const installing = new Map<string, Promise<unknown>>()

/** Downloads, converts and saves a market template; answers the new local one. */
export function installMarketTemplate(id: string): Promise<TemplatePack> {
  const before = installing.get(id) ?? Promise.resolve()
  const run = before.then(() => install(id), () => install(id))
  const settled = run.catch(() => undefined)
  installing.set(id, settled)
  void settled.then(() => {
    if (installing.get(id) === settled) installing.delete(id)
  })
  return run
}

async function install(id: string): Promise<TemplatePack> {
  const got = await invoke<MarketDownload>('template_market_download', { id })
  const files = Array.isArray(got?.files) ? got.files : []
  const pack = await convertMarketPack(got?.pack, files, id, Array.isArray(got?.tags) ? got.tags : [])
  await saveTemplate(pack)
  await invoke('template_market_installed', { id }).catch(() => undefined)
  for (const f of files) await deleteAppDataFile(f.path).catch(() => undefined)
  return pack
}
