// The notices of the product service: the list and the read marks, in memory and (in
// remote mode only) in notices-state.json; polled at start and every hour. Local mode
// has no notices: the store stays empty and touches no file.
import { computed, reactive, ref } from 'vue'
import { invoke } from '@/platform/bridge'
import { formatServiceTime, isRec, serviceIsRemote } from './common'
import { noticeTexts } from './texts'
import { startUpdateDownload } from './updater'

export interface NoticeItem {
  id: string
  kind: 'notice' | 'update'
  title: string
  /** Markdown; "" when the service sent none. */
  body: string
  createdAt: number
}

export interface NoticesState {
  version: 1
  readIds: string[]
  promptedUpdateIds: string[]
  items: NoticeItem[]
  fetchedAt?: number
}

export const NOTICES_FILE = 'notices-state.json'
export const NOTICE_POLL_MS = 3_600_000
const MAX_ITEMS = 30
const MAX_READ = 200

/** A missing or false value is empty; anything else its text, trimmed. */
function textOf(v: unknown): string {
  return v === undefined || v === null || v === false ? '' : String(v).trim()
}

const DECIMAL = /^\d+(?:\.\d+)?$/

/** Milliseconds above 0 from a number, a decimal text or a date text; otherwise nothing. */
export function parseNoticeTime(v: unknown): number | undefined {
  let n = Number.NaN
  if (typeof v === 'number') n = v
  else if (typeof v === 'string' && v.trim() !== '') {
    const t = v.trim()
    n = DECIMAL.test(t) ? Number(t) : Date.parse(t)
  }
  if (!Number.isFinite(n)) return undefined
  const whole = Math.trunc(n)
  return whole > 0 ? whole : undefined
}

export function parseNotice(value: unknown): NoticeItem | undefined {
  if (!isRec(value)) return undefined
  const id = textOf(value.id)
  const kind = textOf(value.kind)
  const createdAt = parseNoticeTime(value.createdAt ?? value.created_at)
  if (id === '' || (kind !== 'notice' && kind !== 'update') || createdAt === undefined) return undefined
  return { id, kind, title: textOf(value.title), body: typeof value.body === 'string' ? value.body : '', createdAt }
}

/** The newest 30 valid notices of a `{items: [...]}` answer; null for an invalid answer. */
export function parseNoticeList(value: unknown): NoticeItem[] | null {
  if (!isRec(value) || !Array.isArray(value.items)) return null
  const seen = new Set<string>()
  const items: NoticeItem[] = []
  for (const raw of value.items) {
    const n = parseNotice(raw)
    if (!n || seen.has(n.id)) continue
    seen.add(n.id)
    items.push(n)
  }
  if (items.length === 0 && value.items.length > 0) return null
  items.sort((a, b) => b.createdAt - a.createdAt)
  return items.slice(0, MAX_ITEMS)
}

function idList(v: unknown): string[] {
  if (!Array.isArray(v)) return []
  const out: string[] = []
  for (const x of v) {
    const id = textOf(x)
    if (id !== '' && !out.includes(id)) out.push(id)
  }
  return out
}

const emptyState = (): NoticesState => ({ version: 1, readIds: [], promptedUpdateIds: [], items: [] })

export function normalizeNoticesState(value: unknown): NoticesState {
  if (!isRec(value)) return emptyState()
  const state: NoticesState = {
    version: 1,
    readIds: idList(value.readIds),
    promptedUpdateIds: idList(value.promptedUpdateIds),
    items: parseNoticeList({ items: value.items }) ?? [],
  }
  const fetchedAt = typeof value.fetchedAt === 'number' ? value.fetchedAt : Number.NaN
  if (Number.isFinite(fetchedAt) && fetchedAt > 0) state.fetchedAt = Math.trunc(fetchedAt)
  return state
}

// ---------- module state ----------

export const noticesState = reactive<NoticesState>(emptyState())
/** Remote mode, as asked once per page load; false until known. */
export const noticesRemote = ref(false)

export const unreadNoticeCount = computed(
  () => noticesState.items.filter((n) => !noticesState.readIds.includes(n.id)).length,
)

let mode: Promise<boolean> | undefined
let inflight: Promise<boolean> | undefined
let timer: ReturnType<typeof setInterval> | undefined

function setCurrent(next: NoticesState): void {
  noticesState.version = 1
  noticesState.readIds = next.readIds
  noticesState.promptedUpdateIds = next.promptedUpdateIds
  noticesState.items = next.items
  if (next.fetchedAt === undefined) delete noticesState.fetchedAt
  else noticesState.fetchedAt = next.fetchedAt
}

function snapshot(): NoticesState {
  return JSON.parse(JSON.stringify(noticesState)) as NoticesState
}

function askMode(): Promise<boolean> {
  mode ??= serviceIsRemote().then((remote) => (noticesRemote.value = remote))
  return mode
}

/** Makes `next` current with read marks pruned to its items; writes it in remote mode. */
export async function saveNoticesState(next: NoticesState): Promise<void> {
  const ids = new Set(next.items.map((n) => n.id))
  setCurrent({
    ...next,
    readIds: next.readIds.filter((id) => ids.has(id)),
    promptedUpdateIds: next.promptedUpdateIds.filter((id) => ids.has(id)),
  })
  if (noticesRemote.value) await invoke('write_data_json', { fileName: NOTICES_FILE, value: snapshot() })
}

export async function loadNoticesState(): Promise<void> {
  const remote = await askMode()
  if (!remote) {
    if (noticesState.items.length > 0) noticesState.items = []
    return
  }
  if (noticesState.items.length > 0) return
  try {
    const stored = await invoke<unknown>('read_data_json', { fileName: NOTICES_FILE })
    if (stored !== null && stored !== undefined) setCurrent(normalizeNoticesState(stored))
  } catch {
    if (noticesState.items.length === 0) setCurrent(emptyState())
  }
}

function checkUpdateNotices(): void {
  if (noticesState.items.some((n) => n.kind === 'update')) void startUpdateDownload()
}

async function fetchOnce(): Promise<boolean> {
  try {
    const items = parseNoticeList(await invoke<unknown>('fetch_notices'))
    if (!items) return false
    await saveNoticesState({ ...snapshot(), items, fetchedAt: Date.now() })
  } catch {
    return false
  }
  checkUpdateNotices()
  return true
}

/** One fetch of the notices, shared by concurrent callers; false in local mode or on failure. */
export async function refreshNotices(): Promise<boolean> {
  await loadNoticesState()
  if (!noticesRemote.value) return false
  if (inflight) return inflight
  const p = fetchOnce().finally(() => {
    if (inflight === p) inflight = undefined
  })
  inflight = p
  return p
}

export function startNoticesPolling(): void {
  void loadNoticesState().then(() => {
    checkUpdateNotices()
    void refreshNotices()
  })
  stopNoticesPolling()
  timer = setInterval(() => void refreshNotices(), NOTICE_POLL_MS)
}

export function stopNoticesPolling(): void {
  if (timer !== undefined) clearInterval(timer)
  timer = undefined
}

/** Marks a notice read (the last 200 marks are kept) and saves. */
export async function markNoticeRead(id: string): Promise<void> {
  if (id === '' || noticesState.readIds.includes(id)) return
  const state = snapshot()
  await saveNoticesState({ ...state, readIds: [...state.readIds, id].slice(-MAX_READ) })
}

// ---------- display ----------

/** A one-line plain preview of a markdown body, cut to `limit` UTF-16 units and "…". */
export function noticePreview(markdown: string, limit = 40): string {
  const text = markdown
    .replace(/```[\s\S]*?```/g, ' ')
    .replace(/`([^`]*)`/g, '$1')
    .replace(/\[([^\]]*)\]\([^)]*\)/g, '$1')
    .replace(/[#*_>~]/g, '')
    .replace(/\s+/g, ' ')
    .trim()
  return text.length <= limit ? text : `${text.slice(0, limit)}…`
}

export function noticeKindLabel(kind: string): string {
  return kind === 'update' ? noticeTexts.kindUpdate : noticeTexts.kindNotice
}

/** Local time as "5月3日 09:07"; "" for a value that is no valid time. */
export const formatNoticeTime = formatServiceTime
