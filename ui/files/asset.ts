// Asset URLs, through which views show local files. Each path carries a version that
// the image editor raises after it overwrote the file: every view that computed the
// path's URL then shows the new picture instead of the web view's cached one.
import { reactive } from 'vue'
import { assetUrl as doorAssetUrl } from '@/platform/bridge'

/** Path key → how often the file was replaced while the page lives. */
export const assetVersions = reactive(new Map<string, number>())

const DRIVE_PATH = /^[a-z]:\//i

export function assetVersionKey(path: string): string {
  const p = path.trim().replace(/\\/g, '/')
  return DRIVE_PATH.test(p) || p.startsWith('//') ? p.toLowerCase() : p
}

export function bumpAssetVersion(path: string): void {
  const key = assetVersionKey(path)
  assetVersions.set(key, (assetVersions.get(key) ?? 0) + 1)
}

function plainAssetUrl(path: string): string {
  try {
    return doorAssetUrl(path)
  } catch {
    return ''
  }
}

/** The URL with the query parameter v, before any fragment; unchanged at version 0. */
export function withVersion(url: string, version: number): string {
  if (version === 0) return url
  const hash = url.indexOf('#')
  const base = hash < 0 ? url : url.slice(0, hash)
  const fragment = hash < 0 ? '' : url.slice(hash)
  return `${base}${base.includes('?') ? '&' : '?'}v=${version}${fragment}`
}

/** The versioned URL under which views show a local file; "" for no path. */
export function assetUrl(path: string): string {
  if (!path) return ''
  const url = plainAssetUrl(path)
  return url ? withVersion(url, assetVersions.get(assetVersionKey(path)) ?? 0) : ''
}

export function assetUrlOr(path: string | null | undefined, fallback?: string | null): string {
  return (path ? assetUrl(path) : '') || fallback || ''
}

function pageOrigin(): string {
  try {
    return location.origin && location.origin !== 'null' ? location.origin : ''
  } catch {
    return ''
  }
}

/** Without query and fragment, and without the page's own origin (the serve door's URLs are relative). */
function bareUrl(url: string): string {
  let u = url.split(/[?#]/, 1)[0]
  const origin = pageOrigin()
  if (origin && u.startsWith(`${origin}/`)) u = u.slice(origin.length)
  return u
}

function decodedDriveForm(url: string): string {
  let u = url
  try {
    u = decodeURIComponent(url)
  } catch {
    // keep the raw text
  }
  return u.replace(/\\/g, '/').toLowerCase()
}

/** Whether an image source shows that very file. */
export function sameAssetSource(src: string | null | undefined, path: string | null | undefined): boolean {
  if (!src || !path) return false
  const plain = plainAssetUrl(path)
  if (!plain) return false
  const a = bareUrl(src)
  const b = bareUrl(plain)
  if (a === b) return true
  return DRIVE_PATH.test(path.trim().replace(/\\/g, '/')) && decodedDriveForm(a) === decodedDriveForm(b)
}

export type SrcKind = 'data' | 'asset' | 'remote' | 'other'

export function srcKindOf(src: string | null | undefined): SrcKind {
  const s = (src ?? '').trim()
  if (/^data:/i.test(s)) return 'data'
  if (s.startsWith('asset:') || s.startsWith('lv-asset:') || bareUrl(s).startsWith('/__asset/')) return 'asset'
  if (s.startsWith('https://') || s.startsWith('http://')) return 'remote'
  return 'other'
}
