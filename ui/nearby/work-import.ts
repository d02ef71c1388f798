// Turning a peer's cloned canvas or grid row into a local work: its name, its group
// "来自…", its id (new, or the one it overwrites), and the canvas files an overwrite
// leaves behind.
import type { GraphDoc } from '@/canvas/engine/types'
import { makeId } from '@/files/media'
import type { ModelCatalog } from '@/models/types'
import { cloneData } from '@/platform/clone'
import { forgetGridFilePaths, makeRowId, normalizeRowModels, parseTaskStore, type TaskRow } from '@/workbench/grid'
import { cutUnits } from './format'
import { workTexts } from './texts'
import type { LanCloneMode, LanCloneResult } from './types'

const GROUP_NAME_UNITS = 24

/** "名 副本", else "名 副本 k" for the smallest free k ≥ 2. */
export function lanCopyName(name: string, existing: readonly string[]): string {
  const base = name.trim() || workTexts.untitled
  const names = new Set(existing)
  const first = base + workTexts.copySuffix
  if (!names.has(first)) return first
  let k = 2
  while (names.has(`${first} ${k}`)) k++
  return `${first} ${k}`
}

/** "来自" and the alias, at most 24 UTF-16 units; a surrogate pair is never split (the store could not write half of one). */
export function lanImportGroupName(alias: string): string {
  return cutUnits(workTexts.groupPrefix + (alias.trim() || workTexts.untitled), GROUP_NAME_UNITS)
}

interface NamedGroup {
  name: string
  shared: boolean
}

/** The group of the peer's imports: found by its exact name, else made and appended. */
export function ensureLanImportGroup<G extends NamedGroup>(groups: G[], alias: string, make: (name: string) => G): G {
  const name = lanImportGroupName(alias)
  const found = groups.find((g) => g.name === name)
  if (found) return found
  const group = make(name)
  group.shared = false
  groups.push(group)
  return group
}

const RUN_FIELDS = ['queueTaskId', 'error', 'activeAiIndex', 'completedAiIndexes', 'failedAiIndex'] as const

/** The cloned row as a local one, not shared and idle; the caller sets its group. */
export function prepareLanRowImport(
  result: LanCloneResult,
  mode: LanCloneMode,
  localId: string | null | undefined,
  names: readonly string[],
  catalog: Pick<ModelCatalog, 'models'>,
): TaskRow {
  const raw = result.row
  const groupId = typeof raw === 'object' && raw !== null && typeof (raw as TaskRow).groupId === 'string' && (raw as TaskRow).groupId ? (raw as TaskRow).groupId : 'tmp'
  const wrapped = { version: 3, groups: [{ id: groupId, name: 'tmp', shared: false, collapsed: false }], rows: [raw] }
  const normal = parseTaskStore(wrapped, catalog).rows[0]
  if (!normal) throw new Error(workTexts.unreadable)
  const row = normalizeRowModels(normal, catalog)
  row.shared = false
  row.status = 'idle'
  for (const key of RUN_FIELDS) delete row[key]
  if (mode === 'overwrite' && localId) row.id = localId
  else {
    row.id = makeRowId()
    if (mode === 'copy' && localId) row.name = lanCopyName(row.name, names)
  }
  return row
}

/** The cloned canvas as a local one in `groupId`, not shared. */
export function prepareLanGraphImport(
  result: LanCloneResult,
  mode: LanCloneMode,
  localId: string | null | undefined,
  names: readonly string[],
  groupId: string,
  now = Date.now(),
): GraphDoc {
  if (typeof result.graph !== 'object' || result.graph === null || Array.isArray(result.graph)) throw new Error(workTexts.unreadable)
  const doc = { ...cloneData(result.graph as GraphDoc), version: 1 as const, shared: false, groupId, updatedAt: now }
  if (mode === 'overwrite' && localId) doc.id = localId
  else {
    doc.id = makeId('graph')
    doc.createdAt = now
    if (mode === 'copy' && localId) doc.name = lanCopyName(typeof doc.name === 'string' ? doc.name : '', names)
  }
  return doc
}

function pathsIn(value: unknown, into: Set<string>): Set<string> {
  if (Array.isArray(value)) for (const v of value) pathsIn(v, into)
  else if (typeof value === 'object' && value !== null) {
    for (const [key, v] of Object.entries(value)) {
      if (key === 'path' && typeof v === 'string' && v !== '') into.add(v)
      else pathsIn(v, into)
    }
  }
  return into
}

/** Deletes the canvas files the old canvas held that no canvas holds after the change. */
export async function forgetReplacedCanvasFiles(old: unknown, after: readonly unknown[]): Promise<void> {
  const kept = pathsIn(after, new Set())
  const gone = [...pathsIn(old, new Set())].filter((p) => p.includes('canvas-files') && !kept.has(p))
  await forgetGridFilePaths(gone)
}
