// The chat page end to end: the real serve door, a fake relay station on loopback that
// streams server-sent events, and chromium, with nothing mocked in between.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { createHmac } from 'node:crypto'
import type { ServerResponse } from 'node:http'
import {
  bothThemeShots,
  injectWorkbenchBundle,
  setTheme,
  startHttpsStandIn,
  startLoopbackServer,
  startWorkbenchApp,
  type HttpsStandIn,
  type LoopbackServer,
  type RecordedRequest,
  type WorkbenchApp,
} from './harness'

const KEY = 'sk-chat-e2e-5'
const SIZE = 192

let app: WorkbenchApp
let relay: LoopbackServer
let dingtalk: HttpsStandIn
let dataDir: string
let plain = ''

const TEXT_MODEL = { id: 'gpt-4o-mini', label: 'gpt-4o-mini', vendor: 'gpt', vendorLabel: 'GPT', mode: 'text', providerKind: 'openai-chat', chat: true }
const IMAGE_MODEL = { id: 'gpt-image-2', label: 'gpt-image-2', vendor: 'gpt', vendorLabel: 'GPT', mode: 'image', providerKind: 'openai-image' }

const cell = (cellIndex: number, moduleKey: string, extra: Record<string, unknown> = {}) => ({ cellIndex, moduleKey, ...extra })
const TASKS = {
  version: 3,
  groups: [{ id: 'group-e2e', name: '海报组', shared: false, collapsed: false }],
  rows: [
    {
      id: 'row-poster',
      name: '海报',
      groupId: 'group-e2e',
      cells: [
        cell(0, 'text-input-single', { inputData: '旧主题' }),
        cell(1, 'ai-image-generation', { vendor: 'gpt', model: 'gpt-image-2', aspectRatio: '1:1' }),
        cell(2, 'output-image'),
      ],
    },
  ],
}

const ANSWER = '这是一个例子：\n\n```ts\nconst greet = (name: string) => `你好，${name}`\n```\n\n就这样。'

function sse(res: ServerResponse, chunks: readonly unknown[]): void {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' })
  for (const c of chunks) res.write(`data: ${JSON.stringify(c)}\n\n`)
  res.end('data: [DONE]\n\n')
}

const delta = (d: Record<string, unknown>, finish?: string) => ({ choices: [{ index: 0, delta: d, ...(finish ? { finish_reason: finish } : {}) }] })

/** Streams `text` in small pieces, so the page sees it arrive. */
const pieces = (text: string) => Array.from({ length: Math.ceil(text.length / 6) }, (_v, i) => delta({ content: text.slice(i * 6, i * 6 + 6) }))

// A canvas that asks a person before its DingTalk robot sends.
const DINGTALK_SECRET = 'SECe2e0123456789abcdef'
const GRAPH_ID = 'graph-notify'
const notifyCanvas = (webhookId: string) => {
  const node = (id: string, type: string, title: string, config: Record<string, unknown>, x: number) => ({ id, type, title, config, bypass: false, position: { x, y: 0 } })
  const link = (id: string, from: string, fp: string, to: string, tp: string) => ({ id, from: { node: from, port: fp }, to: { node: to, port: tp } })
  return {
    version: 1,
    groups: [{ id: 'grp', name: '默认分组' }],
    currentId: GRAPH_ID,
    graphs: [
      {
        version: 1,
        id: GRAPH_ID,
        name: '发群通知',
        groupId: 'grp',
        shared: false,
        createdAt: 1,
        updatedAt: 1,
        nodes: [
          node('t', 'input.text', '主题', { value: '旧主题', multiline: true }, 0),
          node('c', 'logic.confirm', '发群前确认', {}, 300),
          node('w', 'output.webhook', '钉钉群', { webhookId, mentionAll: false }, 600),
        ],
        edges: [link('e1', 't', 'text', 'c', 'items'), link('e2', 'c', 'items', 'w', 'items')],
        viewport: { x: 0, y: 0, zoom: 1 },
      },
    ],
  }
}

function chatReply(req: RecordedRequest, res: ServerResponse): void {
  const body = JSON.parse(req.body) as { messages: { role: string; content: unknown }[]; tools?: unknown[] }
  const question = String(body.messages.filter((m) => m.role === 'user').at(-1)?.content ?? '')
  if (body.tools && question.includes('发群')) {
    if (body.messages.some((m) => m.role === 'tool')) return sse(res, [...pieces('通知发出去了。'), delta({}, 'stop')])
    return sse(res, [
      delta({ tool_calls: [{ index: 0, id: 'call_notify', type: 'function', function: { name: `canvas_${GRAPH_ID}`, arguments: '{"input":"周五下午茶"}' } }] }, 'tool_calls'),
    ])
  }
  if (!body.tools) {
    sse(res, [delta({ reasoning_content: '用户想看一段代码。' }), ...pieces(ANSWER), delta({}, 'stop')])
  } else if (!body.messages.some((m) => m.role === 'tool')) {
    sse(res, [
      delta({ content: '我来运行海报这一行。' }),
      delta({ tool_calls: [{ index: 0, id: 'call_e2e', type: 'function', function: { name: 'row_row-poster', arguments: '{"input":' } }] }),
      delta({ tool_calls: [{ index: 0, function: { arguments: JSON.stringify(question.includes('猫') ? '橘猫海报' : question) + '}' } }] }, 'tool_calls'),
    ])
  } else {
    sse(res, [...pieces('海报画好了，在上面。'), delta({}, 'stop')])
  }
}

beforeAll(async () => {
  dataDir = mkdtempSync(join(tmpdir(), 'lv-e2e-chat-'))
  writeFileSync(join(dataDir, 'account.json'), JSON.stringify({ version: 1, nickname: '', email: 'e2e@example.com', emailVerifiedAt: 1 }))
  writeFileSync(join(dataDir, 'models.prefs.json'), JSON.stringify({ version: 2, models: [TEXT_MODEL, IMAGE_MODEL] }))
  writeFileSync(join(dataDir, 'tasks.json'), JSON.stringify(TASKS))
  writeFileSync(join(dataDir, 'appearance.json'), JSON.stringify({ chatTools: 'off' }))
  relay = await startLoopbackServer((req, res) => {
    if (req.url === '/v1/chat/completions' && req.headers.accept === 'text/event-stream') return chatReply(req, res)
    if (req.url === '/v1/images/generations') {
      res.writeHead(200, { 'content-type': 'application/json' })
      res.end(JSON.stringify({ data: [{ b64_json: plain }] }))
      return
    }
    res.writeHead(404)
    res.end()
  })
  // The robot platform checks the signature as DingTalk does: HMAC-SHA256 of "timestamp\nsecret".
  dingtalk = await startHttpsStandIn(['oapi.dingtalk.com'], (req, res) => {
    const url = new URL(req.url, 'https://oapi.dingtalk.com')
    const ts = url.searchParams.get('timestamp') ?? ''
    const want = createHmac('sha256', DINGTALK_SECRET).update(`${ts}\n${DINGTALK_SECRET}`).digest('base64')
    const ok = url.pathname === '/robot/send' && url.searchParams.get('access_token') === 'e2e-ding' && url.searchParams.get('sign') === want
    res.writeHead(200, { 'content-type': 'application/json' })
    res.end(JSON.stringify(ok ? { errcode: 0, errmsg: 'ok' } : { errcode: 310000, errmsg: 'sign not match' }))
  })
  app = await startWorkbenchApp({ dataDir, relayUrl: relay.url, apiKey: KEY, env: dingtalk.env })
  await app.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: app.baseUrl })
  plain = await app.page.evaluate((s) => window.__wb.makeImage(s, s, 'image/png'), SIZE)
})

afterAll(async () => {
  await app?.stop()
  await relay?.close()
  await dingtalk?.close()
  if (dataDir) rmSync(dataDir, { recursive: true, force: true })
})

interface HistoryRow {
  kind: string
  title: string
  source: string
  resultText?: string
  resultPath?: string
}

const history = () => app.invoke<HistoryRow[]>('list_history')

describe('chat', () => {
  it('streams an SSE answer whose code block has its copy button, and records it in history', async () => {
    const { page } = app
    await page.click('[data-sidebar] [data-page="chat"]')
    await page.waitForSelector('[data-chat-page]')
    await page.fill('[data-chat-input]', '给我一段打招呼的代码')
    const from = relay.requests.length
    await page.click('[data-chat-send]')
    await page.waitForSelector('[data-chat-message="assistant"]:not([data-streaming]) .chat-code-copy', { timeout: 15_000 })
    await page.waitForFunction(() => document.querySelector('[data-chat-markdown]')?.textContent?.includes('就这样。'))

    const sent = relay.requests.slice(from)
    expect(sent).toHaveLength(1)
    expect(sent[0].headers.authorization).toBe(`Bearer ${KEY}`)
    const body = JSON.parse(sent[0].body) as { model: string; stream: boolean; messages: { role: string }[] }
    expect(body).toMatchObject({ model: 'gpt-4o-mini', stream: true })
    expect(body.messages.map((m) => m.role)).toEqual(['system', 'user'])

    const copy = page.locator('.chat-code-copy')
    expect(await copy.textContent()).toBe('复制')
    expect(await copy.getAttribute('data-code')).toBe('const greet = (name: string) => `你好，${name}`')
    await copy.click()
    await page.waitForFunction(async () => (await navigator.clipboard.readText()).startsWith('const greet'))
    // The reasoning is folded.
    expect(await page.locator('[data-chat-reasoning]').getAttribute('open')).toBeNull()
    expect(await page.locator('[data-chat-item]').textContent()).toContain('给我一段打招呼的代码')

    const entries = await history()
    expect(entries[0]).toMatchObject({ kind: 'text', source: 'chat', title: '给我一段打招呼的代码', resultText: ANSWER })
    await bothThemeShots(app.page, 'chat-answer')
  })

  it('with "confirm" asks before a grid row runs, then shows its image and the answer', async () => {
    const { page } = app
    await page.click('[data-chat-new]')
    await page.click('[data-chat-tools] [data-value="confirm"]')
    await page.fill('[data-chat-input]', '帮我画一张猫的海报')
    await page.click('[data-chat-send]')
    await page.waitForSelector('[data-chat-confirm]', { timeout: 15_000 })
    expect(await page.locator('[data-chat-confirm]').textContent()).toContain('要运行多维表行「海报」吗？')
    expect(relay.requests.filter((r) => r.url === '/v1/images/generations')).toHaveLength(0)
    await bothThemeShots(app.page, 'chat-confirm')

    await page.click('[data-chat-confirm-run]')
    const image = page.locator('[data-chat-image]').first()
    await image.waitFor({ timeout: 15_000 })
    await page.waitForFunction(() => [...document.querySelectorAll('[data-chat-markdown]')].some((m) => m.textContent?.includes('海报画好了')))

    const drawn = relay.requests.filter((r) => r.url === '/v1/images/generations')
    expect(drawn).toHaveLength(1)
    expect(JSON.parse(drawn[0].body)).toMatchObject({ model: 'gpt-image-2', prompt: '橘猫海报' })
    const path = (await image.getAttribute('data-path')) as string
    expect(path.startsWith(join(dataDir, 'outputs'))).toBe(true)
    expect(await image.getAttribute('draggable')).toBe('true')

    // The tool's outcome went back to the model as a "tool" message.
    const last = JSON.parse(relay.requests.filter((r) => r.url === '/v1/chat/completions').at(-1)!.body) as {
      messages: { role: string; tool_call_id?: string; content: string }[]
    }
    expect(last.messages.map((m) => m.role)).toEqual(['system', 'user', 'assistant', 'tool'])
    expect(last.messages[3]).toMatchObject({ tool_call_id: 'call_e2e', content: '生成了 1 张图片，已展示给用户。' })

    // The stored row and settings: the row is untouched, the choice is kept.
    expect(JSON.parse(readFileSync(join(dataDir, 'tasks.json'), 'utf8')).rows[0].cells[0].inputData).toBe('旧主题')
    expect(JSON.parse(readFileSync(join(dataDir, 'appearance.json'), 'utf8'))).toMatchObject({ chatTools: 'confirm' })
    const entries = await history()
    expect(entries.slice(0, 2)).toEqual([
      expect.objectContaining({ kind: 'text', source: 'chat', title: '帮我画一张猫的海报', resultText: '海报画好了，在上面。' }),
      expect.objectContaining({ kind: 'image', source: 'chat', title: '海报', resultPath: path }),
    ])
    expect(await page.locator('[data-chat-item]').count()).toBe(2)
    await bothThemeShots(app.page, 'chat-tool')
  })

  it('a canvas run from chat stops at its confirmation, even under "直接运行", and names what its robot sent', async () => {
    const { page } = app
    const robot = await app.invoke<{ id: string }>('save_webhook', {
      input: { name: '钉钉群', platform: 'dingtalk', url: 'https://oapi.dingtalk.com/robot/send?access_token=e2e-ding', secret: DINGTALK_SECRET, keyword: '', app: null },
    })
    writeFileSync(join(dataDir, 'graphs.json'), JSON.stringify(notifyCanvas(robot.id)))
    await page.click('[data-chat-new]')
    await page.click('[data-chat-tools] [data-value="auto"]')
    await page.fill('[data-chat-input]', '把周五下午茶的通知发群里')
    await page.click('[data-chat-send]')
    const ask = page.locator('[data-chat-confirm-step]')
    await ask.waitFor({ timeout: 15_000 })
    expect(await ask.textContent()).toContain('发群前确认')
    expect(dingtalk.requests).toHaveLength(0)
    await bothThemeShots(page, 'chat-canvas-confirm')

    await page.click('[data-chat-confirm-step] [data-chat-confirm-run]')
    await page.waitForSelector('[data-chat-message="tool"][data-tool-status="done"] [data-chat-sent]', { timeout: 15_000 })
    expect(dingtalk.requests).toHaveLength(1)
    expect(JSON.parse(dingtalk.requests[0].body)).toMatchObject({ msgtype: 'text', text: { content: expect.stringContaining('周五下午茶') } })
    expect(await page.locator('[data-chat-sent]').textContent()).toContain('已发送 · 钉钉')
    await page.waitForFunction(() => [...document.querySelectorAll('[data-chat-markdown]')].some((m) => m.textContent?.includes('通知发出去了')))
    // The model was told of the send.
    const told = JSON.parse(relay.requests.filter((r) => r.url === '/v1/chat/completions').at(-1)!.body) as { messages: { role: string; content: string }[] }
    expect(told.messages.at(-1)).toMatchObject({ role: 'tool', content: expect.stringContaining('已发送 · 钉钉') })
    await bothThemeShots(page, 'chat-canvas-sent')
  })

  it('不通过 at a canvas run\'s confirmation reads as the user\'s no, and the model is told so', async () => {
    const { page } = app
    await page.click('[data-chat-new]')
    await page.fill('[data-chat-input]', '再把下午茶的通知发群里')
    const sent = dingtalk.requests.length
    await page.click('[data-chat-send]')
    await page.locator('[data-chat-confirm-step]').waitFor({ timeout: 15_000 })
    await page.click('[data-chat-confirm-step] [data-chat-confirm-skip]')
    const card = page.locator('[data-chat-message="tool"]').last()
    await page.waitForFunction(() => [...document.querySelectorAll('[data-chat-markdown]')].some((m) => m.textContent?.includes('通知发出去了')))
    expect(await card.getAttribute('data-tool-status')).toBe('declined')
    expect(await card.locator('.tool-status').textContent()).toBe('未通过')
    expect(dingtalk.requests).toHaveLength(sent)
    const told = JSON.parse(relay.requests.filter((r) => r.url === '/v1/chat/completions').at(-1)!.body) as { messages: { role: string; content: string }[] }
    expect(told.messages.at(-1)).toEqual(expect.objectContaining({ role: 'tool', content: '用户在「发群前确认」这一步选择了不通过，运行停在了这一步。' }))
    await bothThemeShots(page, 'chat-step-declined')
    // Not one of the conversations the next test counts.
    await page.hover('[data-chat-item][aria-current="true"]')
    await page.click('[data-chat-item][aria-current="true"] ~ [data-chat-delete]')
    await page.click('[data-chat-delete-confirm] [data-confirm-ok]')
    await expect.poll(() => page.locator('[data-chat-item]').count()).toBe(3)
  })

  it('keeps its conversations across a reload, and deletes one with its file', async () => {
    const { page } = app
    const stored = (id: string) => join(dataDir, 'chats', `${id}.json`)
    const ids = await page.locator('[data-chat-item]').evaluateAll((items) => items.map((i) => i.getAttribute('data-chat-id') as string))
    expect(ids).toHaveLength(3)
    const [notify, poster, code] = ids
    await page.click(`[data-chat-id="${poster}"]`)
    // Written within a second of the last change.
    await expect.poll(() => existsSync(stored(poster)) && readFileSync(stored(poster), 'utf8').includes('海报画好了'), { timeout: 5000 }).toBe(true)

    await page.reload()
    await page.waitForSelector('[data-home]')
    await injectWorkbenchBundle(page)
    await page.click('[data-sidebar] [data-page="chat"]')
    await page.waitForSelector('[data-chat-item]')
    expect(await page.locator('[data-chat-item]').allTextContents()).toEqual(['把周五下午茶的通知发群里', '帮我画一张猫的海报', '给我一段打招呼的代码'])
    // A title cut short keeps its icon whole.
    const rows = await page.locator('[data-chat-item]').evaluateAll((items) =>
      items.map((i) => {
        const title = i.querySelector('span')!
        return { cut: title.scrollWidth > title.clientWidth, icon: i.querySelector('svg')!.getBoundingClientRect().width }
      }),
    )
    expect(rows.some((r) => r.cut)).toBe(true)
    expect(rows.map((r) => r.icon)).toEqual(rows.map(() => 14))
    // The conversation last open is open again, its tool card and image with it.
    await page.waitForFunction(() => [...document.querySelectorAll('[data-chat-markdown]')].some((m) => m.textContent?.includes('海报画好了')))
    expect(await page.locator('[data-chat-message="tool"]').getAttribute('data-tool-status')).toBe('done')
    await page.locator('[data-chat-image]').first().waitFor()

    await page.click(`[data-chat-id="${code}"]`)
    await page.waitForFunction(() => document.querySelector('[data-chat-markdown]')?.textContent?.includes('就这样。'))
    await page.hover(`[data-chat-id="${code}"]`)
    await page.click(`[data-chat-id="${code}"] ~ [data-chat-delete]`)
    await page.waitForSelector('[data-chat-delete-confirm]')
    await bothThemeShots(page, 'chat-delete', (p, theme) => setTheme(p, theme, { underSheet: true }))
    await page.click('[data-chat-delete-confirm] [data-confirm-ok]')
    await expect.poll(() => existsSync(stored(code)), { timeout: 5000 }).toBe(false)
    await expect.poll(() => JSON.parse(readFileSync(join(dataDir, 'chats', 'index.json'), 'utf8')).items.map((i: { id: string }) => i.id), { timeout: 5000 }).toEqual([notify, poster])
    expect(await page.locator('[data-chat-item]').count()).toBe(2)
    expect(existsSync(stored(poster))).toBe(true)
  })

  it('what was typed in the box and not sent survives a reload, and 在此标签页继续 comes back to the chat page with it', async () => {
    const { page } = app
    const box = page.locator('[data-chat-input]')
    await page.fill('[data-chat-input]', '还没发出去的一句话')
    await page.reload()
    await page.waitForSelector('[data-home]')
    await injectWorkbenchBundle(page)
    await page.click('[data-sidebar] [data-page="chat"]')
    await expect.poll(() => box.inputValue()).toBe('还没发出去的一句话')

    await page.fill('[data-chat-input]', '交接时还在框里')
    const newer = await app.context.newPage()
    try {
      await newer.goto(`${app.baseUrl}/`)
      await page.waitForSelector('[data-door-taken][data-work="none"]')
      await newer.waitForSelector('[data-home]')
      expect(await page.locator('[data-door-reload]').innerText()).toBe('在此标签页继续')
      await page.click('[data-door-reload]')
      await page.waitForSelector('main[data-page="chat"] [data-chat-page]')
      await expect.poll(() => box.inputValue()).toBe('交接时还在框里')
      await newer.waitForSelector('[data-door-taken]')
    } finally {
      await newer.close()
    }
    await injectWorkbenchBundle(page)
    await page.fill('[data-chat-input]', '')
    await expect.poll(() => JSON.parse(readFileSync(join(dataDir, 'chat-draft.json'), 'utf8')).text, { timeout: 5000 }).toBe('')
  })

  // The list is made from the chat files: whatever cut the list off or broke a file,
  // and whichever tab deleted what, the list after a reload is what the files hold.
  describe('the list after', () => {
    const chatsDir = () => join(dataDir, 'chats')
    const titles = () => app.page.locator('[data-chat-item]').allTextContents()
    async function reload(page = app.page): Promise<void> {
      await page.reload()
      await page.waitForSelector('[data-home]')
      await page.click('[data-sidebar] [data-page="chat"]')
      await page.waitForSelector('[data-chat-page][data-loaded] [data-chat-item]')
    }
    async function ask(question: string): Promise<void> {
      const { page } = app
      await page.click('[data-chat-new]')
      await page.click('[data-chat-tools] [data-value="off"]')
      await page.fill('[data-chat-input]', question)
      await page.click('[data-chat-send]')
      await page.waitForSelector('[data-chat-message="assistant"]:not([data-streaming]) .chat-code-copy', { timeout: 15_000 })
    }

    it.each([
      {
        name: 'a reload right after a new chat\'s first answer',
        act: async () => {
          await ask('刚问完就刷新')
          await reload()
        },
        list: (before: string[]) => ['刚问完就刷新', ...before],
      },
      {
        name: 'the list file broken',
        act: async () => {
          writeFileSync(join(chatsDir(), 'index.json'), '{"version": 1, "items": [')
          await reload()
          await app.page.locator('[data-sonner-toast]', { hasText: '对话列表读不出来，已按各对话的文件重新列出' }).waitFor()
          expect(readdirSync(chatsDir()).some((n) => /^index\.broken-\d{8}-\d{6}\.json$/.test(n))).toBe(true)
        },
        list: (before: string[]) => before,
      },
      {
        name: 'one chat file broken: listed as broken, and deleted with its button',
        act: async () => {
          const { page } = app
          const id = (await page.locator('[data-chat-item]').nth(1).getAttribute('data-chat-id')) as string
          writeFileSync(join(chatsDir(), `${id}.json`), '{"version": 1, "messages": [')
          await reload()
          await page.click(`[data-chat-id="${id}"]`)
          await page.waitForSelector('[data-chat-broken-state]')
          expect(await page.locator(`[data-chat-id="${id}"] [data-chat-broken]`).textContent()).toBe('读不出来')
          await page.click('[data-chat-delete-broken]')
          await page.click('[data-chat-delete-confirm] [data-confirm-ok]')
          await expect.poll(() => existsSync(join(chatsDir(), `${id}.json`)), { timeout: 5000 }).toBe(false)
          await reload()
        },
        list: (before: string[]) => before.filter((_t, i) => i !== 1),
      },
      {
        name: 'a chat deleted in a newer tab while the older one has it open',
        act: async () => {
          const older = app.page
          const id = (await older.locator('[data-chat-item]').first().getAttribute('data-chat-id')) as string
          await older.click(`[data-chat-id="${id}"]`)
          const newer = await app.context.newPage()
          try {
            await newer.goto(`${app.baseUrl}/`)
            await newer.waitForSelector('[data-home]')
            // The older tab is told, and writes nothing more.
            await older.waitForSelector('[data-door-taken]')
            expect(await older.locator('[data-door-taken]').textContent()).toContain('已在另一个标签页打开')
            await newer.click('[data-sidebar] [data-page="chat"]')
            await newer.hover(`[data-chat-id="${id}"]`)
            await newer.click(`[data-chat-id="${id}"] ~ [data-chat-delete]`)
            await newer.click('[data-chat-delete-confirm] [data-confirm-ok]')
            await expect.poll(() => existsSync(join(chatsDir(), `${id}.json`)), { timeout: 5000 }).toBe(false)
            await older.click('[data-door-reload]')
            // Back on the page it showed.
            await older.waitForSelector('main[data-page="chat"] [data-chat-page]')
            await newer.waitForSelector('[data-door-taken]')
          } finally {
            await newer.close()
          }
          await older.click('[data-sidebar] [data-page="chat"]')
          await older.waitForSelector('[data-chat-page][data-loaded] [data-chat-item]')
          expect(existsSync(join(chatsDir(), `${id}.json`))).toBe(false)
        },
        list: (before: string[]) => before.slice(1),
      },
    ])('$name', async ({ act, list }) => {
      const before = await titles()
      await act()
      const expected = list(before)
      await expect.poll(titles, { timeout: 5000 }).toEqual(expected)
      // The stored list says the same, once written.
      const stored = () => (JSON.parse(readFileSync(join(chatsDir(), 'index.json'), 'utf8')) as { items: { title: string }[] }).items.map((i) => i.title)
      await expect.poll(stored, { timeout: 5000 }).toEqual(expected)
    })
  })
})
