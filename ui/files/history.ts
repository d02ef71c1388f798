// The generation history: the wrappers of the history commands that every workflow uses,
// and how the history page labels an entry.
import { invoke } from '@/platform/bridge'
import { assetUrl } from './asset'
import { lastSegment } from './media'
import { HISTORY_KIND_LABELS, HISTORY_KIND_OTHER, HISTORY_SOURCE_LABELS, historyTexts } from './texts'

export interface HistoryEntry {
  id: string
  /** "image", "text" or "workflow". */
  kind: string
  title: string
  /** Milliseconds since the epoch. */
  createdAt: number
  resultText?: string | null
  resultPath?: string | null
  /** "studio", "grid", "canvas", "chat" or "template". */
  source?: string | null
}

export async function appendHistory(entry: HistoryEntry): Promise<void> {
  await invoke('append_history', { entry })
}

export function listHistory(): Promise<HistoryEntry[]> {
  return invoke<HistoryEntry[]>('list_history')
}

/** Blank ids are dropped; with none left no command is sent. */
export async function removeHistory(ids: readonly string[]): Promise<void> {
  const kept = ids.map((id) => id.trim()).filter((id) => id !== '')
  if (kept.length === 0) return
  await invoke('remove_history', { ids: kept })
}

function randomBase36(digits: number): string {
  let out = ''
  while (out.length < digits) out += Math.random().toString(36).slice(2)
  return out.slice(0, digits)
}

export function makeHistoryId(prefix: string): string {
  const uuid = typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function' ? crypto.randomUUID() : ''
  return `${prefix}-${uuid || `${Date.now().toString(36)}-${randomBase36(8)}`}`
}

export function historyKindLabel(kind: string): string {
  return HISTORY_KIND_LABELS[kind] ?? HISTORY_KIND_OTHER
}

export function historySourceLabel(source: string | null | undefined): string {
  return (source && HISTORY_SOURCE_LABELS[source]) || ''
}

export function formatHistoryTime(ms: number): string {
  return new Date(ms).toLocaleString('zh-CN', { month: 'numeric', day: 'numeric', hour: '2-digit', minute: '2-digit' })
}

export function formatHistoryFullTime(ms: number): string {
  return new Date(ms).toLocaleString('zh-CN')
}

/** Source label · kind label · time, leaving out the empty parts. */
export function historyMetaLine(entry: HistoryEntry): string {
  return [historySourceLabel(entry.source), historyKindLabel(entry.kind), formatHistoryTime(entry.createdAt)]
    .filter((part) => part !== '')
    .join(' · ')
}

export function historyRowKey(entry: HistoryEntry): string {
  return `${entry.id}\u0000${entry.createdAt}`
}

/** What the detail sheet shows for an entry. */
export function historyDetailOf(entry: HistoryEntry) {
  const path = entry.resultPath ?? ''
  return {
    title: entry.title || historyTexts.sheetTitle,
    src: path ? assetUrl(path) : '',
    path,
    fileName: path ? lastSegment(path) || historyTexts.defaultFileName : entry.title,
    caption: entry.resultText ?? '',
    rows: [
      { label: historyTexts.rowSource, value: historySourceLabel(entry.source) || historyTexts.none },
      { label: historyTexts.rowKind, value: historyKindLabel(entry.kind) },
      { label: historyTexts.rowTime, value: formatHistoryFullTime(entry.createdAt) },
    ],
  }
}
