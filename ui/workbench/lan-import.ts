// A peer's cloned grid row as a local row: normalised against this device's models, idle,
// not shared, with its id new or the one it overwrites.
import type { ModelCatalog } from '@/models/types'
import { lanCopyName } from '@/nearby/work-import'
import { workTexts } from '@/nearby/texts'
import type { LanCloneMode, LanCloneResult } from '@/nearby/types'
import { makeRowId, normalizeRowModels, parseTaskStore, type TaskRow } from './grid'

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
