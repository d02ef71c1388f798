import { beforeEach, describe, expect, it, vi } from 'vitest'
import { callsOf, handle, resetBridge } from '@/shell/testing/fake-bridge'
import { isMarketId, listMarket, marketTagNames, tagTone } from './market'
import { clampPaneWidth, createMarketState } from './market-state'

vi.mock('@/shell/bridge', () => import('@/shell/testing/fake-bridge'))

beforeEach(() => resetBridge())

const ID = '0f8fad5b-d9cb-469f-a165-70867728950e'

describe('market helpers', () => {
  it('tagTone hashes the trimmed, lower-cased name over UTF-16 units into six tones', () => {
    const reference = (s: string) => {
      let h = 0
      for (const c of s) for (let i = 0; i < c.length; i++) h = (h * 31 + c.charCodeAt(i)) % 2 ** 32
      return h % 6
    }
    for (const name of ['海报', 'Poster', '电商 主图', 'a'.repeat(40), '😀 emoji']) {
      expect(tagTone(name)).toBe(reference(name.trim().toLowerCase()))
    }
    expect(tagTone(' POSTER ')).toBe(tagTone('poster'))
    expect(tagTone('')).toBe(0)
  })

  it('tag names from texts or objects, market ids in either case', () => {
    expect(marketTagNames([' a ', { name: ' b ' }, { name: 3 }, '', null])).toEqual(['a', 'b'])
    expect(marketTagNames('x')).toEqual([])
    expect(isMarketId(` ${ID.toUpperCase()} `)).toBe(true)
    expect(isMarketId(ID.slice(1))).toBe(false)
  })

  it('the list wrapper sends null for no cursor and a blank query', async () => {
    handle('template_market_list', () => ({ items: [] }))
    await listMarket(null, '  ')
    await listMarket('c2', ' cup ')
    expect(callsOf('template_market_list')).toEqual([
      { cursor: null, q: null },
      { cursor: 'c2', q: 'cup' },
    ])
  })

  it('the list pane stays between 240 px and 55 % of the page', () => {
    expect(clampPaneWidth(100, 1000)).toBe(240)
    expect(clampPaneWidth(900, 1000)).toBe(550)
    expect(clampPaneWidth(300, 300)).toBe(240)
    expect(clampPaneWidth(900, 0)).toBe(800)
  })
})

describe('loading the market', () => {
  function deferred<T>() {
    let resolve!: (v: T) => void
    let reject!: (e: unknown) => void
    const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)))
    return { promise, resolve, reject }
  }

  it('drops the answer of an older load that arrives after a newer one started', async () => {
    const pages = [deferred<{ items: { id: string; name: string }[]; nextCursor?: string }>(), deferred<{ items: { id: string; name: string }[] }>()]
    let n = 0
    const m = createMarketState({ listMarket: () => pages[n++].promise, getMarketItem: vi.fn() })
    const older = m.load(true)
    const newer = m.load(true)
    pages[1].resolve({ items: [{ id: 'new', name: 'new' }] })
    await newer
    pages[0].resolve({ items: [{ id: 'old', name: 'old' }], nextCursor: 'c' })
    await older
    expect(m.state.cards.map((c) => c.id)).toEqual(['new'])
    expect(m.state).toMatchObject({ nextCursor: null, loading: false, appearKey: 1 })
  })

  it('an id search finds that one item; a wrong id shows no cards and no error; the e-mail error stays', async () => {
    const get = vi.fn(async (id: string) => {
      if (id === ID) return { id, name: 'found' }
      if (id.startsWith('1')) throw '先验证邮箱'
      throw '模板不存在'
    })
    const m = createMarketState({ listMarket: vi.fn(), getMarketItem: get })
    m.state.queryText = ` ${ID} `
    await m.search()
    expect(m.state.cards.map((c) => c.name)).toEqual(['found'])
    m.state.queryText = ID.replace('0f', 'ff')
    await m.search()
    expect(m.state).toMatchObject({ cards: [], error: '' })
    m.state.queryText = ID.replace('0f', '1f')
    await m.search()
    expect(m.state.error).toBe('先验证邮箱')
    expect(m.state.appearKey).toBe(3)
  })

  it('pages append and take the next cursor', async () => {
    const list = vi
      .fn()
      .mockResolvedValueOnce({ items: [{ id: 'a', name: 'a' }], nextCursor: 'c1' })
      .mockResolvedValueOnce({ items: [{ id: 'b', name: 'b' }], nextCursor: null })
    const m = createMarketState({ listMarket: list, getMarketItem: vi.fn() })
    await m.load(true)
    await m.more()
    expect(list.mock.calls).toEqual([
      [null, null],
      ['c1', null],
    ])
    expect(m.state.cards.map((c) => c.id)).toEqual(['a', 'b'])
    expect(m.state.appearKey).toBe(1)
  })
})
