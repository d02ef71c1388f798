import { afterEach, describe, expect, it, vi } from 'vitest'
import * as toast from '@/components/ui/toast'
import { emptyBrandKits } from '@/brand/store'
import { createTemplateJobs } from './jobs'
import type { TemplateRunHandle } from './run'
import { pack } from './testing/fixtures'
import type { TemplateRunResult } from './types'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))

afterEach(() => vi.restoreAllMocks())

const ctx = { catalog: { version: 1, models: [], styles: [] }, styles: [], webhooks: [], brands: emptyBrandKits() }

/** A runner whose runs the test settles by hand, in the order they started. */
function manualRunner() {
  const runs: { answers: unknown; resolve: (r: TemplateRunResult) => void; reject: (e: unknown) => void; cancelled: boolean }[] = []
  const run = ((_p: unknown, answers: unknown): TemplateRunHandle => {
    let resolve!: (r: TemplateRunResult) => void
    let reject!: (e: unknown) => void
    const promise = new Promise<TemplateRunResult>((res, rej) => ((resolve = res), (reject = rej)))
    const entry = { answers, resolve, reject, cancelled: false }
    runs.push(entry)
    return {
      cancel() {
        entry.cancelled = true
        reject(new Error('已取消'))
      },
      promise,
    }
  }) as unknown as Parameters<typeof createTemplateJobs>[0]
  return { runs, run }
}

const settle = () => new Promise((r) => setTimeout(r, 0))
const statuses = (q: ReturnType<typeof createTemplateJobs>) => q.jobs.map((j) => j.status)

describe('the template job queue', () => {
  it('starts 3 of 5 jobs; the fourth starts when one ends', async () => {
    const { runs, run } = manualRunner()
    const q = createTemplateJobs(run)
    const ids = q.enqueue(pack('p'), [1, 2, 3, 4, 5].map((n) => ({ n: String(n) })), ctx, '', {})
    expect(ids).toHaveLength(5)
    expect(ids[0]).toMatch(/^job-b-[0-9a-z]+-0-0$/)
    expect(statuses(q)).toEqual(['running', 'running', 'running', 'queued', 'queued'])
    expect(q.inFlight).toBe(5)
    runs[1].resolve({ images: [{ kind: 'image', path: '/o.png', mimeType: 'image/png' }], texts: [] })
    await settle()
    expect(statuses(q)).toEqual(['running', 'succeeded', 'running', 'running', 'queued'])
    expect(q.jobs[1].images.map((i) => i.path)).toEqual(['/o.png'])
    expect(runs.map((r) => (r.answers as { n: string }).n)).toEqual(['1', '2', '3', '4'])
  })

  it('one toast for a failing batch of 4; cancelling shows none', async () => {
    const spy = vi.spyOn(toast, 'toastError').mockReturnValue(0)
    const { runs, run } = manualRunner()
    const q = createTemplateJobs(run)
    q.enqueue(pack('p'), [{}, {}, {}, {}], ctx, '', {})
    for (const r of [...runs]) r.reject(new Error('余额不足'))
    await settle()
    runs[3].reject(new Error('余额不足'))
    await settle()
    expect(statuses(q)).toEqual(['failed', 'failed', 'failed', 'failed'])
    expect(q.jobs[0].error).toBe('余额不足')
    expect(spy).toHaveBeenCalledTimes(1)

    const ids = q.enqueue(pack('p'), [{}, {}, {}, {}], ctx, '', {})
    q.cancel(ids[3])
    expect(q.jobs.find((j) => j.id === ids[3])?.status).toBe('cancelled')
    q.cancel(ids[0])
    await settle()
    expect(q.jobs.find((j) => j.id === ids[0])).toMatchObject({ status: 'cancelled', error: '' })
    expect(runs[4].cancelled).toBe(true)
    expect(spy).toHaveBeenCalledTimes(1)
  })

  it('lists a template’s jobs newest batch first, clears only finished ones, and cancels a whole template', async () => {
    const { runs, run } = manualRunner()
    const q = createTemplateJobs(run, () => 1000)
    const first = q.enqueue(pack('p'), [{}, {}], ctx, '', {})
    q.enqueue(pack('other'), [{}], ctx, '', {})
    runs[0].resolve({ images: [], texts: [{ kind: 'text', value: 'hi' }] })
    await settle()
    const second = q.enqueue(pack('p'), [{}, {}], ctx, 'extra', {})
    expect(q.jobsOf('p').map((j) => j.id)).toEqual([...second, ...first])
    q.clearPack('p')
    expect(q.jobsOf('p').map((j) => j.id)).toEqual([...second, first[1]])
    q.cancelPack('p')
    await settle()
    expect(q.jobsOf('p').every((j) => j.status === 'cancelled')).toBe(true)
    expect(q.jobsOf('other').map((j) => j.status)).toEqual(['running'])
  })

  it('a run that throws at its start fails the job and the queue goes on', async () => {
    vi.spyOn(toast, 'toastError').mockReturnValue(0)
    let calls = 0
    const run = (() => {
      calls++
      throw new Error('这个模板还不能在本机跑')
    }) as unknown as Parameters<typeof createTemplateJobs>[0]
    const q = createTemplateJobs(run)
    q.enqueue(pack('p'), [{}, {}, {}, {}], ctx, '', {})
    expect(statuses(q)).toEqual(['failed', 'failed', 'failed', 'failed'])
    expect(calls).toBe(4)
  })
})
