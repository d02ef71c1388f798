// The conversations, newest first, kept in chats/: the list is read when the page first
// needs it, a conversation's messages when it is first opened. The chat files are what
// counts: at load a file the list lacks is listed again, and a list that does not read is
// made anew from them. A change is written within a second; while an answer streams, at
// most every few seconds, and once more as soon as it ends, so each answer costs its chat
// one write. The list is written only when it changes (a switch of chat writes the small
// current-chat file instead). Writes happen at once when the window closes. A
// conversation with no message yet is not stored.
import { reactive, toRaw, watch, type WatchStopHandle } from 'vue'
import { appDataDir, deleteAppDataFile } from '@/files/commands'
import { dataFile, type DataFile } from '@/files/data-file'
import { invoke } from '@/platform/bridge'
import { registerFlushable } from '@/platform/close-flow'
import { cloneData, sameData } from '@/platform/clone'
import { conversationTitle, newConversation, type Conversation } from './conversation'
import {
  CHAT_CURRENT_FILE,
  CHAT_FOLDER,
  CHAT_INDEX_FILE,
  chatFileName,
  chatIdOfFile,
  emptyChatCurrent,
  emptyChatFile,
  emptyChatIndex,
  indexItems,
  normalizeChatCurrent,
  normalizeChatFile,
  normalizeChatIndex,
  storedChat,
  storedIndex,
  type ChatFile,
  type ChatIndexFile,
  type ChatIndexItem,
} from './store'
import { chatTexts } from './texts'

export const CHAT_WRITE_DELAY_MS = 800
/** While an answer streams: the longest a change waits to be written (what a kill -9 can cost). */
export const CHAT_STREAM_WRITE_MS = 3000

export const chatSession = reactive<{
  conversations: Conversation[]
  currentId: string
  /** The list has been read. */
  ready: boolean
  /** A conversation whose messages are being read. */
  loadingId: string
}>({ conversations: [], currentId: '', ready: false, loadingId: '' })

const indexFile = dataFile<ChatIndexFile>(CHAT_INDEX_FILE, normalizeChatIndex, emptyChatIndex)
const currentFile = dataFile(CHAT_CURRENT_FILE, normalizeChatCurrent, emptyChatCurrent)
const chatFiles = new Map<string, DataFile<ChatFile>>()
/** Conversations whose messages are in the page, each with the watcher that marks it changed. */
const held = new Map<string, WatchStopHandle>()
/** Held conversations with an answer streaming. */
const streaming = new Set<string>()
const dirty = new Set<string>()
let lastItems: ChatIndexItem[] | undefined
let lastCurrent: string | undefined
let listDirty = false
let timer: ReturnType<typeof setTimeout> | undefined
/** When the oldest change not yet written was made. */
let dirtySince = 0
let writing: Promise<void> = Promise.resolve()
let loading: Promise<void> | undefined
let unregister: (() => void) | undefined
let onError: (e: unknown) => void = () => {}

function fileOf(id: string): DataFile<ChatFile> {
  let f = chatFiles.get(id)
  if (!f) chatFiles.set(id, (f = dataFile(chatFileName(id), normalizeChatFile, emptyChatFile)))
  return f
}

function arm(ms: number): void {
  if (timer) clearTimeout(timer)
  timer = setTimeout(onTimer, Math.max(0, ms))
}

function schedule(): void {
  if (timer) return
  dirtySince = Date.now()
  arm(streaming.size > 0 ? CHAT_STREAM_WRITE_MS : CHAT_WRITE_DELAY_MS)
}

function onTimer(): void {
  timer = undefined
  // A stream that began after the change was made holds the write back to its own pace.
  const wait = streaming.size > 0 ? dirtySince + CHAT_STREAM_WRITE_MS - Date.now() : 0
  if (wait > 0) {
    timer = setTimeout(onTimer, wait)
    return
  }
  void flushChats()
}

/** Watches a conversation held in the page (the list's own, observed element). */
function hold(c: Conversation): void {
  if (held.has(c.id)) return
  const stop = watch(
    c,
    () => {
      dirty.add(c.id)
      const last = c.messages[c.messages.length - 1]
      const now = last?.streaming === true
      const was = streaming.has(c.id)
      if (now) streaming.add(c.id)
      else streaming.delete(c.id)
      // An answer that has just ended is written at once.
      if (was && !now) void flushChats()
      else schedule()
    },
    { deep: true },
  )
  held.set(c.id, stop)
}

/** What the list holds: every conversation with a file, or one not read yet. */
function listed(): Conversation[] {
  return chatSession.conversations.filter((c) => c.messages.length > 0 || c.broken || !held.has(c.id))
}

/** Writes what changed: the changed conversations, the list when it differs, the current chat when it moved. */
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
    const items = cloneData(indexItems(listed()))
    const current = items.some((i) => i.id === chatSession.currentId) ? chatSession.currentId : ''
    if (listDirty || !lastItems || !sameData(items, lastItems)) {
      writes.push({ file: indexFile, value: storedIndex(items, current) })
      lastItems = items
      listDirty = false
    }
    if (current !== lastCurrent) {
      writes.push({ file: currentFile, value: { version: 1, currentId: current } })
      lastCurrent = current
    }
  }
  if (writes.length === 0) return writing
  // Sent together: the core takes them in order, and a reload right after the
  // answer cuts none of them off behind another's reply.
  writing = writing.then(async () => {
    await Promise.all(writes.map((w) => w.file.write(w.value).catch((e: unknown) => onError(e))))
  })
  return writing
}

/** The ids of the chat files there are, or undefined when they cannot be listed. */
async function chatFileIds(): Promise<string[] | undefined> {
  try {
    const names = await invoke<unknown>('list_data_json', { folder: CHAT_FOLDER })
    return (Array.isArray(names) ? names : []).map((n) => chatIdOfFile(String(n))).filter((id): id is string => id !== undefined)
  } catch (e) {
    onError(e)
    return undefined
  }
}

/** Chats of files the list lacks, with the id, title and time each file carries. */
function readUnlisted(ids: string[]): Promise<Conversation[]> {
  return Promise.all(
    ids.map(async (id) => {
      const f = fileOf(id)
      const file = await f.read()
      // A file that does not read stays listed, to be opened (and kept aside) or deleted.
      const c: Conversation = { id, title: file.title, createdAt: file.createdAt, messages: [] }
      if (f.broken) c.broken = true
      return c
    }),
  )
}

/**
 * Reads the list once, with any chat file it lacks, and opens the conversation last
 * open; `report` is told of a failed read or write, and of files kept aside.
 */
export function loadChats(report: (e: unknown) => void): Promise<void> {
  onError = report
  loading ??= (async () => {
    // Asked for together (each a round trip through the bridge): the list, the current
    // chat, the chat files there are, and the chat last open as soon as its id is known.
    // A copy of a broken list is no chat file's name, so listing beside it is safe.
    const heads = Promise.all([indexFile.read(), currentFile.read()])
    const listing = chatFileIds()
    const lastOpen = heads.then(([index, current]) => {
      const id = current.currentId || index.currentId
      return id ? { id, file: fileOf(id).read() } : undefined
    })
    const [index, current] = await heads
    const indexBroken = indexFile.broken
    if (indexBroken) {
      const copy = await indexFile.backupNow().catch((e: unknown) => void onError(e))
      if (copy) onError(chatTexts.brokenIndex(copy))
    }
    const ids = await listing
    const files = ids && new Set(ids)
    // A listed chat whose file has gone (deleted, or never written) is left out.
    const items = files ? index.items.filter((it) => files.has(it.id)) : index.items
    const known = new Set([...chatSession.conversations.map((c) => c.id), ...items.map((it) => it.id)])
    const found = ids ? await readUnlisted(ids.filter((id) => !known.has(id))) : []
    let list = items.map((it) => ({ ...it, messages: [] }) as Conversation)
    if (found.length > 0) list = [...list, ...found].sort((a, b) => b.createdAt - a.createdAt)
    // One push: each element added to the observed list on its own costs it a round of its watchers.
    const there = new Set(toRaw(chatSession.conversations).map((c) => c.id))
    chatSession.conversations.push(...list.filter((c) => !there.has(c.id)))
    lastItems = cloneData(index.items)
    lastCurrent = current.currentId || index.currentId
    // The list is written again when it was made anew or had to change.
    if (found.length > 0 || items.length !== index.items.length || indexBroken) listDirty = true
    chatSession.ready = true
    unregister ??= registerFlushable({ dirty: () => timer !== undefined, flush: flushChats })
    if (listDirty) schedule()
    const early = await lastOpen
    if (early && !chatSession.currentId) await open(early.id, early.file)
  })()
  return loading
}

export function currentConversation(): Conversation | undefined {
  return chatSession.conversations.find((c) => c.id === chatSession.currentId)
}

/** Makes a conversation current, reading its messages the first time. */
export function openConversation(id: string): Promise<void> {
  return open(id)
}

/** With `read`, the read of its file already under way. */
async function open(id: string, read?: Promise<ChatFile>): Promise<void> {
  const c = chatSession.conversations.find((x) => x.id === id)
  if (!c) return
  chatSession.currentId = id
  schedule()
  if (held.has(id) || chatSession.loadingId === id) return
  chatSession.loadingId = id
  try {
    const f = fileOf(id)
    const file = await (read ?? f.read())
    if (f.broken) {
      c.broken = true
      // Kept aside before anything is written over it.
      const copy = await f.backupNow().catch((e: unknown) => void onError(e))
      if (copy) onError(chatTexts.brokenChat(conversationTitle(c), copy))
    } else if (c.broken) delete c.broken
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
  if (c && c.messages.length === 0 && !c.broken) return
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
  streaming.delete(id)
  chatFiles.delete(id)
  if (chatSession.currentId === id) chatSession.currentId = ''
  // The file goes before the list is written without it: a list cut off by a reload
  // then names a chat whose file has gone, which the next load leaves out.
  writing = writing.then(async () => {
    const dir = await appDataDir()
    if (dir) await deleteAppDataFile(`${dir}/${chatFileName(id)}`).catch((e: unknown) => onError(e))
  })
  schedule()
  return writing
}

/** Forgets every conversation held in the page, for a test's fresh start. */
export function resetChatSession(): void {
  for (const stop of held.values()) stop()
  held.clear()
  dirty.clear()
  streaming.clear()
  chatFiles.clear()
  if (timer) clearTimeout(timer)
  timer = undefined
  lastItems = undefined
  lastCurrent = undefined
  listDirty = false
  loading = undefined
  writing = Promise.resolve()
  unregister?.()
  unregister = undefined
  Object.assign(chatSession, { conversations: [], currentId: '', ready: false, loadingId: '' })
}
