// Small text helpers of every LAN view: sizes, file names and the peers' own texts.

const KB = 1024
const MB = KB * 1024
const GB = MB * 1024

function scaled(value: number, unit: string): string {
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${unit}`
}

/** "1.5 KB", "15 KB", "3.2 GB"; "0 B" for a negative or non-finite count. */
export function formatBytes(n: number): string {
  if (!Number.isFinite(n) || n < 0) return '0 B'
  if (n < KB) return `${Math.round(n)} B`
  if (n < MB) return scaled(n / KB, 'KB')
  if (n < GB) return scaled(n / MB, 'MB')
  return `${(n / GB).toFixed(1)} GB`
}

/**
 * A peer's text (alias, name) set apart within a longer text, as <bdi> sets it apart in
 * markup: its bidirectional controls cannot reorder what stands around it.
 */
export function isolate(text: string): string {
  return `\u2068${text}\u2069`
}

/** The last path segment (either separator), or the whole path when that segment is empty. */
export function baseName(path: string): string {
  const segment = path.replace(/\\/g, '/').split('/').pop() ?? ''
  return segment === '' ? path : segment
}

const OUTBOX_NAME_MAX = 180
 
const UNSAFE = /[<>:"/\\|?*\u0000-\u001f]/g

function trimDotsAndSpace(s: string): string {
  return s.replace(/^[.\s]+|[.\s]+$/g, '')
}

/** Cuts s to n UTF-16 units without leaving half of a surrogate pair at the end. */
export function cutUnits(s: string, n: number): string {
  const cut = s.slice(0, n)
  const last = cut.charCodeAt(cut.length - 1)
  return last >= 0xd800 && last <= 0xdbff ? cut.slice(0, -1) : cut
}

/** The name under which a dropped file is stored in "lan-outbox". */
export function sanitizeOutboxName(name: string): string {
  const segment = name.replace(/\\/g, '/').split('/').pop() ?? ''
  let clean = trimDotsAndSpace(trimDotsAndSpace(segment.replace(UNSAFE, '_')).replace(/\.\./g, '_'))
  if (clean === '') clean = 'file'
  if (clean.length <= OUTBOX_NAME_MAX) return clean
  const dot = clean.lastIndexOf('.')
  const ext = dot > 0 ? clean.slice(dot) : ''
  const stem = ext ? clean.slice(0, dot) : clean
  return cutUnits(stem, Math.max(1, OUTBOX_NAME_MAX - ext.length)) + ext
}
