// The market tab's state as the page keeps it: loading from the start or the next page,
// with stale answers dropped, an id search, and the appearance counter.
import { reactive } from 'vue'
import { errorText } from '@/platform/error-text'
import { getMarketItem, isMarketId, listMarket, type MarketItem } from './market'

const EMAIL_ERRORS = ['先验证邮箱', '请重新验证邮箱']

export interface MarketState {
  cards: MarketItem[]
  nextCursor: string | null
  loading: boolean
  error: string
  appearKey: number
  queryText: string
  query: string
}

export function createMarketState(api = { listMarket, getMarketItem }) {
  const state = reactive<MarketState>({ cards: [], nextCursor: null, loading: false, error: '', appearKey: 0, queryText: '', query: '' })
  let seq = 0

  async function load(fromStart: boolean): Promise<void> {
    const mine = ++seq
    if (fromStart) {
      state.cards = []
      state.nextCursor = null
    }
    state.loading = true
    state.error = ''
    const query = state.query.trim()
    try {
      if (isMarketId(query)) {
        const item = await api.getMarketItem(query)
        if (mine !== seq) return
        state.cards = [item]
        state.nextCursor = null
      } else {
        const page = await api.listMarket(fromStart ? null : state.nextCursor, query || null)
        if (mine !== seq) return
        state.cards = fromStart ? [...page.items] : [...state.cards, ...page.items]
        state.nextCursor = page.nextCursor ?? null
      }
    } catch (e) {
      if (mine !== seq) return
      const text = errorText(e)
      if (isMarketId(query) && !EMAIL_ERRORS.includes(text)) {
        state.cards = []
        state.nextCursor = null
      } else state.error = text
    } finally {
      if (mine === seq) {
        if (fromStart) state.appearKey++
        state.loading = false
      }
    }
  }

  return {
    state,
    load,
    search(): Promise<void> {
      state.query = state.queryText.trim()
      return load(true)
    },
    more: () => load(false),
  }
}

export const MIN_PANE = 240

/** The list pane's width: at least 240 px, at most the larger of that and 55 % of the page (800 px without a width). */
export function clampPaneWidth(width: number, pageWidth: number): number {
  const max = pageWidth > 0 ? Math.max(MIN_PANE, Math.floor(pageWidth * 0.55)) : 800
  return Math.min(max, Math.max(MIN_PANE, width))
}
