// Running a template: which models its steps use, whether this build can run it, the
// filling of a fresh copy of its workflow with the answers, and the run of one job
// (a canvas on the canvas engine, grid and studio as one queue task each).
import { requireVerifiedEmail } from '@/service/account'
import { applyStyle, findStyle, mergeStyles } from '@/brand/store'
import { appendHistory, makeHistoryId } from '@/files/history'
import { saveGeneratedImage } from '@/files/saver'
import { runGraph, type GraphCtx, type GraphDoc, type RunCallbacks, type RunHandle } from '@/canvas/engine'
import { findModel } from '@/models/catalog'
import { requireRelayChannel } from '@/models/channels'
import { clampImageParams, imageCapsOf } from '@/models/sizing'
import { taskQueue, type QueueTask } from '@/models/task-queue'
import type { ModelCatalog, ModelEntry, ModelMode, StylePreset } from '@/models/types'
import { aiModeOf, copyTaskRow, type TaskRow } from '@/workbench/grid'
import { RowRunError, runRow, sourcesOf, type RowHistoryItem } from '@/workbench/grid-run'
import { cloneData } from '@/platform/clone'
import { runStudioDraft } from '@/workbench/studio'
import type { StudioDraft } from '@/workbench/types'
import { isKnownNodeType, nodeLabel, templateDoc, type TemplateRunContext } from './canvas'
import { APP_VERSION, mimeOfExtension } from './save'
import { runTexts } from './texts'
import {
  workflowDoc,
  workflowDraft,
  workflowRow,
  type AnswerImage,
  type ModelChoice,
  type TemplateAnswer,
  type TemplateAnswers,
  type TemplatePack,
  type TemplateRunResult,
} from './types'

export type { TemplateRunContext }

export interface ModelStep {
  key: string
  label: string
  mode: ModelMode
  vendor: string
  model: string
  needsRefs: boolean
  status: 'override' | 'ok' | 'swapped' | 'missing'
  use?: ModelChoice
}

type Catalog = Pick<ModelCatalog, 'models'>
type BareStep = Omit<ModelStep, 'status' | 'use'>

const cfg = (v: unknown) => (typeof v === 'string' ? v.trim() : '')

function canvasModelSteps(doc: GraphDoc): BareStep[] {
  return doc.nodes
    .filter((n) => (n.type === 'ai.image' || n.type === 'ai.text') && cfg(n.config.vendor) && cfg(n.config.model))
    .map((n) => {
      const mode: ModelMode = n.type === 'ai.image' ? 'image' : 'text'
      return {
        key: `node:${n.id}`,
        label: nodeLabel(n) || (mode === 'image' ? runTexts.imageStep : runTexts.textStep),
        mode,
        vendor: cfg(n.config.vendor),
        model: cfg(n.config.model),
        needsRefs: mode === 'image' && doc.edges.some((e) => e.to.node === n.id && e.to.port === 'refs'),
      }
    })
}

function modelSteps(pack: TemplatePack): BareStep[] {
  if (workflowDoc(pack)) {
    const doc = templateDoc(workflowDoc(pack))
    return doc ? canvasModelSteps(doc) : []
  }
  const row = workflowRow(pack)
  if (row) {
    return row.cells
      .filter((c) => c.moduleType === 'ai' && c.vendor.trim() && c.model.trim())
      .map((c) => {
        const mode = aiModeOf(c.moduleKey)
        const needsRefs = mode === 'image' && sourcesOf(c, row.cells).some((i) => row.cells[i]?.moduleKey.startsWith('image-'))
        return { key: `cell:${row.id}:${c.cellIndex}`, label: `${row.name} · ${c.moduleName}`, mode, vendor: c.vendor, model: c.model, needsRefs }
      })
  }
  const draft = workflowDraft(pack)
  if (!draft || !draft.vendor.trim() || !draft.model.trim()) return []
  const bindsRefs = pack.inputs.some((i) => i.bind.target === 'studio' && i.bind.field === 'refs')
  return [
    {
      key: 'studio',
      label: runTexts.imageStep,
      mode: 'image',
      vendor: draft.vendor,
      model: draft.model,
      needsRefs: draft.refs.length > 0 || bindsRefs,
    },
  ]
}

export function modelFits(entry: ModelEntry | undefined, step: Pick<ModelStep, 'mode' | 'needsRefs'>): boolean {
  if (!entry || entry.mode !== step.mode) return false
  if (step.mode === 'text') return true
  const refs = imageCapsOf(entry).refs
  return step.needsRefs ? refs !== 'none' : refs !== 'required'
}

export function resolveTemplateModels(
  pack: TemplatePack,
  catalog: Catalog,
  overrides: Record<string, ModelChoice> | undefined,
): ModelStep[] {
  const vendors = [...new Set(catalog.models.map((m) => m.vendor))]
  return modelSteps(pack).map((step) => {
    const fits = (vendor: string, model: string) => modelFits(findModel(catalog, vendor, step.mode, model), step)
    const o = overrides?.[step.key]
    if (o && fits(o.vendor, o.model)) return { ...step, status: 'override', use: { vendor: o.vendor, model: o.model } }
    if (fits(step.vendor, step.model)) return { ...step, status: 'ok', use: { vendor: step.vendor, model: step.model } }
    for (const vendor of [step.vendor, ...vendors.filter((v) => v !== step.vendor)]) {
      const m = catalog.models.find((e) => e.vendor === vendor && modelFits(e, step))
      if (m) return { ...step, status: 'swapped', use: { vendor: m.vendor, model: m.id } }
    }
    return { ...step, status: 'missing' }
  })
}

export function modelChoicesOf(steps: readonly ModelStep[]): Record<string, ModelChoice> {
  const out: Record<string, ModelChoice> = {}
  for (const s of steps) if (s.use) out[s.key] = { ...s.use }
  return out
}

/** Compares dotted versions part by part; parts that are no number count 0. */
export function compareVersions(a: string, b: string): number {
  const pa = a.split('.').map((p) => Number.parseInt(p, 10) || 0)
  const pb = b.split('.').map((p) => Number.parseInt(p, 10) || 0)
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const d = (pa[i] ?? 0) - (pb[i] ?? 0)
    if (d !== 0) return d < 0 ? -1 : 1
  }
  return 0
}

export function templateRunnable(pack: Pick<TemplatePack, 'engine'>): boolean {
  const min = (pack.engine?.minApp ?? '').trim()
  if (min && compareVersions(min, APP_VERSION) > 0) return false
  return (pack.engine?.nodeTypes ?? []).every((t) => !t || isKnownNodeType(t))
}

// ---------- filling ----------

export function textValues(answer: TemplateAnswer | undefined, list: boolean): string[] {
  if (answer === undefined) return []
  if (Array.isArray(answer)) {
    return (answer as unknown[]).filter((v): v is string => typeof v === 'string').map((v) => v.trim()).filter((v) => v !== '')
  }
  if (list) return answer.split(/\r?\n/).map((l) => l.trim()).filter((l) => l !== '')
  return answer.trim() ? [answer] : []
}

export function imageValues(answer: TemplateAnswer | undefined): AnswerImage[] {
  if (!Array.isArray(answer)) return []
  return answer.filter((a): a is AnswerImage => typeof a === 'object' && a !== null && typeof a.path === 'string' && a.path !== '')
}

export function joinExtra(text: string, extra: string): string {
  return [text.trim(), extra.trim()].filter((t) => t !== '').join('\n')
}

export interface FilledWorkflow {
  doc?: GraphDoc
  rows: TaskRow[]
  draft?: StudioDraft
}

function fitCell(row: TaskRow, models: Record<string, ModelChoice>, catalog: Catalog): void {
  for (const cell of row.cells) {
    if (cell.moduleType !== 'ai') continue
    const choice = models[`cell:${row.id}:${cell.cellIndex}`]
    if (!choice) continue
    cell.vendor = choice.vendor
    cell.model = choice.model
    const mode = aiModeOf(cell.moduleKey)
    if (mode !== 'image') continue
    const hasRefs = cell.mediaFiles.length > 0 || sourcesOf(cell, row.cells).some((i) => row.cells[i]?.moduleKey.startsWith('image-'))
    Object.assign(cell, clampImageParams(cell, imageCapsOf(findModel(catalog, choice.vendor, 'image', choice.model), { hasRefs })))
  }
}

function fitNodes(doc: GraphDoc, models: Record<string, ModelChoice>, catalog: Catalog): void {
  const steps = new Map(canvasModelSteps(doc).map((s) => [s.key, s]))
  for (const node of doc.nodes) {
    if (node.type !== 'ai.image' && node.type !== 'ai.text') continue
    const choice = models[`node:${node.id}`]
    if (!choice) continue
    node.config.vendor = choice.vendor
    node.config.model = choice.model
    if (node.type !== 'ai.image') continue
    const hasRefs = steps.get(`node:${node.id}`)?.needsRefs ?? doc.edges.some((e) => e.to.node === node.id && e.to.port === 'refs')
    const params = { aspectRatio: cfg(node.config.aspectRatio), imageResolution: cfg(node.config.imageResolution), imageQuality: cfg(node.config.imageQuality) }
    Object.assign(node.config, clampImageParams(params, imageCapsOf(findModel(catalog, choice.vendor, 'image', choice.model), { hasRefs })))
  }
}

const TEXT_CELL_KEYS = ['text-input-single', 'text-input-multi']

/** The answers filled into a fresh copy of the workflow; the template is never changed. */
export function fillTemplateWorkflow(
  pack: TemplatePack,
  answers: TemplateAnswers,
  extraPrompt: string,
  models: Record<string, ModelChoice>,
  catalog: ModelCatalog,
): FilledWorkflow {
  const stored = workflowDoc(pack)
  const doc = stored ? templateDoc(stored) : undefined
  if (stored && !doc) throw new Error(runTexts.cannotRun)
  const row = workflowRow(pack)
  const rows = doc ? (pack.embeddedRows ?? []).map(copyTaskRow) : row ? [copyTaskRow(row)] : []
  const sourceDraft = workflowDraft(pack)
  const draft = sourceDraft ? cloneData(sourceDraft) : undefined
  const nodeOf = (id: string) => doc?.nodes.find((n) => n.id === id)
  const cellOf = (rowId: string, index: number) => rows.find((r) => r.id === rowId)?.cells.find((c) => c.cellIndex === index)
  for (const input of pack.inputs) {
    const answer = answers[input.id]
    const bind = input.bind
    if (input.type === 'text') {
      const values = textValues(answer, input.list)
      if (input.required && values.length === 0) throw new Error(runTexts.notFilled(input.label))
      const joined = input.list ? values.join('\n') : (values[0] ?? '')
      if (bind.target === 'row-cell') {
        const cell = cellOf(bind.rowId, bind.cellIndex)
        if (cell) cell.inputData = values.join('\n')
      } else if (bind.target === 'node') {
        const node = nodeOf(bind.nodeId)
        if (node) node.config.value = joined
      } else if (bind.target === 'studio' && bind.field === 'prompt' && draft) draft.prompt = joined
    } else {
      let images = imageValues(answer)
      if (input.required && images.length === 0) throw new Error(runTexts.notFilled(input.label))
      if (!input.list) images = images.slice(0, 1)
      const files = images.map((i) => ({ name: i.name, path: i.path, mimeType: i.mimeType, dataUrl: '' }))
      if (bind.target === 'row-cell') {
        const cell = cellOf(bind.rowId, bind.cellIndex)
        if (cell) cell.mediaFiles = files
      } else if (bind.target === 'node') {
        const node = nodeOf(bind.nodeId)
        if (node) node.config.files = images.map((i) => ({ name: i.name, path: i.path, mimeType: i.mimeType }))
      } else if (bind.target === 'studio' && bind.field === 'refs' && draft) draft.refs = files
    }
  }
  if (extraPrompt.trim()) {
    const textNode = doc?.nodes.find((n) => n.type === 'input.text')
    if (draft) draft.prompt = joinExtra(draft.prompt, extraPrompt)
    else if (textNode) textNode.config.value = joinExtra(cfg(textNode.config.value), extraPrompt)
    else {
      const cell = rows[0]?.cells.find((c) => TEXT_CELL_KEYS.includes(c.moduleKey))
      if (cell) cell.inputData = joinExtra(cell.inputData.split(/\r?\n/).join('\n'), extraPrompt)
    }
  }
  if (draft && models.studio) {
    draft.vendor = models.studio.vendor
    draft.model = models.studio.model
    const entry = findModel(catalog, draft.vendor, 'image', draft.model)
    Object.assign(draft, clampImageParams(draft, imageCapsOf(entry, { hasRefs: draft.mode === 'reference' && draft.refs.length > 0 })))
  }
  if (doc) fitNodes(doc, models, catalog)
  for (const r of rows) fitCell(r, models, catalog)
  return { rows, ...(doc ? { doc } : {}), ...(draft ? { draft } : {}) }
}

export function clampCopies(copies: unknown): number {
  const n = typeof copies === 'number' ? copies : Number(copies)
  if (!Number.isFinite(n)) return 1
  return Math.min(4, Math.max(1, Math.round(n)))
}

export function expandBatch(answers: TemplateAnswers, batchInputId: string | null | undefined, copies: unknown): TemplateAnswers[] {
  const n = clampCopies(copies)
  const batch = batchInputId ? answers[batchInputId] : undefined
  const sets =
    batchInputId && Array.isArray(batch) && batch.length > 0
      ? batch.map((img) => ({ ...answers, [batchInputId]: [img] }))
      : [answers]
  return sets.flatMap((s) => Array.from({ length: n }, () => cloneData(s)))
}

// ---------- running ----------

export interface TemplateRunHandle {
  cancel(): void
  promise: Promise<TemplateRunResult>
}

export function templateStyles(pack: Pick<TemplatePack, 'embeddedStyles'>, styles: readonly StylePreset[]): StylePreset[] {
  return mergeStyles(pack.embeddedStyles ?? [], styles)
}

/** Resolves when the queue task ends; a failed or cancelled task rejects with its text. */
export function waitQueueTask(id: string): Promise<QueueTask> {
  return new Promise((resolve, reject) => {
    const sub: { stop?: () => void; done: boolean } = { done: false }
    const check = (tasks: QueueTask[]) => {
      const t = tasks.find((x) => x.id === id)
      if (!t || sub.done || (t.status !== 'succeeded' && t.status !== 'failed' && t.status !== 'cancelled')) return
      sub.done = true
      sub.stop?.()
      if (t.status === 'succeeded') resolve(t)
      else reject(new Error(t.error || (t.status === 'cancelled' ? runTexts.cancelled : runTexts.failed)))
    }
    sub.stop = taskQueue.subscribe(check)
    if (sub.done) sub.stop()
  })
}

async function record(pack: TemplatePack, items: readonly (RowHistoryItem | { kind: 'image'; path: string })[]): Promise<void> {
  for (const item of items) {
    await appendHistory({
      id: makeHistoryId('tpl'),
      kind: item.kind,
      title: pack.name,
      createdAt: Date.now(),
      ...(item.kind === 'image' ? { resultPath: item.path } : { resultText: item.text }),
      source: 'template',
    }).catch(() => undefined)
  }
}

function gridResults(row: TaskRow): TemplateRunResult {
  const out: TemplateRunResult = { images: [], texts: [] }
  for (const c of row.cells) {
    if (c.moduleKey === 'output-image') {
      for (const f of c.mediaFiles) if (f.path) out.images.push({ kind: 'image', path: f.path, mimeType: f.mimeType || mimeOfExtension(f.path) })
    } else if (c.moduleKey === 'output-text') {
      for (const v of c.inputData.split(/\n{2,}/)) if (v.trim()) out.texts.push({ kind: 'text', value: v.trim() })
    }
  }
  return out
}

/** The canvas engine's context for a template run: the template's own styles, prompts and rows. */
export function templateGraphCtx(pack: TemplatePack, rows: readonly TaskRow[], ctx: TemplateRunContext): GraphCtx {
  return {
    catalog: ctx.catalog,
    styles: templateStyles(pack, ctx.styles),
    templates: pack.embeddedTemplates ?? [],
    rows,
    webhooks: ctx.webhooks,
    graphs: [],
    brands: ctx.brands.items,
  }
}

export function runTemplate(
  pack: TemplatePack,
  answers: TemplateAnswers,
  ctx: TemplateRunContext,
  callbacks: RunCallbacks,
  extraPrompt: string,
  models: Record<string, ModelChoice>,
): TemplateRunHandle | RunHandle {
  if (workflowDoc(pack)) {
    const filled = fillTemplateWorkflow(pack, answers, extraPrompt, models, ctx.catalog)
    if (!filled.doc) throw new Error(runTexts.cannotRun)
    // A template run is not a run of the canvas it was saved from: that canvas keeps its last run.
    return runGraph(filled.doc, templateGraphCtx(pack, filled.rows, ctx), callbacks, {
      autoApprove: true,
      ignoreCache: true,
      historySource: 'template',
      keepLastRun: false,
    })
  }
  let cancelled = false
  let taskId = ''
  const title = pack.name || runTexts.templateTitle
  const promise = (async (): Promise<TemplateRunResult> => {
    await requireVerifiedEmail()
    await requireRelayChannel()
    if (cancelled) throw new Error(runTexts.cancelled)
    const filled = fillTemplateWorkflow(pack, answers, extraPrompt, models, ctx.catalog)
    const styles = templateStyles(pack, ctx.styles)
    let result: TemplateRunResult = { images: [], texts: [] }
    if (pack.kind === 'grid') {
      const row = filled.rows[0]
      if (!row) throw new Error(runTexts.noRow)
      taskId = taskQueue.enqueue({
        kind: 'workflow',
        title,
        run: async (signal) => {
          try {
            const out = await runRow(row, ctx.catalog, saveGeneratedImage, { signal, styles })
            row.cells = out.cells
            await record(pack, out.history)
            const last = out.history.at(-1)
            return last ? (last.kind === 'image' ? { resultPath: last.path } : { resultText: last.text }) : {}
          } catch (e) {
            if (e instanceof RowRunError) {
              row.cells = e.cells
              await record(pack, e.history)
            }
            throw e
          }
        },
      })
      if (cancelled) taskQueue.cancel(taskId)
      await waitQueueTask(taskId)
      result = gridResults(row)
    } else {
      const draft = filled.draft
      if (!draft) throw new Error(runTexts.noDraft)
      draft.prompt = applyStyle(draft.prompt, findStyle(styles, draft.styleId))
      taskId = taskQueue.enqueue({
        kind: 'image',
        title,
        run: async (signal) => {
          const { path } = await runStudioDraft(draft, ctx.catalog, saveGeneratedImage, { signal })
          await record(pack, [{ kind: 'image', path }])
          return { resultPath: path }
        },
      })
      if (cancelled) taskQueue.cancel(taskId)
      const task = await waitQueueTask(taskId)
      if (task.resultPath) result.images.push({ kind: 'image', path: task.resultPath, mimeType: mimeOfExtension(task.resultPath) })
    }
    return result
  })()
  return {
    cancel() {
      cancelled = true
      if (taskId) taskQueue.cancel(taskId)
    },
    promise,
  }
}

