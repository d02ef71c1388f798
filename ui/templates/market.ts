// The market commands as the page calls them, and the tag chips' colours.
import { invoke } from '@/shell/bridge'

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
