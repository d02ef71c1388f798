// The generation task queue: a bounded number of tasks run at once, in order of arrival,
// and busy-server answers get a few more attempts with growing pauses.
import { errorText } from '@/platform/error-text'
import { randomBase36, relayStatusOf } from './relay'

export type QueueTaskStatus = 'queued' | 'running' | 'succeeded' | 'failed' | 'cancelled'

export interface QueueTask {
  id: string
  kind: string
  title: string
  status: QueueTaskStatus
  createdAt: number
  startedAt?: number
  finishedAt?: number
  attempts: number
  resultText?: string
  resultPath?: string
  error?: string
}

export interface TaskResult {
  resultText?: string
  resultPath?: string
}

export interface TaskInput {
  kind: string
  title: string
  run: (signal: AbortSignal) => Promise<TaskResult | void>
  onQueued?: (id: string) => void
}

export type QueueListener = (tasks: QueueTask[]) => void

export const MAX_ATTEMPTS = 3
export const KEPT_FINAL_TASKS = 200
const RETRY_STATUSES = new Set([429, 502, 503])
const CANCELLED_TEXT = '已取消'

function isFinal(status: QueueTaskStatus): boolean {
  return status === 'succeeded' || status === 'failed' || status === 'cancelled'
}

/** The HTTP status of a failure: its own field, else a "(503)" written in its message. */
export function queueStatusOf(e: unknown): number | undefined {
  const s = relayStatusOf(e)
  if (s !== undefined) return s
  const m = /\((\d{3})\)/.exec(errorText(e))
  return m ? Number(m[1]) : undefined
}

export function queueRetryDelay(status: number, attempt: number): number {
  return (status === 429 ? 4000 : 1200) * 2 ** (attempt - 1)
}

function isNoRetry(e: unknown): boolean {
  return !!e && typeof e === 'object' && (e as { noRetry?: unknown }).noRetry === true
}

export class TaskQueue {
  private readonly tasks = new Map<string, QueueTask>()
  private readonly runners = new Map<string, TaskInput['run']>()
  private readonly aborts = new Map<string, AbortController>()
  private readonly listeners = new Set<QueueListener>()
  private running = 0

  constructor(readonly concurrency = 10) {}

  enqueue(input: TaskInput): string {
    let id = `${Date.now().toString(36)}-${randomBase36(6)}`
    while (this.tasks.has(id)) id = `${Date.now().toString(36)}-${randomBase36(6)}`
    this.tasks.set(id, {
      id,
      kind: input.kind,
      title: input.title,
      status: 'queued',
      createdAt: Date.now(),
      attempts: 0,
    })
    this.runners.set(id, input.run)
    this.aborts.set(id, new AbortController())
    try {
      input.onQueued?.(id)
    } catch (e) {
      console.error(e)
    }
    this.notify()
    this.pump()
    return id
  }

  cancel(id: string): void {
    const task = this.tasks.get(id)
    if (!task || task.status === 'succeeded' || task.status === 'failed') return
    this.aborts.get(id)?.abort()
    this.patch(id, { status: 'cancelled', finishedAt: Date.now(), error: CANCELLED_TEXT })
  }

  get(id: string): QueueTask | undefined {
    const t = this.tasks.get(id)
    return t ? { ...t } : undefined
  }

  list(): QueueTask[] {
    return [...this.tasks.values()]
      .reverse()
      .sort((a, b) => b.createdAt - a.createdAt)
      .map((t) => ({ ...t }))
  }

  subscribe(listener: QueueListener): () => void {
    this.listeners.add(listener)
    listener(this.list())
    return () => {
      this.listeners.delete(listener)
    }
  }

  debugCounts(): { runners: number; abort: number; tasks: number } {
    return { runners: this.runners.size, abort: this.aborts.size, tasks: this.tasks.size }
  }

  private notify(): void {
    if (this.listeners.size === 0) return
    const snapshot = this.list()
    for (const l of [...this.listeners]) {
      try {
        l(snapshot)
      } catch (e) {
        console.error(e)
      }
    }
  }

  private pump(): void {
    if (this.running >= this.concurrency) return
    const next = [...this.tasks.values()].find((t) => t.status === 'queued')
    if (!next) return
    this.running++
    this.patch(next.id, { status: 'running', startedAt: Date.now() })
    void this.execute(next.id).finally(() => {
      this.running--
      this.pump()
    })
  }

  private isCancelled(id: string): boolean {
    const t = this.tasks.get(id)
    return !t || t.status === 'cancelled'
  }

  private async execute(id: string): Promise<void> {
    const run = this.runners.get(id)
    const controller = this.aborts.get(id)
    if (!run || !controller) return
    const signal = controller.signal
    for (let attempt = 1; attempt <= MAX_ATTEMPTS; attempt++) {
      if (this.isCancelled(id)) return
      this.patch(id, { attempts: attempt })
      try {
        const result = (await run(signal)) ?? {}
        if (this.isCancelled(id)) return
        this.patch(id, {
          status: 'succeeded',
          finishedAt: Date.now(),
          resultText: result.resultText,
          resultPath: result.resultPath,
          error: undefined,
        })
        return
      } catch (e) {
        if (signal.aborted || this.isCancelled(id)) {
          this.patch(id, { status: 'cancelled', finishedAt: Date.now(), error: CANCELLED_TEXT })
          return
        }
        const status = queueStatusOf(e)
        if (attempt < MAX_ATTEMPTS && !isNoRetry(e) && status !== undefined && RETRY_STATUSES.has(status)) {
          await new Promise((resolve) => setTimeout(resolve, queueRetryDelay(status, attempt)))
          continue
        }
        this.patch(id, { status: 'failed', finishedAt: Date.now(), error: errorText(e) || '生成失败' })
        return
      }
    }
  }

  private patch(id: string, change: Partial<QueueTask>): void {
    const current = this.tasks.get(id)
    if (!current) return
    const next: QueueTask = { ...current, ...change }
    this.tasks.set(id, next)
    if (isFinal(next.status)) {
      this.runners.delete(id)
      this.aborts.delete(id)
      this.evict()
    }
    this.notify()
  }

  private evict(): void {
    const finals = [...this.tasks.values()].filter((t) => isFinal(t.status))
    if (finals.length <= KEPT_FINAL_TASKS) return
    finals.sort((a, b) => (a.finishedAt ?? 0) - (b.finishedAt ?? 0))
    for (const t of finals.slice(0, finals.length - KEPT_FINAL_TASKS)) this.tasks.delete(t.id)
  }
}

/** The application's one queue. */
export const taskQueue = new TaskQueue(10)
