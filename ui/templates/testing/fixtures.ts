// Small records for the templates' tests.
import { cellWithModule, newTaskRow, type TaskRow } from '@/workbench/grid'
import { defaultStudioDraft } from '@/workbench/studio'
import type { StudioDraft } from '@/workbench/types'
import type { ModelEntry } from '@/models/types'
import type { TemplatePack } from '../types'

export function pack(id: string, extra: Partial<TemplatePack> = {}): TemplatePack {
  return {
    version: 1,
    id,
    name: id,
    summary: '',
    kind: 'studio',
    createdAt: 1,
    updatedAt: 1,
    origin: { kind: 'studio', sourceId: 'studio', sourceName: '常规' },
    inputs: [],
    workflow: { draft: {} as never },
    assets: [],
    embeddedRows: [],
    embeddedStyles: [],
    embeddedTemplates: [],
    engine: { nodeTypes: [], minApp: '0.1.4' },
    flags: { confirmAutoPass: false, maxDelaySec: 0, networkNodes: 1 },
    ...extra,
  }
}


export function draft(extra: Partial<StudioDraft> = {}): StudioDraft {
  return { ...defaultStudioDraft(), vendor: 'openai', model: 'img-1', ...extra }
}

/** A row of the given modules in cells 0, 1, …; each cell may carry fields of its own. */
export function row(id: string, cells: (string | [string, Record<string, unknown>])[]): TaskRow {
  const r = newTaskRow('行', 'g')
  r.id = id
  cells.forEach((c, i) => {
    const [key, extra] = typeof c === 'string' ? [c, {}] : c
    r.cells[i] = { ...cellWithModule(i, key), ...extra }
  })
  return r
}

export function model(vendor: string, id: string, extra: Partial<ModelEntry> = {}): ModelEntry {
  return { id, vendor, mode: 'image', providerKind: 'openai-image', label: id, ...extra }
}
