import { afterEach, describe, expect, it, vi } from 'vitest'
import { defaultAppearance, type AppearanceSettings } from '@/platform/appearance'
import { createStartup, whenIdle, type StartupPlan } from './startup'

/** A plan whose every step records itself in `log`; the gate resolves when told to. */
function recordingPlan(overrides: Partial<StartupPlan> = {}) {
  const log: string[] = []
  let accept: () => void = () => {}
  let refuse: (e: unknown) => void = () => {}
  const accepted = new Promise<void>((res, rej) => {
    accept = res
    refuse = rej
  })
  const plan: StartupPlan = {
    installCloseHandler: () => void log.push('close-handler'),
    loadVersion: async () => {
      log.push('version?')
      return '0.1.5'
    },
    showVersion: (v) => void log.push(`version=${v}`),
    loadAppearance: async () => {
      log.push('appearance?')
      return { ...defaultAppearance(), theme: 'dark' }
    },
    applyAppearance: (s: AppearanceSettings) => void log.push(`apply=${s.theme}`),
    removeBootOverlay: () => void log.push('overlay'),
    gate: {
      start: () => void log.push('gate'),
      waitAccepted: () => {
        log.push('wait-agreement')
        return accepted
      },
    },
    services: ['catalog', 'updater', 'notices', 'feedback', 'nearby'].map((name) => ({
      name,
      start: () => void log.push(`start:${name}`),
      stop: () => void log.push(`stop:${name}`),
    })),
    idle: [() => void log.push('idle')],
    ...overrides,
  }
  return { plan, log, accept: () => accept(), refuse: (e: unknown) => refuse(e) }
}

afterEach(() => vi.useRealTimers())

describe('start-up sequence', () => {
  it('runs the steps in order, and nothing after the agreement before it is accepted', async () => {
    vi.useFakeTimers()
    const { plan, log, accept } = recordingPlan()
    const startup = createStartup(plan)
    const done = startup.run()
    await vi.advanceTimersByTimeAsync(60_000)
    expect(log).toEqual(['close-handler', 'version?', 'appearance?', 'version=0.1.5', 'apply=dark', 'overlay', 'gate', 'wait-agreement'])

    accept()
    await done
    expect(log.slice(8)).toEqual(['start:catalog', 'start:updater', 'start:notices', 'start:feedback', 'start:nearby'])
    await vi.advanceTimersByTimeAsync(4000)
    expect(log.at(-1)).toBe('idle')
  })

  it('starts the services at once when there is no gate', async () => {
    const { plan, log } = recordingPlan({ gate: null })
    await createStartup(plan).run()
    expect(log).toContain('start:nearby')
    expect(log.indexOf('overlay')).toBeLessThan(log.indexOf('start:catalog'))
  })

  it('goes on past failing steps', async () => {
    const { plan, log } = recordingPlan({
      gate: null,
      installCloseHandler: () => {
        throw new Error('no window')
      },
      loadVersion: () => Promise.reject('no version'),
      loadAppearance: () => Promise.reject('unreadable'),
      services: [
        { name: 'bad', start: () => Promise.reject('down') },
        {
          name: 'throws',
          start: () => {
            throw new Error('x')
          },
        },
        { name: 'good', start: () => void log.push('start:good') },
      ],
    })
    await createStartup(plan).run()
    expect(log).toEqual(['overlay', 'start:good'])
  })

  it('starts nothing when the frame goes before the agreement, and runs only once', async () => {
    const { plan, log, accept } = recordingPlan()
    const startup = createStartup(plan)
    const first = startup.run()
    const second = startup.run()
    await vi.waitFor(() => expect(log).toContain('wait-agreement'))
    startup.stop()
    accept()
    await Promise.all([first, second])
    expect(log.filter((l) => l === 'close-handler')).toHaveLength(1)
    expect(log.some((l) => l.startsWith('start:'))).toBe(false)
  })

  it('starts nothing when the gate fails', async () => {
    const { plan, log, refuse } = recordingPlan()
    const done = createStartup(plan).run()
    await vi.waitFor(() => expect(log).toContain('wait-agreement'))
    refuse('quit')
    await done
    expect(log.some((l) => l.startsWith('start:'))).toBe(false)
  })

  it('stops the started services in order at shut-down and cancels pending idle work', async () => {
    vi.useFakeTimers()
    const { plan, log } = recordingPlan({ gate: null })
    const startup = createStartup(plan)
    await startup.run()
    startup.stop()
    await vi.advanceTimersByTimeAsync(10_000)
    expect(log.filter((l) => l.startsWith('stop:'))).toEqual([
      'stop:catalog', 'stop:updater', 'stop:notices', 'stop:feedback', 'stop:nearby',
    ])
    expect(log).not.toContain('idle')
  })
})

describe('whenIdle', () => {
  it('waits 1.5 s where the page has no idle callbacks', async () => {
    vi.useFakeTimers()
    const fn = vi.fn()
    whenIdle(fn)
    await vi.advanceTimersByTimeAsync(1499)
    expect(fn).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(1)
    expect(fn).toHaveBeenCalledTimes(1)
  })

  it('asks for an idle callback with a 4 s deadline where there is one', () => {
    const w = window as unknown as Record<string, unknown>
    const ric = vi.fn((cb: () => void) => {
      cb()
      return 1
    })
    w.requestIdleCallback = ric
    w.cancelIdleCallback = vi.fn()
    try {
      const fn = vi.fn()
      whenIdle(fn)
      expect(ric).toHaveBeenCalledWith(expect.any(Function), { timeout: 4000 })
      expect(fn).toHaveBeenCalledTimes(1)
    } finally {
      delete w.requestIdleCallback
      delete w.cancelIdleCallback
    }
  })
})
