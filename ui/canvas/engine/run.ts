// Running a canvas: checks first, then every node as soon as the nodes it takes from
// have succeeded; nodes after a failure are skipped. The finished run becomes the
// canvas's last run and its end results go to the history.
import { requireVerifiedEmail } from '@/service/account'
import { appendHistory, makeHistoryId } from '@/files/history'
import { makeId } from '@/files/media'
import { requireRelayChannel } from '@/models/channels'
import { errorText } from '@/platform/error-text'
import { cloneData } from '@/platform/clone'
import { compileGraph } from './compile'
import { getNodeDef, isAiType, isCachedType } from './registry'
import { saveLastRun } from './store'
import { engineTexts as T } from './texts'
import type { GraphCtx, GraphDoc, GraphNodeDoc, NodeRunState, PortItem, PortValues, RunRecord } from './types'
import { NodeError, imagesOf, runNodeWork, sleep, textsOf } from './work'

export interface RunCallbacks {
  onNode?: (nodeId: string, state: NodeRunState) => void
  onEdgeActive?: (edgeId: string, active: boolean) => void
  onFinish?: (record: RunRecord) => void
}

export interface RunOptions {
  /** Confirmation nodes pass by themselves. */
  autoApprove?: boolean
  /** Runs AI and composite nodes even when the same work was done before. */
  ignoreCache?: boolean
  /** The history entries' source; "canvas" when not given. */
  historySource?: string
  /** A canvas run inside another node: no start checks, no history, no last-run record. */
  nested?: boolean
  /** Whether the finished run becomes the canvas's last run; true when not given. */
  keepLastRun?: boolean
  signal?: AbortSignal
}

export interface RunHandle {
  id: string
  cancel: () => void
  /** Answers a confirmation node that waits. */
  resolve: (nodeId: string, approved: boolean) => void
  promise: Promise<RunRecord>
}

// Results of AI and composite nodes for the page's life, by the hash of what they were given.
const cache = new Map<string, PortValues>()

export function clearRunCache(): void {
  cache.clear()
}

async function sha256(text: string): Promise<string> {
  const bytes = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text)))
  return [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('')
}

function cacheKey(node: GraphNodeDoc, inputs: PortValues, ctx: GraphCtx): Promise<string> {
  // What a referenced row or canvas holds now is part of the work.
  const ref =
    node.type === 'composite.row'
      ? ctx.rows.find((r) => r.id === node.config.rowId)?.cells
      : node.type === 'composite.graph'
        ? (({ nodes, edges }) => ({ nodes, edges }))(ctx.graphs.find((g) => g.id === node.config.graphId) ?? { nodes: [], edges: [] })
        : undefined
  return sha256(JSON.stringify({ type: node.type, config: node.config, inputs, ref }))
}

/** Whether running the canvas makes relay calls, also through the canvases it refers to. */
export function graphNeedsChannel(doc: GraphDoc, graphs: readonly GraphDoc[], seen = new Set<string>()): boolean {
  seen.add(doc.id)
  return doc.nodes.some((n) => {
    if (n.bypass) return false
    if (isAiType(n.type)) return true
    if (n.type !== 'composite.graph') return false
    const inner = graphs.find((g) => g.id === n.config.graphId)
    return inner !== undefined && !seen.has(inner.id) && graphNeedsChannel(inner, graphs, seen)
  })
}

/** The nodes whose outputs are a run's results: those without an outgoing edge, and previews. */
export function isEndNode(doc: Pick<GraphDoc, 'edges'>, node: GraphNodeDoc): boolean {
  return node.type === 'output.preview' || !doc.edges.some((e) => e.from.node === node.id)
}

/** Every item a run's end nodes gave, in node order. */
export function resultItems(doc: GraphDoc, record: RunRecord): PortItem[] {
  return doc.nodes
    .filter((n) => isEndNode(doc, n) && ['succeeded', 'failed'].includes(record.nodes[n.id]?.status ?? ''))
    .flatMap((n) => Object.values(record.nodes[n.id].outputs ?? {}).flat())
}

/** Puts a text into the canvas's first text input and images into its first image input. */
export function feedGraph(doc: GraphDoc, text: string, images: readonly PortItem[]): void {
  const textNode = doc.nodes.find((n) => n.type === 'input.text')
  if (textNode && text) textNode.config = { ...textNode.config, value: text }
  const imageNode = doc.nodes.find((n) => n.type === 'input.image')
  const files = imagesOf(images)
  if (imageNode && files.length > 0) {
    imageNode.config = { ...imageNode.config, files: files.map((f) => ({ name: f.path.split(/[/\\]/).pop() ?? '', path: f.path, mimeType: f.mimeType })) }
  }
}

const doneStatuses = new Set(['succeeded', 'failed', 'skipped', 'cancelled'])

export function runGraph(doc: GraphDoc, ctx: GraphCtx, callbacks: RunCallbacks = {}, options: RunOptions = {}): RunHandle {
  const id = makeId('run')
  const controller = new AbortController()
  if (options.signal?.aborted) controller.abort()
  options.signal?.addEventListener('abort', () => controller.abort(), { once: true })
  const waiters = new Map<string, (approved: boolean) => void>()
  const graph = cloneData(doc)
  const record: RunRecord = { id, graphId: graph.id, status: 'running', startedAt: Date.now(), nodes: {} }
  const signal = controller.signal

  const setNode = (nodeId: string, state: NodeRunState) => {
    record.nodes[nodeId] = state
    try {
      callbacks.onNode?.(nodeId, cloneData(state))
    } catch (e) {
      console.error(e)
    }
  }
  const edgeActive = (edgeId: string, active: boolean) => {
    try {
      callbacks.onEdgeActive?.(edgeId, active)
    } catch (e) {
      console.error(e)
    }
  }
  const finish = (): RunRecord => {
    record.finishedAt = Date.now()
    try {
      callbacks.onFinish?.(cloneData(record))
    } catch (e) {
      console.error(e)
    }
    return record
  }

  const inputsOf = (node: GraphNodeDoc): PortValues => {
    const def = getNodeDef(node.type)
    const values: PortValues = {}
    for (const port of def?.inputs ?? []) {
      values[port.id] = graph.edges
        .filter((e) => e.to.node === node.id && e.to.port === port.id)
        .flatMap((e) => record.nodes[e.from.node]?.outputs?.[e.from.port] ?? [])
        .filter((item) => port.kinds.includes(item.kind))
    }
    return values
  }

  const bypassed = (node: GraphNodeDoc, inputs: PortValues): PortValues => {
    const all = Object.values(inputs).flat()
    const out: PortValues = {}
    for (const port of getNodeDef(node.type)?.outputs ?? []) out[port.id] = all.filter((i) => port.kinds.includes(i.kind))
    return out
  }

  const waitForAnswer = (node: GraphNodeDoc, onWait: () => void): Promise<boolean> =>
    new Promise<boolean>((resolve, reject) => {
      if (signal.aborted) return reject(new Error(T.cancelled))
      const onAbort = () => reject(new Error(T.cancelled))
      signal.addEventListener('abort', onAbort, { once: true })
      waiters.set(node.id, (approved) => {
        waiters.delete(node.id)
        signal.removeEventListener('abort', onAbort)
        resolve(approved)
      })
      onWait()
    })

  const runGraphNode = async (node: GraphNodeDoc, inputs: PortValues): Promise<PortValues> => {
    const inner = cloneData(ctx.graphs.find((g) => g.id === node.config.graphId)!)
    feedGraph(inner, textsOf(inputs.text).join('\n').trim(), inputs.images ?? [])
    const handle = runGraph(
      inner,
      ctx,
      {
        onNode: (innerId, state) => {
          if (state.status === 'waiting') {
            waiters.set(node.id, (approved) => {
              waiters.delete(node.id)
              setNode(node.id, { status: 'running' })
              handle.resolve(innerId, approved)
            })
            setNode(node.id, { status: 'waiting' })
          }
        },
      },
      { nested: true, autoApprove: options.autoApprove, ignoreCache: options.ignoreCache, signal },
    )
    const rec = await handle.promise
    const items = resultItems(inner, rec)
    if (rec.status !== 'succeeded') {
      const failed = Object.values(rec.nodes).find((s) => s.status === 'failed')
      throw new NodeError(rec.status === 'cancelled' ? T.cancelled : (failed?.error ?? rec.error ?? T.notRunnable), { items })
    }
    return { items }
  }

  const runNode = async (node: GraphNodeDoc): Promise<void> => {
    const incoming = graph.edges.filter((e) => e.to.node === node.id)
    setNode(node.id, { status: 'running' })
    for (const e of incoming) edgeActive(e.id, true)
    const inputs = inputsOf(node)
    try {
      if (node.bypass) {
        setNode(node.id, { status: 'succeeded', outputs: bypassed(node, inputs) })
        return
      }
      const key = isCachedType(node.type) ? await cacheKey(node, inputs, ctx) : ''
      if (key && !options.ignoreCache && cache.has(key)) {
        setNode(node.id, { status: 'succeeded', outputs: cloneData(cache.get(key)!), cached: true })
        return
      }
      let outputs: PortValues
      let warning = ''
      let receipt = ''
      if (node.type === 'logic.confirm') {
        const approved = options.autoApprove || (await waitForAnswer(node, () => setNode(node.id, { status: 'waiting' })))
        if (!approved) throw new Error(T.rejected)
        setNode(node.id, { status: 'running' })
        outputs = { items: [...(inputs.items ?? [])] }
      } else if (node.type === 'logic.delay') {
        const seconds = Math.min(3600, Math.max(0, Number(node.config.seconds) || 0))
        await sleep(seconds * 1000, signal)
        outputs = { items: [...(inputs.items ?? [])] }
      } else if (node.type === 'composite.graph') {
        outputs = await runGraphNode(node, inputs)
      } else {
        const done = await runNodeWork(node, inputs, { ctx, canvasName: graph.name, signal })
        outputs = done.outputs
        warning = done.warning ?? ''
        receipt = done.receipt ?? ''
      }
      signal.throwIfAborted()
      if (key) cache.set(key, cloneData(outputs))
      setNode(node.id, { status: 'succeeded', outputs, ...(warning ? { warning } : {}), ...(receipt ? { receipt } : {}) })
    } catch (e) {
      const outputs = e instanceof NodeError ? e.outputs : undefined
      if (signal.aborted) setNode(node.id, { status: 'cancelled', error: T.cancelled, ...(outputs ? { outputs } : {}) })
      else setNode(node.id, { status: 'failed', error: errorText(e) || T.notRunnable, ...(outputs ? { outputs } : {}) })
    } finally {
      for (const e of incoming) edgeActive(e.id, false)
    }
  }

  const schedule = async () => {
    const running = new Map<string, Promise<void>>()
    const status = (nodeId: string) => record.nodes[nodeId]?.status ?? 'pending'
    for (;;) {
      let changed = true
      while (changed) {
        changed = false
        for (const node of graph.nodes) {
          if (status(node.id) !== 'pending' || running.has(node.id)) continue
          if (signal.aborted) {
            setNode(node.id, { status: 'cancelled', error: T.cancelled })
            changed = true
            continue
          }
          const from = graph.edges.filter((e) => e.to.node === node.id).map((e) => status(e.from.node))
          if (from.some((s) => !doneStatuses.has(s))) continue
          if (from.some((s) => s !== 'succeeded')) {
            setNode(node.id, { status: 'skipped', error: T.skipped })
            changed = true
            continue
          }
          running.set(
            node.id,
            runNode(node).finally(() => running.delete(node.id)),
          )
        }
      }
      if (running.size === 0) return
      await Promise.race(running.values())
    }
  }

  const writeHistory = async () => {
    const source = options.historySource || 'canvas'
    for (const node of graph.nodes) {
      const state = record.nodes[node.id]
      if (!state || (state.status !== 'succeeded' && state.status !== 'failed') || !isEndNode(graph, node)) continue
      const title = `${node.title}${state.status === 'failed' ? T.partial : ''} · ${graph.name}`
      const paths = [...new Set(imagesOf(Object.values(state.outputs ?? {}).flat()).map((i) => i.path))]
      for (const path of paths) {
        await appendHistory({ id: makeHistoryId('canvas'), kind: 'workflow', title, createdAt: Date.now(), resultPath: path, source }).catch(
          (e: unknown) => console.error(e),
        )
      }
    }
  }

  const execute = async (): Promise<RunRecord> => {
    try {
      if (!options.nested) {
        await requireVerifiedEmail()
        if (graphNeedsChannel(graph, ctx.graphs)) await requireRelayChannel()
      }
      const compiled = compileGraph(graph, ctx)
      if (!compiled.ok) {
        // Each node that keeps the canvas from starting, with its first reason.
        const blocked: Record<string, string> = {}
        for (const issue of compiled.errors) if (!issue.warning && issue.nodeId) blocked[issue.nodeId] ??= issue.message
        if (Object.keys(blocked).length > 0) record.blocked = blocked
        throw new Error(compiled.errors.find((e) => !e.warning)?.message || T.notRunnable)
      }
    } catch (e) {
      record.status = 'failed'
      record.error = errorText(e) || T.notRunnable
      return finish()
    }
    for (const node of graph.nodes) setNode(node.id, { status: 'pending' })
    await schedule()
    const states = Object.values(record.nodes)
    const failed = states.find((s) => s.status === 'failed')
    record.status = signal.aborted ? 'cancelled' : failed ? 'failed' : 'succeeded'
    if (record.status === 'cancelled') record.error = T.cancelled
    else if (failed) record.error = failed.error
    if (!options.nested) {
      await writeHistory()
      record.finishedAt = Date.now()
      if (options.keepLastRun !== false) await saveLastRun(cloneData(record)).catch((e: unknown) => console.error(e))
    }
    return finish()
  }

  return {
    id,
    cancel: () => controller.abort(),
    resolve: (nodeId, approved) => waiters.get(nodeId)?.(approved),
    promise: execute(),
  }
}


