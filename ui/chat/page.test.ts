import { beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { flushPromises } from '@vue/test-utils'
import { callsOf, handle, memoryStore } from '@/models/testing/fake-bridge'
import { mountInFrame } from '@/components/ui/testing/in-frame'
import { freshWorkbench } from '@/workbench/testing/fresh-workbench'
import { loadChatPage } from './page'
import { resetChatSession } from './session'

vi.mock('@/platform/bridge', () => import('@/models/testing/fake-bridge'))
vi.mock('@/components/ui/toast', () => import('@/components/ui/testing/toast-recorder'))

const TEXT = { id: 'gpt-4o-mini', label: 'gpt-4o-mini', vendor: 'gpt', mode: 'text', providerKind: 'openai-chat', chat: true }
const chat = (id: string, texts: string[]) => ({
  version: 1,
  id,
  title: `题 ${id}`,
  createdAt: 10,
  messages: texts.map((text, i) => ({ id: `${id}-${i}`, role: i % 2 ? 'assistant' : 'user', text })),
})

beforeEach(() => {
  freshWorkbench()
  resetChatSession()
  handle('account_get', () => ({ nickname: '', email: 'me@example.com', mode: 'local' }))
})

describe('the chat page', () => {
  it('opened, reads its chats first and mounts with the list and the chat last open', async () => {
    memoryStore({
      'appearance.json': { chatTools: 'off' },
      'models.prefs.json': { version: 2, models: [TEXT] },
      'chats/index.json': { version: 1, currentId: 'b', items: [{ id: 'b', title: '题 b', createdAt: 20 }, { id: 'a', title: '题 a', createdAt: 10 }] },
      'chats/a.json': chat('a', ['第一问', '第一答']),
      'chats/b.json': chat('b', ['后来的问', '**后来的答**']),
    })
    const Page = await loadChatPage()
    const reads = callsOf('read_data_json').length
    const { frame } = mountInFrame(Page, { onOpen: vi.fn() })
    // Mounted with the chat last open, and its list once the list knows its box: nothing
    // more asked of the core for either.
    expect(frame.findAll('[data-chat-message]').at(-1)?.text()).toContain('后来的答')
    await nextTick()
    expect(frame.findAll('[data-chat-item]').map((r) => r.attributes('data-chat-id'))).toEqual(['b', 'a'])
    expect(frame.get('[data-chat-item][aria-current="true"]').attributes('data-chat-id')).toBe('b')
    await flushPromises()
    expect(callsOf('read_data_json').slice(reads).map((a) => a.fileName)).not.toContainEqual(expect.stringMatching(/^chats\//))
    expect(callsOf('list_data_json')).toHaveLength(1)
    frame.unmount()
  })
})
