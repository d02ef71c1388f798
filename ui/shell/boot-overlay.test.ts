import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { removeBootOverlay } from './boot-overlay'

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
