import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { RelayHttpError } from './relay'
import { TaskQueue, queueRetryDelay, queueStatusOf, type QueueTask } from './task-queue'

vi.mock('@/platform/bridge', () => import('./testing/fake-bridge'))

interface Gate {
  resolve(v?: { resultText?: string; resultPath?: string }): void
  reject(e: unknown): void
}

/** A task whose run waits until the test opens its gate. */
function gated() {
  const gates: Gate[] = []
  const signals: AbortSignal[] = []
  const run = (signal: AbortSignal) =>
    new Promise<{ resultText?: string; resultPath?: string } | void>((resolve, reject) => {
      signals.push(signal)
      gates.push({ resolve, reject })
    })
  return { run, gates, signals }
}

const statuses = (q: TaskQueue, ids: string[]) => ids.map((id) => q.get(id)?.status)

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

describe('running order', () => {
  it('runs ten of twelve at once, and starts the oldest queued one as each ends', async () => {
    const q = new TaskQueue(10)
    const tasks = Array.from({ length: 12 }, () => gated())
    const ids = tasks.map((t, i) => q.enqueue({ kind: 'studio', title: `t${i}`, run: t.run }))
    expect(statuses(q, ids).filter((s) => s === 'running')).toHaveLength(10)
    expect(statuses(q, ids).slice(10)).toEqual(['queued', 'queued'])
    tasks[3].gates[0].resolve({ resultText: 'ok', resultPath: '/p.png' })
    await vi.advanceTimersByTimeAsync(0)
    expect(statuses(q, ids).slice(10)).toEqual(['running', 'queued'])
    expect(q.get(ids[3])).toMatchObject({ status: 'succeeded', resultText: 'ok', resultPath: '/p.png', attempts: 1 })
    expect(q.get(ids[3])?.error).toBeUndefined()
    tasks[0].gates[0].reject(new Error('boom'))
    await vi.advanceTimersByTimeAsync(0)
    expect(statuses(q, ids)[11]).toBe('running')
    expect(q.get(ids[0])).toMatchObject({ status: 'failed', error: 'boom' })
    expect(q.debugCounts()).toEqual({ runners: 10, abort: 10, tasks: 12 })
  })

  it('lists newest first and tells subscribers at once and after each change', async () => {
    const q = new TaskQueue(1)
    const seen: QueueTask[][] = []
    const off = q.subscribe((l) => seen.push(l))
    expect(seen).toEqual([[]])
    const order: string[] = []
    const a = q.enqueue({ kind: 'k', title: 'a', run: async () => ({}), onQueued: (id) => order.push(`queued ${id}`) })
    vi.advanceTimersByTime(5)
    const b = q.enqueue({ kind: 'k', title: 'b', run: async () => ({}) })
    expect(order).toEqual([`queued ${a}`])
    expect(a).toMatch(/^[0-9a-z]+-[0-9a-z]{6}$/)
    await vi.advanceTimersByTimeAsync(0)
    expect(q.list().map((t) => t.id)).toEqual([b, a])
    expect(seen.at(-1)?.map((t) => t.status)).toEqual(['succeeded', 'succeeded'])
    const count = seen.length
    off()
    q.enqueue({ kind: 'k', title: 'c', run: async () => ({}) })
    expect(seen).toHaveLength(count)
  })
})

describe('attempts', () => {
  it.each([
    ['429 three times', () => new RelayHttpError('too many', 429), [4000, 8000], 3],
    ['503 three times', () => new RelayHttpError('busy', 503), [1200, 2400], 3],
    ['502 three times', () => new RelayHttpError('bad gateway', 502), [1200, 2400], 3],
    ['"(503)" in a message', () => new Error('中转站请求失败 (503): busy'), [1200, 2400], 3],
    ['500', () => new RelayHttpError('oops', 500), [], 1],
    ['504', () => new RelayHttpError('late', 504), [], 1],
    ['transport failure', () => new RelayHttpError('连不上中转站', 0), [], 1],
    ['noRetry 502', () => Object.assign(new RelayHttpError('no', 502), { noRetry: true }), [], 1],
    ['a plain error', () => new Error('对话接口未返回文本'), [], 1],
  ])('%s', async (_n, make, waits, attempts) => {
    const q = new TaskQueue(10)
    const started: number[] = []
    const t0 = Date.now()
    const id = q.enqueue({
      kind: 'k',
      title: 't',
      run: async () => {
        started.push(Date.now() - t0)
        throw make()
      },
    })
    await vi.advanceTimersByTimeAsync(20_000)
    const gaps = started.slice(1).map((t, i) => t - started[i])
    expect(gaps).toEqual(waits)
    expect(q.get(id)).toMatchObject({ status: 'failed', attempts, error: make().message })
  })

  it('succeeds on a later attempt and keeps only its result', async () => {
    const q = new TaskQueue(10)
    let n = 0
    const id = q.enqueue({
      kind: 'k',
      title: 't',
      run: async () => {
        if (++n < 3) throw new RelayHttpError('busy', 429)
        return { resultText: 'third' }
      },
    })
    await vi.advanceTimersByTimeAsync(3999)
    expect(q.get(id)).toMatchObject({ status: 'running', attempts: 1 })
    await vi.advanceTimersByTimeAsync(12_001)
    expect(q.get(id)).toMatchObject({ status: 'succeeded', attempts: 3, resultText: 'third' })
  })

  it.each([
    [new RelayHttpError('x', 429), 429],
    [{ status: 418 }, 418],
    [new Error('失败 (502): bad'), 502],
    [new Error('no number (50)'), undefined],
  ])('queueStatusOf %#', (e, s) => {
    expect(queueStatusOf(e)).toBe(s)
  })

  it('grows the delay by attempt', () => {
    expect([1, 2].map((i) => queueRetryDelay(429, i))).toEqual([4000, 8000])
    expect([1, 2].map((i) => queueRetryDelay(503, i))).toEqual([1200, 2400])
  })
})

describe('cancel', () => {
  it('cancels a queued task, which then never runs', async () => {
    const q = new TaskQueue(1)
    const first = gated()
    const second = gated()
    const a = q.enqueue({ kind: 'k', title: 'a', run: first.run })
    const b = q.enqueue({ kind: 'k', title: 'b', run: second.run })
    q.cancel(b)
    expect(q.get(b)).toMatchObject({ status: 'cancelled', error: '已取消', attempts: 0 })
    first.gates[0].resolve()
    await vi.advanceTimersByTimeAsync(0)
    expect(second.gates).toHaveLength(0)
    expect(q.get(a)?.status).toBe('succeeded')
  })

  it('aborts a running task and drops its late result', async () => {
    const q = new TaskQueue(1)
    const t = gated()
    const next = gated()
    const id = q.enqueue({ kind: 'k', title: 'a', run: t.run })
    const other = q.enqueue({ kind: 'k', title: 'b', run: next.run })
    q.cancel(id)
    expect(t.signals[0].aborted).toBe(true)
    expect(q.get(other)?.status).toBe('queued')
    t.gates[0].resolve({ resultText: 'late' })
    await vi.advanceTimersByTimeAsync(0)
    expect(q.get(id)).toMatchObject({ status: 'cancelled', error: '已取消' })
    expect(q.get(id)?.resultText).toBeUndefined()
    expect(q.get(other)?.status).toBe('running')
  })

  it('reads a failure after an abort as cancelled, and stops during a retry wait', async () => {
    const q = new TaskQueue(2)
    const t = gated()
    const a = q.enqueue({ kind: 'k', title: 'a', run: t.run })
    q.cancel(a)
    t.gates[0].reject(new RelayHttpError('stream closed', 502))
    let runs = 0
    const b = q.enqueue({
      kind: 'k',
      title: 'b',
      run: async () => {
        runs++
        throw new RelayHttpError('busy', 429)
      },
    })
    await vi.advanceTimersByTimeAsync(1000)
    q.cancel(b)
    await vi.advanceTimersByTimeAsync(20_000)
    expect(q.get(a)).toMatchObject({ status: 'cancelled', error: '已取消' })
    expect(q.get(b)).toMatchObject({ status: 'cancelled', attempts: 1 })
    expect(runs).toBe(1)
  })

  it('leaves finished tasks alone, ignores unknown ids, and renews a cancelled one', async () => {
    const q = new TaskQueue(2)
    const ok = q.enqueue({ kind: 'k', title: 'a', run: async () => ({ resultText: 'r' }) })
    const bad = q.enqueue({
      kind: 'k',
      title: 'b',
      run: async () => {
        throw new Error('x')
      },
    })
    await vi.advanceTimersByTimeAsync(0)
    q.cancel(ok)
    q.cancel(bad)
    q.cancel('nope')
    expect(statuses(q, [ok, bad])).toEqual(['succeeded', 'failed'])
    const t = gated()
    const c = q.enqueue({ kind: 'k', title: 'c', run: t.run })
    q.cancel(c)
    const at = q.get(c)?.finishedAt ?? 0
    vi.advanceTimersByTime(50)
    q.cancel(c)
    expect(q.get(c)?.finishedAt).toBe(at + 50)
  })
})

describe('memory bound', () => {
  it('keeps 200 final tasks, dropping the oldest finished, never a live one', async () => {
    const q = new TaskQueue(10)
    const live = gated()
    const liveId = q.enqueue({ kind: 'k', title: 'live', run: live.run })
    const ids: string[] = []
    for (let i = 0; i < 201; i++) {
      ids.push(q.enqueue({ kind: 'k', title: `t${i}`, run: async () => ({}) }))
      await vi.advanceTimersByTimeAsync(1)
    }
    const listed = q.list().map((t) => t.id)
    expect(listed).toHaveLength(201)
    expect(listed).not.toContain(ids[0])
    expect(listed).toContain(ids[1])
    expect(listed).toContain(liveId)
    expect(q.debugCounts()).toEqual({ runners: 1, abort: 1, tasks: 201 })
  })
})
