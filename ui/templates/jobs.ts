// The template job queue: at most 3 jobs run at once, oldest batch first. It lives in
// memory for the life of the page and outlives the views that show it.
import { reactive } from 'vue'
import { toastError } from '@/components/ui/toast'
import { errorText } from '@/platform/error-text'
import { cloneData } from '@/platform/clone'
import type { RunHandle, RunRecord } from '@/canvas/engine'
import { canvasRunEnd, templateDoc, type CanvasRunEnd } from './canvas'
import { runTemplate, type TemplateRunContext, type TemplateRunHandle } from './run'
import { runTexts } from './texts'
import { workflowDoc, type ModelChoice, type TemplateAnswers, type TemplatePack, type TemplateRunResult } from './types'

export const MAX_RUNNING_JOBS = 3

export type JobStatus = 'queued' | 'running' | 'succeeded' | 'failed' | 'cancelled'

export interface TemplateJob {
  id: string
  packId: string
  batchId: string
  index: number
  status: JobStatus
  answers: TemplateAnswers
  extraPrompt: string
  models: Record<string, ModelChoice>
  images: TemplateRunResult['images']
  texts: TemplateRunResult['texts']
  error: string
  createdAt: number
}

type Runner = typeof runTemplate

interface QueueState {
  jobs: TemplateJob[]
}

export function createTemplateJobs(run: Runner = runTemplate, now: () => number = Date.now) {
  const state = reactive<QueueState>({ jobs: [] })
  const handles = new Map<string, TemplateRunHandle | RunHandle>()
  const packs = new Map<string, TemplatePack>()
  const toasted = new Set<string>()
  let context: TemplateRunContext | undefined
  let batches = 0
  const batchSeq = new Map<string, number>()

  const find = (id: string) => state.jobs.find((j) => j.id === id)
  const running = () => state.jobs.filter((j) => j.status === 'running').length

  function fail(job: TemplateJob, text: string): void {
    if (text === runTexts.cancelled) {
      job.status = 'cancelled'
      job.error = ''
      return
    }
    job.status = 'failed'
    job.error = text
    if (toasted.has(job.batchId)) return
    toasted.add(job.batchId)
    toastError(text || runTexts.failed)
  }

  function finish(job: TemplateJob): void {
    handles.delete(job.id)
    packs.delete(job.id)
    pump()
  }

  function succeed(job: TemplateJob, result: TemplateRunResult | undefined): void {
    job.status = 'succeeded'
    job.images = result?.images ?? []
    job.texts = result?.texts ?? []
  }

  function start(job: TemplateJob): void {
    const pack = packs.get(job.id)
    job.status = 'running'
    if (!pack || !context) {
      fail(job, runTexts.cannotRun)
      return finish(job)
    }
    const onEnd = (end: CanvasRunEnd) => {
      if (job.status !== 'running') return
      job.images = end.result.images
      job.texts = end.result.texts
      if (end.status === 'cancelled') job.status = 'cancelled'
      else if (end.status === 'failed') {
        if (end.error) fail(job, end.error)
        else job.status = 'failed'
      } else job.status = 'succeeded'
      finish(job)
    }
    // A canvas job ends when the engine reports the end of its run.
    const doc = workflowDoc(pack) ? templateDoc(workflowDoc(pack)) : undefined
    const onFinish = (record: RunRecord) => {
      if (doc) onEnd(canvasRunEnd(doc, record))
    }
    try {
      const handle = run(pack, job.answers, context, { onFinish }, job.extraPrompt, job.models)
      handles.set(job.id, handle)
      const canvas = doc !== undefined
      handle.promise.then(
        (result) => {
          if (job.status !== 'running') return
          succeed(job, canvas ? undefined : (result as TemplateRunResult))
          finish(job)
        },
        (e: unknown) => {
          if (job.status !== 'running') return
          fail(job, errorText(e))
          finish(job)
        },
      )
    } catch (e) {
      fail(job, errorText(e))
      finish(job)
    }
  }

  function pump(): void {
    while (running() < MAX_RUNNING_JOBS) {
      const next = state.jobs
        .filter((j) => j.status === 'queued')
        .sort((a, b) => a.createdAt - b.createdAt || a.index - b.index)[0]
      if (!next) return
      start(next)
    }
  }

  function enqueue(
    pack: TemplatePack,
    sets: readonly TemplateAnswers[],
    ctx: TemplateRunContext,
    extraPrompt: string,
    models: Record<string, ModelChoice>,
  ): string[] {
    context = ctx
    const copy = cloneData(pack)
    const createdAt = now()
    const seq = batches++
    const batchId = `b-${createdAt.toString(36)}-${seq.toString(36)}`
    batchSeq.set(batchId, seq)
    const ids: string[] = []
    sets.forEach((answers, index) => {
      const id = `job-${batchId}-${index}`
      packs.set(id, copy)
      state.jobs.push({
        id,
        packId: pack.id,
        batchId,
        index,
        status: 'queued',
        answers: cloneData(answers),
        extraPrompt,
        models: cloneData(models),
        images: [],
        texts: [],
        error: '',
        createdAt,
      })
      ids.push(id)
    })
    pump()
    return ids
  }

  function cancel(id: string): void {
    const job = find(id)
    if (!job) return
    if (job.status === 'queued') {
      job.status = 'cancelled'
      packs.delete(id)
    } else if (job.status === 'running') handles.get(id)?.cancel()
  }

  const jobsOf = (packId: string) =>
    state.jobs
      .filter((j) => j.packId === packId)
      .sort((a, b) => (batchSeq.get(b.batchId) ?? 0) - (batchSeq.get(a.batchId) ?? 0) || a.index - b.index)

  return {
    get jobs() {
      return state.jobs
    },
    jobsOf,
    get inFlight() {
      return state.jobs.filter((j) => j.status === 'queued' || j.status === 'running').length
    },
    enqueue,
    cancel,
    cancelBatch: (batchId: string) => state.jobs.filter((j) => j.batchId === batchId).forEach((j) => cancel(j.id)),
    cancelPack: (packId: string) => state.jobs.filter((j) => j.packId === packId).forEach((j) => cancel(j.id)),
    clearPack(packId: string) {
      state.jobs = state.jobs.filter((j) => j.packId !== packId || j.status === 'queued' || j.status === 'running')
    },
  }
}

export type TemplateJobs = ReturnType<typeof createTemplateJobs>

let shared: TemplateJobs | undefined

/** The page's one queue, shared by every view of it. */
export function useTemplateJobs(): TemplateJobs {
  shared ??= createTemplateJobs()
  return shared
}
