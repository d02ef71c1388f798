// The market commands as the page calls them, what a card and the preview read of an
// item, the tag chips' colours and how a market error reaches the user.
import { invoke } from '@/platform/bridge'
import { marketTexts } from './texts'

export interface MarketTag {
  name: string
}

export interface MarketItem {
  id: string
  name: string
  summary?: string
  kind?: string
  coverUrl?: string
  publishedAt?: number
  preview?: boolean
  likeCount?: number
  liked?: boolean
  tags?: (MarketTag | string)[]
  inputs?: unknown[]
  engine?: { minApp?: string; nodeTypes?: string[] }
  [key: string]: unknown
}

export interface MarketPage {
  items: MarketItem[]
  nextCursor?: string | null
}

export function listMarket(cursor: string | null | undefined, query: string | null | undefined): Promise<MarketPage> {
  const q = (query ?? '').trim()
  return invoke<MarketPage>('template_market_list', { cursor: cursor || null, q: q || null })
}

export function getMarketItem(id: string): Promise<MarketItem> {
  return invoke<MarketItem>('template_market_get', { id })
}

export function likeMarketItem(id: string): Promise<{ liked: boolean; likeCount?: number }> {
  return invoke('template_market_like', { id })
}

export function unlikeMarketItem(id: string): Promise<{ liked: boolean; likeCount?: number }> {
  return invoke('template_market_unlike', { id })
}

export function mySubmissions(): Promise<unknown> {
  return invoke('template_my_submissions')
}

export function withdrawSubmission(id: string): Promise<unknown> {
  return invoke('template_withdraw', { id })
}

export function marketSession(): Promise<unknown> {
  return invoke('template_session')
}

/** Each text, or each object's `name`, trimmed; empty ones dropped. */
export function marketTagNames(tags: unknown): string[] {
  if (!Array.isArray(tags)) return []
  return tags
    .map((t) => (typeof t === 'string' ? t : typeof t === 'object' && t && typeof (t as MarketTag).name === 'string' ? (t as MarketTag).name : ''))
    .map((t) => t.trim())
    .filter((t) => t !== '')
}

export function isMarketId(text: string): boolean {
  return /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i.test(text.trim())
}

/** One of six tones, the same for a name wherever it shows. */
export function tagTone(name: string): number {
  const t = name.trim().toLowerCase()
  let hash = 0
  for (let i = 0; i < t.length; i++) hash = (Math.imul(hash, 31) + t.charCodeAt(i)) >>> 0
  return hash % 6
}

/** What a wall card shows of a market item. */
export interface MarketCard {
  id: string
  name: string
  summary?: string
  kind?: string
  coverUrl?: string
  inputCount: number
  engine: { minApp: string }
  publishedAt?: unknown
  preview?: boolean
  likeCount: number
  liked?: boolean
  tags?: (MarketTag | string)[]
}

export function marketCard(item: MarketItem): MarketCard {
  return {
    id: item.id,
    name: item.name,
    summary: item.summary,
    kind: item.kind,
    coverUrl: item.coverUrl,
    publishedAt: item.publishedAt,
    preview: item.preview,
    liked: item.liked,
    tags: item.tags,
    inputCount: Array.isArray(item.inputs) ? item.inputs.length : 0,
    engine: { minApp: typeof item.engine?.minApp === 'string' ? item.engine.minApp : '' },
    likeCount: typeof item.likeCount === 'number' ? item.likeCount : 0,
  }
}

/** The item the preview shows until the full one has been read: no inputs, no node types. */
export function previewFromCard(card: MarketCard): MarketItem {
  return {
    id: card.id,
    name: card.name,
    summary: card.summary,
    kind: card.kind,
    coverUrl: card.coverUrl,
    publishedAt: card.publishedAt as MarketItem['publishedAt'],
    preview: card.preview,
    likeCount: card.likeCount,
    liked: card.liked,
    tags: card.tags,
    engine: { minApp: typeof card.engine?.minApp === 'string' ? card.engine.minApp : '' },
  }
}

export function formatLikeCount(count: unknown): string {
  const n = typeof count === 'number' && Number.isFinite(count) ? Math.max(0, Math.floor(count)) : 0
  if (n >= 10_000) return `${Math.floor(n / 10_000)}w`
  if (n >= 1_000) return '999+'
  return String(n)
}

export interface ScreenRect {
  left: number
  top: number
  width: number
  height: number
}

/** The element's box on screen, or none for no element or one under 2 px either way. */
export function elementRect(el: Element | null | undefined): ScreenRect | null {
  if (!el) return null
  const r = el.getBoundingClientRect()
  if (r.width < 2 || r.height < 2) return null
  return { left: r.left, top: r.top, width: r.width, height: r.height }
}

export interface MarketErrorView {
  title: string
  description: string
  retry: boolean
}

const UNREACHABLE = ['模板服务暂时不可用', '暂时连不上模板市场', '连不上模板市场', '模板市场长时间没有响应', '模板服务返回无法解析']
// Signs of a transport failure, an address or the client library's own wording: never shown raw.
const TECHNICAL = /https?:\/\/|127\.0\.0\.1|localhost|\/templates\/|error sending request|for url \(|os error|\btcp\b|connection refused|timed out|econn|certificate|libcurl|\bcurl\b/i

/** How a market error text reaches the user: a title, a sentence, and whether to offer a retry. */
export function marketErrorView(error: string): MarketErrorView {
  const text = error.replace(/\s+/g, ' ').trim()
  if (text.startsWith(marketTexts.verifyFirst)) {
    return { title: marketTexts.verifyFirst, description: marketTexts.verifyFirstHint, retry: false }
  }
  if (text.startsWith(marketTexts.verifyAgain)) {
    return { title: marketTexts.verifyAgain, description: marketTexts.verifyAgainHint, retry: false }
  }
  const unreachable = { title: marketTexts.unreachable, description: marketTexts.unreachableHint, retry: true }
  if (text === '' || UNREACHABLE.includes(text) || TECHNICAL.test(text)) return unreachable
  if ([...text].length <= 40 && !/[A-Za-z]{3}/.test(text) && !/[/\\]/.test(text)) {
    return { title: marketTexts.cannotOpen, description: text, retry: true }
  }
  return unreachable
}
