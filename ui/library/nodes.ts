// Pure rules of the library views: ordering, labels, times, what can be dragged and
// with which MIME type, where an absolute path lies in the library, the split of
// search results, the breadcrumbs and the context menu's place.
import { kindLabels, libraryTexts } from './texts'
import type { LibraryKind, LibraryNode } from './types'

const collator = new Intl.Collator('zh-CN')

/** Favourites first, then by name in the Chinese collation; ties keep their order. */
export function sortLibraryNodes(nodes: readonly LibraryNode[], favorites: readonly string[] = []): LibraryNode[] {
  const fav = new Set(favorites)
  return nodes
    .map((node, index) => ({ node, index, fav: fav.has(node.relative) }))
    .sort((a, b) => Number(b.fav) - Number(a.fav) || collator.compare(a.node.name, b.node.name) || a.index - b.index)
    .map((e) => e.node)
}

/**
 * `sortLibraryNodes` of a group the core has already ordered with the favourites
 * `before` (those first, each part by name), for the favourites `now`: only entries
 * whose star changed since are moved, each to its place by name in its part, so a
 * folder of tens of thousands of entries is not sorted again for one star. Answers
 * `group` itself when nothing in it changed.
 */
export function favoritesFirst(
  group: readonly LibraryNode[],
  before: ReadonlySet<string>,
  now: ReadonlySet<string>,
): readonly LibraryNode[] {
  const changed = new Set<string>()
  for (const f of before) if (!now.has(f)) changed.add(f)
  for (const f of now) if (!before.has(f)) changed.add(f)
  if (changed.size === 0) return group
  const moved: LibraryNode[] = []
  const kept: LibraryNode[] = []
  for (const node of group) (changed.has(node.relative) ? moved : kept).push(node)
  if (moved.length === 0) return group
  let favoritesEnd = kept.findIndex((n) => !now.has(n.relative))
  if (favoritesEnd < 0) favoritesEnd = kept.length
  for (const node of moved) {
    const favorite = now.has(node.relative)
    let lo = favorite ? 0 : favoritesEnd
    let hi = favorite ? favoritesEnd : kept.length
    while (lo < hi) {
      const mid = (lo + hi) >> 1
      if (collator.compare(kept[mid].name, node.name) <= 0) lo = mid + 1
      else hi = mid
    }
    kept.splice(lo, 0, node)
    if (favorite) favoritesEnd += 1
  }
  return kept
}

/** The part before the last "/"; "" when there is none. */
export function parentRelative(relative: string): string {
  const i = relative.lastIndexOf('/')
  return i < 0 ? '' : relative.slice(0, i)
}

/** Whether `folder` lies above `relative` (the root lies above everything but itself). */
export function isProperAncestor(folder: string, relative: string): boolean {
  return folder === '' ? relative !== '' : relative.startsWith(`${folder}/`)
}

/** `relative` is `folder` or lies below it. */
export function isAtOrBelow(relative: string, folder: string): boolean {
  return relative === folder || isProperAncestor(folder, relative)
}

export function kindLabel(kind: string): string {
  return kindLabels[kind as LibraryKind] ?? kindLabels.other
}

const timeFormat = new Intl.DateTimeFormat('zh-CN', { month: 'numeric', day: 'numeric', hour: '2-digit', minute: '2-digit' })

export function timeText(modifiedAt: number): string {
  return modifiedAt ? timeFormat.format(new Date(modifiedAt)) : ''
}

/** Kind, with `showPath` the folder ("素材" at the root), and the time, joined by " · ". */
export function metaText(node: LibraryNode, showPath: boolean): string {
  const folder = showPath ? parentRelative(node.relative) || libraryTexts.rootLabel : ''
  return [kindLabel(node.kind), folder, timeText(node.modifiedAt)].filter(Boolean).join(' · ')
}

export type DraggableKind = 'image' | 'video' | 'text'

export function isDraggable(kind: string): kind is DraggableKind {
  return kind === 'image' || kind === 'video' || kind === 'text'
}

/** The MIME type a dragged entry announces, from the part of its name after the last ".". */
export function mimeOfEntry(kind: string, name: string): string {
  const dot = name.lastIndexOf('.')
  const ext = (dot < 0 ? name : name.slice(dot + 1)).toLowerCase()
  if (kind === 'image') return `image/${ext === 'jpg' ? 'jpeg' : ext || 'png'}`
  if (kind === 'video') return `video/${ext || 'mp4'}`
  if (kind === 'text') return 'text/plain'
  return ''
}

/**
 * The relative path of an absolute path inside the root, or undefined outside it.
 * Letter case is ignored in the comparison; the answer keeps the path as written.
 */
export function relativeInLibrary(root: string, path: string): string | undefined {
  const r = root.replace(/\\/g, '/').replace(/\/+$/, '')
  const p = path.replace(/\\/g, '/')
  if (p.length < r.length || p.slice(0, r.length).toLowerCase() !== r.toLowerCase()) return undefined
  if (p.length === r.length) return ''
  return p[r.length] === '/' ? p.slice(r.length + 1) : undefined
}

/** Folders first, then the other entries, each part in listing order. */
export function orderedGroup(nodes: readonly LibraryNode[], favorites: readonly string[]): LibraryNode[] {
  return [
    ...sortLibraryNodes(
      nodes.filter((n) => n.kind === 'folder'),
      favorites,
    ),
    ...sortLibraryNodes(
      nodes.filter((n) => n.kind !== 'folder'),
      favorites,
    ),
  ]
}

/** The entries lying directly in `current` and the others, each in the order given. */
export function hereAndElsewhere(
  nodes: readonly LibraryNode[],
  current: string,
): { here: LibraryNode[]; elsewhere: LibraryNode[] } {
  const here: LibraryNode[] = []
  const elsewhere: LibraryNode[] = []
  for (const n of nodes) (parentRelative(n.relative) === current ? here : elsewhere).push(n)
  return { here, elsewhere }
}

/**
 * Search or favourites results split by where they lie: directly in `current`, or
 * elsewhere. With `favoritesOnly`, only favourites count.
 */
export function splitResults(
  nodes: readonly LibraryNode[],
  current: string,
  favorites: readonly string[],
  favoritesOnly: boolean,
): { here: LibraryNode[]; elsewhere: LibraryNode[] } {
  const fav = new Set(favorites)
  const { here, elsewhere } = hereAndElsewhere(favoritesOnly ? nodes.filter((n) => fav.has(n.relative)) : nodes, current)
  return { here: orderedGroup(here, favorites), elsewhere: orderedGroup(elsewhere, favorites) }
}

export interface Crumb {
  label: string
  relative: string
}

/** "素材" for the root, then one crumb per segment of `current`. */
export function breadcrumbsOf(current: string): Crumb[] {
  const crumbs: Crumb[] = [{ label: libraryTexts.rootLabel, relative: '' }]
  if (!current) return crumbs
  const parts = current.split('/')
  parts.forEach((label, i) => crumbs.push({ label, relative: parts.slice(0, i + 1).join('/') }))
  return crumbs
}

export const MENU_WIDTH = 176
const MENU_EDGE = 8
const MENU_HEIGHT_ELSEWHERE = 180
const MENU_HEIGHT_HERE = 148

/** The menu's corner for its "更多" button: the button's right edge less the menu's width, 4 px below. */
export function menuAnchorOfButton(rect: { right: number; bottom: number }): { x: number; y: number } {
  return { x: rect.right - MENU_WIDTH, y: rect.bottom + 4 }
}

/**
 * Keeps the menu 8 px inside the window. It is taller (one item more) for an entry
 * outside the open folder.
 */
export function clampMenu(
  at: { x: number; y: number },
  win: { width: number; height: number },
  outsideCurrent: boolean,
): { x: number; y: number } {
  const height = outsideCurrent ? MENU_HEIGHT_ELSEWHERE : MENU_HEIGHT_HERE
  return {
    x: Math.max(MENU_EDGE, Math.min(at.x, win.width - MENU_WIDTH - MENU_EDGE)),
    y: Math.max(MENU_EDGE, Math.min(at.y, win.height - height - MENU_EDGE)),
  }
}

/** The text of a failed call: a non-blank rejection text, else an error's message, else "没有完成". */
export function libraryErrorText(e: unknown): string {
  if (typeof e === 'string') return e.trim() ? e : libraryTexts.notDone
  const message = e && typeof e === 'object' ? (e as { message?: unknown }).message : undefined
  return typeof message === 'string' && message.trim() ? message : libraryTexts.notDone
}
