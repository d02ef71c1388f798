// The frame's start-up and shut-down sequence. The order is fixed here; the services
// it starts are listed in services.ts, where each feature adds its own entry.
import type { AppearanceSettings } from '@/platform/appearance'

export interface FrameService {
  name: string
  start(): void | Promise<void>
  stop?(): void | Promise<void>
}

export interface AgreementGate {
  start(): void
  /** Resolves once the user has accepted the agreement (at once when one is on record). */
  waitAccepted(): Promise<void>
}

export interface StartupPlan {
  installCloseHandler(): void
  loadVersion(): Promise<string>
  showVersion(version: string): void
  loadAppearance(): Promise<AppearanceSettings>
  applyAppearance(settings: AppearanceSettings): void
  removeBootOverlay(): unknown
  gate: AgreementGate | null
  /** Started after the agreement, in order, not awaited. */
  services: readonly FrameService[]
  /** Run once the page is idle, after the services. */
  idle: readonly (() => void)[]
}

export const IDLE_TIMEOUT_MS = 4000
export const IDLE_FALLBACK_MS = 1500

/** Runs fn when the page is idle, at the latest after 4 s; without idle callbacks after 1.5 s. */
export function whenIdle(fn: () => void): () => void {
  const w = window as Window & typeof globalThis
  if (typeof w.requestIdleCallback === 'function') {
    const id = w.requestIdleCallback(() => fn(), { timeout: IDLE_TIMEOUT_MS })
    return () => w.cancelIdleCallback(id)
  }
  const id = setTimeout(fn, IDLE_FALLBACK_MS)
  return () => clearTimeout(id)
}

function attempt(step: () => unknown): void {
  try {
    const r = step()
    if (r instanceof Promise) r.catch(() => {})
  } catch {
    // a start-up step never stops the ones after it
  }
}

export function createStartup(plan: StartupPlan) {
  let ran = false
  let stopped = false
  const started: FrameService[] = []
  const idleCancels: (() => void)[] = []

  async function run(): Promise<void> {
    if (ran) return
    ran = true
    attempt(plan.installCloseHandler)
    plan.loadVersion().then(
      (v) => {
        if (!stopped) plan.showVersion(v)
      },
      () => {},
    )
    let settings: AppearanceSettings | undefined
    try {
      settings = await plan.loadAppearance()
    } catch {
      settings = undefined
    }
    if (stopped) return
    if (settings) attempt(() => plan.applyAppearance(settings))
    attempt(plan.removeBootOverlay)
    if (plan.gate) {
      const gate = plan.gate
      attempt(() => gate.start())
      try {
        await gate.waitAccepted()
      } catch {
        return
      }
    }
    if (stopped) return
    for (const service of plan.services) {
      attempt(() => service.start())
      started.push(service)
    }
    for (const task of plan.idle) idleCancels.push(whenIdle(task))
  }

  function stop(): void {
    stopped = true
    for (const cancel of idleCancels.splice(0)) cancel()
    for (const service of started.splice(0)) attempt(() => service.stop?.())
  }

  return { run, stop }
}
