// Canvases and grid rows as tools that take one text: chat runs them through here.
import { requireVerifiedEmail } from '@/service/account'
import { requireRelayChannel } from '@/models/channels'
import { errorText } from '@/platform/error-text'
import { copyTaskRow, rowHasAiCell, type TaskRow } from '@/workbench/grid'
import { cloneData } from '@/platform/clone'
import { feedGraph, resultItems, runGraph, type RunOptions } from './run'
import { engineTexts } from './texts'
import type { GraphCtx, GraphDoc, PortItem } from './types'
import { NodeError, feedRow, runRowTask } from './work'

export interface InvokeSource {
  kind: 'graph' | 'row'
  id: string
  name: string
}

export interface Invocation {
  source: InvokeSource
  /** The text put into the source's first text input. */
  input: string
}

export interface InvocationResult {
  ok: boolean
  error?: string
  texts: string[]
  /** Each picture once, however many outputs it reached. */
  images: { path: string; mimeType: string }[]
  /** What each robot node sent, in node order. */
  receipts: string[]
}

export interface InvocationOptions {
  signal?: AbortSignal
  historySource?: string
  /**
   * Asked at each confirmation node, with its title; answers whether the run goes on.
   * Without it a confirmation stops the run: nothing here passes one by itself.
   */
  confirm?: (title: string) => Promise<boolean>
}

/** Every canvas, and every grid row with an AI cell. */
export function invokeSourcesOf(graphs: readonly GraphDoc[], rows: readonly TaskRow[]): InvokeSource[] {
  return [
    ...graphs.map((g) => ({ kind: 'graph' as const, id: g.id, name: g.name })),
    ...rows.filter(rowHasAiCell).map((r) => ({ kind: 'row' as const, id: r.id, name: r.name })),
  ]
}

function resultOf(items: readonly PortItem[], error?: string, receipts: string[] = []): InvocationResult {
  const seen = new Set<string>()
  return {
    ok: error === undefined,
    ...(error !== undefined ? { error } : {}),
    texts: items.flatMap((i) => (i.kind === 'text' ? [i.value] : [])),
    images: items.flatMap((i) => {
      if (i.kind !== 'image' || seen.has(i.path)) return []
      seen.add(i.path)
      return [{ path: i.path, mimeType: i.mimeType }]
    }),
    receipts,
  }
}

/** Runs the source with the input; never rejects: a failure is in the result. */
export async function runInvocation(inv: Invocation, ctx: GraphCtx, opts: InvocationOptions = {}): Promise<InvocationResult> {
  if (inv.source.kind === 'graph') {
    const stored = ctx.graphs.find((g) => g.id === inv.source.id)
    if (!stored) return resultOf([], engineTexts.sourceGone(inv.source.name))
    const doc = cloneData(stored)
    feedGraph(doc, inv.input.trim(), [])
    const options: RunOptions = { historySource: opts.historySource ?? 'chat', signal: opts.signal }
    const ask = (nodeId: string) => {
      const title = doc.nodes.find((n) => n.id === nodeId)?.title ?? ''
      const answer = opts.confirm ? opts.confirm(title) : Promise.resolve(false)
      answer.then(
        (yes) => handle.resolve(nodeId, yes),
        () => handle.resolve(nodeId, false),
      )
    }
    const handle = runGraph(doc, ctx, { onNode: (nodeId, state) => state.status === 'waiting' && ask(nodeId) }, options)
    const record = await handle.promise
    const items = resultItems(doc, record)
    const receipts = doc.nodes.flatMap((n) => record.nodes[n.id]?.receipt || [])
    const error = record.status === 'succeeded' ? undefined : (record.error ?? Object.values(record.nodes).find((s) => s.error)?.error ?? '')
    return resultOf(items, error, receipts)
  }
  const stored = ctx.rows.find((r) => r.id === inv.source.id)
  if (!stored) return resultOf([], engineTexts.sourceGone(inv.source.name))
  const row = copyTaskRow(stored)
  feedRow(row, inv.input.trim(), [])
  try {
    await requireVerifiedEmail()
    await requireRelayChannel()
    return resultOf(await runRowTask(row, row.name, ctx, opts.signal ?? new AbortController().signal))
  } catch (e) {
    return resultOf(e instanceof NodeError ? (e.outputs.items ?? []) : [], errorText(e))
  }
}
