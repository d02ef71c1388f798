import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { afterFirstFrame, FIRST_FRAME_FALLBACK_MS } from './first-frame'

// A window whose frames are drawn by hand: draw() runs the pending frame callbacks.
function frameWindow() {
  let pending: FrameRequestCallback[] = []
  const win = {
    requestAnimationFrame: (cb: FrameRequestCallback) => pending.push(cb),
    setTimeout: (fn: TimerHandler, ms?: number) => window.setTimeout(fn, ms),
  }
  const draw = () => {
    const run = pending
    pending = []
    run.forEach((cb) => cb(0))
  }
  return { win, draw }
}

async function settled(p: Promise<void>): Promise<boolean> {
  let done = false
  void p.then(() => (done = true))
  await vi.advanceTimersByTimeAsync(0)
  return done
}

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

describe('afterFirstFrame', () => {
  it('waits for a frame, then for the task after it', async () => {
    const { win, draw } = frameWindow()
    const p = afterFirstFrame(win)
    await vi.advanceTimersByTimeAsync(FIRST_FRAME_FALLBACK_MS - 50)
    let done = false
    void p.then(() => (done = true))
    await Promise.resolve()
    expect(done).toBe(false)
    draw()
    await Promise.resolve()
    expect(done).toBe(false)
    expect(await settled(p)).toBe(true)
  })

  it('goes on at the fallback when no frame is drawn (a hidden window)', async () => {
    const { win } = frameWindow()
    const p = afterFirstFrame(win)
    await vi.advanceTimersByTimeAsync(FIRST_FRAME_FALLBACK_MS - 1)
    expect(await settled(p)).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    expect(await settled(p)).toBe(true)
  })
})
