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
  images: { path: string; mimeType: string }[]
}

/** Every canvas, and every grid row with an AI cell. */
export function invokeSourcesOf(graphs: readonly GraphDoc[], rows: readonly TaskRow[]): InvokeSource[] {
  return [
    ...graphs.map((g) => ({ kind: 'graph' as const, id: g.id, name: g.name })),
    ...rows.filter(rowHasAiCell).map((r) => ({ kind: 'row' as const, id: r.id, name: r.name })),
  ]
}

function resultOf(items: readonly PortItem[], error?: string): InvocationResult {
  return {
    ok: error === undefined,
    ...(error !== undefined ? { error } : {}),
    texts: items.flatMap((i) => (i.kind === 'text' ? [i.value] : [])),
    images: items.flatMap((i) => (i.kind === 'image' ? [{ path: i.path, mimeType: i.mimeType }] : [])),
  }
}

/** Runs the source with the input; never rejects: a failure is in the result. */
export async function runInvocation(inv: Invocation, ctx: GraphCtx, opts: { signal?: AbortSignal; historySource?: string } = {}): Promise<InvocationResult> {
  if (inv.source.kind === 'graph') {
    const stored = ctx.graphs.find((g) => g.id === inv.source.id)
    if (!stored) return resultOf([], engineTexts.sourceGone(inv.source.name))
    const doc = cloneData(stored)
    feedGraph(doc, inv.input.trim(), [])
    const options: RunOptions = { autoApprove: true, historySource: opts.historySource ?? 'chat', signal: opts.signal }
    const record = await runGraph(doc, ctx, {}, options).promise
    const items = resultItems(doc, record)
    return resultOf(items, record.status === 'succeeded' ? undefined : (record.error ?? Object.values(record.nodes).find((s) => s.error)?.error ?? ''))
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
