// What the run view works out: a job's preview, its result cards, the models banner
// and the run bar's blocking message.
import { applyStyle, findStyle } from '@/brand/store'
import { findModel, groupModelsByVendor, modelDisplayName } from '@/models/catalog'
import type { ModelCatalog, StylePreset } from '@/models/types'
import type { TaskRow } from '@/workbench/grid'
import { imageModelGroups, type PickerGroup } from '@/workbench/picker'
import type { GraphDoc } from '@/canvas/engine'
import type { TemplateJob } from './jobs'
import { fillTemplateWorkflow, resolveTemplateModels, templateRunnable, textValues, imageValues, type FilledWorkflow, type ModelStep } from './run'
import { detailTexts, listTexts } from './texts'
import type { ModelChoice, TemplateAnswers, TemplateInput, TemplatePack } from './types'

export const MAX_BATCH = 20

export interface JobPreview {
  mode: 'reference' | 'text'
  vendor: string
  model: string
  aspectRatio: string
  imageResolution: string
  imageQuality: string
  rawPrompt: string
  finalPrompt: string
  styleId: string
  refPaths: string[]
}

export const emptyPreview = (): JobPreview => ({
  mode: 'text',
  vendor: '',
  model: '',
  aspectRatio: '1:1',
  imageResolution: '',
  imageQuality: '',
  rawPrompt: '',
  finalPrompt: '',
  styleId: '',
  refPaths: [],
})

function rowPreview(row: TaskRow): JobPreview {
  const ai = row.cells.find((c) => c.moduleKey === 'ai-image-generation') ?? row.cells.find((c) => c.moduleType === 'ai')
  const prompt = row.cells
    .filter((c) => c.moduleKey === 'text-input-single' || c.moduleKey === 'text-input-multi')
    .map((c) => c.inputData)
    .filter((v) => v.trim() !== '')
    .join('\n')
  const refPaths = row.cells
    .filter((c) => c.moduleKey.startsWith('image-upload') || c.moduleKey.startsWith('image-input'))
    .flatMap((c) => c.mediaFiles.map((f) => f.path).filter((p) => p))
  return {
    mode: refPaths.length > 0 ? 'reference' : 'text',
    vendor: ai?.vendor ?? '',
    model: ai?.model ?? '',
    aspectRatio: ai?.aspectRatio || '1:1',
    imageResolution: ai?.imageResolution ?? '',
    imageQuality: ai?.imageQuality ?? '',
    rawPrompt: prompt,
    finalPrompt: prompt,
    styleId: ai?.styleId ?? '',
    refPaths,
  }
}

/** The first image node's model and sizes, the first text input as both prompts, the first image input's files. */
function canvasPreview(doc: GraphDoc): JobPreview {
  const str = (v: unknown) => (typeof v === 'string' ? v : '')
  const ai = doc.nodes.find((n) => n.type === 'ai.image')?.config ?? {}
  const prompt = str(doc.nodes.find((n) => n.type === 'input.text')?.config.value)
  const files = doc.nodes.find((n) => n.type === 'input.image')?.config.files
  const refPaths = (Array.isArray(files) ? (files as { path?: unknown }[]) : []).map((f) => str(f?.path)).filter((p) => p)
  return {
    mode: refPaths.length > 0 ? 'reference' : 'text',
    vendor: str(ai.vendor),
    model: str(ai.model),
    aspectRatio: str(ai.aspectRatio) || '1:1',
    imageResolution: str(ai.imageResolution),
    imageQuality: str(ai.imageQuality),
    rawPrompt: prompt,
    finalPrompt: prompt,
    styleId: '',
    refPaths,
  }
}

export function jobPreview(
  pack: TemplatePack,
  job: Pick<TemplateJob, 'answers' | 'extraPrompt' | 'models'>,
  catalog: ModelCatalog,
  styles: readonly StylePreset[],
): JobPreview {
  let filled: FilledWorkflow
  try {
    filled = fillTemplateWorkflow(pack, job.answers, job.extraPrompt, job.models, catalog)
  } catch {
    return emptyPreview()
  }
  if (filled.draft) {
    const d = filled.draft
    return {
      mode: d.mode,
      vendor: d.vendor,
      model: d.model,
      aspectRatio: d.aspectRatio || '1:1',
      imageResolution: d.imageResolution,
      imageQuality: d.imageQuality,
      rawPrompt: d.prompt,
      finalPrompt: applyStyle(d.prompt, findStyle(styles, d.styleId)),
      styleId: d.styleId,
      refPaths: d.refs.map((r) => r.path).filter((p) => p),
    }
  }
  if (filled.doc) return canvasPreview(filled.doc)
  return filled.rows[0] ? rowPreview(filled.rows[0]) : emptyPreview()
}

export interface ResultCard {
  id: string
  jobId: string
  status: TemplateJob['status']
  path: string
  error: string
  createdAt: number
}

export function resultCards(job: TemplateJob): ResultCard[] {
  if (job.status === 'succeeded' && job.images.length > 0) {
    return job.images.map((img, i) => ({ id: `${job.id}-${i}`, jobId: job.id, status: 'succeeded', path: img.path, error: '', createdAt: job.createdAt }))
  }
  return [{ id: `${job.id}-0`, jobId: job.id, status: job.status, path: '', error: job.error, createdAt: job.createdAt }]
}

export function modelName(catalog: Pick<ModelCatalog, 'models'>, vendor: string, mode: 'image' | 'text', id: string): string {
  const m = findModel(catalog, vendor, mode, id)
  return m ? modelDisplayName(m, id) : id
}

/** The error or warning over the models section, or none. */
export function modelsBanner(steps: readonly ModelStep[], catalog: Pick<ModelCatalog, 'models'>): { tone: 'error' | 'warning'; text: string } | undefined {
  const missing = steps.filter((s) => s.status === 'missing')
  if (missing.length > 0) {
    const kind = missing.some((s) => s.mode === 'image' && s.needsRefs)
      ? detailTexts.kindRefImage
      : missing.some((s) => s.mode === 'image')
        ? detailTexts.kindImage
        : detailTexts.kindText
    return { tone: 'error', text: detailTexts.missingBanner(kind) }
  }
  const swapped = steps.filter((s) => s.status === 'swapped')
  if (swapped.length === 1) {
    const s = swapped[0]
    return {
      tone: 'warning',
      text: detailTexts.swappedOne(s.model, modelName(catalog, s.use!.vendor, s.mode, s.use!.model)),
    }
  }
  if (swapped.length > 1) return { tone: 'warning', text: detailTexts.swappedMany(swapped.length) }
  return undefined
}

export function runCount(answers: TemplateAnswers, batchInputId: string | null, copies: number): number {
  const batch = batchInputId ? imageValues(answers[batchInputId]).length : 0
  return (batch > 0 ? batch : 1) * copies
}

/** The first reason the run button is disabled, or "". */
export function runBlocker(
  pack: TemplatePack,
  steps: readonly ModelStep[],
  answers: TemplateAnswers,
  count: number,
  inFlight: number,
): string {
  if (!templateRunnable(pack)) return detailTexts.needsApp
  if (steps.some((s) => s.status === 'missing')) return detailTexts.noModels
  const empty = (i: TemplateInput) =>
    i.type === 'text' ? textValues(answers[i.id], i.list).length === 0 : imageValues(answers[i.id]).length === 0
  const first = pack.inputs.find((i) => i.required && empty(i))
  if (first) {
    if (first.type === 'image') return detailTexts.add(first.label)
    return first.options && first.options.length > 0 ? detailTexts.choose(first.label) : detailTexts.fill(first.label)
  }
  if (count > MAX_BATCH) return detailTexts.tooMany
  if (inFlight + count > MAX_BATCH) return detailTexts.busy
  return ''
}

/** How many images an image input may hold. */
export function imageLimit(input: Pick<TemplateInput, 'list' | 'id'>, batchInputId: string | null): number {
  return input.id === batchInputId || input.list ? 20 : 1
}

/** The list row's line of facts: kind, inputs, time, and what keeps it from running as saved. */
/** What the list says of a template, one fact each: its kind, its inputs, its time, and its problems. */
export function templateFacts(pack: TemplatePack, catalog: Pick<ModelCatalog, 'models'>): string[] {
  const time = new Date(pack.updatedAt).toLocaleString('zh-CN', { month: 'numeric', day: 'numeric', hour: '2-digit', minute: '2-digit' })
  const facts = [listTexts.kinds[pack.kind] ?? pack.kind, listTexts.inputs(pack.inputs.length), time]
  if (!templateRunnable(pack)) facts.push(listTexts.needsUpgrade)
  const steps = resolveTemplateModels(pack, catalog, pack.modelOverrides)
  if (steps.some((s) => s.status === 'missing')) facts.push(listTexts.missingModel)
  else if (steps.some((s) => s.status === 'swapped')) facts.push(listTexts.swappedModel)
  return facts
}

/** The picker's groups for a step: text models by vendor, or image models with why each cannot serve the step. */
export function stepPickerGroups(step: Pick<ModelStep, 'mode' | 'needsRefs'>, catalog: Pick<ModelCatalog, 'models'>): PickerGroup[] {
  if (step.mode === 'image') return imageModelGroups(catalog, step.needsRefs ? 'reference' : 'text')
  const texts = catalog.models.filter((m) => m.mode === 'text')
  return groupModelsByVendor({ models: texts }).map((g) => ({
    vendor: g.id,
    label: g.label,
    ...(g.icon ? { icon: g.icon } : {}),
    models: texts.filter((m) => m.vendor === g.id).map((m) => ({ model: m, reason: '' })),
  }))
}

/** The models step overrides after picking `choice` for `key` (or removing it). */
export function withOverride(
  overrides: Record<string, ModelChoice> | undefined,
  key: string,
  choice: ModelChoice | null,
): Record<string, ModelChoice> | undefined {
  const next = { ...(overrides ?? {}) }
  if (choice) next[key] = { ...choice }
  else delete next[key]
  return Object.keys(next).length > 0 ? next : undefined
}
