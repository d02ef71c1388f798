// The studio: one draft, its generation runs on the task queue and the results they
// left, kept in studio.json (written 400 ms after the last change).
import { requireVerifiedEmail } from '@/service/account'
import { composePrompt, findStyle, type StylePreset } from '@/brand/store'
import { readAppDataFile } from '@/files/commands'
import { cloneData } from '@/platform/clone'
import { fileKindOf, makeId } from '@/files/media'
import type { SavedImage, SaverInput } from '@/files/saver'
import { findModel } from '@/models/catalog'
import { requireRelayChannel } from '@/models/channels'
import { getProviderAdapter } from '@/models/providers'
import { operationTexts } from '@/models/texts'
import { clampImageParams, imageCapsOf, refsProblem } from '@/models/sizing'
import type { InlineImage, ModelCatalog, ModelEntry } from '@/models/types'
import type { DraftMode } from './picker'
import { studioErrors, studioTexts } from './texts'
import type { MediaFile, StudioDraft, StudioFile, StudioResult } from './types'

export const STUDIO_FILE = 'studio.json'
export const STUDIO_REFS_DIR = 'refs'
export const MAX_STUDIO_REFS = 3
export const MAX_STUDIO_RESULTS = 100
export const MAX_STUDIO_COUNT = 4
export const TITLE_CHARS = 30

export type ImageSaver = (result: SaverInput) => Promise<Pick<SavedImage, 'path'>>

type Rec = Record<string, unknown>

const isRec = (v: unknown): v is Rec => typeof v === 'object' && v !== null && !Array.isArray(v)
const str = (v: unknown): string => (typeof v === 'string' ? v : '')

export function defaultStudioDraft(): StudioDraft {
  return {
    mode: 'text',
    prompt: '',
    styleId: '',
    vendor: '',
    model: '',
    aspectRatio: '',
    imageResolution: '',
    imageQuality: '',
    refs: [],
    count: 1,
    brandKitId: '',
  }
}

export function normalizeMediaFiles(value: unknown): MediaFile[] {
  if (!Array.isArray(value)) return []
  const out: MediaFile[] = []
  for (const raw of value) {
    if (!isRec(raw)) continue
    const path = str(raw.path).trim()
    const dataUrl = path ? '' : str(raw.dataUrl)
    const text = typeof raw.text === 'string' ? raw.text : undefined
    if (!path && !dataUrl && text === undefined) continue
    const file: MediaFile = { name: str(raw.name), dataUrl, path, mimeType: str(raw.mimeType) }
    if (text !== undefined) file.text = text
    out.push(file)
  }
  return out
}

const mode = (v: unknown): DraftMode => (v === 'reference' ? 'reference' : 'text')

export function clampCount(v: unknown): number {
  const n = typeof v === 'number' && Number.isFinite(v) ? Math.round(v) : 1
  return Math.min(MAX_STUDIO_COUNT, Math.max(1, n))
}

function settingsOf(raw: Rec) {
  return {
    mode: mode(raw.mode),
    styleId: str(raw.styleId),
    vendor: str(raw.vendor),
    model: str(raw.model),
    aspectRatio: str(raw.aspectRatio),
    imageResolution: str(raw.imageResolution),
    imageQuality: str(raw.imageQuality),
    refs: normalizeMediaFiles(raw.refs).slice(0, MAX_STUDIO_REFS),
  }
}

export function normalizeStudioFile(value: unknown): StudioFile {
  if (!isRec(value)) throw new Error('not a record')
  const d = isRec(value.draft) ? value.draft : {}
  const draft: StudioDraft = {
    ...settingsOf(d),
    prompt: str(d.prompt),
    count: clampCount(d.count),
    brandKitId: str(d.brandKitId),
  }
  const results: StudioResult[] = []
  const ids = new Set<string>()
  for (const raw of Array.isArray(value.results) ? value.results : []) {
    if (!isRec(raw) || results.length >= MAX_STUDIO_RESULTS) continue
    const path = str(raw.path).trim()
    const id = str(raw.id)
    if (!path || !id || ids.has(id)) continue
    ids.add(id)
    results.push({
      ...settingsOf(raw),
      id,
      createdAt: typeof raw.createdAt === 'number' && Number.isFinite(raw.createdAt) ? raw.createdAt : 0,
      rawPrompt: str(raw.rawPrompt),
      brandNote: str(raw.brandNote),
      path,
    })
  }
  return { version: 1, draft, results }
}

export function emptyStudioFile(): StudioFile {
  return { version: 1, draft: defaultStudioDraft(), results: [] }
}

// ---------- running a draft ----------

export function draftModel(draft: Pick<StudioDraft, 'vendor' | 'model'>, catalog: Pick<ModelCatalog, 'models'>): ModelEntry | undefined {
  return draft.model ? findModel(catalog, draft.vendor, 'image', draft.model) : undefined
}

/** The first reason the draft cannot run, or "": the checks of runStudioDraft, in its order. */
export function studioDraftProblem(draft: StudioDraft, catalog: Pick<ModelCatalog, 'models'>): string {
  const entry = draftModel(draft, catalog)
  if (!entry) return studioErrors.modelNotListed
  if (draft.mode === 'text' && !draft.prompt.trim()) return studioErrors.noPrompt
  const refs = draft.mode === 'reference' ? draft.refs : []
  if (draft.mode === 'reference' && refs.length === 0) return studioErrors.noRefs
  return refsProblem(imageCapsOf(entry, { hasRefs: refs.length > 0 }), refs.length)
}

export async function inlineImage(file: MediaFile): Promise<InlineImage> {
  if (file.path) return { b64: await readAppDataFile(file.path), mimeType: file.mimeType || undefined }
  return { b64: file.dataUrl, mimeType: file.mimeType || undefined }
}

/** One image of `entry` for the prompt, with parameters fitted to the model, saved by `saver`. */
export async function generateImageWith(
  entry: ModelEntry,
  req: { prompt: string; refs: readonly MediaFile[]; aspectRatio?: string; imageResolution?: string; imageQuality?: string },
  saver: ImageSaver,
  signal?: AbortSignal,
): Promise<string> {
  const params = clampImageParams(req, imageCapsOf(entry, { hasRefs: req.refs.length > 0 }))
  const adapter = getProviderAdapter(entry.providerKind)
  if (!adapter.generateImage) throw new Error(operationTexts.noImage)
  const referenceImages = await Promise.all(req.refs.map(inlineImage))
  const result = await adapter.generateImage(
    {
      model: entry.requestModel || entry.id,
      prompt: req.prompt.trim(),
      aspectRatio: params.aspectRatio,
      imageResolution: params.imageResolution,
      imageQuality: params.imageQuality,
      ...(entry.requestModel ? { requestModel: entry.requestModel } : {}),
      ...(entry.apiPath ? { apiPath: entry.apiPath } : {}),
      ...(referenceImages.length > 0 ? { referenceImages } : {}),
    },
    { signal },
  )
  signal?.throwIfAborted()
  return (await saver(result)).path
}

/**
 * Generates one image of the draft and answers where the saver put it. The prompt is
 * sent as it stands: callers pass one with the kit's note and the style applied.
 */
export async function runStudioDraft(
  draft: StudioDraft,
  catalog: Pick<ModelCatalog, 'models'>,
  saver: ImageSaver,
  opts: { signal?: AbortSignal } = {},
): Promise<{ path: string }> {
  const problem = studioDraftProblem(draft, catalog)
  if (problem) throw new Error(problem)
  const entry = draftModel(draft, catalog) as ModelEntry
  const refs = draft.mode === 'reference' ? draft.refs : []
  return { path: await generateImageWith(entry, { ...draft, refs }, saver, opts.signal) }
}

// ---------- generating ----------

export function cutTitle(text: string, fallback = ''): string {
  const t = text.trim().replace(/\s+/g, ' ')
  return t ? [...t].slice(0, TITLE_CHARS).join('') : fallback
}

export interface GenerationPlan {
  /** What each task sends. */
  prompt: string
  result: Omit<StudioResult, 'id' | 'createdAt' | 'path'>
  draft: StudioDraft
  count: number
}

/**
 * Checks e-mail and channel, then the draft, and answers what each of `count` tasks runs:
 * the raw prompt with the kit's note on the next line, trimmed, with the style applied.
 */
export async function planGeneration(
  draft: StudioDraft,
  catalog: Pick<ModelCatalog, 'models'>,
  styles: readonly StylePreset[],
  brandNote: string,
): Promise<GenerationPlan> {
  await requireVerifiedEmail()
  await requireRelayChannel()
  const problem = studioDraftProblem(draft, catalog)
  if (problem) throw new Error(problem)
  const prompt = composePrompt(draft.prompt, brandNote, findStyle(styles, draft.styleId))
  const refs = draft.mode === 'reference' ? cloneData(draft.refs) : []
  return {
    prompt,
    count: clampCount(draft.count),
    draft: { ...cloneData(draft), prompt, refs },
    result: {
      rawPrompt: draft.prompt,
      brandNote,
      mode: draft.mode,
      styleId: draft.styleId,
      vendor: draft.vendor,
      model: draft.model,
      aspectRatio: draft.aspectRatio,
      imageResolution: draft.imageResolution,
      imageQuality: draft.imageQuality,
      refs,
    },
  }
}

export function newStudioResult(plan: GenerationPlan, path: string, now = Date.now()): StudioResult {
  return { ...cloneData(plan.result), id: makeId('studio'), createdAt: now, path }
}

export function historyTitleOf(result: Pick<StudioResult, 'rawPrompt'>): string {
  return cutTitle(result.rawPrompt, studioTexts.untitled)
}

/** A ref must be an image; the list holds at most 3. */
export function refProblem(files: readonly MediaFile[], adding: Pick<MediaFile, 'name' | 'mimeType'>): string {
  if (fileKindOf(adding) !== 'image') return studioTexts.refNotImage(adding.name)
  if (files.length >= MAX_STUDIO_REFS) return studioTexts.refsTooMany
  return ''
}

// ---------- save as template ----------

export interface StudioTemplateSource {
  source: 'studio'
  draft: StudioDraft
  styles: StylePreset[]
  covers: { kind: 'image'; path: string }[]
  originId: string
  originName: string
}

/** What the save-as-template sheet is opened with for one result. */
export function studioTemplateSource(result: StudioResult, styles: readonly StylePreset[]): StudioTemplateSource {
  const refs = result.mode === 'reference' ? cloneData(result.refs) : []
  return {
    source: 'studio',
    draft: {
      mode: result.mode,
      prompt: `${result.rawPrompt}\n${result.brandNote}`.trim(),
      styleId: result.styleId,
      vendor: result.vendor,
      model: result.model,
      aspectRatio: result.aspectRatio,
      imageResolution: result.imageResolution,
      imageQuality: result.imageQuality,
      refs,
      count: 1,
      brandKitId: '',
    },
    styles: [...styles],
    covers: [{ kind: 'image', path: result.path }],
    originId: result.id,
    originName: cutTitle(result.rawPrompt, studioTexts.untitled),
  }
}
