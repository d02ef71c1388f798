// Running one grid row: its AI cells in cell order, each fed by its sources, its results
// routed to the output cells that take from it.
import { applyStyle, findStyle, type StylePreset } from '@/brand/store'
import { imageFilesOf, promptableFilesOf } from '@/files/upload-cells'
import { errorText } from '@/platform/error-text'
import { abortError, relayStatusOf } from '@/models/relay'
import { getProviderAdapter } from '@/models/providers'
import { operationTexts } from '@/models/texts'
import type { ModelCatalog } from '@/models/types'
import { aiModeOf, cellModel, copyTaskRow, outputImagesOf, type TaskCell, type TaskRow } from './grid'
import type { DraftMode } from './picker'
import { generateImageWith, inlineImage, type ImageSaver } from './studio'
import { gridTexts, studioErrors } from './texts'
import type { MediaFile } from './types'

export type RowHistoryItem = { kind: 'image'; path: string; cellIndex: number } | { kind: 'text'; text: string; cellIndex: number }

export interface RowRunResult {
  cells: TaskCell[]
  history: RowHistoryItem[]
}

export interface RowProgress {
  activeAiIndex?: number
  completedAiIndexes: number[]
}

export interface RunRowOptions {
  signal?: AbortSignal
  styles: readonly StylePreset[]
  onProgress?: (p: RowProgress) => void
}

/** A failed run: what was made before it stopped, and whether trying again would repeat paid calls. */
export class RowRunError extends Error {
  constructor(
    message: string,
    readonly cells: TaskCell[],
    readonly history: RowHistoryItem[],
    readonly failedAiIndex: number | undefined,
    /** Once an AI call succeeded, a retry would repeat paid calls. */
    readonly noRetry: boolean,
    readonly cancelled = false,
    /** The relay's HTTP status of the failed call, so the queue may try a busy server again. */
    readonly status?: number,
  ) {
    super(message)
  }
}

const CANCELLED = gridTexts.status.cancelled

interface Produced {
  texts: string[]
  images: MediaFile[]
}

/** The sources of a cell: its own list, else every filled cell left of it (an output: the nearest AI cell). */
export function sourcesOf(cell: TaskCell, cells: readonly TaskCell[]): number[] {
  if (cell.inputSources.length > 0) return cell.inputSources.filter((i) => i !== cell.cellIndex)
  const left = cells.slice(0, cell.cellIndex)
  if (cell.moduleType === 'output') {
    const nearest = [...left].reverse().find((c) => c.moduleType === 'ai')
    return nearest ? [nearest.cellIndex] : []
  }
  return left.filter((c) => c.moduleKey && c.moduleType !== 'output').map((c) => c.cellIndex)
}

/**
 * The mode an AI image cell's model must serve: "reference" when its sources will hand
 * it images (uploaded ones, or an earlier AI image cell's), else "text".
 */
export function aiCellMode(cell: TaskCell, cells: readonly TaskCell[]): DraftMode {
  const feedsImages = (src: TaskCell | undefined) =>
    src !== undefined &&
    (src.moduleKey === 'ai-image-generation' || (src.moduleType === 'input' && imageFilesOf(src.mediaFiles).length > 0))
  return sourcesOf(cell, cells).some((i) => feedsImages(cells[i])) ? 'reference' : 'text'
}

const lines = (text: string) =>
  text
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== '')

interface CallPlan {
  /** One prompt per call. */
  prompts: string[]
  refs: MediaFile[]
}

/** What an AI cell sends: one call per value of its first multi-valued text source. */
export function planAiCell(cell: TaskCell, cells: readonly TaskCell[], produced: ReadonlyMap<number, Produced>, styles: readonly StylePreset[]): CallPlan {
  let fan: string[] | undefined
  const texts: string[] = []
  const refs: MediaFile[] = []
  let styleId = cell.styleId
  for (const i of sourcesOf(cell, cells)) {
    const src = cells[i]
    if (!src || !src.moduleKey) continue
    let values: string[] = []
    switch (src.moduleKey) {
      case 'text-input-single':
        values = src.inputData.trim() ? [src.inputData.trim()] : []
        break
      case 'text-input-multi':
        values = lines(src.inputData)
        break
      case 'style-select':
        if (!styleId) styleId = src.styleId
        continue
      case 'ai-text-generation':
      case 'ai-image-generation': {
        const out = produced.get(i)
        if (out) {
          values = out.texts
          refs.push(...out.images)
        }
        break
      }
      default:
        if (src.moduleType === 'input') {
          for (const f of promptableFilesOf(src.mediaFiles)) if (f.text?.trim()) texts.push(f.text.trim())
          refs.push(...imageFilesOf(src.mediaFiles))
        }
        continue
    }
    if (values.length > 1 && !fan) fan = values
    else if (values.length > 0) texts.push(values.join('\n'))
  }
  const style = findStyle(styles, styleId)
  const rest = texts.join('\n')
  const prompts = (fan ?? [''])
    .map((v) => applyStyle([v, rest].filter((p) => p !== '').join('\n'), style))
    .filter((p, _i, all) => p !== '' || all.length === 1)
  return { prompts, refs }
}

/**
 * Runs the row's AI cells in cell order and answers the cells with their outputs filled
 * and the history items made. Output cells show what the AI cells they take from made.
 */
export async function runRow(
  row: TaskRow,
  catalog: Pick<ModelCatalog, 'models'>,
  saver: ImageSaver,
  opts: RunRowOptions,
): Promise<RowRunResult> {
  const cells = copyTaskRow(row).cells
  const history: RowHistoryItem[] = []
  const produced = new Map<number, Produced>()
  const completed: number[] = []
  const ai = cells.filter((c) => c.moduleType === 'ai')
  if (ai.length === 0) throw new RowRunError(gridTexts.noAiCell, cells, history, undefined, false)
  // Every model is checked before the first paid call.
  for (const cell of ai) {
    if (!cellModel(cell, catalog)) throw new RowRunError(studioErrors.modelNotListed, cells, history, cell.cellIndex, false)
  }
  const route = (from: number) => {
    for (const out of cells) {
      if (out.moduleType !== 'output' || !sourcesOf(out, cells).includes(from)) continue
      const made = produced.get(from)
      if (!made) continue
      if (out.moduleKey === 'output-image') out.mediaFiles.push(...made.images)
      else if (made.texts.length > 0) out.inputData = [out.inputData, ...made.texts].filter((t) => t !== '').join('\n\n')
    }
  }
  for (const cell of ai) {
    opts.onProgress?.({ activeAiIndex: cell.cellIndex, completedAiIndexes: [...completed] })
    try {
      if (opts.signal?.aborted) throw abortError()
      const entry = cellModel(cell, catalog)!
      const plan = planAiCell(cell, cells, produced, opts.styles)
      if (plan.prompts.length === 0 || (plan.prompts.length === 1 && !plan.prompts[0] && plan.refs.length === 0)) {
        throw new Error(gridTexts.noPrompt(cell.cellIndex + 1))
      }
      const made: Produced = { texts: [], images: [] }
      produced.set(cell.cellIndex, made)
      for (const prompt of plan.prompts) {
        if (opts.signal?.aborted) throw abortError()
        if (aiModeOf(cell.moduleKey) === 'image') {
          const refs = entry.refs === 'none' ? [] : plan.refs
          const path = await generateImageWith(entry, { ...cell, prompt, refs }, saver, opts.signal)
          const file = { name: path.split(/[/\\]/).pop() ?? 'image.png', path, dataUrl: '', mimeType: '' }
          made.images.push(file)
          history.push({ kind: 'image', path, cellIndex: cell.cellIndex })
        } else {
          const adapter = getProviderAdapter(entry.providerKind)
          if (!adapter.generateText) throw new Error(operationTexts.noText)
          const images = entry.vision ? await Promise.all(plan.refs.map(inlineImage)) : []
          const { text } = await adapter.generateText({
            model: entry.requestModel || entry.id,
            prompt,
            ...(images.length > 0 ? { images } : {}),
          })
          opts.signal?.throwIfAborted()
          made.texts.push(text)
          history.push({ kind: 'text', text, cellIndex: cell.cellIndex })
        }
      }
      route(cell.cellIndex)
      completed.push(cell.cellIndex)
    } catch (e) {
      // What was made before the failure stays in the outputs.
      route(cell.cellIndex)
      const cancelled = opts.signal?.aborted === true
      const message = cancelled ? CANCELLED : errorText(e)
      const paid = completed.length > 0 || history.length > 0
      throw new RowRunError(message, cells, history, cell.cellIndex, paid, cancelled, relayStatusOf(e))
    }
  }
  opts.onProgress?.({ completedAiIndexes: [...completed] })
  return { cells, history }
}

// ---------- save as template ----------

export function gridTemplateSource(row: TaskRow, styles: readonly StylePreset[]) {
  return {
    source: 'grid' as const,
    row: copyTaskRow(row),
    styles: [...styles],
    covers: [
      ...outputImagesOf(row).filter((f) => f.path).map((f) => ({ kind: 'image' as const, path: f.path })),
      ...row.imageHistory.map((h) => ({ kind: 'image' as const, path: h.path })),
    ],
  }
}
