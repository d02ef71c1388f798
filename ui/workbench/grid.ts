// The grid's records in tasks.json (version 3): groups of rows of 12 cells, each cell
// one of 13 modules or empty, and the helpers that normalise, copy and clean them up.
import { deleteAppDataFile } from '@/files/commands'
import { makeShelfId } from '@/files/shelf'
import { makeId } from '@/files/media'
import { gridFilePathsOf, orphanGridFiles } from '@/files/upload-cells'
import { findDefaultModel } from '@/models/catalog'
import { fitImageParams } from '@/models/sizing'
import type { ModelCatalog, ModelEntry, ModelMode } from '@/models/types'
import { invoke } from '@/platform/bridge'
import { cloneData } from '@/platform/clone'
import { normalizeMediaFiles } from './studio'
import { GRID_MODULE_NAMES, gridTexts } from './texts'
import type { MediaFile } from './types'

export const TASKS_FILE = 'tasks.json'
export const GRID_FILES_DIR = 'grid-files'
export const CELL_COUNT = 12
export const MAX_IMAGE_HISTORY = 30

export const GRID_MODULE_KEYS = Object.keys(GRID_MODULE_NAMES)
export type ModuleType = 'input' | 'ai' | 'output' | ''
export type RowStatus = 'idle' | 'queued' | 'running' | 'succeeded' | 'failed' | 'cancelled'
const ROW_STATUSES: readonly RowStatus[] = ['idle', 'queued', 'running', 'succeeded', 'failed', 'cancelled']

export interface TaskCell {
  cellIndex: number
  /** One of the 13 module keys, or "" for an empty cell. */
  moduleKey: string
  moduleName: string
  moduleType: ModuleType
  vendor: string
  model: string
  aspectRatio: string
  imageResolution: string
  imageQuality: string
  /** Cell indexes this cell takes from; empty means the default (see the run). */
  inputSources: number[]
  /** The text of a text cell, or the result text of an output-text cell. */
  inputData: string
  mediaFiles: MediaFile[]
  styleId: string
}

export interface ImageHistoryItem {
  kind: 'image'
  path: string
  createdAt: number
}

export interface TaskRow {
  id: string
  name: string
  groupId: string
  shared: boolean
  status: RowStatus
  queueTaskId?: string
  error?: string
  activeAiIndex?: number
  completedAiIndexes?: number[]
  failedAiIndex?: number
  cells: TaskCell[]
  imageHistory: ImageHistoryItem[]
}

export interface TaskGroup {
  id: string
  name: string
  shared: boolean
  collapsed: boolean
}

export interface TaskStoreFile {
  version: 3
  groups: TaskGroup[]
  rows: TaskRow[]
}

type Rec = Record<string, unknown>
const isRec = (v: unknown): v is Rec => typeof v === 'object' && v !== null && !Array.isArray(v)
const str = (v: unknown): string => (typeof v === 'string' ? v : '')
const int = (v: unknown): number | undefined => (typeof v === 'number' && Number.isInteger(v) ? v : undefined)

export function moduleTypeOf(key: string): ModuleType {
  if (!key) return ''
  if (key.startsWith('ai-')) return 'ai'
  if (key.startsWith('output-')) return 'output'
  return 'input'
}

export const aiModeOf = (key: string): ModelMode => (key === 'ai-text-generation' ? 'text' : 'image')

export function emptyCell(cellIndex: number): TaskCell {
  return {
    cellIndex,
    moduleKey: '',
    moduleName: '',
    moduleType: '',
    vendor: '',
    model: '',
    aspectRatio: '',
    imageResolution: '',
    imageQuality: '',
    inputSources: [],
    inputData: '',
    mediaFiles: [],
    styleId: '',
  }
}

/** A cell holding `key` (an unknown key gives an empty cell). */
export function cellWithModule(cellIndex: number, key: string): TaskCell {
  const cell = emptyCell(cellIndex)
  if (!GRID_MODULE_KEYS.includes(key)) return cell
  return { ...cell, moduleKey: key, moduleName: GRID_MODULE_NAMES[key], moduleType: moduleTypeOf(key) }
}

function normalizeCell(raw: unknown, cellIndex: number): TaskCell {
  if (!isRec(raw)) return emptyCell(cellIndex)
  const cell = cellWithModule(cellIndex, str(raw.moduleKey))
  if (!cell.moduleKey) return cell
  cell.vendor = str(raw.vendor)
  cell.model = str(raw.model)
  cell.aspectRatio = str(raw.aspectRatio)
  cell.imageResolution = str(raw.imageResolution)
  cell.imageQuality = str(raw.imageQuality)
  cell.styleId = str(raw.styleId)
  cell.inputData = typeof raw.inputData === 'string' ? raw.inputData : ''
  cell.mediaFiles = normalizeMediaFiles(raw.mediaFiles)
  cell.inputSources = (Array.isArray(raw.inputSources) ? raw.inputSources : [])
    .map(int)
    .filter((n): n is number => n !== undefined && n >= 0 && n < CELL_COUNT && n !== cellIndex)
  return cell
}

function normalizeImageHistory(v: unknown): ImageHistoryItem[] {
  if (!Array.isArray(v)) return []
  const out: ImageHistoryItem[] = []
  for (const raw of v) {
    if (!isRec(raw) || !str(raw.path).trim()) continue
    out.push({ kind: 'image', path: str(raw.path).trim(), createdAt: typeof raw.createdAt === 'number' ? raw.createdAt : 0 })
  }
  return out.slice(0, MAX_IMAGE_HISTORY)
}

export function newTaskGroup(name: string): TaskGroup {
  return { id: makeId('group'), name, shared: false, collapsed: false }
}

export function makeRowId(): string {
  return makeShelfId('row')
}

export function newTaskRow(name: string, groupId: string): TaskRow {
  return {
    id: makeRowId(),
    name,
    groupId,
    shared: false,
    status: 'idle',
    cells: Array.from({ length: CELL_COUNT }, (_, i) => emptyCell(i)),
    imageHistory: [],
  }
}

function normalizeRow(raw: Rec, ids: Set<string>): TaskRow {
  let id = str(raw.id).trim()
  if (!id || ids.has(id)) id = makeRowId()
  ids.add(id)
  const rawCells = Array.isArray(raw.cells) ? raw.cells : []
  const status = ROW_STATUSES.includes(raw.status as RowStatus) ? (raw.status as RowStatus) : 'idle'
  const row: TaskRow = {
    id,
    name: str(raw.name),
    groupId: str(raw.groupId),
    shared: raw.shared === true,
    // A run does not survive a reload.
    status: status === 'queued' || status === 'running' ? 'idle' : status,
    cells: Array.from({ length: CELL_COUNT }, (_, i) => normalizeCell(rawCells[i], i)),
    imageHistory: normalizeImageHistory(raw.imageHistory),
  }
  if (row.status === 'failed' || row.status === 'cancelled') {
    if (str(raw.error)) row.error = str(raw.error)
    const failed = int(raw.failedAiIndex)
    if (failed !== undefined) row.failedAiIndex = failed
  }
  return row
}

/**
 * tasks.json in its normal form. Older forms: a bare list of rows, rows without groups
 * (they join "默认分组"), cells padded or cut to 12, unknown modules left empty and runs
 * that were going when the page closed back to "idle". Throws for what is no store at all.
 */
export function parseTaskStore(content: unknown, catalog: Pick<ModelCatalog, 'models'>): TaskStoreFile {
  const value = typeof content === 'string' ? (JSON.parse(content) as unknown) : content
  let rawRows: unknown[]
  let rawGroups: unknown[] = []
  if (Array.isArray(value)) rawRows = value
  else if (isRec(value)) {
    rawRows = Array.isArray(value.rows) ? value.rows : []
    rawGroups = Array.isArray(value.groups) ? value.groups : []
  } else throw new Error('not a task store')
  const groups: TaskGroup[] = []
  const groupIds = new Set<string>()
  for (const g of rawGroups) {
    if (!isRec(g)) continue
    const id = str(g.id).trim()
    if (!id || groupIds.has(id)) continue
    groupIds.add(id)
    groups.push({ id, name: str(g.name) || gridTexts.newGroup, shared: g.shared === true, collapsed: g.collapsed === true })
  }
  const rowIds = new Set<string>()
  const rows = rawRows.filter(isRec).map((r) => normalizeRowModels(normalizeRow(r, rowIds), catalog))
  let fallback: TaskGroup | undefined
  for (const row of rows) {
    if (groupIds.has(row.groupId)) continue
    if (!fallback) {
      fallback = groups.find((g) => g.name === gridTexts.defaultGroup) ?? newTaskGroup(gridTexts.defaultGroup)
      if (!groupIds.has(fallback.id)) {
        groups.unshift(fallback)
        groupIds.add(fallback.id)
      }
    }
    row.groupId = fallback.id
  }
  return { version: 3, groups, rows }
}

function defaultModel(catalog: Pick<ModelCatalog, 'models'>, mode: ModelMode): ModelEntry | undefined {
  const list = catalog.models.filter((m) => m.mode === mode && (mode === 'image' || m.chat === true))
  return findDefaultModel(list, mode) ?? list[0]
}

export function cellModel(cell: Pick<TaskCell, 'moduleKey' | 'vendor' | 'model'>, catalog: Pick<ModelCatalog, 'models'>): ModelEntry | undefined {
  const mode = aiModeOf(cell.moduleKey)
  return catalog.models.find((m) => m.mode === mode && m.vendor === cell.vendor && m.id === cell.model)
}

/** The row, its AI cells' models replaced by the default where the catalog lacks them, image parameters clamped. */
export function normalizeRowModels(row: TaskRow, catalog: Pick<ModelCatalog, 'models'>): TaskRow {
  for (const cell of row.cells) {
    if (cell.moduleType !== 'ai') continue
    let entry = cellModel(cell, catalog)
    if (!entry) {
      entry = defaultModel(catalog, aiModeOf(cell.moduleKey))
      cell.vendor = entry?.vendor ?? ''
      cell.model = entry?.id ?? ''
    }
    if (cell.moduleKey === 'ai-image-generation' && entry) Object.assign(cell, fitImageParams(
      { aspectRatio: cell.aspectRatio, imageResolution: cell.imageResolution, imageQuality: cell.imageQuality },
      entry,
    ))
  }
  return row
}

/** The stored rows, for pages that only read them; a missing or broken file has none. */
export async function readTaskRows(catalog: Pick<ModelCatalog, 'models'>): Promise<TaskRow[]> {
  try {
    const raw = await invoke<unknown>('read_data_json', { fileName: TASKS_FILE })
    return raw === null || raw === undefined ? [] : parseTaskStore(raw, catalog).rows
  } catch {
    return []
  }
}

/** A deep copy: cells with their values, files and input sources. */
export function copyTaskRow(row: TaskRow): TaskRow {
  return cloneData(row)
}

export function rowHasAiCell(row: Pick<TaskRow, 'cells'>): boolean {
  return row.cells.some((c) => c.moduleType === 'ai')
}

/** Deletes the given files of the application data directory; every failure is ignored. */
export async function forgetGridFilePaths(paths: readonly string[]): Promise<void> {
  await Promise.all(paths.map((p) => deleteAppDataFile(p).catch(() => {})))
}

/** Deletes the grid files of `cells` that no other row still uses; output images are kept. */
export async function forgetGridFiles(cells: readonly TaskCell[], otherRows: readonly Pick<TaskRow, 'cells'>[]): Promise<void> {
  const keep = new Set<string>()
  for (const r of otherRows) for (const p of gridFilePathsOf(r.cells)) keep.add(p)
  await forgetGridFilePaths(orphanGridFiles(cells, keep))
}

/** Before a rerun: the output images move to the row's image history (newest first, at most 30). */
export function archiveOutputs(row: TaskRow, now = Date.now()): void {
  const moved: ImageHistoryItem[] = []
  for (const cell of row.cells) {
    if (cell.moduleKey === 'output-image') {
      for (const f of cell.mediaFiles) if (f.path) moved.push({ kind: 'image', path: f.path, createdAt: now })
      cell.mediaFiles = []
    } else if (cell.moduleKey === 'output-text') cell.inputData = ''
  }
  row.imageHistory = [...moved, ...row.imageHistory].slice(0, MAX_IMAGE_HISTORY)
}

export function outputImagesOf(row: Pick<TaskRow, 'cells'>): MediaFile[] {
  return row.cells.filter((c) => c.moduleKey === 'output-image').flatMap((c) => c.mediaFiles)
}
