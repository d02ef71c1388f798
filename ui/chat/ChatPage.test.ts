import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, type VueWrapper } from '@vue/test-utils'
import { BROKEN, callsOf, handle, memoryStore, scriptStreams } from '@/models/testing/fake-bridge'
import { toasts } from '@/components/ui/testing/toast-recorder'
import { mountInFrame } from '@/components/ui/testing/in-frame'
import { VERIFY_EMAIL_FIRST } from '@/service/texts'
import { channelTexts } from '@/models/texts'
import { freshWorkbench } from '@/workbench/testing/fresh-workbench'
import { MarkdownView } from '@/components/markdown/markdown'
import ChatPage from './ChatPage.vue'
import { resetChatSession } from './session'
import { chatTexts, toolTexts } from './texts'

vi.mock('@/platform/bridge', () => import('@/models/testing/fake-bridge'))
vi.mock('@/components/ui/toast', () => import('@/components/ui/testing/toast-recorder'))

const TEXT = { id: 'gpt-4o-mini', label: 'gpt-4o-mini', vendor: 'gpt', mode: 'text', providerKind: 'openai-chat', chat: true }
const DEEPSEEK = { id: 'deepseek-v4-pro', label: 'deepseek-v4-pro', vendor: 'deepseek', mode: 'text', providerKind: 'openai-chat', chat: true }
const IMAGE = { id: 'gpt-image-2', label: 'gpt-image-2', vendor: 'gpt', mode: 'image', providerKind: 'openai-image' }

const chunk = (delta: Record<string, unknown>, finish?: string) =>
  JSON.stringify({ choices: [{ index: 0, delta, ...(finish ? { finish_reason: finish } : {}) }] })

let files: Map<string, unknown>

function setup(appearance: Record<string, unknown> = {}, extra: Record<string, unknown> = {}, email = 'me@example.com') {
  freshWorkbench()
  resetChatSession()
  files = memoryStore({
    'appearance.json': { theme: 'dark', libraryTile: 'xl', ...appearance },
    'models.prefs.json': { version: 2, models: [TEXT, IMAGE, DEEPSEEK] },
    ...extra,
  })
  handle('account_get', () => ({ nickname: '', email, mode: 'local' }))
  handle('get_channel', () => ({ config: { id: 'custom-default', kind: 'custom', name: '', baseUrl: 'http://relay' }, hasApiKey: true, keyHint: 'sk…' }))
  handle('get_direct_channel', () => ({ hasApiKey: false, keyHint: '' }))
  handle('append_history', () => null)
  handle('relay_stream_cancel', () => null)
}

async function mountPage() {
  const { frame, props } = mountInFrame(ChatPage, { onOpen: vi.fn() })
  await flushPromises()
  await flushPromises()
  return { frame, props }
}

async function send(frame: VueWrapper, text: string) {
  await frame.get('[data-chat-input]').setValue(text)
  await frame.get('[data-chat-send]').trigger('click')
  await flushPromises()
}

async function settle(frame: VueWrapper, until: () => boolean) {
  await vi.waitFor(async () => {
    await flushPromises()
    if (!until()) throw new Error('not yet')
  }, { timeout: 10_000 })
  return frame
}

// The history entry is written after the answer is drawn, when the turn ends.
const turnEnded = (frame: VueWrapper) => !frame.find('[data-chat-stop]').exists()

const appearance = () => files.get('appearance.json') as Record<string, unknown>
const modelOptions = (frame: VueWrapper) => frame.get('[data-chat-model]').text()

beforeEach(() => setup())

describe('ChatPage settings', () => {
  it('reads chatPanels, chatTools and chatChannel at start and saves each change over the stored record', async () => {
    setup({ chatPanels: { list: false }, chatTools: 'off', chatChannel: 'deepseek' })
    const { frame } = await mountPage()
    expect(frame.find('[data-chat-list]').exists()).toBe(false)
    expect(frame.get('[data-chat-tools] [aria-checked="true"]').attributes('data-value')).toBe('off')
    expect(frame.get('[data-chat-channel] [aria-checked="true"]').attributes('data-value')).toBe('deepseek')
    // On the official channel only the models with an official name are offered.
    expect(modelOptions(frame)).toBe('deepseek-v4-pro')
    expect(callsOf('write_data_json')).toEqual([])

    await frame.get('[data-chat-toggle-list]').trigger('click')
    await frame.get('[data-chat-tools] [data-value="auto"]').trigger('click')
    await frame.get('[data-chat-channel] [data-value="relay"]').trigger('click')
    await flushPromises()
    expect(frame.find('[data-chat-list]').exists()).toBe(true)
    expect(appearance()).toMatchObject({ theme: 'dark', libraryTile: 'xl', chatPanels: { list: true }, chatTools: 'auto', chatChannel: 'relay' })
    // The chosen model stays while the relay serves it too.
    expect(modelOptions(frame)).toBe('deepseek-v4-pro')
    frame.unmount()
  })

  it('without text models it says so and opens the account page', async () => {
    setup({}, { 'models.prefs.json': { version: 2, models: [IMAGE] } })
    const { frame, props } = await mountPage()
    expect(frame.text()).toContain(chatTexts.noModels)
    await frame.get('[data-chat-go-account]').trigger('click')
    expect(props.onOpen).toHaveBeenCalledWith('account')
    frame.unmount()
  })
})

describe('ChatPage sending', () => {
  it('streams the answer with folded reasoning, sends system first, and records it in history', async () => {
    setup({ chatTools: 'off' })
    scriptStreams({
      status: 200,
      data: [chunk({ reasoning_content: '用户想要' }), chunk({ content: '秋天' }), chunk({ content: '来了' }, 'stop'), '[DONE]'],
    })
    const { frame } = await mountPage()
    await send(frame, '写一句关于秋天的话，短一点，再短一点，越短越好越好越好')
    await settle(frame, () => frame.find('[data-chat-message="assistant"]:not([data-streaming])').exists())
    await settle(frame, () => frame.find('[data-chat-markdown]').text() === '秋天来了' && turnEnded(frame))
    expect(frame.get('[data-chat-reasoning]').text()).toContain('用户想要')
    expect(frame.get('[data-chat-reasoning]').attributes('open')).toBeUndefined()

    const [stream] = callsOf('relay_stream')
    expect(stream).toMatchObject({ path: '/chat/completions', channel: null })
    const body = stream.body as { model: string; messages: { role: string; content: unknown }[]; tools?: unknown }
    expect(body.model).toBe('gpt-4o-mini')
    expect(body.messages.map((m) => m.role)).toEqual(['system', 'user'])
    expect(body.tools).toBeUndefined()

    expect(callsOf('append_history')).toEqual([
      {
        entry: expect.objectContaining({
          kind: 'text',
          source: 'chat',
          title: '写一句关于秋天的话，短一点，再短一点，越短越好越好越好'.slice(0, 30),
          resultText: '秋天来了',
        }),
      },
    ])
    // The conversation is listed under its question.
    expect(frame.get('[data-chat-item]').text()).toBe('写一句关于秋天的话，短一点，再短一点，越短越好越好越好'.slice(0, 30))
    frame.unmount()
  })

  it.each([
    ['no e-mail', {}, {}, '', VERIFY_EMAIL_FIRST],
    ['no DeepSeek key on the official channel', { chatChannel: 'deepseek' }, {}, 'me@example.com', channelTexts.officialNotReady],
    [
      'a model whose protocol cannot stream',
      {},
      { 'models.prefs.json': { version: 2, models: [{ ...TEXT, providerKind: 'openai-image' }] } },
      'me@example.com',
      '该模型还不能流式对话',
    ],
  ])('checks before sending: %s', async (_n, stored, extra, email, text) => {
    setup(stored, extra, email)
    const { frame } = await mountPage()
    await send(frame, '你好')
    expect(toasts.error).toEqual([text])
    expect(callsOf('relay_stream')).toEqual([])
    expect((frame.get('[data-chat-input]').element as HTMLTextAreaElement).value).toBe('你好')
    frame.unmount()
  })

  it('"停止" cancels the stream in the core, keeps the partial answer and records nothing', async () => {
    setup({ chatTools: 'off' })
    handle('relay_stream', async (args) => {
      const ch = args.onEvent as { onmessage: (m: unknown) => void }
      ch.onmessage({ type: 'status', status: 200 })
      ch.onmessage({ type: 'data', data: chunk({ content: '一半' }) })
      return new Promise(() => {})
    })
    const { frame } = await mountPage()
    await send(frame, '讲个故事')
    await settle(frame, () => frame.find('[data-chat-stop]').exists() && frame.find('[data-chat-markdown]').text() === '一半')
    await frame.get('[data-chat-stop]').trigger('click')
    await settle(frame, () => frame.find('[data-chat-stopped]').exists())
    expect(callsOf('relay_stream_cancel')).toHaveLength(1)
    expect(frame.find('[data-chat-send]').exists()).toBe(true)
    expect(callsOf('append_history')).toEqual([])
    frame.unmount()
  })
})

describe('ChatPage opening chats', () => {
  const long = (id: string, n: number) => ({
    version: 1,
    id,
    title: id,
    createdAt: 1,
    messages: Array.from({ length: n }, (_v, i) => ({ id: `${id}-${i}`, role: i % 2 ? 'assistant' : 'user', text: i % 2 ? `**答** ${id} ${i}` : `问 ${i}` })),
  })

  it('the list of 200 chats mounts only the rows in view; a chat found broken gets its taller row', async () => {
    const items = Array.from({ length: 200 }, (_v, i) => ({ id: `chat-${i}`, title: `对话 ${i}`, createdAt: 1000 - i }))
    setup({}, {
      'chats/index.json': { version: 1, currentId: 'chat-0', items },
      ...Object.fromEntries(items.map((it) => [`chats/${it.id}.json`, { version: 1, ...it, messages: [{ id: `${it.id}-q`, role: 'user', text: '问' }] }])),
      'chats/chat-5.json': BROKEN,
    })
    handle('backup_data_file', () => 'chat-5.broken-20260101-000000.json')
    const { frame } = await mountPage()
    await settle(frame, () => frame.find('[data-chat-message]').exists())
    const rows = () => frame.findAll('[data-chat-item]').map((r) => r.attributes('data-chat-id'))
    expect(rows().length).toBeGreaterThan(10)
    expect(rows().length).toBeLessThan(40)
    expect(frame.get('[data-chat-list] ul').attributes('data-count')).toBe('200')
    expect(rows()[0]).toBe('chat-0')
    expect(frame.get('[data-chat-item][aria-current="true"]').attributes('data-chat-id')).toBe('chat-0')

    // Rows are placed by their heights, none measured: the one below a broken row moves down.
    const top = (id: string) => frame.get(`[data-row-id="${id}"]`).attributes('style')
    expect(top('chat-6')).toContain('translateY(213px)')
    await frame.get('[data-chat-id="chat-5"]').trigger('click')
    await settle(frame, () => frame.find('[data-row-id="chat-5"] [data-chat-broken]').exists())
    expect(top('chat-5')).toContain('height: 46.4px')
    expect(top('chat-6')).toContain('translateY(225.9px)')
    await frame.get('[data-chat-id="chat-12"]').trigger('click')
    await settle(frame, () => frame.find('[data-chat-item][aria-current="true"]').attributes('data-chat-id') === 'chat-12')
    expect(frame.get('[data-chat-message]').text()).toBe('问')
    frame.unmount()
  })

  it('a long chat opens with its last messages mounted and the earlier ones as the reader scrolls up; one seen before is not rendered anew', async () => {
    setup({}, {
      'chats/index.json': { version: 1, currentId: 'chat-a', items: [{ id: 'chat-a', title: 'a', createdAt: 2 }, { id: 'chat-b', title: 'b', createdAt: 1 }] },
      'chats/chat-a.json': long('chat-a', 200),
      'chats/chat-b.json': long('chat-b', 200),
    })
    const render = vi.spyOn(MarkdownView.prototype, 'show')
    const { frame } = await mountPage()
    await settle(frame, () => frame.findAll('[data-chat-message]').length > 0)
    const mounted = () => frame.findAll('[data-chat-message]')
    expect(mounted().length).toBeLessThanOrEqual(8)
    expect(mounted().at(-1)?.text()).toContain('chat-a 199')

    // Scrolled near the top: the earlier messages come in above (here, with no layout to
    // push the reader down, until the first).
    const scroll = frame.get('[data-chat-scroll]').element as HTMLElement
    Object.defineProperty(scroll, 'clientHeight', { value: 600, configurable: true })
    scroll.scrollTop = 0
    await frame.get('[data-chat-scroll]').trigger('scroll')
    await flushPromises()
    expect(mounted()[0].text()).toBe('问 0')
    Object.defineProperty(scroll, 'clientHeight', { value: 0, configurable: true })

    await frame.get('[data-chat-id="chat-b"]').trigger('click')
    await settle(frame, () => mounted().at(-1)?.text().includes('chat-b 199') === true)
    await new Promise((res) => requestAnimationFrame(res))
    await flushPromises()
    expect(mounted().length).toBeLessThanOrEqual(8)
    render.mockClear()
    await frame.get('[data-chat-id="chat-a"]').trigger('click')
    await settle(frame, () => mounted().at(-1)?.text().includes('chat-a 199') === true)
    expect(frame.findAll('[data-chat-markdown] strong').length).toBeGreaterThan(0)
    expect(render).not.toHaveBeenCalled()
    render.mockRestore()
    frame.unmount()
  })
})

describe('ChatPage switching chats', () => {
  it('lays nothing out before the next frame for a chat whose messages are still being read, and goes to their end once they are drawn', async () => {
    const chatFile = (id: string) => ({ version: 1, id, title: id, createdAt: 1, messages: [{ id: `${id}-q`, role: 'user', text: `问 ${id}` }, { id: `${id}-a`, role: 'assistant', text: `答 ${id}` }] })
    setup({}, {
      'chats/index.json': { version: 1, currentId: 'chat-a', items: [{ id: 'chat-a', title: 'a', createdAt: 2 }, { id: 'chat-b', title: 'b', createdAt: 1 }] },
      'chats/chat-a.json': chatFile('chat-a'),
      'chats/chat-b.json': chatFile('chat-b'),
    })
    const { frame } = await mountPage()
    await settle(frame, () => frame.find('[data-chat-message]').exists())
    // Going to the end reads the chat's height, which lays the page out.
    const scroll = frame.get('[data-chat-scroll]').element as HTMLElement
    let laidOut = 0
    Object.defineProperty(scroll, 'scrollHeight', { configurable: true, get: () => (laidOut++, 900) })
    let release = () => {}
    handle('read_data_json', ({ fileName }) => {
      const v = structuredClone(files.get(String(fileName)) ?? null)
      return fileName === 'chats/chat-b.json' ? new Promise((res) => (release = () => res(v))) : v
    })
    await frame.get('[data-chat-id="chat-b"]').trigger('click')
    await flushPromises()
    // Laid out in the frame that draws it, at most, not beforehand as well.
    expect(laidOut).toBe(0)
    release()
    await settle(frame, () => frame.findAll('[data-chat-message]').at(-1)?.text().includes('答 chat-b') === true)
    await vi.waitFor(() => expect(laidOut).toBeGreaterThan(0))
    expect(scroll.scrollTop).toBe(900)
    frame.unmount()
  })
})

describe('ChatPage tools', () => {
  const cell = (cellIndex: number, moduleKey: string, extra: Record<string, unknown> = {}) => ({ cellIndex, moduleKey, ...extra })
  const tasks = {
    version: 3,
    groups: [{ id: 'group-1', name: 'G', shared: false, collapsed: false }],
    rows: [
      {
        id: 'row-slogan',
        name: '口号',
        groupId: 'group-1',
        cells: [cell(0, 'text-input-single', { inputData: '旧主题' }), cell(1, 'ai-text-generation', { vendor: 'gpt', model: 'gpt-4o-mini' }), cell(2, 'output-text')],
      },
      { id: 'row-plain', name: '只有输入', groupId: 'group-1', cells: [cell(0, 'text-input-single')] },
    ],
  }

  it('"confirm" asks before running a grid row, runs it with the input in its first text cell and hands the outcome back', async () => {
    setup({ chatTools: 'confirm' }, { 'tasks.json': tasks })
    scriptStreams(
      {
        status: 200,
        data: [
          chunk({ tool_calls: [{ index: 0, id: 'call_1', type: 'function', function: { name: 'row_row-slogan', arguments: '{"input":' } }] }),
          chunk({ tool_calls: [{ index: 0, function: { arguments: '"咖啡"}' } }] }, 'tool_calls'),
        ],
      },
      { status: 200, data: [chunk({ content: '口号写好了' }, 'stop')] },
    )
    handle('relay_fetch', () => ({ status: 200, bodyText: JSON.stringify({ choices: [{ message: { content: '醒来，就喝咖啡' } }] }) }))
    const { frame } = await mountPage()
    await send(frame, '给咖啡写个口号')
    await settle(frame, () => frame.find('[data-chat-confirm]').exists())
    expect(frame.get('[data-chat-confirm]').text()).toContain(toolTexts.ask(toolTexts.rowTool('口号')))
    expect(callsOf('relay_fetch')).toEqual([])
    // Only the row with an AI cell is a tool.
    const firstBody = callsOf('relay_stream')[0].body as { tools: { function: { name: string } }[] }
    expect(firstBody.tools.map((t) => t.function.name)).toEqual(['row_row-slogan'])

    await frame.get('[data-chat-confirm-run]').trigger('click')
    await settle(frame, () => frame.findAll('[data-chat-markdown]').some((m) => m.text() === '口号写好了') && turnEnded(frame))
    const fetched = callsOf('relay_fetch')[0].body as { messages: { content: unknown }[] }
    expect(fetched.messages.at(-1)?.content).toBe('咖啡')
    expect(frame.get('[data-chat-message="tool"]').attributes('data-tool-status')).toBe('done')
    expect(frame.get('[data-chat-message="tool"]').text()).toContain('醒来，就喝咖啡')
    const second = callsOf('relay_stream')[1].body as { messages: { role: string; content: unknown }[] }
    expect(second.messages.map((m) => m.role)).toEqual(['system', 'user', 'assistant', 'tool'])
    expect(second.messages[3].content).toBe('醒来，就喝咖啡')
    // The stored row is not changed by the run.
    expect((files.get('tasks.json') as typeof tasks).rows[0].cells[0]).toMatchObject({ inputData: '旧主题' })
    const titles = callsOf('append_history').map((a) => (a.entry as { source: string; title: string }))
    expect(titles).toEqual([expect.objectContaining({ source: 'chat', title: '口号' }), expect.objectContaining({ source: 'chat', title: '给咖啡写个口号' })])
    frame.unmount()
  })

  it('"auto" runs a canvas at once with the input in its first text node; its result goes back as a tool message', async () => {
    const node = (id: string, type: string, config: Record<string, unknown> = {}) => ({ id, type, title: id, config, bypass: false, position: { x: 0, y: 0 } })
    const link = (id: string, from: string, fp: string, to: string, tp: string) => ({ id, from: { node: from, port: fp }, to: { node: to, port: tp } })
    const graphs = {
      version: 1,
      groups: [{ id: 'grp', name: '默认分组' }],
      currentId: 'graph-tagline',
      graphs: [
        {
          version: 1,
          id: 'graph-tagline',
          name: '标语画布',
          groupId: 'grp',
          shared: false,
          createdAt: 1,
          updatedAt: 1,
          nodes: [
            node('t', 'input.text', { value: '旧文字', multiline: true }),
            node('a', 'ai.text', { vendor: 'gpt', model: 'gpt-4o-mini' }),
            node('p', 'output.preview'),
          ],
          edges: [link('e1', 't', 'text', 'a', 'prompt'), link('e2', 'a', 'text', 'p', 'items')],
          viewport: { x: 0, y: 0, zoom: 1 },
        },
      ],
    }
    setup({ chatTools: 'auto' }, { 'graphs.json': graphs })
    handle('list_webhooks', () => ({ items: [] }))
    scriptStreams(
      {
        status: 200,
        data: [chunk({ tool_calls: [{ index: 0, id: 'call_g', type: 'function', function: { name: 'canvas_graph-tagline', arguments: '{"input":"茶"}' } }] }, 'tool_calls')],
      },
      { status: 200, data: [chunk({ content: '完成' }, 'stop')] },
    )
    handle('relay_fetch', () => ({ status: 200, bodyText: JSON.stringify({ choices: [{ message: { content: '一杯好茶' } }] }) }))
    const { frame } = await mountPage()
    await send(frame, '给茶写标语')
    await settle(frame, () => frame.findAll('[data-chat-markdown]').some((m) => m.text() === '完成') && turnEnded(frame))
    expect(frame.find('[data-chat-confirm]').exists()).toBe(false)
    expect((callsOf('relay_fetch')[0].body as { messages: { content: unknown }[] }).messages.at(-1)?.content).toBe('茶')
    expect(frame.get('[data-chat-message="tool"]').attributes('data-tool-status')).toBe('done')
    const second = callsOf('relay_stream')[1].body as { messages: { role: string; content: unknown }[] }
    expect(second.messages[3]).toMatchObject({ role: 'tool', content: '一杯好茶' })
    // A canvas records only its images itself; the answer is the chat's.
    expect(callsOf('append_history')).toEqual([{ entry: expect.objectContaining({ kind: 'text', source: 'chat', title: '给茶写标语', resultText: '完成' }) }])
    frame.unmount()
  })
})

describe('ChatPage after a reload', () => {
  it('the box holds what was typed and not sent before, and keeps what is typed now in chat-draft.json', async () => {
    setup({}, { 'chat-draft.json': { version: 1, text: '上次没发出去' } })
    const { frame } = await mountPage()
    const box = frame.get('[data-chat-input]')
    expect((box.element as HTMLTextAreaElement).value).toBe('上次没发出去')
    await box.setValue('改过了')
    await vi.waitFor(() => expect(files.get('chat-draft.json')).toEqual({ version: 1, text: '改过了' }), { timeout: 3000 })
    frame.unmount()
  })

  it('a canvas run the reload cut reads as interrupted, on its card and to the model, not as the user\'s cancel', async () => {
    const running = { toolName: 'canvas_graph-tagline', title: toolTexts.canvasTool('标语画布'), input: '茶', status: 'running', text: '', images: [] }
    setup({ chatTools: 'off' }, {
      'chats/index.json': { version: 1, currentId: 'chat-a', items: [{ id: 'chat-a', title: '标语', createdAt: 1 }] },
      'chats/chat-a.json': {
        version: 1,
        id: 'chat-a',
        title: '标语',
        createdAt: 1,
        messages: [
          { id: 'q', role: 'user', text: '给茶写标语' },
          { id: 'a', role: 'assistant', text: '', toolCalls: [{ id: 'call_g', name: 'canvas_graph-tagline', arguments: '{"input":"茶"}' }] },
          { id: 't', role: 'tool', text: '', toolCallId: 'call_g', run: running },
        ],
      },
    })
    scriptStreams({ status: 200, data: [chunk({ content: '好的' }, 'stop')] })
    const { frame } = await mountPage()
    await settle(frame, () => frame.find('[data-chat-message="tool"]').exists())
    const card = frame.get('[data-chat-message="tool"]')
    expect(card.attributes('data-tool-status')).toBe('interrupted')
    expect(card.get('.tool-status').text()).toBe(toolTexts.interrupted)
    expect(card.text()).not.toContain(toolTexts.cancelled)
    await send(frame, '再试一次')
    await settle(frame, () => turnEnded(frame) && callsOf('relay_stream').length === 1)
    const sent = callsOf('relay_stream')[0].body as { messages: { role: string; content: unknown }[] }
    expect(sent.messages.find((m) => m.role === 'tool')?.content).toBe(toolTexts.interruptedResult)
    frame.unmount()
  })
})
