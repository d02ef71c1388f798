import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { BROKEN, callsOf, handle, memoryStore, resetBridge } from '@/platform/testing/fake-bridge'
import { newMessage, type ChatMessage, type Conversation } from './conversation'
import {
  CHAT_WRITE_DELAY_MS,
  chatSession,
  ensureConversation,
  flushChats,
  loadChats,
  openConversation,
  removeConversation,
  resetChatSession,
  startConversation,
} from './session'
import { chatTexts } from './texts'
import { normalizeChatFile, normalizeChatIndex, storedChat } from './store'

vi.mock('@/platform/bridge', () => import('@/platform/testing/fake-bridge'))

let files: Map<string, unknown>
const errors: unknown[] = []

beforeEach(() => {
  resetBridge()
  resetChatSession()
  errors.length = 0
  files = memoryStore()
  handle('get_catalog_paths', () => ({ dataDir: '/data/' }))
  handle('delete_app_data_file', () => null)
})
afterEach(() => vi.useRealTimers())

const index = () => files.get('chats/index.json') as { currentId: string; items: { id: string; title: string }[] }

describe('stored conversations', () => {
  it('writes the list and one file per chat, reads the list back and a chat when it is opened, and deletes its file with it', async () => {
    await loadChats((e) => errors.push(e))
    const c = ensureConversation()
    await flushChats()
    // A conversation without a message is not stored, nor listed.
    expect([...files.keys()]).toEqual([])

    c.title = '秋天'
    c.messages.push(newMessage('user', '写一句秋天'), { ...newMessage('assistant', '秋天来'), streaming: true })
    await nextTick()
    await flushChats()
    expect(index()).toEqual({ version: 1, currentId: c.id, items: [{ id: c.id, title: '秋天', createdAt: c.createdAt }] })
    expect(files.get('chats/current.json')).toEqual({ version: 1, currentId: c.id })
    expect(files.get(`chats/${c.id}.json`)).toMatchObject({ id: c.id, title: '秋天', messages: [{ role: 'user' }, { role: 'assistant', text: '秋天来', stopped: true }] })

    // A fresh page: the list reads at once, the messages when the chat opens (here: it was the one open).
    resetChatSession()
    const reads = () => callsOf('read_data_json').map((a) => a.fileName)
    const before = reads().length
    // The chat last open is read while the chat files are still being listed, not after.
    let listed = () => {}
    handle('list_data_json', () => new Promise((res) => (listed = () => res([...files.keys()].filter((k) => k.startsWith('chats/'))))))
    const loaded = loadChats((e) => errors.push(e))
    await vi.waitFor(() => expect(reads().slice(before)).toEqual(['chats/index.json', 'chats/current.json', `chats/${c.id}.json`]))
    listed()
    await loaded
    expect(chatSession.currentId).toBe(c.id)
    expect(chatSession.conversations[0].messages.map((m) => [m.role, m.text, m.stopped])).toEqual([
      ['user', '写一句秋天', undefined],
      ['assistant', '秋天来', true],
    ])

    await removeConversation(c.id)
    await nextTick()
    await flushChats()
    expect(callsOf('delete_app_data_file')).toEqual([{ path: `/data/chats/${c.id}.json` }])
    expect(index().items).toEqual([])
    expect(chatSession.currentId).toBe('')
    expect(errors).toEqual([])
  })

  it('an answer writes its chat once when it ends, at most every few seconds while it streams, and the list only when it changes', async () => {
    vi.useFakeTimers()
    files.set('chats/index.json', { version: 1, currentId: 'chat-old', items: [{ id: 'chat-old', title: '旧', createdAt: 1 }] })
    files.set('chats/chat-old.json', { version: 1, id: 'chat-old', title: '旧', createdAt: 1, messages: [{ id: 'm0', role: 'user', text: '旧问题' }] })
    await loadChats((e) => errors.push(e))
    const writes = () => callsOf('write_data_json').map((a) => String(a.fileName))
    const stream = async (c: Conversation, ms: number) => {
      c.messages.push(newMessage('user', '讲个故事'), { ...newMessage('assistant'), streaming: true })
      const answer = c.messages[c.messages.length - 1]
      for (let t = 0; t < ms; t += 20) {
        answer.text += '字'
        await vi.advanceTimersByTimeAsync(20)
      }
      answer.streaming = false
      await vi.advanceTimersByTimeAsync(0)
    }

    // A 2 s answer in a new chat: the chat once, the list once (it gained the chat).
    startConversation()
    const c = chatSession.conversations[0]
    await stream(c, 2000)
    expect(writes().sort()).toEqual([`chats/${c.id}.json`, 'chats/current.json', 'chats/index.json'])
    expect((files.get(`chats/${c.id}.json`) as { messages: ChatMessage[] }).messages[1]).toMatchObject({ text: '字'.repeat(100) })
    await vi.advanceTimersByTimeAsync(5000)
    expect(writes()).toHaveLength(3)

    // A 7 s answer: twice on its way (every 3 s at most), once at its end; the list not at all.
    resetBridge()
    handle('read_data_json', () => null)
    handle('write_data_json', ({ fileName, value }) => void files.set(String(fileName), value))
    await stream(c, 7000)
    expect(writes()).toEqual([`chats/${c.id}.json`, `chats/${c.id}.json`, `chats/${c.id}.json`])
    // What a kill -9 mid-answer would have kept: the last write's text.
    await vi.advanceTimersByTimeAsync(5000)
    expect(writes()).toHaveLength(3)

    // A switch of chat writes only which chat is current.
    await openConversation('chat-old')
    await vi.advanceTimersByTimeAsync(CHAT_WRITE_DELAY_MS)
    expect(writes().slice(3)).toEqual(['chats/current.json'])
    expect(files.get('chats/current.json')).toEqual({ version: 1, currentId: 'chat-old' })
    expect(index().items.map((i) => i.id)).toEqual([c.id, 'chat-old'])
    expect(errors).toEqual([])
  })

  it('keeps a chat file that does not read before anything replaces it, lists it as broken, and deletes it on request', async () => {
    files.set('chats/index.json', { version: 1, currentId: 'chat-a', items: [{ id: 'chat-a', title: '旧的', createdAt: 1 }] })
    files.set('chats/chat-a.json', BROKEN)
    handle('backup_data_file', () => 'chat-a.broken-20260101-000000.json')
    await loadChats((e) => errors.push(e))
    expect(callsOf('backup_data_file')).toEqual([{ fileName: 'chats/chat-a.json' }])
    expect(errors).toEqual(['对话「旧的」读不出来，原文件已另存为 chat-a.broken-20260101-000000.json'])
    expect(chatSession.conversations).toEqual([{ id: 'chat-a', title: '旧的', createdAt: 1, messages: [], broken: true }])
    await openConversation('chat-a')
    expect(callsOf('read_data_json').filter((a) => a.fileName === 'chats/chat-a.json')).toHaveLength(1)
    // The next write still lists it.
    startConversation()
    chatSession.conversations[0].messages.push(newMessage('user', '新的'))
    await nextTick()
    await flushChats()
    expect(index().items.map((i) => i.id)).toEqual([chatSession.conversations[0].id, 'chat-a'])
    await removeConversation('chat-a')
    await flushChats()
    expect(callsOf('delete_app_data_file')).toEqual([{ path: '/data/chats/chat-a.json' }])
    expect(index().items.map((i) => i.id)).toEqual([chatSession.conversations[0].id])
  })

  it('writes a list that does not read anew once when no chat file is beside it: the next load finds it whole and says nothing', async () => {
    vi.useFakeTimers()
    files.set('chats/index.json', BROKEN)
    // The core keeps a copy beside the file and leaves the file itself in place.
    handle('backup_data_file', () => `index.broken-${callsOf('backup_data_file').length}.json`)
    const load = async () => {
      resetChatSession()
      await loadChats((e) => errors.push(e))
      await vi.advanceTimersByTimeAsync(CHAT_WRITE_DELAY_MS)
    }
    await load()
    expect(index()).toEqual({ version: 1, currentId: '', items: [] })
    await load()
    await load()
    expect(callsOf('backup_data_file')).toHaveLength(1)
    expect(errors).toEqual([chatTexts.brokenIndex('index.broken-1.json')])
    expect(callsOf('write_data_json').filter((a) => a.fileName === 'chats/index.json')).toHaveLength(1)
  })

  const chatFile = (id: string, title: string, createdAt: number) => ({ version: 1, id, title, createdAt, messages: [{ id: `m-${id}`, role: 'user', text: title }] })
  const item = (id: string, title: string, createdAt: number) => ({ id, title, createdAt })
  it.each([
    {
      name: 'a chat file the list lacks (a reload cut the list off) is listed again by its own time',
      stored: { 'chats/index.json': { version: 1, currentId: 'chat-a', items: [item('chat-a', 'A', 3), item('chat-c', 'C', 1)] }, 'chats/chat-b.json': chatFile('chat-b', 'B', 2) },
      list: [['chat-a', 'A'], ['chat-b', 'B'], ['chat-c', 'C']],
      said: [],
    },
    {
      name: 'a list that does not read is made anew from the files, and kept aside',
      stored: { 'chats/index.json': BROKEN, 'chats/chat-b.json': chatFile('chat-b', 'B', 2) },
      list: [['chat-a', 'A'], ['chat-b', 'B'], ['chat-c', 'C']],
      said: [chatTexts.brokenIndex('index.broken-20260101-000000.json')],
    },
    {
      name: 'a chat file that does not read stays listed, as broken',
      stored: { 'chats/index.json': { version: 1, currentId: '', items: [item('chat-a', 'A', 3)] }, 'chats/chat-b.json': BROKEN },
      list: [['chat-a', 'A'], ['chat-c', 'C'], ['chat-b', '', true]],
      said: [],
    },
    {
      name: 'a listed chat whose file has gone is left out',
      stored: { 'chats/index.json': { version: 1, currentId: '', items: [item('chat-a', 'A', 3), item('chat-gone', 'G', 2), item('chat-c', 'C', 1)] } },
      list: [['chat-a', 'A'], ['chat-c', 'C']],
      said: [],
    },
  ])('$name', async ({ stored, list, said }) => {
    files.set('chats/chat-a.json', chatFile('chat-a', 'A', 3))
    files.set('chats/chat-c.json', chatFile('chat-c', 'C', 1))
    files.set('chats/chat-a.broken-20250101-000000.json', chatFile('chat-x', 'X', 9))
    for (const [k, v] of Object.entries(stored)) files.set(k, v)
    handle('backup_data_file', ({ fileName }) => `${String(fileName).slice(6, -5)}.broken-20260101-000000.json`)
    await loadChats((e) => errors.push(e))
    expect(chatSession.conversations.map((c) => (c.broken ? [c.id, c.title, true] : [c.id, c.title]))).toEqual(list)
    expect(errors).toEqual(said)
    // The list is written again as it now stands.
    await flushChats()
    expect(index().items.map((i) => i.id)).toEqual(list.map((l) => l[0]))
  })
})

describe('reading stored chats', () => {
  it('drops what is no message, stops what was under way and keeps the rest', () => {
    const file = normalizeChatFile({
      id: 'chat-a',
      title: 't',
      createdAt: 5,
      messages: [
        { id: 'm1', role: 'user', text: '问' },
        { id: 'm1', role: 'assistant', text: '答', toolCalls: [{ id: 'c1', name: 'row_a', arguments: '{"input":"x"}' }, { name: 'no-id' }] },
        { id: 'm3', role: 'tool', toolCallId: 'c1', run: { toolName: 'row_a', title: '运行', input: 'x', status: 'asking', text: '', images: ['/a.png', 3] } },
        { id: 'm4', role: 'tool', toolCallId: 'c2' },
        { id: 'm6', role: 'tool', toolCallId: 'c3', run: { toolName: 'row_a', title: '运行', input: 'x', status: 'running', text: '', images: [] } },
        { id: 'm7', role: 'tool', toolCallId: 'c4', run: { toolName: 'canvas_g', title: '运行', input: 'x', status: 'declined', declinedStep: '发群前确认', text: '', images: [] } },
        { id: 'm5', role: 'system', text: '?' },
        'junk',
      ],
    })
    expect(file.messages.map((m) => m.role)).toEqual(['user', 'assistant', 'tool', 'tool', 'tool'])
    // A repeated id is made anew, so the page's keys stay unique.
    expect(file.messages[1].id).not.toBe('m1')
    expect(file.messages[1].toolCalls).toEqual([{ id: 'c1', name: 'row_a', arguments: '{"input":"x"}' }])
    // Nothing waits or runs across a reload: a run asked or under way reads as cut by it,
    // not as the user's cancel.
    expect(file.messages.slice(2).map((m) => [m.run?.status, m.run?.declinedStep])).toEqual([
      ['interrupted', undefined],
      ['interrupted', undefined],
      ['declined', '发群前确认'],
    ])
    expect(file.messages[2].run).toMatchObject({ images: ['/a.png'] })
  })

  it('an answer stored while streaming reads as stopped', () => {
    const c = { id: 'chat-a', title: '', createdAt: 1, messages: [{ ...newMessage('assistant', '半'), streaming: true }] }
    const back = normalizeChatFile(JSON.parse(JSON.stringify(storedChat(c))))
    expect(back.messages[0]).toMatchObject({ text: '半', stopped: true })
    expect(back.messages[0].streaming).toBeUndefined()
  })

  it.each([
    ['a name that would leave chats/', '../x'],
    ['the list itself', 'index'],
    ['no id', ''],
  ])('the list leaves out %s', (_n, id) => {
    const read = normalizeChatIndex({ currentId: id, items: [{ id, title: 'x' }, { id: 'chat-b', title: 'b', createdAt: 2 }, { id: 'chat-b', title: 'again' }] })
    expect(read).toEqual({ version: 1, currentId: '', items: [{ id: 'chat-b', title: 'b', createdAt: 2 }] })
  })
})
