// What the grid's rows and cells may do to the store; the workbench provides it.
import type { InjectionKey } from 'vue'
import type { MediaDragPayload } from '@/files/drag'
import type { useDropTarget } from '@/files/drop-target'
import type { ModelCatalog, StylePreset } from '@/models/types'
import type { TaskCell, TaskRow } from './grid'
import type { MediaFile } from './types'

export interface GridActions {
  catalog(): ModelCatalog
  styles(): StylePreset[]
  renameRow(row: TaskRow, name: string): void
  setModule(row: TaskRow, cellIndex: number, key: string): void
  patchCell(row: TaskRow, cellIndex: number, patch: Partial<TaskCell>): void
  uploadFiles(row: TaskRow, cellIndex: number, files: File[]): Promise<void>
  dropPayload(row: TaskRow, cellIndex: number, payload: MediaDragPayload): Promise<void>
  openImage(row: TaskRow, cellIndex: number, file: MediaFile): void
}

export const GRID_ACTIONS: InjectionKey<GridActions> = Symbol('gridActions')

export type DropHandlers = ReturnType<typeof useDropTarget>['handlers']

/** A row's cells' drop handlers by cell index: the row holds the listeners for all of them. */
export const CELL_DROPS: InjectionKey<Map<number, DropHandlers>> = Symbol('cellDrops')

/** Hands a drag event under a row to the handler of the cell (`[data-cell]`) it is in, as a listener on the cell would. */
export function forwardCellDrop(drops: ReadonlyMap<number, DropHandlers>, e: DragEvent): void {
  const at = e.target instanceof Element ? e.target : (e.target as Node | null)?.parentElement
  const cell = at?.closest<HTMLElement>('[data-cell]')
  if (!cell || !(e.currentTarget as Node).contains(cell)) return
  drops.get(Number(cell.dataset.cell))?.[e.type as keyof DropHandlers]?.(e)
}

/** The drop target of a cell's module, or "" when it takes no drops. */
export function dropTargetOf(moduleKey: string): string {
  if (moduleKey.startsWith('text-input')) return 'grid-text'
  if (moduleKey.startsWith('image-upload')) return 'grid-image'
  if (moduleKey.startsWith('file-upload')) return 'grid-file'
  if (moduleKey.startsWith('video-upload')) return 'grid-video'
  return ''
}

export function acceptOf(moduleKey: string): string {
  if (moduleKey.startsWith('image-upload')) return 'image/*'
  if (moduleKey.startsWith('video-upload')) return 'video/*'
  return 'image/*,.txt,.md,.csv,.json,.log,.tsv,text/*'
}
