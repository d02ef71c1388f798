// The canvas editor's runs: the one run going (its handle and the states it reports as
// they come) and each canvas's last finished run, whose states the cards show otherwise.
// A run that could not start marks the nodes that kept it until the canvas changes.
import { reactive, ref, shallowRef, watch } from 'vue'
import { toastError, toastSuccess } from '@/components/ui/toast'
import { readGraphRuns, runGraph, type GraphCtx, type GraphDoc, type NodeRunState, type RunHandle, type RunRecord } from '../engine'
import { canvasTexts as T } from './texts'

export interface CanvasRunView {
  doc: () => GraphDoc | undefined
  ctx: () => GraphCtx
  /** Reads the grid's rows again before a run. */
  loadRows: () => Promise<void>
}

export function useCanvasRun(view: CanvasRunView) {
  const lastRuns = ref<Record<string, RunRecord>>({})
  const ignoreCache = ref(false)
  const handle = shallowRef<RunHandle | null>(null)
  const live = reactive({ graphId: '', states: {} as Record<string, NodeRunState>, active: new Set<string>() })
  const blocked = shallowRef<{ graphId: string; nodes: Record<string, string> }>()

  // What the canvas is, its place on the pane aside.
  watch(
    () => {
      const d = view.doc()
      return d ? JSON.stringify([d.id, d.nodes.map((n) => [n.id, n.type, n.config, n.bypass]), d.edges]) : ''
    },
    () => (blocked.value = undefined),
  )

  async function loadLastRuns(): Promise<void> {
    lastRuns.value = (await readGraphRuns()).runs
  }

  function stateOf(nodeId: string): NodeRunState | undefined {
    const d = view.doc()
    if (!d) return undefined
    if (live.graphId === d.id) return live.states[nodeId]
    const reason = blocked.value?.graphId === d.id ? blocked.value.nodes[nodeId] : undefined
    if (reason) return { status: 'failed', error: reason }
    return lastRuns.value[d.id]?.nodes[nodeId]
  }

  const starting = ref(false)

  async function run(): Promise<void> {
    const d = view.doc()
    if (!d || handle.value || starting.value) return
    // The grid may have changed its rows since they were read.
    starting.value = true
    await view.loadRows().finally(() => (starting.value = false))
    live.graphId = d.id
    live.states = {}
    live.active = new Set()
    blocked.value = undefined
    const h = runGraph(
      d,
      view.ctx(),
      {
        onNode: (id, s) => (live.states[id] = s),
        onEdgeActive: (id, on) => (on ? live.active.add(id) : live.active.delete(id)),
      },
      { ignoreCache: ignoreCache.value },
    )
    handle.value = h
    const record = await h.promise
    handle.value = null
    live.active = new Set()
    if (Object.keys(record.nodes).length > 0) lastRuns.value = { ...lastRuns.value, [record.graphId]: record }
    if (record.blocked) blocked.value = { graphId: record.graphId, nodes: record.blocked }
    live.graphId = ''
    if (record.status === 'failed') toastError(record.error || T.runFailed)
    else if (record.status === 'succeeded') toastSuccess(T.runDone)
  }

  /** Whether the edge shows data flowing in the run going on the shown canvas. */
  const edgeActive = (graphId: string | undefined, edgeId: string) => live.graphId === graphId && live.active.has(edgeId)

  return {
    lastRuns,
    blocked,
    ignoreCache,
    handle,
    starting,
    loadLastRuns,
    stateOf,
    edgeActive,
    run,
    resolveNode: (nodeId: string, approved: boolean) => handle.value?.resolve(nodeId, approved),
    cancel: () => handle.value?.cancel(),
  }
}

export type CanvasRun = ReturnType<typeof useCanvasRun>
