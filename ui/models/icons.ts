// Vendor marks: our own simple artwork for the known vendors, icon URLs from the catalog,
// and a letter mark for everyone else.
import type { ModelEntry } from './types'

export const BUILTIN_MARKS = [
  'gpt',
  'google',
  'deepseek',
  'qwen',
  'doubao',
  'kling',
  'claude',
  'grok',
  'moonshot',
  'zhipu',
  'minimax',
] as const
export type BuiltinMark = (typeof BUILTIN_MARKS)[number]

export type ResolvedIcon =
  | { kind: 'mark'; mark: BuiltinMark }
  | { kind: 'url'; url: string }
  | { kind: 'letter'; letter: string }

const MAX_ICON_URL = 2048

export function builtinVendorIcon(text: unknown): BuiltinMark | undefined {
  if (typeof text !== 'string') return undefined
  let t = text.trim().toLowerCase()
  if (t === 'wan') t = 'qwen'
  return (BUILTIN_MARKS as readonly string[]).includes(t) ? (t as BuiltinMark) : undefined
}

/**
 * A built-in mark id, or an https image URL. Plain http is refused: the page only loads
 * remote images over https.
 */
export function normalizeIcon(value: unknown): string | undefined {
  const mark = builtinVendorIcon(value)
  if (mark) return mark
  if (typeof value !== 'string') return undefined
  const t = value.trim()
  if (t.length === 0 || t.length > MAX_ICON_URL) return undefined
  if (!/^https:\/\/[^\s]+$/i.test(t)) return undefined
  return t
}

function asResolved(icon: string | undefined): ResolvedIcon | undefined {
  const n = normalizeIcon(icon)
  if (!n) return undefined
  const mark = builtinVendorIcon(n)
  return mark ? { kind: 'mark', mark } : { kind: 'url', url: n }
}

export function letterMark(label: string): ResolvedIcon {
  const first = Array.from(label.trim())[0] ?? '?'
  return { kind: 'letter', letter: first.toUpperCase() }
}

export function resolveIcon(
  model: Pick<ModelEntry, 'icon' | 'vendorIcon' | 'vendor' | 'label' | 'id'>,
): ResolvedIcon {
  const own = asResolved(model.icon) ?? asResolved(model.vendorIcon)
  if (own) return own
  const mark = builtinVendorIcon(model.vendor)
  if (mark) return { kind: 'mark', mark }
  return letterMark(model.label || model.id || '')
}

const frame = (fill: string, body: string) =>
  `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><rect width="24" height="24" rx="6" fill="${fill}"/>${body}</svg>`

// Monochrome marks without a tile: drawn in the text colour, so they read in both themes.
const ink = (body: string) =>
  `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none">${body}</svg>`

/** The marks drawn in the ink (text) colour rather than on a coloured tile. */
export const INK_MARKS: readonly BuiltinMark[] = ['kling', 'grok', 'moonshot', 'zhipu']

export function isInkMark(mark: BuiltinMark): boolean {
  return INK_MARKS.includes(mark)
}

/** Small geometric marks, one per known vendor: a plain shape on a coloured tile, or in ink. */
export const vendorMarkSvg: Record<BuiltinMark, string> = {
  gpt: frame(
    '#0f766e',
    '<circle cx="12" cy="12" r="6" fill="none" stroke="#fff" stroke-width="2"/><path d="M12 6v12M6.8 9l10.4 6M6.8 15l10.4-6" stroke="#fff" stroke-width="1.4"/>',
  ),
  google: frame(
    '#f8fafc',
    '<circle cx="8.5" cy="8.5" r="3" fill="#3b82f6"/><circle cx="15.5" cy="8.5" r="3" fill="#ef4444"/><circle cx="8.5" cy="15.5" r="3" fill="#22c55e"/><circle cx="15.5" cy="15.5" r="3" fill="#eab308"/>',
  ),
  deepseek: frame(
    '#2563eb',
    '<path d="M4 14c2.5-4 5.5-4 8 0s5.5 4 8 0" fill="none" stroke="#fff" stroke-width="2.2" stroke-linecap="round"/><circle cx="16.5" cy="8" r="1.4" fill="#fff"/>',
  ),
  qwen: frame(
    '#7c3aed',
    '<path d="M12 5l6 3.5v7L12 19l-6-3.5v-7z" fill="none" stroke="#fff" stroke-width="2" stroke-linejoin="round"/><circle cx="12" cy="12" r="2" fill="#fff"/>',
  ),
  doubao: frame(
    '#f97316',
    '<ellipse cx="12" cy="12.5" rx="6.5" ry="5" fill="#fff"/><circle cx="10" cy="12" r="1.1" fill="#f97316"/><circle cx="14" cy="12" r="1.1" fill="#f97316"/>',
  ),
  kling: ink(
    '<circle cx="12" cy="12" r="9" stroke="currentColor" stroke-width="1.8"/><path d="M10 8v8l6-4z" fill="currentColor" stroke="currentColor" stroke-width="1.2" stroke-linejoin="round"/>',
  ),
  claude: frame(
    '#c2410c',
    '<path d="M12 5v14M5 12h14M7 7l10 10M17 7L7 17" stroke="#fff" stroke-width="1.8" stroke-linecap="round"/>',
  ),
  grok: ink(
    '<circle cx="11" cy="12.5" r="6.5" stroke="currentColor" stroke-width="1.9"/><path d="M5.5 20.5L19.5 3.5" stroke="currentColor" stroke-width="2.1" stroke-linecap="round"/>',
  ),
  moonshot: ink(
    '<path d="M15.5 3.5a8.5 8.5 0 1 0 5 14a6.6 6.6 0 0 1-5-14z" fill="currentColor"/><circle cx="17.5" cy="7" r="1.3" fill="currentColor"/>',
  ),
  zhipu: ink(
    [5, 12, 19]
      .flatMap((y) => [5, 12, 19].map((x) => `<circle cx="${x}" cy="${y}" r="2.1" fill="currentColor"/>`))
      .join(''),
  ),
  minimax: frame(
    '#e11d48',
    [
      [5, 10, 14],
      [9, 7, 17],
      [13, 9, 15],
      [17, 5, 19],
    ]
      .map(([x, y1, y2]) => `<path d="M${x + 1} ${y1}V${y2}" stroke="#fff" stroke-width="2.2" stroke-linecap="round"/>`)
      .join(''),
  ),
}
