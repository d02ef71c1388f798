// Reading a generated image out of whatever reply shape a vendor or relay sends.
import type { ImageResult, InlineImage } from './types'
import { stripDataUrlPrefix } from './sizing'

export type FoundImage = { b64: string } | { url: string }

/** The image as a data URL; a value that already is one is only normalised, never prefixed again. */
export function imageDataUrl(img: InlineImage): string {
  const m = /^data:([^;,]*)/i.exec(img.b64)
  if (m) return `data:${m[1].toLowerCase()}${img.b64.slice(m[0].length)}`
  const mime = (img.mimeType ?? '').trim().toLowerCase() || 'image/png'
  return `data:${mime};base64,${img.b64}`
}

export function sniffImageMime(data: string): string | undefined {
  const head = stripDataUrlPrefix(data).replace(/\s+/g, '').slice(0, 16)
  if (head.startsWith('/9j/')) return 'image/jpeg'
  if (head.startsWith('iVBORw0KGgo')) return 'image/png'
  if (head.startsWith('R0lGOD')) return 'image/gif'
  if (head.startsWith('UklGR')) return 'image/webp'
  return undefined
}

export function mimeFromUrl(url: string): string | undefined {
  const path = url.split(/[?#]/, 1)[0].toLowerCase()
  if (path.endsWith('.jpg') || path.endsWith('.jpeg')) return 'image/jpeg'
  if (path.endsWith('.png')) return 'image/png'
  if (path.endsWith('.webp')) return 'image/webp'
  if (path.endsWith('.gif')) return 'image/gif'
  return undefined
}

const WHOLE_IMAGE_URL = /^https?:\/\/\S+\.(?:png|jpe?g|webp)(?:\?\S*)?$/i
const IMAGE_DATA_URL = /^data:image\/[^;,]*;base64,/i
const EMBEDDED_URL = /https?:\/\/[^\s"'<>)]+/gi
const PREFERRED_KEYS = ['url', 'image_url', 'imageUrl', 'resource_url', 'result_url']
const MAX_DEPTH = 64

function nonEmptyText(v: unknown): string | undefined {
  return typeof v === 'string' && v.trim() !== '' ? v.trim() : undefined
}

function imageInText(text: string): string | undefined {
  const t = text.trim()
  if (WHOLE_IMAGE_URL.test(t) || IMAGE_DATA_URL.test(t)) return t
  for (const m of t.matchAll(EMBEDDED_URL)) {
    if (WHOLE_IMAGE_URL.test(m[0])) return m[0]
  }
  return undefined
}

function deepSearch(value: unknown, seen: Set<object>, depth: number): string | undefined {
  if (typeof value === 'string') return imageInText(value)
  if (typeof value !== 'object' || value === null || depth > MAX_DEPTH || seen.has(value)) return undefined
  seen.add(value)
  if (Array.isArray(value)) {
    for (const el of value) {
      const found = deepSearch(el, seen, depth + 1)
      if (found) return found
    }
    return undefined
  }
  const rec = value as Record<string, unknown>
  for (const key of PREFERRED_KEYS) {
    const v = rec[key]
    if (typeof v === 'string' && /^https?:\/\//i.test(v.trim())) return v.trim()
  }
  const inline = rec.inlineData
  if (inline && typeof inline === 'object') {
    const data = nonEmptyText((inline as Record<string, unknown>).data)
    if (data) {
      const mime = nonEmptyText((inline as Record<string, unknown>).mimeType) ?? 'image/png'
      return `data:${mime};base64,${data}`
    }
  }
  for (const v of Object.values(rec)) {
    const found = deepSearch(v, seen, depth + 1)
    if (found) return found
  }
  return undefined
}

function asFound(text: string): FoundImage {
  return IMAGE_DATA_URL.test(text) ? { b64: text.slice(text.indexOf(',') + 1) } : { url: text }
}

export function findImageInReply(reply: unknown): FoundImage | undefined {
  const rec = reply && typeof reply === 'object' && !Array.isArray(reply) ? (reply as Record<string, unknown>) : {}
  const first = Array.isArray(rec.data) ? (rec.data[0] as unknown) : undefined
  const firstRec = first && typeof first === 'object' ? (first as Record<string, unknown>) : {}

  const firstText = nonEmptyText(first)
  if (firstText) return asFound(firstText)
  const firstUrl = nonEmptyText(firstRec.url)
  if (firstUrl) return asFound(firstUrl)
  const firstB64 = nonEmptyText(firstRec.b64_json)
  if (firstB64) return { b64: stripDataUrlPrefix(firstB64) }
  const topUrl = nonEmptyText(rec.url)
  if (topUrl) return asFound(topUrl)
  const topB64 = nonEmptyText(rec.b64_json)
  if (topB64) return { b64: stripDataUrlPrefix(topB64) }

  const found = deepSearch(reply, new Set(), 0)
  return found ? asFound(found) : undefined
}

export function extractImageResult(reply: unknown, failureText: string): ImageResult {
  const found = findImageInReply(reply)
  if (found && 'b64' in found) return { b64: found.b64, mimeType: sniffImageMime(found.b64) ?? 'image/png' }
  if (found) return { url: found.url, mimeType: mimeFromUrl(found.url) ?? 'image/png' }
  throw new Error(failureText)
}
