// Feedback threads with the product service: the user's thread list, in memory and (in
// remote mode only) in feedback-state.json, refreshed every hour and whenever the account
// changes; the sheet's open flag; the cleaning of the service's answers; and the images
// waiting to be sent. The views never see the session token: every call is a command.
import { computed, reactive, ref } from 'vue'
import { accountApi, onAccountChanged } from './account'
import { bytesToBase64 } from '@/platform/base64'
import { invoke } from '@/platform/bridge'
import { formatServiceTime, isRec, serviceIsRemote, type Rec } from './common'
import { feedbackTexts as t } from './texts'

export type FeedbackKind = 'feature' | 'bug'
export type FeedbackStatus = 'open' | 'replied' | 'closed'

export interface FeedbackThreadSummary {
  id: string
  kind: FeedbackKind
  status: FeedbackStatus
  /** Never empty. */
  title: string
  updatedAt: number
  unread: boolean
}

export interface FeedbackImage {
  id: string
  /** Always an https address. */
  url: string
  contentType: string
}

export interface FeedbackMessage {
  id: string
  author: 'user' | 'admin'
  body: string
  createdAt: number
  images: FeedbackImage[]
}

export interface FeedbackThread extends FeedbackThreadSummary {
  createdAt: number
  closedAt?: number
  appVersion?: string
  os?: string
  /** Oldest first. */
  messages: FeedbackMessage[]
}

export interface FeedbackState {
  version: 1
  unreadCount: number
  /** At most 50, newest change first. */
  items: FeedbackThreadSummary[]
  fetchedAt?: number
}

export type FeedbackMime = 'image/jpeg' | 'image/png' | 'image/webp'

export interface FeedbackPendingImage {
  id: string
  name: string
  mime: FeedbackMime
  bytesBase64: string
  /** An object URL of the bytes; release it with releaseFeedbackImage. */
  previewUrl: string
}

export type FeedbackView = 'list' | 'compose'

export const FEEDBACK_FILE = 'feedback-state.json'
export const FEEDBACK_POLL_MS = 3_600_000
export const FEEDBACK_MAX_ITEMS = 50
export const FEEDBACK_MAX_IMAGES = 4
export const FEEDBACK_MAX_IMAGE_BYTES = 4 * 1024 * 1024

// ---------- cleaning the service's answers ----------

/** Milliseconds above 0 from a number or a date text; otherwise nothing. */
export function parseFeedbackTime(v: unknown): number | undefined {
  let n = Number.NaN
  if (typeof v === 'number') n = v
  else if (typeof v === 'string' && v.trim() !== '') n = Date.parse(v)
  if (!Number.isFinite(n) || n <= 0) return undefined
  const whole = Math.floor(n)
  return whole > 0 ? whole : undefined
}

/** A member as trimmed text; absent, null, false, 0 and "" give "". */
function idText(v: unknown): string {
  return v === undefined || v === null || v === false || v === 0 ? '' : String(v).trim()
}

/** The first of two spellings that is neither absent nor null. */
function either(o: Rec, camel: string, snake: string): unknown {
  return o[camel] ?? o[snake]
}

export function parseFeedbackSummary(value: unknown): FeedbackThreadSummary | undefined {
  if (!isRec(value)) return undefined
  const id = idText(value.id)
  const kind = value.kind
  const status = value.status
  const updatedAt = parseFeedbackTime(either(value, 'updatedAt', 'updated_at'))
  if (id === '' || (kind !== 'feature' && kind !== 'bug')) return undefined
  if (status !== 'open' && status !== 'replied' && status !== 'closed') return undefined
  if (updatedAt === undefined) return undefined
  const title = value.title === undefined || value.title === null ? '' : String(value.title).trim()
  return { id, kind, status, title: title || t.untitled, updatedAt, unread: value.unread === true }
}

/** An inbox answer or the stored file; undefined when it is no inbox. */
export function parseFeedbackInbox(value: unknown): Pick<FeedbackState, 'unreadCount' | 'items'> | undefined {
  if (!isRec(value) || !Array.isArray(value.items)) return undefined
  const seen = new Set<string>()
  const items: FeedbackThreadSummary[] = []
  for (const raw of value.items) {
    const s = parseFeedbackSummary(raw)
    if (!s || seen.has(s.id)) continue
    seen.add(s.id)
    items.push(s)
  }
  // Array.prototype.sort is stable: equal times keep their order.
  items.sort((a, b) => b.updatedAt - a.updatedAt)
  const kept = items.slice(0, FEEDBACK_MAX_ITEMS)
  const given = typeof value.unreadCount === 'number' ? value.unreadCount : Number.NaN
  const unreadCount =
    Number.isFinite(given) && given > 0 ? Math.min(Math.floor(given), kept.length) : kept.filter((s) => s.unread).length
  return { unreadCount, items: kept }
}

function httpsUrl(text: string): boolean {
  try {
    return new URL(text).protocol === 'https:'
  } catch {
    return false
  }
}

function parseImage(value: unknown): FeedbackImage | undefined {
  if (!isRec(value)) return undefined
  const id = idText(value.id)
  const url = typeof value.url === 'string' ? value.url.trim() : ''
  // The page admits remote images over https only; anything else would just not load.
  if (id === '' || url === '' || !httpsUrl(url)) return undefined
  const type = either(value, 'contentType', 'content_type')
  return { id, url, contentType: typeof type === 'string' ? type.trim() : '' }
}

function parseMessage(value: unknown): FeedbackMessage | undefined {
  if (!isRec(value)) return undefined
  const id = idText(value.id)
  const author = value.author
  const createdAt = parseFeedbackTime(either(value, 'createdAt', 'created_at'))
  if (id === '' || (author !== 'user' && author !== 'admin') || createdAt === undefined) return undefined
  const images = Array.isArray(value.images)
    ? value.images.map(parseImage).filter((i): i is FeedbackImage => i !== undefined)
    : []
  return { id, author, body: typeof value.body === 'string' ? value.body : '', createdAt, images }
}

export function parseFeedbackThread(value: unknown): FeedbackThread | undefined {
  const summary = parseFeedbackSummary(value)
  if (!summary || !isRec(value) || !Array.isArray(value.messages)) return undefined
  const thread: FeedbackThread = {
    ...summary,
    createdAt: parseFeedbackTime(either(value, 'createdAt', 'created_at')) ?? summary.updatedAt,
    messages: value.messages
      .map(parseMessage)
      .filter((m): m is FeedbackMessage => m !== undefined)
      .sort((a, b) => a.createdAt - b.createdAt),
  }
  const closedAt = parseFeedbackTime(either(value, 'closedAt', 'closed_at'))
  if (closedAt !== undefined) thread.closedAt = closedAt
  if (typeof value.appVersion === 'string') thread.appVersion = value.appVersion
  if (typeof value.os === 'string') thread.os = value.os
  return thread
}

export const newFeedbackState = (): FeedbackState => ({ version: 1, unreadCount: 0, items: [] })

export function normalizeFeedbackState(value: unknown): FeedbackState {
  const inbox = parseFeedbackInbox(value)
  const state: FeedbackState = inbox ? { version: 1, ...inbox } : newFeedbackState()
  const fetchedAt = isRec(value) && typeof value.fetchedAt === 'number' ? value.fetchedAt : Number.NaN
  if (Number.isFinite(fetchedAt) && fetchedAt > 0) state.fetchedAt = Math.floor(fetchedAt)
  return state
}

// ---------- labels ----------

export function feedbackKindLabel(kind: string): string {
  return kind === 'bug' ? t.kindBug : t.kindFeature
}

export function feedbackStatusLabel(status: string): string {
  if (status === 'replied') return t.statusReplied
  if (status === 'closed') return t.statusClosed
  return t.statusOpen
}

/** "3月7日 09:05" in local time. */
export const formatFeedbackTime = formatServiceTime

export interface FeedbackGate {
  title: string
  description?: string
  button?: string
}

/** What the list shows instead of the threads; undefined when the threads show. */
export function feedbackGate(remote: boolean, ready: boolean, hasEmail: boolean): FeedbackGate | undefined {
  if (!remote) return { title: t.localMode }
  if (ready) return undefined
  return hasEmail
    ? { title: t.expiredTitle, description: t.expiredText, button: t.expiredButton }
    : { title: t.noEmailTitle, description: t.noEmailText, button: t.noEmailButton }
}

// ---------- command wrappers ----------

/** True only when the core answers `ok: true`; any failure is false. */
export async function checkFeedbackReady(): Promise<boolean> {
  try {
    const answer = await invoke<unknown>('feedback_ready')
    return isRec(answer) && answer.ok === true
  } catch {
    return false
  }
}

/** The failure as an Error: an Error as it is, a text as its message, else the common text. */
export function feedbackError(e: unknown): Error {
  if (e instanceof Error) return e
  if (typeof e === 'string') return new Error(e)
  return new Error(t.failed)
}

/** The text for the error line: the message when it is not blank, else the common text. */
export function feedbackErrorText(e: unknown): string {
  const message = e instanceof Error ? e.message : typeof e === 'string' ? e : ''
  return message.trim() === '' ? t.failed : message
}

export interface FeedbackFileIn {
  name: string
  mime: string
  bytesBase64: string
}

const filesOf = (images: readonly FeedbackPendingImage[]): FeedbackFileIn[] =>
  images.map(({ name, mime, bytesBase64 }) => ({ name, mime, bytesBase64 }))

export const feedbackApi = {
  inbox: () => invoke<unknown>('feedback_inbox'),
  thread: (id: string) => invoke<unknown>('feedback_thread', { id }),
  /** Gives the new thread's id. */
  async create(input: { kind: FeedbackKind; title: string; body: string; images: readonly FeedbackPendingImage[] }): Promise<string> {
    let answer: unknown
    try {
      answer = await invoke<unknown>('feedback_create', {
        kind: input.kind,
        title: input.title,
        body: input.body,
        files: filesOf(input.images),
      })
    } catch (e) {
      throw feedbackError(e)
    }
    const id = isRec(answer) && answer.id !== undefined && answer.id !== null ? String(answer.id).trim() : ''
    if (id === '') throw new Error(t.failed)
    return id
  },
  async reply(input: { id: string; body: string; images: readonly FeedbackPendingImage[] }): Promise<void> {
    try {
      await invoke<unknown>('feedback_reply', { id: input.id, body: input.body, files: filesOf(input.images) })
    } catch (e) {
      throw feedbackError(e)
    }
  },
} as const

// ---------- the store ----------

export const feedbackState = reactive<FeedbackState>(newFeedbackState())
export const feedbackRemote = ref(false)
export const feedbackReady = ref(false)
export const feedbackHasEmail = ref(false)

export const hasUnreadFeedback = computed(
  () => feedbackRemote.value && feedbackReady.value && feedbackState.unreadCount >= 1,
)

/** The sheet: open or closed, the view asked for, and a counter that moves at every opening. */
export const feedbackSheet = reactive({ open: false, view: 'list' as FeedbackView, opened: 0 })

let loading: Promise<void> | undefined
let inflight: Promise<boolean> | undefined
let timer: ReturnType<typeof setInterval> | undefined
let unsubscribe: (() => void) | undefined

function setCurrent(next: FeedbackState): void {
  feedbackState.version = 1
  feedbackState.unreadCount = next.unreadCount
  feedbackState.items = next.items.map((s) => ({ ...s }))
  if (next.fetchedAt === undefined) delete feedbackState.fetchedAt
  else feedbackState.fetchedAt = next.fetchedAt
}

function snapshot(): FeedbackState {
  return JSON.parse(JSON.stringify(feedbackState)) as FeedbackState
}

async function readHasEmail(): Promise<boolean> {
  try {
    const profile = await accountApi.getProfile()
    return typeof profile?.email === 'string' && profile.email.trim() !== ''
  } catch {
    return false
  }
}

/**
 * Asks the core whether the session is usable and keeps the answer in `feedbackReady`.
 * Every check of the session goes through here, so that no view keeps an answer the
 * others have already replaced: they follow changes of the one value.
 */
export async function recheckFeedbackReady(): Promise<boolean> {
  feedbackReady.value = await checkFeedbackReady()
  return feedbackReady.value
}

async function readReadiness(): Promise<void> {
  await recheckFeedbackReady()
  feedbackHasEmail.value = await readHasEmail()
}

/** Keeps `next` in memory and, in remote mode only, writes it. A write error reaches the caller. */
export async function saveFeedbackState(next: FeedbackState): Promise<void> {
  setCurrent(next)
  if (feedbackRemote.value) await invoke('write_data_json', { fileName: FEEDBACK_FILE, value: snapshot() })
}

async function loadOnce(): Promise<void> {
  feedbackRemote.value = await serviceIsRemote()
  await readReadiness()
  try {
    const stored = await invoke<unknown>('read_data_json', { fileName: FEEDBACK_FILE })
    if (stored !== null && stored !== undefined) setCurrent(normalizeFeedbackState(stored))
  } catch {
    setCurrent(newFeedbackState())
  }
  if (!feedbackRemote.value) setCurrent(newFeedbackState())
}

/** Runs once per page; later callers share the first run. */
export function loadFeedbackState(): Promise<void> {
  loading ??= loadOnce()
  return loading
}

// Threads opened while an inbox fetch was on its way: that answer was made
// before the user read them, so it must not light them again.
const readDuringFetch = new Set<string>()

async function fetchInbox(): Promise<boolean> {
  readDuringFetch.clear()
  try {
    await readReadiness()
    if (!feedbackRemote.value || !feedbackReady.value) return false
    const inbox = parseFeedbackInbox(await feedbackApi.inbox())
    if (!inbox) return false
    const readNow = inbox.items.filter((s) => s.unread && readDuringFetch.has(s.id)).length
    const items = inbox.items.map((s) => (readDuringFetch.has(s.id) ? { ...s, unread: false } : s))
    const unreadCount = Math.max(0, inbox.unreadCount - readNow)
    await saveFeedbackState({ version: 1, ...inbox, items, unreadCount, fetchedAt: Date.now() })
    return true
  } catch {
    return false
  }
}

/** One inbox fetch at a time; true when a new inbox was stored. */
export async function refreshFeedback(): Promise<boolean> {
  try {
    await loadFeedbackState()
    await readReadiness()
  } catch {
    return false
  }
  if (!feedbackRemote.value || !feedbackReady.value) return false
  if (inflight) return inflight
  const p = fetchInbox().finally(() => {
    if (inflight === p) inflight = undefined
  })
  inflight = p
  return p
}

export function startFeedbackPolling(): void {
  stopFeedbackPolling()
  void loadFeedbackState().then(() => refreshFeedback())
  timer = setInterval(() => void refreshFeedback(), FEEDBACK_POLL_MS)
  unsubscribe = onAccountChanged(() => void refreshFeedback())
}

export function stopFeedbackPolling(): void {
  if (timer !== undefined) clearInterval(timer)
  timer = undefined
  unsubscribe?.()
  unsubscribe = undefined
}

/** Marks a thread read in the stored state only; the next inbox decides again. */
export async function markFeedbackRead(id: string): Promise<void> {
  if (id === '') return
  if (inflight) readDuringFetch.add(id)
  const state = snapshot()
  const items = state.items.map((s) => (s.id === id ? { ...s, unread: false } : s))
  await saveFeedbackState({ ...state, items, unreadCount: items.filter((s) => s.unread).length })
}

export function openFeedback(view: FeedbackView = 'list'): void {
  feedbackSheet.view = view
  feedbackSheet.open = true
  feedbackSheet.opened++
  void refreshFeedback()
}

export function closeFeedback(): void {
  feedbackSheet.open = false
}

// ---------- images waiting to be sent ----------

/** The type told by the first bytes; undefined for anything but JPEG, PNG and WebP. */
export function sniffFeedbackImage(bytes: Uint8Array): FeedbackMime | undefined {
  const b = bytes
  if (b.length >= 3 && b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff) return 'image/jpeg'
  if (b.length >= 4 && b[0] === 0x89 && b[1] === 0x50 && b[2] === 0x4e && b[3] === 0x47) return 'image/png'
  const ascii = (from: number, to: number) => String.fromCharCode(...b.subarray(from, to))
  if (b.length >= 12 && ascii(0, 4) === 'RIFF' && ascii(8, 12) === 'WEBP') return 'image/webp'
  return undefined
}

const DEFAULT_NAME: Record<FeedbackMime, string> = {
  'image/jpeg': 'image.jpg',
  'image/png': 'image.png',
  'image/webp': 'image.webp',
}

function pendingId(): string {
  return `fb-${Date.now()}-${Math.random().toString(36).slice(2, 8)}`
}

/** An image ready to send, or the text that refuses it. */
export function prepareFeedbackImage(bytes: Uint8Array, fileName: string): FeedbackPendingImage | string {
  if (bytes.length > FEEDBACK_MAX_IMAGE_BYTES) return t.tooLarge
  const mime = sniffFeedbackImage(bytes)
  if (!mime) return t.badType
  return {
    id: pendingId(),
    name: fileName.trim() || DEFAULT_NAME[mime],
    mime,
    bytesBase64: bytesToBase64(bytes),
    previewUrl: URL.createObjectURL(new Blob([bytes.slice().buffer], { type: mime })),
  }
}

export function releaseFeedbackImage(image: FeedbackPendingImage): void {
  URL.revokeObjectURL(image.previewUrl)
}

/** One image of a batch: its name and a way to read its bytes. */
export interface FeedbackImageSource {
  name: string
  read: () => Promise<Uint8Array>
}

/**
 * Takes a picked, pasted or dropped batch: all of it or nothing when it would pass four
 * images; otherwise in order until one fails, keeping those before it. `error` is the
 * text for the error line, "" when the last step succeeded, undefined for an empty batch.
 */
export async function collectFeedbackImages(
  held: number,
  batch: readonly FeedbackImageSource[],
): Promise<{ added: FeedbackPendingImage[]; error: string | undefined }> {
  const added: FeedbackPendingImage[] = []
  if (batch.length === 0) return { added, error: undefined }
  if (held + batch.length > FEEDBACK_MAX_IMAGES) return { added, error: t.tooMany }
  for (const source of batch) {
    if (held + added.length >= FEEDBACK_MAX_IMAGES) return { added, error: t.tooMany }
    let result: FeedbackPendingImage | string
    try {
      result = prepareFeedbackImage(await source.read(), source.name)
    } catch (e) {
      return { added, error: feedbackErrorText(e) }
    }
    if (typeof result === 'string') return { added, error: result }
    added.push(result)
  }
  return { added, error: '' }
}
