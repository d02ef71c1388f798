import { beforeEach, describe, expect, it, vi } from 'vitest'
import { callsOf, handle, resetBridge } from '@/platform/testing/fake-bridge'
import { elementRect, formatLikeCount, isMarketId, listMarket, marketCard, marketErrorView, marketTagNames, previewFromCard, tagTone } from './market'
import { clampPaneWidth, createMarketState } from './market-state'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))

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

describe('what the wall shows', () => {
  it('formatLikeCount: floors, never below 0, 999+ from a thousand, tens of thousands as w', () => {
    const cases: [unknown, string][] = [
      [undefined, '0'], [null, '0'], ['12', '0'], [Number.NaN, '0'], [-3, '0'], [0, '0'], [999.9, '999'],
      [1000, '999+'], [9999, '999+'], [10_000, '1w'], [12_345, '1w'], [19_999, '1w'], [20_000, '2w'], [1_234_567, '123w'],
    ]
    for (const [n, want] of cases) expect(formatLikeCount(n), String(n)).toBe(want)
  })

  it('isMarketId takes a trimmed UUID of either case and nothing else', () => {
    const yes = [ID, ID.toUpperCase(), ` ${ID}\n`, '0F8FAD5B-d9cb-469f-A165-70867728950e']
    const no = ['', ID.replace(/-/g, ''), `${ID}0`, ID.replace('0f8f', '0g8f'), `{${ID}}`, '0f8fad5b-d9cb-469f-a165-70867728950', 'a/b']
    for (const t of yes) expect(isMarketId(t), t).toBe(true)
    for (const t of no) expect(isMarketId(t), t).toBe(false)
  })

  it('a card from a full item, and the provisional preview item from a card', () => {
    const item = { id: ID, name: '猫', summary: 's', kind: 'grid', coverUrl: 'https://x/c.png', publishedAt: 5, preview: false, liked: true, tags: [{ name: 't' }], inputs: [1, 2, 3], engine: { minApp: '0.2', nodeTypes: ['x'] }, packUrl: 'https://x/p.zip' }
    const card = marketCard(item)
    expect(card).toEqual({ id: ID, name: '猫', summary: 's', kind: 'grid', coverUrl: 'https://x/c.png', publishedAt: 5, preview: false, liked: true, tags: [{ name: 't' }], inputCount: 3, engine: { minApp: '0.2' }, likeCount: 0 })
    expect(marketCard({ id: ID, name: 'n', likeCount: 7 })).toMatchObject({ inputCount: 0, engine: { minApp: '' }, likeCount: 7 })
    const preview = previewFromCard(card)
    expect(preview).toEqual({ id: ID, name: '猫', summary: 's', kind: 'grid', coverUrl: 'https://x/c.png', publishedAt: 5, preview: false, likeCount: 0, liked: true, tags: [{ name: 't' }], engine: { minApp: '0.2' } })
    expect(preview).not.toHaveProperty('inputs')
  })

  it('elementRect: none for no element or one under 2 px either way', () => {
    const el = (width: number, height: number) => ({ getBoundingClientRect: () => DOMRect.fromRect({ x: 10, y: 20, width, height }) }) as unknown as Element
    expect(elementRect(null)).toBeNull()
    expect(elementRect(el(1.9, 100))).toBeNull()
    expect(elementRect(el(100, 1))).toBeNull()
    expect(elementRect(el(2, 2))).toEqual({ left: 10, top: 20, width: 2, height: 2 })
  })
})

describe('market errors as the user sees them', () => {
  const unreachable = { title: '暂时连不上市场', description: '网络或服务暂时不可用，稍后再试。', retry: true }
  it('e-mail errors offer no retry; service and connection errors do; a short plain sentence shows itself', () => {
    expect(marketErrorView('先验证邮箱')).toEqual({ title: '先验证邮箱', description: '到账号页验证邮箱后，才能打开模板市场。', retry: false })
    expect(marketErrorView('  请重新验证邮箱（会话过期）')).toEqual({ title: '请重新验证邮箱', description: '登录已失效，到账号页再验证一次。', retry: false })
    expect(marketErrorView('名称重复')).toEqual({ title: '暂时打不开市场', description: '名称重复', retry: true })
    expect(marketErrorView('名称\n\t 重复  ')).toEqual({ title: '暂时打不开市场', description: '名称 重复', retry: true })
    for (const text of ['', '  ', '模板服务暂时不可用', '暂时连不上模板市场', '连不上模板市场', '模板市场长时间没有响应', '模板服务返回无法解析']) {
      expect(marketErrorView(text), text).toEqual(unreachable)
    }
  })

  it('technical texts never show raw: addresses, paths, long texts, Latin words and the client library', () => {
    const texts = [
      '出错了 Connection Refused',
      '读取 /templates/market 失败',
      '服务在 HTTPS://x 出错',
      '连到 LocalHost 失败',
      '连到 127.0.0.1 失败',
      'tcp 连接断开',
      '请求 econnreset',
      '证书 certificate 错误',
      'os error 111',
      '请求失败 for url (x)',
      '失败：a/b',
      '失败：a\\b',
      '失败 abc',
      '这'.repeat(41),
      // what libcurl itself says
      "Couldn't connect to server",
      'Could not resolve host: market.example.com',
      'Timeout was reached',
      'Operation timed out after 300000 milliseconds with 0 bytes received',
      'SSL peer certificate or SSH remote key was not OK',
      'Failed to connect to 127.0.0.1 port 9 after 0 ms: Connection refused',
      'Failure when receiving data from the peer',
      'SSL connect error',
      'libcurl: error',
    ]
    for (const t of texts) expect(marketErrorView(t), t).toEqual(unreachable)
    expect(marketErrorView('这'.repeat(40)).title).toBe('暂时打不开市场')
    expect(marketErrorView('失败 ab').title).toBe('暂时打不开市场')
  })
})
