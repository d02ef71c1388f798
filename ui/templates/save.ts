// Save as template: the inputs of a source that can become slots, the checks and hints
// the dialog shows, and the builders that copy every file into template-files and make
// the record. The canvas source lives behind the canvas seam (canvas.ts).
import { findStyle } from '@/brand/store'
import { copyIntoAppData, saveUniqueLocalFile } from '@/files/commands'
import { extensionOfPath, lastSegment, makeId } from '@/files/media'
import { splitDataUrl } from '@/files/upload'
import type { StylePreset } from '@/models/types'
import { DEFAULT_VERSION } from '@/platform/texts'
import { copyTaskRow, rowHasAiCell, type TaskCell, type TaskRow } from '@/workbench/grid'
import { cloneData } from '@/platform/clone'
import type { MediaFile, StudioDraft } from '@/workbench/types'
import { TEMPLATE_FILES_DIR, TemplatePackError } from './store'
import { checkTexts, hintTexts, saveTexts } from './texts'
import type { InputBind, TemplateAsset, TemplateInput, TemplatePack } from './types'

export const APP_VERSION = DEFAULT_VERSION
export const TEMPLATE_FILE_LIMIT = 20 * 1024 * 1024
const PREVIEW_CHARS = 48

export interface SlotCandidate {
  key: string
  source: string
  type: 'text' | 'image'
  list: boolean
  defaultLabel: string
  defaultSelected: boolean
  bind: InputBind
  empty: boolean
  preview: string
}

export interface SlotChoice {
  key: string
  selected: boolean
  label: string
  required: boolean
  hint: string
  options?: string[]
  example?: string
}

export function slotKey(bind: InputBind): string {
  if (bind.target === 'node') return `node:${bind.nodeId}`
  if (bind.target === 'row-cell') return `row:${bind.rowId}:${bind.cellIndex}`
  return `studio:${bind.field}`
}

const chars = (s: string, n: number) => [...s].slice(0, n).join('')

export function textPreview(text: string): string {
  const t = text.replace(/\s+/g, ' ').trim()
  if (!t) return saveTexts.empty
  return [...t].length > PREVIEW_CHARS ? `${chars(t, PREVIEW_CHARS)}…` : t
}

export function imagesPreview(n: number): string {
  return n > 0 ? saveTexts.images(n) : saveTexts.empty
}

const hasMedia = (f: Pick<MediaFile, 'path' | 'dataUrl'>) => !!f.path || !!f.dataUrl

const TEXT_CELLS = ['text-input-single', 'text-input-multi']
const MEDIA_CELLS = ['image-upload-single', 'image-upload-multi', 'file-upload-single', 'file-upload-multi']
const BARE_CELLS = ['output-text', 'output-image', 'video-upload-single', 'video-upload-multi']

/** A grid cell's candidate, or none; `wired` is false inside a canvas whose row node has no outgoing edge. */
export function cellCandidate(row: TaskRow, cell: TaskCell, wired = true): SlotCandidate | undefined {
  const text = TEXT_CELLS.includes(cell.moduleKey)
  if (!text && !MEDIA_CELLS.includes(cell.moduleKey)) return undefined
  const source = `${row.name || saveTexts.untitledRow} · ${cell.moduleName}`
  const label = chars(cell.moduleName, 20) || chars(source, 20)
  const bind: InputBind = { target: 'row-cell', rowId: row.id, cellIndex: cell.cellIndex }
  let empty: boolean
  let preview: string
  if (text) {
    const values = cell.inputData.split('\n').filter((v) => v.trim() !== '')
    empty = values.length === 0
    preview = textPreview(values.join('\n'))
  } else {
    const n = cell.mediaFiles.filter(hasMedia).length
    empty = n === 0
    preview = imagesPreview(n)
  }
  return {
    key: slotKey(bind),
    source,
    type: text ? 'text' : 'image',
    list: cell.moduleKey.endsWith('-multi'),
    defaultLabel: label,
    defaultSelected: empty && wired,
    bind,
    empty,
    preview,
  }
}

export function rowSlotCandidates(row: TaskRow): SlotCandidate[] {
  return row.cells.map((c) => cellCandidate(row, c)).filter((c): c is SlotCandidate => c !== undefined)
}

export function draftSlotCandidates(draft: StudioDraft): SlotCandidate[] {
  const promptEmpty = !draft.prompt.trim()
  const refs = draft.refs.filter(hasMedia).length
  const reference = draft.mode === 'reference'
  const refsFirst = reference && !promptEmpty && draft.refs.length === 1
  const prompt: InputBind = { target: 'studio', field: 'prompt' }
  const out: SlotCandidate[] = [
    {
      key: slotKey(prompt),
      source: saveTexts.promptSource,
      type: 'text',
      list: false,
      defaultLabel: saveTexts.promptSource,
      defaultSelected: !refsFirst,
      bind: prompt,
      empty: promptEmpty,
      preview: textPreview(draft.prompt),
    },
  ]
  if (reference) {
    const bind: InputBind = { target: 'studio', field: 'refs' }
    out.push({
      key: slotKey(bind),
      source: saveTexts.refsSource,
      type: 'image',
      list: true,
      defaultLabel: saveTexts.refsSource,
      defaultSelected: refsFirst || draft.refs.length === 0,
      bind,
      empty: refs === 0,
      preview: imagesPreview(refs),
    })
  }
  return out
}

/** Options trimmed and cut to 20, empty ones and repeats dropped, the first 8 kept. */
export function cleanOptions(options: readonly string[]): string[] {
  const out: string[] = []
  for (const o of options) {
    const t = chars(o.trim(), 20)
    if (t && !out.includes(t)) out.push(t)
    if (out.length === 8) break
  }
  return out
}

const choiceOf = (choices: readonly SlotChoice[], key: string) => choices.find((c) => c.key === key)

/** The checks every source shares, in their order. */
export function commonChecks(name: string, summary: string, candidates: readonly SlotCandidate[], choices: readonly SlotChoice[]): string[] {
  const out: string[] = []
  if (!name.trim()) out.push(checkTexts.noName)
  if (!summary.trim()) out.push(checkTexts.noSummary)
  let slots = 0
  for (const c of candidates) {
    const choice = choiceOf(choices, c.key)
    if (choice?.selected) {
      slots++
      if (!choice.label.trim()) out.push(checkTexts.noLabel)
      if (c.type === 'text' && !c.list && choice.options !== undefined) {
        const n = cleanOptions(choice.options).length
        if (n < 2 || n > 8) out.push(checkTexts.options(choice.label.trim() || c.defaultLabel))
      }
    } else if (c.empty) out.push(checkTexts.emptyMine(c.source))
  }
  if (slots === 0) out.push(checkTexts.noSlot)
  return out
}

export interface FormFields {
  name: string
  summary: string
  slots: SlotChoice[]
}

export function validateGridTemplate(row: TaskRow, f: FormFields): string[] {
  const out = commonChecks(f.name, f.summary, rowSlotCandidates(row), f.slots)
  if (!rowHasAiCell(row)) out.push(checkTexts.noAiCell)
  return out
}

export function validateStudioTemplate(draft: StudioDraft, f: FormFields): string[] {
  return commonChecks(f.name, f.summary, draftSlotCandidates(draft), f.slots)
}

export function gridTemplateHints(row: TaskRow): string[] {
  const n = row.cells.filter((c) => c.moduleType === 'ai').length
  return n > 0 ? [hintTexts.aiCells(n)] : []
}

export function studioTemplateHints(draft: StudioDraft): string[] {
  const out: string[] = []
  if (draft.vendor && draft.model) out.push(hintTexts.model(draft.vendor, draft.model))
  if (draft.styleId) out.push(hintTexts.style)
  if (draft.mode === 'reference') out.push(hintTexts.reference)
  return out
}

export function buildTemplateInputs(candidates: readonly SlotCandidate[], choices: readonly SlotChoice[]): TemplateInput[] {
  const out: TemplateInput[] = []
  for (const c of candidates) {
    const choice = choiceOf(choices, c.key)
    if (!choice?.selected) continue
    const input: TemplateInput = {
      id: makeId('in'),
      label: chars(choice.label.trim(), 20) || chars(c.defaultLabel, 20),
      type: c.type,
      list: c.list,
      required: choice.required !== false,
      bind: cloneData(c.bind),
    }
    const hint = chars(choice.hint.trim(), 60)
    if (hint) input.hint = hint
    if (c.type === 'text' && !c.list && choice.options) {
      const options = cleanOptions(choice.options)
      if (options.length >= 2 && options.length <= 8) input.options = options
    }
    if (c.type === 'image' && choice.example?.trim()) input.example = choice.example.trim()
    out.push(input)
  }
  return out
}

// ---------- copying files ----------

export function mimeOfExtension(path: string): string {
  const ext = extensionOfPath(path)
  if (ext === 'jpg' || ext === 'jpeg') return 'image/jpeg'
  if (ext === 'webp') return 'image/webp'
  if (ext === 'gif') return 'image/gif'
  return 'image/png'
}

/** Copies a file into template-files (20 MiB at most) and appends its asset. */
export async function copyTemplateAsset(assets: TemplateAsset[], src: string, name = ''): Promise<TemplateAsset> {
  const copy = await copyIntoAppData(src, TEMPLATE_FILES_DIR, TEMPLATE_FILE_LIMIT)
  const asset: TemplateAsset = {
    id: makeId('asset'),
    name: name || copy.name || lastSegment(src),
    mimeType: mimeOfExtension(copy.path),
    path: copy.path,
  }
  assets.push(asset)
  return asset
}

/**
 * Saves inline data into template-files and appends its asset. The saved name is made
 * unique: two templates saving "image.png" must not share, and so change, one file.
 */
export async function saveDataUrlAsset(
  assets: TemplateAsset[],
  file: { name?: string; mimeType?: string; dataUrl: string },
): Promise<TemplateAsset> {
  const m = /^data:([^;,]*);base64,(.+)$/s.exec(file.dataUrl.trim())
  if (!m) throw new Error(saveTexts.noContent(file.name ?? ''))
  const path = await saveUniqueLocalFile({ name: file.name || 'file.bin', contentsBase64: m[2], subdirectory: TEMPLATE_FILES_DIR })
  const asset: TemplateAsset = {
    id: makeId('asset'),
    name: file.name || lastSegment(path),
    mimeType: file.mimeType || m[1] || splitDataUrl(file.dataUrl).mime,
    path,
  }
  assets.push(asset)
  return asset
}

/** A media list with every file copied (a path) or saved (a data URL); others are dropped. */
export async function copyMediaList(assets: TemplateAsset[], files: readonly MediaFile[]): Promise<MediaFile[]> {
  const out: MediaFile[] = []
  for (const f of files) {
    let asset: TemplateAsset
    if (f.path) asset = await copyTemplateAsset(assets, f.path, f.name)
    else if (f.dataUrl) asset = await saveDataUrlAsset(assets, f)
    else continue
    out.push({ name: f.name || asset.name, mimeType: f.mimeType || asset.mimeType, path: asset.path, dataUrl: '' })
  }
  return out
}

/** A plain file list (name, path, type) with every file copied; items without a path are dropped. */
export async function copyFileList<F extends { name?: string; path?: string; mimeType?: string }>(
  assets: TemplateAsset[],
  files: readonly F[],
): Promise<F[]> {
  const out: F[] = []
  for (const f of files) {
    if (!f.path) continue
    const asset = await copyTemplateAsset(assets, f.path, f.name ?? '')
    out.push({ ...f, name: f.name || asset.name, mimeType: f.mimeType || asset.mimeType, path: asset.path })
  }
  return out
}

export function cleanRowForTemplate(row: TaskRow): TaskRow {
  const copy = copyTaskRow(row)
  copy.imageHistory = []
  copy.status = 'idle'
  for (const k of ['queueTaskId', 'error', 'activeAiIndex', 'completedAiIndexes', 'failedAiIndex'] as const) delete copy[k]
  for (const cell of copy.cells) {
    if (!BARE_CELLS.includes(cell.moduleKey)) continue
    cell.inputData = ''
    cell.mediaFiles = []
  }
  return copy
}

/**
 * Cleans `row` and copies the media of every cell that is neither a slot nor a video or
 * output cell; slot cells are emptied.
 */
export async function embedRow(assets: TemplateAsset[], row: TaskRow, slotCells: ReadonlySet<number>): Promise<TaskRow> {
  const clean = cleanRowForTemplate(row)
  for (const cell of clean.cells) {
    if (slotCells.has(cell.cellIndex)) {
      cell.inputData = ''
      cell.mediaFiles = []
    } else if (!BARE_CELLS.includes(cell.moduleKey)) cell.mediaFiles = await copyMediaList(assets, cell.mediaFiles)
  }
  return clean
}

export function embedStyle(styles: readonly StylePreset[], id: string): StylePreset | undefined {
  const s = findStyle(styles, id)
  if (!s) return undefined
  return { id: s.id, name: s.name, suffix: s.suffix, ...(s.prefix ? { prefix: s.prefix } : {}), ...(s.hint ? { hint: s.hint } : {}) }
}

export function embedStyles(styles: readonly StylePreset[], ids: readonly string[]): StylePreset[] {
  return [...new Set(ids.filter((id) => id))].map((id) => embedStyle(styles, id)).filter((s): s is StylePreset => !!s)
}

/** Copies the example of every image slot input and points it at the copy. */
export async function copyExamples(assets: TemplateAsset[], inputs: TemplateInput[]): Promise<void> {
  for (const input of inputs) {
    if (input.type !== 'image' || !input.example) continue
    input.example = (await copyTemplateAsset(assets, input.example)).path
  }
}

export interface BuildArgs {
  name: string
  summary: string
  coverSrc: string | null | undefined
  slots: SlotChoice[]
}

export function basePack(
  args: BuildArgs,
  kind: TemplatePack['kind'],
  now = Date.now(),
): Pick<TemplatePack, 'version' | 'id' | 'name' | 'summary' | 'kind' | 'createdAt' | 'updatedAt'> {
  return {
    version: 1,
    id: makeId('tpk'),
    name: chars(args.name.trim(), 30),
    summary: chars(args.summary.trim(), 120),
    kind,
    createdAt: now,
    updatedAt: now,
  }
}

export async function buildGridTemplate(row: TaskRow, styles: readonly StylePreset[], args: BuildArgs): Promise<TemplatePack> {
  const candidates = rowSlotCandidates(row)
  const errors = validateGridTemplate(row, args)
  if (errors.length > 0) throw new TemplatePackError(errors)
  const assets: TemplateAsset[] = []
  const inputs = buildTemplateInputs(candidates, args.slots)
  const slotCells = new Set(inputs.map((i) => (i.bind.target === 'row-cell' ? i.bind.cellIndex : -1)))
  const clean = await embedRow(assets, row, slotCells)
  const embeddedStyles = embedStyles(styles, clean.cells.filter((c) => c.moduleKey === 'style-select').map((c) => c.styleId))
  const cover = args.coverSrc ? (await copyTemplateAsset(assets, args.coverSrc)).path : undefined
  await copyExamples(assets, inputs)
  return {
    ...basePack(args, 'grid'),
    origin: { kind: 'grid', sourceId: row.id, sourceName: row.name || saveTexts.untitledRow },
    inputs,
    workflow: { row: clean },
    assets,
    embeddedRows: [cloneData(clean)],
    embeddedStyles,
    embeddedTemplates: [],
    engine: { nodeTypes: [], minApp: APP_VERSION },
    flags: { confirmAutoPass: false, maxDelaySec: 0, networkNodes: clean.cells.filter((c) => c.moduleType === 'ai').length },
    ...(cover ? { cover } : {}),
  }
}

export async function buildStudioTemplate(
  draft: StudioDraft,
  styles: readonly StylePreset[],
  originId: string,
  originName: string,
  args: BuildArgs,
): Promise<TemplatePack> {
  const candidates = draftSlotCandidates(draft)
  const errors = validateStudioTemplate(draft, args)
  if (errors.length > 0) throw new TemplatePackError(errors)
  const assets: TemplateAsset[] = []
  const copy = cloneData(draft)
  const inputs = buildTemplateInputs(candidates, args.slots)
  const slot = (field: string) => inputs.some((i) => i.bind.target === 'studio' && i.bind.field === field)
  if (slot('prompt')) copy.prompt = ''
  copy.refs = slot('refs') ? [] : await copyMediaList(assets, copy.refs)
  const embeddedStyles = embedStyles(styles, [copy.styleId])
  const cover = args.coverSrc ? (await copyTemplateAsset(assets, args.coverSrc)).path : undefined
  await copyExamples(assets, inputs)
  return {
    ...basePack(args, 'studio'),
    origin: { kind: 'studio', sourceId: originId || 'studio', sourceName: originName || saveTexts.studioOrigin },
    inputs,
    workflow: { draft: copy },
    assets,
    embeddedRows: [],
    embeddedStyles,
    embeddedTemplates: [],
    engine: { nodeTypes: [], minApp: APP_VERSION },
    flags: { confirmAutoPass: false, maxDelaySec: 0, networkNodes: 1 },
    ...(cover ? { cover } : {}),
  }
}
