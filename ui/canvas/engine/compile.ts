// Checking a canvas before it runs: every node known and set up, every edge between
// ports that fit, no cycle, and no canvas that runs itself through "引用画布".
import { findModel } from '@/models/catalog'
import { canFlow, getNodeDef } from './registry'
import { engineTexts as T } from './texts'
import type { CompileIssue, CompileResult, GraphCtx, GraphDoc, GraphNodeDoc } from './types'

const str = (v: unknown) => (typeof v === 'string' ? v.trim() : '')

/** Kahn's order of the nodes; the nodes left out sit on a cycle. */
export function topoOrder(doc: Pick<GraphDoc, 'nodes' | 'edges'>): { order: string[]; cyclic: string[] } {
  const indeg = new Map(doc.nodes.map((n) => [n.id, 0]))
  const next = new Map<string, string[]>()
  for (const e of doc.edges) {
    if (!indeg.has(e.from.node) || !indeg.has(e.to.node)) continue
    indeg.set(e.to.node, (indeg.get(e.to.node) ?? 0) + 1)
    next.set(e.from.node, [...(next.get(e.from.node) ?? []), e.to.node])
  }
  const queue = doc.nodes.filter((n) => indeg.get(n.id) === 0).map((n) => n.id)
  const order: string[] = []
  while (queue.length > 0) {
    const id = queue.shift()!
    order.push(id)
    for (const to of next.get(id) ?? []) {
      const d = (indeg.get(to) ?? 0) - 1
      indeg.set(to, d)
      if (d === 0) queue.push(to)
    }
  }
  const done = new Set(order)
  return { order, cyclic: doc.nodes.filter((n) => !done.has(n.id)).map((n) => n.id) }
}

/** Whether running `graphId` would run a canvas already on the way (`path`). */
function graphLoops(graphId: string, graphs: readonly GraphDoc[], path: Set<string>): boolean {
  if (path.has(graphId)) return true
  const doc = graphs.find((g) => g.id === graphId)
  if (!doc) return false
  path.add(graphId)
  const loops = doc.nodes.some((n) => n.type === 'composite.graph' && !n.bypass && graphLoops(str(n.config.graphId), graphs, path))
  path.delete(graphId)
  return loops
}

/** Whether images can reach a node: from an image port, or through nodes that pass on what they get. */
export function receivesImages(doc: Pick<GraphDoc, 'nodes' | 'edges'>, nodeId: string, seen = new Set<string>()): boolean {
  if (seen.has(nodeId)) return false
  seen.add(nodeId)
  return doc.edges.some((e) => {
    if (e.to.node !== nodeId) return false
    const from = doc.nodes.find((n) => n.id === e.from.node)
    const def = from && getNodeDef(from.type)
    const out = def?.outputs.find((p) => p.id === e.from.port)
    if (!from || !def || !out?.kinds.includes('image')) return false
    const passesOn = def.inputs.length === 1 && def.inputs[0].id === 'items'
    return !passesOn || receivesImages(doc, from.id, seen)
  })
}

/** A node as messages name it: its title, else its type's label. */
const titleOf = (node: GraphNodeDoc) => node.title || getNodeDef(node.type)?.label || node.type

function nodeIssues(node: GraphNodeDoc, doc: GraphDoc, ctx: GraphCtx): string[] {
  const title = titleOf(node)
  const c = node.config
  const hasInput = (port: string) => doc.edges.some((e) => e.to.node === node.id && e.to.port === port)
  const model = (mode: 'image' | 'text') => {
    if (!str(c.model)) return [T.noModel(title)]
    return findModel(ctx.catalog, str(c.vendor), mode, str(c.model)) ? [] : [T.modelGone(title)]
  }
  switch (node.type) {
    case 'input.image': {
      const files = Array.isArray(c.files) ? c.files : []
      return files.length === 0 ? [T.noImages] : []
    }
    case 'input.style':
      if (!str(c.styleId)) return [T.noStyle(title)]
      return ctx.styles.some((s) => s.id === str(c.styleId)) ? [] : [T.styleGone(title)]
    case 'input.template':
      if (!str(c.templateId)) return [T.noTemplate(title)]
      return ctx.templates.some((t) => t.id === str(c.templateId)) ? [] : [T.templateGone(title)]
    case 'ai.image':
      return [...(hasInput('prompt') ? [] : [T.noPrompt(title)]), ...model('image')]
    case 'ai.text':
      return [...(hasInput('prompt') ? [] : [T.noPrompt(title)]), ...model('text')]
    case 'process.image.watermark': {
      const mark = c.markFile as { path?: unknown } | null | undefined
      return str(mark?.path) ? [] : [T.noMark(title)]
    }
    case 'output.save':
      return str(c.dir) ? [] : [T.noDir(title)]
    case 'output.webhook':
      if (!str(c.webhookId)) return [T.noWebhook(title)]
      return ctx.webhooks.some((w) => w.id === str(c.webhookId)) ? [] : [T.webhookGone(title)]
    case 'composite.row':
      if (!str(c.rowId)) return [T.noRow(title)]
      return ctx.rows.some((r) => r.id === str(c.rowId)) ? [] : [T.rowGone(node.title)]
    case 'composite.graph': {
      const id = str(c.graphId)
      if (!id) return [T.noGraph(title)]
      if (!ctx.graphs.some((g) => g.id === id)) return [T.graphGone(title)]
      return graphLoops(id, ctx.graphs, new Set([doc.id])) ? [T.graphCycle(title)] : []
    }
    default:
      return []
  }
}

export function compileGraph(doc: GraphDoc, ctx: GraphCtx): CompileResult {
  const errors: CompileIssue[] = []
  const byId = new Map(doc.nodes.map((n) => [n.id, n]))
  for (const node of doc.nodes) {
    if (!getNodeDef(node.type)) errors.push({ message: T.needsUpgrade(titleOf(node)), warning: false, nodeId: node.id })
  }
  for (const e of doc.edges) {
    const from = byId.get(e.from.node)
    const to = byId.get(e.to.node)
    const out = from && getNodeDef(from.type)?.outputs.find((p) => p.id === e.from.port)
    const inp = to && getNodeDef(to.type)?.inputs.find((p) => p.id === e.to.port)
    if (!from || !to || (getNodeDef(from.type) && !out) || (getNodeDef(to.type) && !inp)) {
      errors.push({ message: T.badEdge, warning: false, edgeId: e.id })
    } else if (out && inp && !canFlow(out.kinds, inp.kinds)) {
      errors.push({ message: T.kindMismatch(titleOf(from), titleOf(to)), warning: false, edgeId: e.id })
    }
  }
  const { order, cyclic } = topoOrder(doc)
  if (cyclic.length > 0) errors.push({ message: T.cycle, warning: false, nodeId: cyclic[0] })
  for (const node of doc.nodes) {
    if (!getNodeDef(node.type) || node.bypass) continue
    for (const message of nodeIssues(node, doc, ctx)) errors.push({ message, warning: false, nodeId: node.id })
    const def = getNodeDef(node.type)!
    if (def.category === 'output' && !doc.edges.some((e) => e.to.node === node.id)) {
      errors.push({ message: T.noInput(titleOf(node)), warning: true, nodeId: node.id })
    }
  }
  return { ok: !errors.some((e) => !e.warning), errors, order: cyclic.length > 0 ? [] : order }
}
