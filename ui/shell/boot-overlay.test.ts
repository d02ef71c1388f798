import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FRAME_FACES_MS, holdFrame, removeBootOverlay } from './boot-overlay'

function overlay(): HTMLElement | null {
  return document.getElementById('app-boot')
}

beforeEach(() => {
  vi.useFakeTimers()
  document.body.innerHTML = '<div id="app-boot"></div>'
  document.documentElement.className = ''
})
afterEach(() => vi.useRealTimers())

async function removeAfter(elapsed: number): Promise<void> {
  const p = removeBootOverlay(() => elapsed)
  await vi.advanceTimersByTimeAsync(0)
  await p
}

describe('removeBootOverlay', () => {
  it.each([
    ['a page ready early keeps the overlay until 720 ms', 300, 420],
    ['a page ready at 720 ms fades at once', 720, 0],
    ['a late page fades at once', 2000, 0],
  ])('%s', async (_n, elapsed, wait) => {
    void removeBootOverlay(() => elapsed)
    if (wait > 0) {
      await vi.advanceTimersByTimeAsync(wait - 1)
      expect(overlay()?.classList.contains('is-done')).toBe(false)
    }
    await vi.advanceTimersByTimeAsync(1)
    expect(overlay()?.classList.contains('is-done')).toBe(true)
  })

  it.each([
    ['dark', 'rgb(0, 0, 0)'],
    ['light', 'rgb(242, 242, 247)'],
  ])('fades in the colour of the %s theme just applied', async (theme, colour) => {
    document.documentElement.classList.add(theme)
    await removeAfter(1000)
    expect(overlay()?.style.background).toBe(colour)
  })

  it('removes the element on transition end, or after 400 ms at the latest', async () => {
    await removeAfter(1000)
    overlay()?.dispatchEvent(new Event('transitionend'))
    expect(overlay()).toBeNull()

    document.body.innerHTML = '<div id="app-boot"></div>'
    await removeAfter(1000)
    await vi.advanceTimersByTimeAsync(399)
    expect(overlay()).not.toBeNull()
    await vi.advanceTimersByTimeAsync(1)
    expect(overlay()).toBeNull()
  })

  it('does nothing when the overlay is missing, already done, or gone while waiting', async () => {
    document.body.innerHTML = ''
    await expect(removeBootOverlay(() => 0)).resolves.toBeUndefined()

    document.body.innerHTML = '<div id="app-boot" class="is-done" style="background: red"></div>'
    await removeAfter(1000)
    expect(overlay()?.style.background).toBe('red')

    document.body.innerHTML = '<div id="app-boot"></div>'
    const p = removeBootOverlay(() => 0)
    overlay()?.remove()
    await vi.advanceTimersByTimeAsync(720)
    await expect(p).resolves.toBeUndefined()
  })
})

describe('the frame held beneath the overlay', () => {
  const load = vi.fn<(font: string, text: string) => Promise<unknown>>()
  const frame = () => document.getElementById('app') as HTMLElement
  const drawn = () => frame().style.display !== 'none'
  const faded = () => overlay()?.classList.contains('is-done') ?? true

  beforeEach(() => {
    load.mockReset()
    Object.defineProperty(document, 'fonts', { value: { load }, configurable: true })
    document.body.innerHTML = '<div id="app-boot"></div><div id="app"></div>'
    holdFrame()
    frame().innerHTML = '<nav>生图</nav><input placeholder="邻座">'
  })
  afterEach(() => Reflect.deleteProperty(document, 'fonts'))

  it('is drawn at the end of the wait, once the slices for its text have loaded, and the overlay fades after', async () => {
    let loaded: () => void = () => {}
    load.mockImplementation(() => new Promise((res) => (loaded = () => res([]))))
    void removeBootOverlay(() => 300)
    // the text it has at the start of the wait loads meanwhile
    expect([...load.mock.calls[0][1]].sort()).toEqual([...'生图邻座'].sort())
    await vi.advanceTimersByTimeAsync(419)
    expect([load.mock.calls.length, drawn(), faded()]).toEqual([1, false, false])
    frame().insertAdjacentHTML('beforeend', '<p>中转站</p>')
    await vi.advanceTimersByTimeAsync(1)
    expect([...load.mock.calls[1][1]].sort()).toEqual([...'生图邻座中转站'].sort())
    expect([drawn(), faded()]).toEqual([false, false])
    loaded()
    await vi.advanceTimersByTimeAsync(0)
    expect([drawn(), faded()]).toEqual([true, true])
  })

  it.each([
    ['slices that never load', () => new Promise(() => {}), FRAME_FACES_MS],
    ['a failed load', () => Promise.reject(new Error('gone')), 0],
  ])('is drawn all the same after %s', async (_n, outcome, late) => {
    load.mockImplementation(outcome)
    void removeBootOverlay(() => 1000)
    if (late > 0) {
      await vi.advanceTimersByTimeAsync(late - 1)
      expect([drawn(), faded()]).toEqual([false, false])
    }
    await vi.advanceTimersByTimeAsync(1)
    expect([drawn(), faded()]).toEqual([true, true])
  })

  it('is drawn without an overlay, and a frame never held is left alone', async () => {
    load.mockResolvedValue([])
    overlay()?.remove()
    await removeBootOverlay(() => 0)
    expect(drawn()).toBe(true)
    expect(load).toHaveBeenCalledTimes(1)

    document.body.innerHTML = '<div id="app-boot"></div><div id="app"><p>生图</p></div>'
    await removeAfter(1000)
    expect(load).toHaveBeenCalledTimes(1)
    expect([drawn(), faded()]).toEqual([true, true])
  })
})
