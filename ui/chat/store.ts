// The stored form of the conversations: chats/index.json lists them, newest first;
// chats/current.json names the one last open (older lists name it themselves);
// chats/{id}.json holds one conversation with its messages, and its id, title and time,
// so the list can be made again from the files. Readers are lenient: what does not read
// as a message is dropped, and a turn that was under way when the page went reads as
// stopped.
import { makeId } from '@/files/media'
import type { ProviderToolCall, VendorMeta } from '@/models/types'
import { isRec, type Rec } from '@/service/common'
import type { ChatMessage, Conversation, InvocationStatus, ToolRun } from './conversation'

export const CHAT_FOLDER = 'chats'
export const CHAT_INDEX_FILE = 'chats/index.json'
export const CHAT_CURRENT_FILE = 'chats/current.json'

export interface ChatIndexItem {
  id: string
  title: string
  createdAt: number
}

export interface ChatIndexFile {
  version: 1
  currentId: string
  items: ChatIndexItem[]
}

export interface ChatCurrentFile {
  version: 1
  currentId: string
}

export interface ChatFile {
  version: 1
  id: string
  title: string
  createdAt: number
  messages: ChatMessage[]
}

// A chat id names its file: letters, digits, "_" and "-" only, and never the list's own files.
const CHAT_ID = /^[A-Za-z0-9_-]{1,120}$/

export function isChatId(id: string): boolean {
  return CHAT_ID.test(id) && id !== 'index' && id !== 'current'
}

export function chatFileName(id: string): string {
  return `chats/${id}.json`
}

/** The chat a store name in chats/ holds, or undefined for the list's files, backups and others. */
export function chatIdOfFile(name: string): string | undefined {
  const m = /^chats\/(.+)\.json$/.exec(name)
  return m && isChatId(m[1]) ? m[1] : undefined
}

const str = (v: unknown): string => (typeof v === 'string' ? v : '')
const time = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0)
const strings = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [])

export function emptyChatIndex(): ChatIndexFile {
  return { version: 1, currentId: '', items: [] }
}

export function normalizeChatIndex(raw: unknown): ChatIndexFile {
  if (!isRec(raw)) throw new Error('not a record')
  const items: ChatIndexItem[] = []
  const seen = new Set<string>()
  for (const it of Array.isArray(raw.items) ? raw.items : []) {
    if (!isRec(it)) continue
    const id = str(it.id)
    if (!isChatId(id) || seen.has(id)) continue
    seen.add(id)
    items.push({ id, title: str(it.title), createdAt: time(it.createdAt) })
  }
  const currentId = str(raw.currentId)
  return { version: 1, currentId: seen.has(currentId) ? currentId : '', items }
}

export function emptyChatCurrent(): ChatCurrentFile {
  return { version: 1, currentId: '' }
}

export function normalizeChatCurrent(raw: unknown): ChatCurrentFile {
  if (!isRec(raw)) throw new Error('not a record')
  const id = str(raw.currentId)
  return { version: 1, currentId: isChatId(id) ? id : '' }
}

const STATUSES: readonly InvocationStatus[] = ['asking', 'running', 'done', 'failed', 'declined', 'cancelled', 'interrupted']

function normalizeRun(raw: Rec): ToolRun {
  let status = STATUSES.find((s) => s === raw.status) ?? 'failed'
  // Nothing runs or waits across a reload; the user did not stop it.
  if (status === 'asking' || status === 'running') status = 'interrupted'
  const run: ToolRun = { toolName: str(raw.toolName), title: str(raw.title), input: str(raw.input), status, text: str(raw.text), images: strings(raw.images) }
  const sent = strings(raw.sent)
  if (sent.length > 0) run.sent = sent
  if (status === 'declined' && typeof raw.declinedStep === 'string') run.declinedStep = raw.declinedStep
  return run
}

function normalizeToolCalls(v: unknown): ProviderToolCall[] {
  const out: ProviderToolCall[] = []
  for (const c of Array.isArray(v) ? v : []) {
    if (!isRec(c) || !str(c.id) || !str(c.name)) continue
    const call: ProviderToolCall = { id: str(c.id), name: str(c.name), arguments: str(c.arguments) || '{}' }
    if (str(c.thoughtSignature)) call.thoughtSignature = str(c.thoughtSignature)
    out.push(call)
  }
  return out
}

function normalizeVendorMeta(v: unknown): VendorMeta | undefined {
  if (!isRec(v)) return undefined
  const meta: VendorMeta = {}
  if (str(v.thoughtSignature)) meta.thoughtSignature = str(v.thoughtSignature)
  if (Array.isArray(v.thoughtSignatures)) meta.thoughtSignatures = strings(v.thoughtSignatures)
  return Object.keys(meta).length > 0 ? meta : undefined
}

function normalizeMessage(raw: unknown, ids: Set<string>): ChatMessage | undefined {
  if (!isRec(raw)) return undefined
  const role = raw.role
  if (role !== 'user' && role !== 'assistant' && role !== 'tool') return undefined
  let id = str(raw.id)
  if (!id || ids.has(id)) id = makeId('msg')
  ids.add(id)
  const m: ChatMessage = { id, role, text: str(raw.text) }
  if (role === 'tool') {
    if (!isRec(raw.run)) return undefined
    m.run = normalizeRun(raw.run)
    if (str(raw.toolCallId)) m.toolCallId = str(raw.toolCallId)
    return m
  }
  if (role === 'assistant') {
    if (str(raw.reasoning)) m.reasoning = str(raw.reasoning)
    const calls = normalizeToolCalls(raw.toolCalls)
    if (calls.length > 0) m.toolCalls = calls
    const meta = normalizeVendorMeta(raw.vendorMeta)
    if (meta) m.vendorMeta = meta
    if (str(raw.error)) m.error = str(raw.error)
    if (raw.stopped === true) m.stopped = true
  }
  return m
}

export function normalizeChatFile(raw: unknown): ChatFile {
  if (!isRec(raw)) throw new Error('not a record')
  const ids = new Set<string>()
  const messages: ChatMessage[] = []
  for (const m of Array.isArray(raw.messages) ? raw.messages : []) {
    const n = normalizeMessage(m, ids)
    if (n) messages.push(n)
  }
  return { version: 1, id: str(raw.id), title: str(raw.title), createdAt: time(raw.createdAt), messages }
}

export function emptyChatFile(): ChatFile {
  return { version: 1, id: '', title: '', createdAt: 0, messages: [] }
}

/** What is written of a message: an answer still streaming reads back as stopped, cut off by the reload. */
function storedMessage(m: ChatMessage): ChatMessage {
  const { streaming, ...rest } = m
  return streaming ? { ...rest, stopped: true } : rest
}

export function storedChat(c: Conversation): ChatFile {
  return { version: 1, id: c.id, title: c.title, createdAt: c.createdAt, messages: c.messages.map(storedMessage) }
}

export function indexItems(list: readonly Conversation[]): ChatIndexItem[] {
  return list.map((c) => ({ id: c.id, title: c.title, createdAt: c.createdAt }))
}

/** The list; it names the current chat too, for a page of an earlier version. */
export function storedIndex(items: ChatIndexItem[], currentId: string): ChatIndexFile {
  return { version: 1, currentId: items.some((i) => i.id === currentId) ? currentId : '', items }
}
