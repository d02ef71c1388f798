// The tools a send offers, read afresh each time: every canvas and every grid row with an
// AI cell, each run by the canvas engine with the model's `input` text.
import { mergeStyles, readBrandKits, readPromptTemplates, readUserStyles } from '@/brand/store'
import { firstTextCell, invokeSourcesOf, readGraphStore, runInvocation, type GraphCtx, type InvokeSource } from '@/canvas/engine'
import { appendHistory, makeHistoryId } from '@/files/history'
import type { ModelCatalog } from '@/models/types'
import { listWebhooks } from '@/webhooks/commands'
import { readTaskRows } from '@/workbench/grid'
import { toolTexts } from './texts'
import { toolName, type ChatTool, type ToolOutcome } from './turn'

/** What the tools run against; a part that cannot be read is empty. */
export async function loadToolContext(catalog: Pick<ModelCatalog, 'models' | 'styles'>): Promise<GraphCtx> {
  const [rows, graphs, userStyles, templates, brands, webhooks] = await Promise.all([
    readTaskRows(catalog),
    readGraphStore().then((f) => f.graphs, () => []),
    readUserStyles().catch(() => []),
    readPromptTemplates().catch(() => []),
    readBrandKits().then((f) => f.items, () => []),
    listWebhooks().catch(() => []),
  ])
  return { catalog, styles: mergeStyles(catalog.styles, userStyles), templates, rows, webhooks, graphs, brands }
}

function hasTextInput(source: InvokeSource, ctx: GraphCtx): boolean {
  if (source.kind === 'graph') return ctx.graphs.some((g) => g.id === source.id && g.nodes.some((n) => n.type === 'input.text'))
  return ctx.rows.some((r) => r.id === source.id && firstTextCell(r) !== undefined)
}

// A canvas run records its own results; a row's are recorded here, as the grid does.
async function recordRow(title: string, out: ToolOutcome): Promise<void> {
  const items = [...out.images.map((p) => ({ kind: 'image', resultPath: p })), ...(out.text ? [{ kind: 'text', resultText: out.text }] : [])]
  for (const item of items) {
    await appendHistory({ id: makeHistoryId('chat'), title, createdAt: Date.now(), source: 'chat', ...item }).catch(() => {})
  }
}

export function toolsOf(ctx: GraphCtx): ChatTool[] {
  return invokeSourcesOf(ctx.graphs, ctx.rows).map((source) => {
    const graph = source.kind === 'graph'
    const input = hasTextInput(source, ctx)
    return {
      name: toolName(graph ? 'canvas' : 'row', source.id),
      title: graph ? toolTexts.canvasTool(source.name) : toolTexts.rowTool(source.name),
      description: graph ? toolTexts.canvasDescription(source.name, input) : toolTexts.rowDescription(source.name, input),
      run: async (text, signal, confirm) => {
        const r = await runInvocation({ source, input: text }, ctx, { signal, historySource: 'chat', confirm })
        const out: ToolOutcome = { text: r.texts.join('\n\n'), images: r.images.map((i) => i.path), sent: r.receipts }
        if (!graph) await recordRow(source.name, out)
        if (!r.ok) out.error = r.error || toolTexts.failed
        return out
      },
    }
  })
}

export async function loadChatTools(catalog: Pick<ModelCatalog, 'models' | 'styles'>): Promise<ChatTool[]> {
  return toolsOf(await loadToolContext(catalog))
}
