import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { callsOf, handle, memoryStore, resetBridge } from '@/platform/testing/fake-bridge'
import { newMessage, type ChatMessage } from './conversation'
import {
  CHAT_WRITE_DELAY_MS,
  chatSession,
  ensureConversation,
  flushChats,
  loadChats,
  openConversation,
  removeConversation,
  resetChatSession,
} from './session'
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
    expect(files.get(`chats/${c.id}.json`)).toMatchObject({ id: c.id, title: '秋天', messages: [{ role: 'user' }, { role: 'assistant', text: '秋天来', stopped: true }] })

    // A fresh page: the list reads at once, the messages when the chat opens (here: it was the one open).
    resetChatSession()
    const reads = () => callsOf('read_data_json').map((a) => a.fileName)
    const before = reads().length
    await loadChats((e) => errors.push(e))
    expect(reads().slice(before)).toEqual(['chats/index.json', `chats/${c.id}.json`])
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

  it('writes a stream under way within the delay, not only once it pauses', async () => {
    vi.useFakeTimers()
    await loadChats((e) => errors.push(e))
    const c = ensureConversation()
    c.messages.push(newMessage('user', '讲个故事'), { ...newMessage('assistant'), streaming: true })
    const answer = c.messages[1]
    for (let t = 0; t < CHAT_WRITE_DELAY_MS + 200; t += 100) {
      answer.text += '字'
      await vi.advanceTimersByTimeAsync(100)
    }
    const stored = files.get(`chats/${c.id}.json`) as { messages: ChatMessage[] } | undefined
    expect(stored?.messages[1].text.length).toBeGreaterThan(0)
  })

  it('keeps a chat file that does not read before anything replaces it, and says so', async () => {
    files.set('chats/index.json', { version: 1, currentId: 'chat-a', items: [{ id: 'chat-a', title: '旧的', createdAt: 1 }] })
    handle('read_data_json', ({ fileName }) => {
      if (fileName === 'chats/chat-a.json') throw 'JSON 无法解析: expected value at line 1 column 1'
      return files.get(String(fileName)) ?? null
    })
    handle('backup_data_file', () => 'chat-a.broken-20260101-000000.json')
    await loadChats((e) => errors.push(e))
    expect(callsOf('backup_data_file')).toEqual([{ fileName: 'chats/chat-a.json' }])
    expect(errors).toEqual(['对话「旧的」读不出来，原文件已另存为 chat-a.broken-20260101-000000.json'])
    expect(chatSession.conversations[0].messages).toEqual([])
    await openConversation('chat-a')
    expect(callsOf('read_data_json').filter((a) => a.fileName === 'chats/chat-a.json')).toHaveLength(1)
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
    // Nothing waits or runs across a reload: a run asked or under way reads as stopped.
    expect(file.messages.slice(2).map((m) => [m.run?.status, m.run?.declinedStep])).toEqual([
      ['cancelled', undefined],
      ['cancelled', undefined],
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
