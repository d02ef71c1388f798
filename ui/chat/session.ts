// The conversations, newest first, kept in chats/: the list is read when the page first
// needs it, a conversation's messages when it is first opened. A change is written within
// a second (a stream under way is written as it goes, not only when it pauses), and at
// once when the window closes. A conversation with no message yet is not stored.
import { reactive, watch, type WatchStopHandle } from 'vue'
import { appDataDir, deleteAppDataFile } from '@/files/commands'
import { dataFile, type DataFile } from '@/files/data-file'
import { registerFlushable } from '@/platform/close-flow'
import { cloneData, sameData } from '@/platform/clone'
import { conversationTitle, newConversation, type Conversation } from './conversation'
import {
  CHAT_INDEX_FILE,
  chatFileName,
  emptyChatFile,
  emptyChatIndex,
  normalizeChatFile,
  normalizeChatIndex,
  storedChat,
  storedIndex,
  type ChatFile,
  type ChatIndexFile,
} from './store'
import { chatTexts } from './texts'

export const CHAT_WRITE_DELAY_MS = 800

export const chatSession = reactive<{
  conversations: Conversation[]
  currentId: string
  /** The list has been read. */
  ready: boolean
  /** A conversation whose messages are being read. */
  loadingId: string
}>({ conversations: [], currentId: '', ready: false, loadingId: '' })

const indexFile = dataFile<ChatIndexFile>(CHAT_INDEX_FILE, normalizeChatIndex, emptyChatIndex)
const chatFiles = new Map<string, DataFile<ChatFile>>()
/** Conversations whose messages are in the page, each with the watcher that marks it changed. */
const held = new Map<string, WatchStopHandle>()
const dirty = new Set<string>()
let lastIndex: ChatIndexFile | undefined
let timer: ReturnType<typeof setTimeout> | undefined
let writing: Promise<void> = Promise.resolve()
let loading: Promise<void> | undefined
let unregister: (() => void) | undefined
let onError: (e: unknown) => void = () => {}

function fileOf(id: string): DataFile<ChatFile> {
  let f = chatFiles.get(id)
  if (!f) chatFiles.set(id, (f = dataFile(chatFileName(id), normalizeChatFile, emptyChatFile)))
  return f
}

function schedule(): void {
  timer ??= setTimeout(() => void flushChats(), CHAT_WRITE_DELAY_MS)
}

/** Watches a conversation held in the page (the list's own, observed element). */
function hold(c: Conversation): void {
  if (held.has(c.id)) return
  const stop = watch(
    c,
    () => {
      dirty.add(c.id)
      schedule()
    },
    { deep: true },
  )
  held.set(c.id, stop)
}

/** Writes what changed: the changed conversations, then the list when it differs. */
export function flushChats(): Promise<void> {
  if (timer) clearTimeout(timer)
  timer = undefined
  const writes: { file: DataFile<unknown>; value: unknown }[] = []
  for (const id of dirty) {
    const c = chatSession.conversations.find((x) => x.id === id)
    if (c && c.messages.length > 0) writes.push({ file: fileOf(id), value: cloneData(storedChat(c)) })
  }
  dirty.clear()
  if (chatSession.ready) {
    const stored = chatSession.conversations.filter((c) => c.messages.length > 0 || !held.has(c.id))
    const index = cloneData(storedIndex(stored, chatSession.currentId))
    if (!lastIndex || !sameData(index, lastIndex)) {
      writes.push({ file: indexFile, value: index })
      lastIndex = index
    }
  }
  if (writes.length === 0) return writing
  writing = writing.then(async () => {
    for (const w of writes) await w.file.write(w.value).catch((e: unknown) => onError(e))
  })
  return writing
}

/**
 * Reads the list once and opens the conversation last open; `report` is told of a
 * failed read or write.
 */
export function loadChats(report: (e: unknown) => void): Promise<void> {
  onError = report
  loading ??= (async () => {
    const index = await indexFile.read()
    lastIndex = index
    const known = new Set(chatSession.conversations.map((c) => c.id))
    for (const it of index.items) {
      if (!known.has(it.id)) chatSession.conversations.push({ id: it.id, title: it.title, createdAt: it.createdAt, messages: [] })
    }
    chatSession.ready = true
    unregister ??= registerFlushable({ dirty: () => timer !== undefined, flush: flushChats })
    if (index.currentId && !chatSession.currentId) await openConversation(index.currentId)
  })()
  return loading
}

export function currentConversation(): Conversation | undefined {
  return chatSession.conversations.find((c) => c.id === chatSession.currentId)
}

/** Makes a conversation current, reading its messages the first time. */
export async function openConversation(id: string): Promise<void> {
  const c = chatSession.conversations.find((x) => x.id === id)
  if (!c) return
  chatSession.currentId = id
  schedule()
  if (held.has(id) || chatSession.loadingId === id) return
  chatSession.loadingId = id
  try {
    const f = fileOf(id)
    const file = await f.read()
    if (f.broken) {
      // Kept aside before anything is written over it.
      const copy = await f.backupNow().catch((e: unknown) => void onError(e))
      if (copy) onError(chatTexts.brokenChat(conversationTitle(c), copy))
    }
    c.messages = file.messages
    hold(c)
  } finally {
    if (chatSession.loadingId === id) chatSession.loadingId = ''
  }
}

/** The current conversation, or a new one made current when there is none yet. */
export function ensureConversation(): Conversation {
  const found = currentConversation()
  if (found) return found
  chatSession.conversations.unshift(newConversation())
  const c = chatSession.conversations[0]
  chatSession.currentId = c.id
  hold(c)
  return c
}

/** "新对话": an empty current conversation stays; otherwise a new one starts. */
export function startConversation(): void {
  const c = currentConversation()
  if (c && c.messages.length === 0) return
  chatSession.currentId = ''
  ensureConversation()
}

/** Removes a conversation and its file. */
export function removeConversation(id: string): Promise<void> {
  const i = chatSession.conversations.findIndex((c) => c.id === id)
  if (i < 0) return writing
  chatSession.conversations.splice(i, 1)
  held.get(id)?.()
  held.delete(id)
  dirty.delete(id)
  chatFiles.delete(id)
  if (chatSession.currentId === id) chatSession.currentId = ''
  schedule()
  // After any write of it still under way.
  writing = writing.then(async () => {
    const dir = await appDataDir()
    if (dir) await deleteAppDataFile(`${dir}/${chatFileName(id)}`).catch((e: unknown) => onError(e))
  })
  return writing
}

/** Forgets every conversation held in the page, for a test's fresh start. */
export function resetChatSession(): void {
  for (const stop of held.values()) stop()
  held.clear()
  dirty.clear()
  chatFiles.clear()
  if (timer) clearTimeout(timer)
  timer = undefined
  lastIndex = undefined
  loading = undefined
  writing = Promise.resolve()
  unregister?.()
  unregister = undefined
  Object.assign(chatSession, { conversations: [], currentId: '', ready: false, loadingId: '' })
}
