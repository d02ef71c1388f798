import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { loadFacesFor, textDrawnIn } from './fonts'

const chars = (s: string) => [...s].sort().join('')

describe('textDrawnIn', () => {
  it('gathers each character of the text, placeholders and field values under the root once', () => {
    document.body.innerHTML =
      '<p>outside 外</p><div id="root"><h1>今天 <b>想做</b></h1><input placeholder="搜索模板"><textarea>写点</textarea>' +
      '<input value="今天"><span hidden>隐藏</span></div>'
    const root = document.getElementById('root') as HTMLElement
    expect(chars(textDrawnIn(root))).toBe(chars('今天 想做搜索模板写点隐藏'))
  })

  it('is empty for an empty root', () => {
    document.body.innerHTML = '<div id="root"></div>'
    expect(textDrawnIn(document.getElementById('root') as HTMLElement)).toBe('')
  })
})

describe('loadFacesFor', () => {
  const load = vi.fn<(font: string, text: string) => Promise<unknown>>()

  beforeEach(() => {
    vi.useFakeTimers()
    load.mockReset()
    Object.defineProperty(document, 'fonts', { value: { load }, configurable: true })
  })
  afterEach(() => {
    vi.useRealTimers()
    Reflect.deleteProperty(document, 'fonts')
  })

  /** Whether loadFacesFor's promise has settled after ms of fake time. */
  async function settledAfter(p: Promise<void>, ms: number): Promise<boolean> {
    let done = false
    void p.then(() => (done = true))
    await vi.advanceTimersByTimeAsync(ms)
    return done
  }

  it('asks for the slices of every family of the typeface that draw the text', async () => {
    load.mockResolvedValue([])
    expect(await settledAfter(loadFacesFor('邻座', 1500), 0)).toBe(true)
    expect(load).toHaveBeenCalledWith('16px "Noto Sans SC Variable", "Noto Sans SC Variable Uncommon", "Noto Sans SC Variable Rare"', '邻座')
  })

  it.each([
    ['a load that fails', () => Promise.reject(new Error('network')), 0],
    ['a load that never ends, at the time limit', () => new Promise(() => {}), 1500],
  ])('settles for %s', async (_n, outcome, ms) => {
    load.mockImplementation(outcome)
    const p = loadFacesFor('今天', 1500)
    if (ms > 0) expect(await settledAfter(p, ms - 1)).toBe(false)
    expect(await settledAfter(p, 1)).toBe(true)
  })

  it('loads nothing for no text, or where the page has no font set', async () => {
    await loadFacesFor('', 1500)
    Reflect.deleteProperty(document, 'fonts')
    await loadFacesFor('今天', 1500)
    expect(load).not.toHaveBeenCalled()
  })
})
