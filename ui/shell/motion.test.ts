// The ambient-motion rules, applied by the real stylesheets to the real components:
// every endless animation of the atmosphere, the home page and the radar plays only
// while the window is shown and focused, and never under reduced motion or software
// painting.
import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import atmosphereSfc from './AppAtmosphere.vue?raw'
import AppAtmosphere from './AppAtmosphere.vue'
import homeSfc from './home/HomePage.vue?raw'
import HomePage from './home/HomePage.vue'
import radarSfc from '../nearby/LanRadar.vue?raw'
import LanRadar from '../nearby/LanRadar.vue'
import { motionState, startMotionRules } from './motion'

const themeCss = readFileSync(resolve(__dirname, '../styles/theme.css'), 'utf8')

// The component's own style blocks as plain CSS (the test DOM carries no scope ids, so a
// :global() selector is its plain self).
function styleOf(sfc: string): string {
  const css = [...sfc.matchAll(/<style[^>]*>([\s\S]*?)<\/style>/g)].map((m) => m[1]).join('\n')
  return css.replace(/:global\(([^()]*)\)/g, '$1')
}

interface Page {
  hidden: boolean
  reducedMotion: boolean
  mediaListeners: Set<() => void>
}

let page: Page
let stop: () => void = () => {}
const mounted: VueWrapper[] = []
const styles: HTMLStyleElement[] = []

function addStyle(css: string): void {
  const el = document.createElement('style')
  el.textContent = css
  document.head.append(el)
  styles.push(el)
}

beforeEach(() => {
  vi.useFakeTimers()
  page = { hidden: false, reducedMotion: false, mediaListeners: new Set() }
  vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => (page.hidden ? 'hidden' : 'visible'))
  vi.spyOn(document, 'hasFocus').mockReturnValue(true)
  vi.stubGlobal('matchMedia', (query: string) => ({
    media: query,
    get matches() {
      return query === '(prefers-reduced-motion: reduce)' && page.reducedMotion
    },
    addEventListener: (_: string, cb: () => void) => page.mediaListeners.add(cb),
    removeEventListener: (_: string, cb: () => void) => page.mediaListeners.delete(cb),
  }))
  addStyle(themeCss)
  for (const sfc of [atmosphereSfc, homeSfc, radarSfc]) addStyle(styleOf(sfc))
})

afterEach(() => {
  stop()
  for (const w of mounted.splice(0)) w.unmount()
  for (const s of styles.splice(0)) s.remove()
  delete document.documentElement.dataset.paint
  delete document.documentElement.dataset.motion
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
  vi.useRealTimers()
})

async function mountAll(): Promise<void> {
  mounted.push(mount(AppAtmosphere, { attachTo: document.body }))
  mounted.push(mount(HomePage, { attachTo: document.body }))
  mounted.push(mount(LanRadar, { attachTo: document.body, props: { peers: [], query: '' } }))
  // The greeting's caret appears once typing starts.
  await vi.advanceTimersByTimeAsync(2000)
}

/** What each endlessly animated element does now, by its class. */
function endless(): { name: string; animation: string; playState: string }[] {
  return [...document.body.querySelectorAll<HTMLElement>('.orb, .caret, .lan-pulse')].map((el) => {
    const cs = getComputedStyle(el)
    return { name: el.className, animation: cs.animation, playState: cs.animationPlayState }
  })
}

function setFocus(focused: boolean): void {
  window.dispatchEvent(new Event(focused ? 'focus' : 'blur'))
}

function setHidden(hidden: boolean): void {
  page.hidden = hidden
  document.dispatchEvent(new Event('visibilitychange'))
}

function setReducedMotion(on: boolean): void {
  page.reducedMotion = on
  for (const cb of page.mediaListeners) cb()
}

describe('ambient motion', () => {
  it('plays while shown and focused, pauses while hidden or unfocused, and resumes', async () => {
    await mountAll()
    stop = startMotionRules()
    const all = endless()
    // Four atmosphere orbs, four card orbs, the caret, three pulses.
    expect(all.length).toBe(12)
    const playing = () => endless().every((e) => e.animation.includes('infinite') && e.playState === 'running')
    const paused = () => endless().every((e) => e.animation.includes('infinite') && e.playState === 'paused')
    expect(playing()).toBe(true)
    setFocus(false)
    expect(paused()).toBe(true)
    setFocus(true)
    expect(playing()).toBe(true)
    setHidden(true)
    expect(paused()).toBe(true)
    setFocus(false)
    setHidden(false)
    expect(paused()).toBe(true)
    setFocus(true)
    expect(playing()).toBe(true)
  })

  it('stands still under reduced motion, and plays again when it is lifted', async () => {
    await mountAll()
    stop = startMotionRules()
    setReducedMotion(true)
    expect(endless().map((e) => e.animation)).toEqual(Array(12).fill('none'))
    // Focus coming back does not restart it.
    setFocus(false)
    setFocus(true)
    expect(endless().every((e) => e.animation === 'none')).toBe(true)
    setReducedMotion(false)
    expect(endless().every((e) => e.animation.includes('infinite') && e.playState === 'running')).toBe(true)
  })

  it('stands still for good when the page paints without a GPU', async () => {
    document.documentElement.dataset.paint = 'software'
    await mountAll()
    stop = startMotionRules()
    for (const step of [() => setFocus(false), () => setFocus(true), () => setHidden(true), () => setHidden(false)]) {
      step()
      expect(endless().map((e) => e.animation)).toEqual(Array(12).fill('none'))
    }
  })

  it('still, each orb looks as it does at rest while moving, drawn without an opacity of its own', async () => {
    await mountAll()
    // A gradient's stops as [alpha %, at px].
    const stops = (fill: string) => [...fill.matchAll(/var\(--primary\) ([\d.]+)%, transparent\) ([\d.]+)px/g)].map((m) => [Number(m[1]), Number(m[2])])
    const orbs = () =>
      [...document.querySelectorAll<HTMLElement>('[data-ambient] .orb')].map((el) => ({
        opacity: Number(getComputedStyle(el).opacity),
        moving: stops(el.style.getPropertyValue('--orb-fill')),
        still: stops(el.style.getPropertyValue('--orb-still')),
      }))
    const moving = orbs()
    document.documentElement.dataset.motion = 'still'
    const still = orbs()
    expect(still).toHaveLength(4)
    still.forEach((orb, i) => {
      expect(orb.opacity).toBe(1)
      expect(moving[i].opacity).toBeLessThan(1)
      expect(orb.still).toHaveLength(moving[i].moving.length)
      orb.still.forEach(([alpha, at], k) => {
        const [movingAlpha, movingAt] = moving[i].moving[k]
        expect(at).toBe(movingAt)
        expect(alpha).toBeCloseTo(movingAlpha * moving[i].opacity, 1)
      })
    })
  })

  it('starts paused in a window that opens without focus, and stops listening when stopped', async () => {
    vi.mocked(document.hasFocus).mockReturnValue(false)
    await mountAll()
    stop = startMotionRules()
    expect(document.documentElement.dataset.motion).toBe('paused')
    stop()
    setFocus(true)
    expect(document.documentElement.dataset.motion).toBe('paused')
    expect(page.mediaListeners.size).toBe(0)
  })

  it.each([
    [{ hidden: false, focused: true, reducedMotion: false, softwarePaint: false }, 'run'],
    [{ hidden: true, focused: true, reducedMotion: false, softwarePaint: false }, 'paused'],
    [{ hidden: false, focused: false, reducedMotion: false, softwarePaint: false }, 'paused'],
    [{ hidden: true, focused: false, reducedMotion: true, softwarePaint: false }, 'still'],
    [{ hidden: false, focused: true, reducedMotion: false, softwarePaint: true }, 'still'],
  ] as const)('%o → %s', (inputs, state) => {
    expect(motionState(inputs)).toBe(state)
  })
})
