// A peer's cloned canvas as a local one, and the canvas files an overwrite leaves behind.
import { makeId } from '@/files/media'
import { lanCopyName } from '@/nearby/work-import'
import { workTexts } from '@/nearby/texts'
import type { LanCloneMode, LanCloneResult } from '@/nearby/types'
import { cloneData } from '@/platform/clone'
import { forgetGridFilePaths } from '@/workbench/grid'
import type { GraphDoc } from '../engine/types'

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
