// The peers' shared works in the front end: their catalogs as the core last heard them,
// clones with their progress, the records of lan-work-imports.json (where each imported
// work came from) and the confirmations given before a shared work is edited. Module
// state beside the Nearby store, living as long as the page.
import { reactive } from 'vue'
import { dataFile } from '@/files/data-file'
import { errorText } from '@/platform/error-text'
import { invoke, listen } from '@/platform/bridge'
import { lanRefresh, reportLanError } from './lan-refresh'
import { workTexts } from './texts'
import type {
  LanCloneArgs,
  LanCloneResult,
  LanWorkImport,
  LanWorkItem,
  LanWorkPeerCatalog,
  LanWorkProgress,
  WorkCard,
  WorkKind,
} from './types'

export const WORK_IMPORTS_FILE = 'lan-work-imports.json'

export interface LanWorksState {
  workCatalogs: LanWorkPeerCatalog[]
  workRefreshing: boolean
  cloneProgress: LanWorkProgress | { received: number; total: number } | null
  workImports: LanWorkImport[]
  confirmedSharedEdits: Set<string>
}

const state = reactive<LanWorksState>({
  workCatalogs: [],
  workRefreshing: false,
  cloneProgress: null,
  workImports: [],
  confirmedSharedEdits: new Set(),
})

let progressSubscribed = false
let importsLoad: Promise<void> | null = null

// ---- readers: the core checks the cards, the page still trusts only what it checks ----

type Obj = Record<string, unknown>
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v)
const text = (v: unknown): string => (typeof v === 'string' ? v : '')
const count = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : 0)
export const isWorkKind = (v: unknown): v is WorkKind => v === 'canvas-graph' || v === 'grid-row'

function readCard(v: unknown): WorkCard | null {
  if (!isObj(v) || !isWorkKind(v.kind) || typeof v.id !== 'string') return null
  return {
    kind: v.kind,
    id: v.id,
    name: text(v.name),
    groupName: text(v.groupName),
    updatedAt: count(v.updatedAt),
    fileCount: count(v.fileCount),
    byteSize: count(v.byteSize),
    ...(typeof v.nodeCount === 'number' && Number.isFinite(v.nodeCount) ? { nodeCount: v.nodeCount } : {}),
  }
}

export function readCatalogs(v: unknown): LanWorkPeerCatalog[] {
  if (!Array.isArray(v)) return []
  return v.filter(isObj).map((c) => ({
    peerId: text(c.peerId),
    alias: text(c.alias),
    online: c.online === true,
    items: Array.isArray(c.items) ? c.items.map(readCard).filter((x): x is WorkCard => x !== null) : [],
  }))
}

export function readImports(v: unknown): LanWorkImport[] {
  const items = isObj(v) && Array.isArray(v.items) ? v.items : []
  const out: LanWorkImport[] = []
  for (const r of items) {
    if (!isObj(r) || !text(r.peerId) || !text(r.remoteId) || !text(r.localId)) continue
    out.push({
      peerId: text(r.peerId),
      remoteId: text(r.remoteId),
      // an unknown kind never matches a card, yet still labels its local work
      kind: text(r.kind) as WorkKind,
      localId: text(r.localId),
      alias: text(r.alias),
      importedAt: count(r.importedAt),
    })
  }
  return out
}

const importsFile = dataFile<LanWorkImport[]>(WORK_IMPORTS_FILE, readImports, () => [])

// ---- catalogs ----

/** Every card of every catalog, of one kind when given, newest first; ties keep catalog order. */
export function listLanWorkCards(kind?: WorkKind): LanWorkItem[] {
  const items: LanWorkItem[] = []
  for (const c of state.workCatalogs) {
    for (const card of c.items) if (!kind || card.kind === kind) items.push({ peerId: c.peerId, alias: c.alias, online: c.online, card })
  }
  // Array.prototype.sort is stable.
  return items.sort((a, b) => b.card.updatedAt - a.card.updatedAt)
}

export function recentLanWorkCards(n = 8): LanWorkItem[] {
  return listLanWorkCards().slice(0, n)
}

export async function loadLanWorkCatalog(): Promise<void> {
  try {
    state.workCatalogs = readCatalogs(await invoke('lan_work_catalog'))
  } catch {
    // the service may not run: the list stays as it was
  }
}

/**
 * Asks every peer of this product for its catalog; never rejects. `scanned`: the caller
 * ran lan_refresh itself. `quiet`: the view started it by itself, so errors already
 * reported are not repeated.
 */
export async function refreshLanWorks(opts: { scanned?: boolean; quiet?: boolean } = {}): Promise<void> {
  state.workRefreshing = true
  try {
    if (!opts.scanned) await lanRefresh({ quiet: opts.quiet })
    state.workCatalogs = readCatalogs(await invoke('lan_work_refresh'))
  } catch (e) {
    const message = errorText(e)
    if (message !== workTexts.notRunning) reportLanError(message, opts.quiet ?? false)
    await loadLanWorkCatalog()
  } finally {
    state.workRefreshing = false
  }
}

// ---- clones ----

export async function cloneLanWork(args: LanCloneArgs): Promise<LanCloneResult> {
  if (!progressSubscribed) {
    progressSubscribed = true
    listen<unknown>('lan://work-progress', (p) => {
      if (isObj(p)) state.cloneProgress = { fileId: text(p.fileId), received: count(p.received), total: count(p.total) }
    })
  }
  state.cloneProgress = { received: 0, total: 0 }
  try {
    const request: Record<string, unknown> = { peerId: args.peerId, kind: args.kind, remoteId: args.remoteId, mode: args.mode }
    if (args.overwriteLocalId) request.overwriteLocalId = args.overwriteLocalId
    return await invoke<LanCloneResult>('lan_work_clone', request)
  } finally {
    state.cloneProgress = null
  }
}

// ---- import records ----

/** Reads lan-work-imports.json once per page load; later callers wait for that read. */
export function loadLanWorkImports(): Promise<void> {
  importsLoad ??= importsFile.read().then((items) => {
    state.workImports = items
  })
  return importsLoad
}

function writeImports(): Promise<void> {
  return importsFile.write({ items: state.workImports.map((r) => ({ ...r })) })
}

/** Of the records of that work whose local copy still exists, the newest. */
export function findLanWorkImport(peerId: string, remoteId: string, kind: WorkKind, localIds: ReadonlySet<string>): LanWorkImport | null {
  let best: LanWorkImport | null = null
  for (const r of state.workImports) {
    if (r.peerId !== peerId || r.remoteId !== remoteId || r.kind !== kind || !localIds.has(r.localId)) continue
    if (!best || r.importedAt > best.importedAt) best = r
  }
  return best
}

export function findLanWorkImportByLocalId(localId: string): LanWorkImport | null {
  return state.workImports.find((r) => r.localId === localId) ?? null
}

/** Keeps one record per local work; a failed write rejects, though the record stays for this page. */
export async function recordLanWorkImport(record: LanWorkImport): Promise<void> {
  await loadLanWorkImports()
  state.workImports = [...state.workImports.filter((r) => r.localId !== record.localId), { ...record }]
  await writeImports()
}

export async function forgetLanWorkImport(localId: string): Promise<void> {
  await loadLanWorkImports()
  const kept = state.workImports.filter((r) => r.localId !== localId)
  if (kept.length === state.workImports.length) return
  state.workImports = kept
  await writeImports().catch(() => {})
}

// ---- editing shared works ----

export function isSharedWork(own: boolean, group: boolean): boolean {
  return own || group
}

export function needsSharedEditConfirm(localId: string, shared: boolean): boolean {
  return shared && !state.confirmedSharedEdits.has(localId)
}

export function markSharedEditConfirmed(localId: string): void {
  state.confirmedSharedEdits.add(localId)
}

export function clearSharedEditConfirmed(localId: string): void {
  state.confirmedSharedEdits.delete(localId)
}

export function useLanWorks(): LanWorksState {
  return state
}
