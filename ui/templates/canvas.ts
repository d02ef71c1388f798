// Canvas templates: the inputs of a canvas that can become slots, its checks and hints,
// the builder that stores a copy with every file in template-files, and what a run of
// the filled canvas gives back.
import type { BrandKitsFile } from '@/brand/store'
import {
  compileGraph,
  getNodeDef,
  isEndNode,
  normalizeGraph,
  type GraphCtx,
  type GraphDoc,
  type GraphNodeDoc,
  type RunRecord,
} from '@/canvas/engine'
import type { ModelCatalog, StylePreset } from '@/models/types'
import type { WebhookPublic } from '@/webhooks/types'
import type { TaskRow } from '@/workbench/grid'
import { cloneData } from '@/platform/clone'
import {
  APP_VERSION,
  basePack,
  buildTemplateInputs,
  cellCandidate,
  commonChecks,
  copyExamples,
  copyFileList,
  copyTemplateAsset,
  embedRow,
  embedStyles,
  imagesPreview,
  slotKey,
  textPreview,
  type BuildArgs,
  type FormFields,
  type SlotCandidate,
} from './save'
import { TemplatePackError } from './store'
import { checkTexts, hintTexts, runTexts, saveTexts } from './texts'
import type { InputBind, TemplateAsset, TemplateFlags, TemplatePack, TemplateRunResult } from './types'

export interface TemplateRunContext {
  catalog: ModelCatalog
  styles: StylePreset[]
  webhooks: WebhookPublic[]
  brands: BrandKitsFile
}

/** How a canvas run ended, as a template job takes it. */
export interface CanvasRunEnd {
  status: 'succeeded' | 'failed' | 'cancelled'
  result: TemplateRunResult
  /** The failure text; "" when the run did not fail with one. */
  error: string
}

const str = (v: unknown) => (typeof v === 'string' ? v : '')
const active = (doc: Pick<GraphDoc, 'nodes'>) => doc.nodes.filter((n) => !n.bypass)
const hasOutgoing = (doc: Pick<GraphDoc, 'edges'>, id: string) => doc.edges.some((e) => e.from.node === id)
const filesOf = (n: GraphNodeDoc): { name?: string; path?: string; mimeType?: string }[] =>
  Array.isArray(n.config.files) ? (n.config.files as { name?: string; path?: string; mimeType?: string }[]) : []

/** The stored canvas in its normal form, whatever a market pack or an old file holds. */
export function templateDoc(doc: unknown): GraphDoc | undefined {
  return normalizeGraph(cloneData(doc), '') ?? undefined
}

/**
 * The slot candidates of a canvas, in node order, bypassed nodes skipped. A row that two
 * row nodes name gives its cells once: both nodes run the one embedded copy.
 */
export function canvasSlotCandidates(doc: GraphDoc, ctx: Pick<GraphCtx, 'rows'>): SlotCandidate[] {
  const out: SlotCandidate[] = []
  const rowsSeen = new Set<string>()
  for (const node of active(doc)) {
    const wired = hasOutgoing(doc, node.id)
    const bind: InputBind = { target: 'node', nodeId: node.id }
    if (node.type === 'input.text') {
      const source = node.title.trim() || saveTexts.textSource
      const value = str(node.config.value)
      out.push({
        key: slotKey(bind),
        source,
        type: 'text',
        list: node.config.multiline === true,
        defaultLabel: source,
        defaultSelected: wired,
        bind,
        empty: !value.trim(),
        preview: textPreview(value),
      })
    } else if (node.type === 'input.image') {
      const source = node.title.trim() || saveTexts.imageSource
      const n = filesOf(node).length
      out.push({ key: slotKey(bind), source, type: 'image', list: true, defaultLabel: source, defaultSelected: wired, bind, empty: n === 0, preview: imagesPreview(n) })
    } else if (node.type === 'composite.row') {
      const row = ctx.rows.find((r) => r.id === str(node.config.rowId))
      if (!row || rowsSeen.has(row.id)) continue
      rowsSeen.add(row.id)
      for (const cell of row.cells) {
        const c = cellCandidate(row, cell, wired)
        if (c) out.push(c)
      }
    }
  }
  return out
}

export function validateCanvasTemplate(doc: GraphDoc, ctx: Pick<GraphCtx, 'rows'>, f: FormFields): string[] {
  const out = commonChecks(f.name, f.summary, canvasSlotCandidates(doc, ctx), f.slots)
  const nodes = active(doc)
  for (const n of nodes) {
    if (n.type !== 'composite.row') continue
    const id = str(n.config.rowId).trim()
    if (!id || !ctx.rows.some((r) => r.id === id)) out.push(checkTexts.rowDeleted(n.title))
  }
  if (nodes.some((n) => n.type === 'composite.graph')) out.push(checkTexts.subgraph)
  return out
}

const NETWORK_TYPES = ['ai.image', 'ai.text', 'composite.row']
const delayOf = (n: GraphNodeDoc) => (typeof n.config.seconds === 'number' && Number.isFinite(n.config.seconds) ? n.config.seconds : 0)

export function canvasFlags(doc: GraphDoc): TemplateFlags {
  const nodes = active(doc)
  const delays = nodes.filter((n) => n.type === 'logic.delay').map(delayOf)
  return {
    confirmAutoPass: nodes.some((n) => n.type === 'logic.confirm'),
    maxDelaySec: Math.max(0, Math.round(Math.max(0, ...delays))),
    networkNodes: nodes.filter((n) => NETWORK_TYPES.includes(n.type)).length,
  }
}

export function canvasTemplateHints(doc: GraphDoc): string[] {
  const nodes = active(doc)
  const flags = canvasFlags(doc)
  const out: string[] = []
  const confirms = nodes.filter((n) => n.type === 'logic.confirm').length
  if (confirms > 0) out.push(hintTexts.confirms(confirms))
  if (flags.maxDelaySec > 0) out.push(hintTexts.delay(flags.maxDelaySec))
  if (flags.networkNodes > 0) out.push(hintTexts.network(flags.networkNodes))
  if (nodes.some((n) => n.type === 'output.save')) out.push(hintTexts.saveDir)
  if (nodes.some((n) => n.type === 'output.webhook')) out.push(hintTexts.webhook)
  return out
}

/** Stands in for an image slot's files while the stored canvas is compile-checked. */
export const SLOT_PLACEHOLDER = { name: '_slot.png', path: '_template-slot', mimeType: 'image/png' }

export async function buildCanvasTemplate(doc: GraphDoc, ctx: GraphCtx, args: BuildArgs): Promise<TemplatePack> {
  const candidates = canvasSlotCandidates(doc, ctx)
  const errors = validateCanvasTemplate(doc, ctx, args)
  if (errors.length > 0) throw new TemplatePackError(errors)
  const assets: TemplateAsset[] = []
  const copy = cloneData(doc)
  const inputs = buildTemplateInputs(candidates, args.slots)
  await copyExamples(assets, inputs)
  const slotNodes = new Set(inputs.flatMap((i) => (i.bind.target === 'node' ? [i.bind.nodeId] : [])))
  const rows = new Map<string, TaskRow>()
  for (const node of copy.nodes) {
    const c = node.config
    if (node.type === 'input.text' && slotNodes.has(node.id)) c.value = ''
    else if (node.type === 'input.image') c.files = slotNodes.has(node.id) ? [] : await copyFileList(assets, filesOf(node))
    else if (node.type === 'process.image.watermark') {
      const mark = c.markFile as { path?: unknown } | null | undefined
      if (mark && typeof mark.path === 'string') c.markFile = (await copyFileList(assets, [mark as { path: string }]))[0] ?? null
    } else if (node.type === 'output.save') {
      c.dir = ''
      node.bypass = true
    } else if (node.type === 'composite.row') {
      const row = ctx.rows.find((r) => r.id === str(c.rowId))
      if (!row || rows.has(row.id)) continue
      const slotCells = new Set(inputs.flatMap((i) => (i.bind.target === 'row-cell' && i.bind.rowId === row.id ? [i.bind.cellIndex] : [])))
      rows.set(row.id, await embedRow(assets, row, slotCells))
    }
  }
  const embeddedRows = [...rows.values()]

  const check = cloneData(copy)
  for (const node of check.nodes) {
    if (node.type === 'input.image' && slotNodes.has(node.id) && filesOf(node).length === 0) node.config.files = [{ ...SLOT_PLACEHOLDER }]
  }
  const issues = compileGraph(check, { ...ctx, rows: embeddedRows }).errors.filter((e) => !e.warning)
  if (issues.length > 0) throw new TemplatePackError(issues.map((e) => e.message))

  const styleIds = [
    ...copy.nodes.filter((n) => n.type === 'input.style').map((n) => str(n.config.styleId)),
    ...embeddedRows.flatMap((r) => r.cells.filter((cell) => cell.moduleKey === 'style-select').map((cell) => cell.styleId)),
  ]
  const templateIds = new Set(copy.nodes.filter((n) => n.type === 'input.template').map((n) => str(n.config.templateId)))
  const cover = args.coverSrc ? (await copyTemplateAsset(assets, args.coverSrc)).path : undefined
  return {
    ...basePack(args, 'canvas'),
    origin: { kind: 'canvas', sourceId: doc.id, sourceName: doc.name },
    inputs,
    workflow: { doc: copy },
    assets,
    embeddedRows,
    embeddedStyles: embedStyles(ctx.styles, styleIds),
    embeddedTemplates: ctx.templates.filter((t) => templateIds.has(t.id)).map((t) => cloneData(t)),
    engine: { nodeTypes: [...new Set(copy.nodes.map((n) => n.type))], minApp: APP_VERSION },
    flags: canvasFlags(copy),
    ...(cover ? { cover } : {}),
  }
}

// ---------- runs ----------

export function isKnownNodeType(type: string): boolean {
  return getNodeDef(type) !== undefined
}

/** The label a message gives a node: its title, else its type's label. */
export function nodeLabel(node: Pick<GraphNodeDoc, 'title' | 'type'>): string {
  return node.title.trim() || getNodeDef(node.type)?.label || node.type
}

/** What the end nodes of a run gave: those without an outgoing edge, and previews. */
export function canvasResults(doc: GraphDoc, record: Pick<RunRecord, 'nodes'>): TemplateRunResult {
  const out: TemplateRunResult = { images: [], texts: [] }
  for (const node of doc.nodes) {
    if (!isEndNode(doc, node)) continue
    for (const item of Object.values(record.nodes[node.id]?.outputs ?? {}).flat()) {
      if (item.kind === 'image') out.images.push({ kind: 'image', path: item.path, mimeType: item.mimeType })
      else if (item.kind === 'text') out.texts.push({ kind: 'text', value: item.value })
    }
  }
  return out
}

/**
 * The failure text of a run: its first node that failed with an error, by label; a run
 * that stopped before any node (no e-mail, no channel, a canvas that does not compile)
 * gives the engine's reason.
 */
export function canvasFailureText(doc: GraphDoc, record: Pick<RunRecord, 'nodes' | 'status' | 'error'>): string {
  const node = doc.nodes.find((n) => record.nodes[n.id]?.status === 'failed' && record.nodes[n.id]?.error)
  if (node) {
    const error = record.nodes[node.id].error ?? ''
    const label = nodeLabel(node)
    return label ? runTexts.nodeFailed(label, error) : error
  }
  return record.status === 'failed' ? (record.error ?? '') : ''
}

export function canvasRunEnd(doc: GraphDoc, record: RunRecord): CanvasRunEnd {
  const status = record.status === 'running' ? 'failed' : record.status
  return { status, result: canvasResults(doc, record), error: status === 'failed' ? canvasFailureText(doc, record) : '' }
}
