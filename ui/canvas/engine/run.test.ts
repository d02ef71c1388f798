import { beforeEach, describe, expect, it, vi } from 'vitest'
import { callsOf, handle, memoryStore, resetBridge } from '@/models/testing/fake-bridge'
import { setAiWatermarkEnabled } from '@/files/saver'
import { newTaskRow, cellWithModule } from '@/workbench/grid'
import { addPicture, drawLog, resetFakeCanvas } from '@/files/testing/fake-canvas'
import { invokeSourcesOf, runInvocation } from './invoke'
import { clearRunCache, runGraph, type RunCallbacks } from './run'
import { GRAPH_RUNS_FILE } from './store'
import { PNG, graph, imageModel, makeCtx, node, textModel } from './testing/graphs'
import type { GraphCtx, GraphDoc, NodeRunState } from './types'

vi.mock('@/platform/bridge', () => import('@/models/testing/fake-bridge'))
vi.mock('@/files/canvas2d', () => import('@/files/testing/fake-canvas'))

type Body = { prompt?: string; messages?: { content: unknown }[] }
let files: Map<string, unknown>
let saved = 0
let history: { title: string; kind: string; source: string; resultPath: string }[] = []

/** Each relay call in arrival order: image prompts and chat questions. */
const sent = () =>
  callsOf('relay_fetch').map((c) => {
    const b = c.body as Body
    return b.prompt ?? String(b.messages?.at(-1)?.content)
  })

function relay(hold?: (prompt: string) => Promise<void> | undefined) {
  handle('relay_fetch', async ({ path, body }) => {
    const b = body as Body
    const p = b.prompt ?? String(b.messages?.at(-1)?.content)
    await hold?.(p)
    if (p.includes('FAIL')) return { status: 400, bodyText: JSON.stringify({ error: { message: 'bad prompt' } }) }
    if (path === '/chat/completions') return { status: 200, bodyText: JSON.stringify({ choices: [{ message: { content: `T(${p})` } }] }) }
    return { status: 200, bodyText: JSON.stringify({ data: [{ b64_json: PNG }] }) }
  })
}

beforeEach(() => {
  resetBridge()
  resetFakeCanvas()
  clearRunCache()
  setAiWatermarkEnabled(false)
  files = memoryStore()
  saved = 0
  history = []
  handle('account_get', () => ({ email: 'a@b.c' }))
  handle('get_channel', () => ({ config: { baseUrl: 'http://r' }, hasApiKey: true }))
  handle('save_local_file', ({ suggestedName, subdirectory }) => `/d/${String(subdirectory)}/${++saved}-${String(suggestedName)}`)
  handle('read_app_data_file', () => PNG)
  handle('append_history', ({ entry }) => void history.push(entry as (typeof history)[number]))
  relay()
})

function start(doc: GraphDoc, ctx: GraphCtx = makeCtx(), options = {}, callbacks: RunCallbacks = {}) {
  return runGraph(doc, ctx, callbacks, options)
}

const statuses = (nodes: Record<string, NodeRunState>) => Object.fromEntries(Object.entries(nodes).map(([k, v]) => [k, v.status]))

describe('runGraph', () => {
  it('runs in dependency order: text feeds text, text and style feed the image; results reach the preview and the history', async () => {
    const doc = graph(
      [
        node('v', 'output.preview', {}, { title: '成品' }),
        node('i', 'ai.image', imageModel),
        node('t', 'ai.text', textModel),
        node('p', 'input.text', { value: 'idea' }),
        node('s', 'input.style', { styleId: 'oil' }),
      ],
      ['p.text>t.prompt', 't.text>i.prompt', 's.style>i.style', 'i.images>v.items'],
    )
    const active: string[] = []
    const record = await start(doc, makeCtx(), {}, { onEdgeActive: (id, on) => on && active.push(id) }).promise
    expect(record.status).toBe('succeeded')
    expect(sent()).toEqual(['idea', 'T(idea), oil painting'])
    expect(record.nodes.v.outputs?.items).toEqual(record.nodes.i.outputs?.images)
    expect(record.nodes.v.outputs?.items).toEqual([{ kind: 'image', path: expect.stringMatching(/^\/d\/outputs\/1-gen-/), mimeType: 'image/png' }])
    expect(active).toEqual(expect.arrayContaining(['e-p.text>t.prompt', 'e-i.images>v.items']))
    expect(history).toEqual([{ id: expect.any(String), kind: 'workflow', title: '成品 · 测试画布', createdAt: expect.any(Number), resultPath: expect.stringMatching(/^\/d\/outputs\//), source: 'canvas' }])
    // The finished run is the canvas's last run.
    expect((files.get(GRAPH_RUNS_FILE) as { runs: Record<string, { status: string }> }).runs.g1.status).toBe('succeeded')
  })

  it('starts nodes that are ready at once', async () => {
    let arrived = 0
    let open!: () => void
    const both = new Promise<void>((r) => (open = r))
    relay(() => {
      if (++arrived === 2) open()
      return both
    })
    const doc = graph(
      [node('a', 'input.text', { value: 'one' }), node('b', 'input.text', { value: 'two' }), node('x', 'ai.image', imageModel), node('y', 'ai.image', imageModel)],
      ['a.text>x.prompt', 'b.text>y.prompt'],
    )
    const record = await start(doc).promise
    expect(record.status).toBe('succeeded')
    expect(sent().sort()).toEqual(['one', 'two'])
  })

  it('a bypassed node hands each input on to the output of its kind', async () => {
    const doc = graph(
      [node('p', 'input.text', { value: 'plain' }), node('t', 'ai.text', textModel, { bypass: true }), node('v', 'output.preview')],
      ['p.text>t.prompt', 't.text>v.items'],
    )
    const record = await start(doc).promise
    expect(record.status).toBe('succeeded')
    expect(sent()).toEqual([])
    expect(record.nodes.v.outputs?.items).toEqual([{ kind: 'text', value: 'plain' }])
  })

  describe('confirmation', () => {
    const doc = graph(
      [node('p', 'input.text', { value: 'x' }), node('c', 'logic.confirm'), node('v', 'output.preview')],
      ['p.text>c.items', 'c.items>v.items'],
    )

    it('passes by itself with autoApprove', async () => {
      const record = await start(doc, makeCtx(), { autoApprove: true }).promise
      expect(statuses(record.nodes)).toEqual({ p: 'succeeded', c: 'succeeded', v: 'succeeded' })
    })

    it.each([
      [true, { p: 'succeeded', c: 'succeeded', v: 'succeeded' }, 'succeeded'],
      [false, { p: 'succeeded', c: 'failed', v: 'skipped' }, 'failed'],
    ])('waits for resolve(%s)', async (approved, want, status) => {
      const handle = start(doc, makeCtx(), {}, {
        onNode: (id, s) => {
          if (s.status === 'waiting') handle.resolve(id, approved)
        },
      })
      const record = await handle.promise
      expect(statuses(record.nodes)).toEqual(want)
      expect(record.status).toBe(status)
      if (!approved) expect(record.nodes.c.error).toBe('未通过确认')
    })
  })

  it('cancel stops a delay; what had not run is cancelled', async () => {
    const doc = graph(
      [node('p', 'input.text', { value: 'x' }), node('d', 'logic.delay', { seconds: 600 }), node('v', 'output.preview')],
      ['p.text>d.items', 'd.items>v.items'],
    )
    const handle = start(doc, makeCtx(), {}, { onNode: (id, s) => id === 'd' && s.status === 'running' && handle.cancel() })
    const record = await handle.promise
    expect(record.status).toBe('cancelled')
    expect(statuses(record.nodes)).toEqual({ p: 'succeeded', d: 'cancelled', v: 'cancelled' })
  })

  it('cancel ends a run whose AI call hangs', async () => {
    relay(() => new Promise(() => {}))
    const doc = graph([node('p', 'input.text', { value: 'x' }), node('i', 'ai.image', imageModel)], ['p.text>i.prompt'])
    const handle = start(doc, makeCtx(), {}, { onNode: (id, s) => id === 'i' && s.status === 'running' && setTimeout(() => handle.cancel()) })
    const record = await handle.promise
    expect(record.status).toBe('cancelled')
    expect(record.nodes.i).toMatchObject({ status: 'cancelled', error: '已取消' })
    expect(history).toEqual([])
  })

  it('a text node whose model’s protocol writes no text fails with that said, before any call', async () => {
    const doc = graph([node('p', 'input.text', { value: 'x' }), node('t', 'ai.text', { vendor: 'ds', model: 'image-protocol' })], ['p.text>t.prompt'])
    const ctx = makeCtx({ catalog: { models: [{ id: 'image-protocol', vendor: 'ds', mode: 'text', providerKind: 'openai-image', label: 'image-protocol' }] } })
    const record = await start(doc, ctx, {}).promise
    expect(record.nodes.t).toMatchObject({ status: 'failed', error: '「生文」：该模型不能生文' })
    expect(sent()).toEqual([])
  })

  // What only shows at run time: an upstream text that arrives blank, a delay asked for longer than the cap.
  it.each<[string, GraphDoc, string, number, Partial<NodeRunState>]>([
    ['an image node whose prompt arrives blank', graph([node('p', 'input.text', { value: ' \n ' }), node('x', 'ai.image', imageModel)], ['p.text>x.prompt']), 'x', 0, { status: 'failed', error: '「生图」收到的提示词是空的' }],
    ['a text node whose prompt arrives blank', graph([node('p', 'input.template', { templateId: 'blank' }), node('x', 'ai.text', textModel)], ['p.text>x.prompt']), 'x', 0, { status: 'failed', error: '「生文」收到的提示词是空的' }],
    ['a robot node with nothing to send', graph([node('p', 'input.text', { value: '  ' }), node('x', 'output.webhook', { webhookId: 'w1' }, { title: '周报群' })], ['p.text>x.items']), 'x', 0, { status: 'failed', error: '「周报群」没有要发送的内容' }],
    ['a delay of two hours still waits shortly before one', graph([node('p', 'input.text', { value: 'x' }), node('x', 'logic.delay', { seconds: 7200 })], ['p.text>x.items']), 'x', 3_590_000, { status: 'running' }],
    ['a delay of two hours ends after one', graph([node('p', 'input.text', { value: 'x' }), node('x', 'logic.delay', { seconds: 7200 })], ['p.text>x.items']), 'x', 3_600_000, { status: 'succeeded', outputs: { items: [{ kind: 'text', value: 'x' }] } }],
  ])('run-time guard: %s', async (_n, doc, id, after, want) => {
    // The clock also moves by itself, so the bridge's replies come without being stepped through.
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'], shouldAdvanceTime: true })
    try {
      const seen: Record<string, NodeRunState> = {}
      const ctx = makeCtx({ templates: [{ id: 'blank', name: '空模板', text: '   ', createdAt: 0 }] })
      const handle = start(doc, ctx, {}, { onNode: (nodeId, s) => (seen[nodeId] = s) })
      await vi.advanceTimersByTimeAsync(after)
      await expect.poll(() => seen[id]).toMatchObject(want)
      handle.cancel()
      await vi.runAllTimersAsync()
      await handle.promise
      expect(sent()).toEqual([])
      expect(callsOf('send_webhook')).toEqual([])
    } finally {
      vi.useRealTimers()
    }
  })

  it('reuses an AI result for the same inputs unless ignoreCache; other inputs run again', async () => {
    const doc = (value: string) => graph([node('p', 'input.text', { value }), node('t', 'ai.text', textModel)], ['p.text>t.prompt'])
    const first = await start(doc('same')).promise
    const second = await start(doc('same')).promise
    expect(second.nodes.t).toMatchObject({ status: 'succeeded', cached: true, outputs: first.nodes.t.outputs })
    await start(doc('same'), makeCtx(), { ignoreCache: true }).promise
    await start(doc('other')).promise
    expect(sent()).toEqual(['same', 'same', 'other'])
  })

  it('skips what follows a failure; a failed end node with partial images is titled （部分）', async () => {
    const row = newTaskRow('周报行', 'g')
    row.cells[0] = { ...cellWithModule(0, 'text-input-single'), inputData: 'stored' }
    row.cells[1] = { ...cellWithModule(1, 'ai-image-generation'), ...imageModel }
    row.cells[2] = { ...cellWithModule(2, 'ai-image-generation'), ...imageModel, inputSources: [0, 3] }
    row.cells[3] = { ...cellWithModule(3, 'text-input-single'), inputData: 'FAIL' }
    const doc = graph(
      [
        node('p', 'input.text', { value: 'from canvas' }),
        node('r', 'composite.row', { rowId: row.id }, { title: '周报' }),
        node('q', 'input.text', { value: 'FAIL' }),
        node('i', 'ai.image', imageModel),
        node('v', 'output.preview'),
        node('ok', 'input.image', { files: [{ name: 'a.png', path: '/d/canvas-files/a.png', mimeType: 'image/png' }] }),
      ],
      ['p.text>r.text', 'q.text>i.prompt', 'i.images>v.items'],
    )
    const record = await start(doc, makeCtx({ rows: [row] })).promise
    expect(record.status).toBe('failed')
    expect(statuses(record.nodes)).toMatchObject({ r: 'failed', i: 'failed', v: 'skipped', ok: 'succeeded' })
    // The canvas text went into the row's first text cell.
    expect(sent()).toEqual(expect.arrayContaining(['from canvas', 'from canvas\nFAIL', 'FAIL']))
    expect(history.map((h) => [h.title, h.resultPath])).toEqual([
      ['周报（部分） · 测试画布', expect.stringMatching(/^\/d\/outputs\//)],
      ['图片 · 测试画布', '/d/canvas-files/a.png'],
    ])
  })

  it.each<[string, () => void, GraphDoc, string, Record<string, string> | undefined]>([
    ['no e-mail comes first', () => handle('account_get', () => ({ email: '' })), graph([node('a', 'input.image')]), '请先到「账号」验证邮箱', undefined],
    ['then the channel, when AI nodes run', () => handle('get_channel', () => ({ config: { baseUrl: '' }, hasApiKey: false })), graph([node('a', 'input.image'), node('i', 'ai.image', imageModel)]), '请先在「账号 › 通道」里填写 Base URL 和 Key', undefined],
    ['no channel is needed without AI nodes', () => handle('get_channel', () => ({ config: { baseUrl: '' }, hasApiKey: false })), graph([node('a', 'input.image')]), '先加图片', { a: '先加图片' }],
    // Every node that keeps the canvas from starting is named with its first problem.
    ['then the first compile error', () => {}, graph([node('i', 'ai.image', {}), node('a', 'input.image')]), '「生图」没有接提示词', { i: '「生图」没有接提示词', a: '先加图片' }],
    [
      'a prompt template not chosen and a deleted robot',
      () => {},
      graph([node('t', 'input.template'), node('w', 'output.webhook', { webhookId: 'w-gone' }, { title: '通知群' })], ['t.text>w.items']),
      '「提示词模板」未选提示词模板',
      { t: '「提示词模板」未选提示词模板', w: '「通知群」的群机器人已删除' },
    ],
  ])('start failure: %s', async (_n, arrange, doc, error, blocked) => {
    arrange()
    const finished: string[] = []
    const record = await start(doc, makeCtx(), {}, { onFinish: (r) => finished.push(r.status) }).promise
    expect(record).toMatchObject({ status: 'failed', error, nodes: {} })
    expect(record.blocked).toEqual(blocked)
    expect(finished).toEqual(['failed'])
    expect(sent()).toEqual([])
    expect(files.has(GRAPH_RUNS_FILE)).toBe(false)
  })

  it('writes history with the source given and runs a referenced canvas inside with the text fed in', async () => {
    const inner = graph([node('p', 'input.text', { value: 'inner default' }), node('i', 'ai.image', imageModel)], ['p.text>i.prompt'], { id: 'g2', name: '内层' })
    const doc = graph([node('p', 'input.text', { value: 'outer' }), node('g', 'composite.graph', { graphId: 'g2' }, { title: '子图' })], ['p.text>g.text'])
    const record = await start(doc, makeCtx({ graphs: [inner] }), { historySource: 'template' }).promise
    expect(record.status).toBe('succeeded')
    expect(sent()).toEqual(['outer'])
    expect(history.map((h) => [h.title, h.source])).toEqual([['子图 · 测试画布', 'template']])
  })

  it('sends to a robot and draws a watermark at the bottom right into canvas-files', async () => {
    addPicture('/d/canvas-files/a.png', 1000, 500)
    addPicture('/d/mark.png', 100, 50)
    const doc = graph(
      [
        node('a', 'input.image', { files: [{ name: 'a.png', path: '/d/canvas-files/a.png', mimeType: 'image/png' }] }),
        node('m', 'process.image.watermark', { markFile: { name: 'mark.png', path: '/d/mark.png', mimeType: 'image/png' } }),
        node('p', 'input.text', { value: 'hello' }),
        node('w', 'output.webhook', { webhookId: 'w1', mentionAll: true }),
      ],
      ['a.images>m.images', 'm.images>w.items', 'p.text>w.items'],
    )
    handle('send_webhook', () => ({ receipt: 'ok', sentImages: 1, skipped: [] }))
    // An earlier picture holds the plain name already.
    handle('get_catalog_paths', () => ({ dataDir: '/d' }))
    handle('app_data_files_exist', ({ paths }) => (paths as string[]).map((p) => p === '/d/canvas-files/测试画布-水印.png'))
    const record = await start(doc).promise
    expect(record.status).toBe('succeeded')
    const marks = drawLog.filter((d) => d.op === 'drawImage')
    expect(marks[1].args.slice(1)).toEqual([1000 - 200 - 15, 500 - 100 - 15, 200, 100])
    const marked = callsOf('save_local_file')[0]
    expect(marked.subdirectory).toBe('canvas-files')
    // Named from the canvas and the node, which is the name a save or a robot's file keeps.
    expect(marked.suggestedName).toBe('测试画布-水印-2.png')
    expect(callsOf('send_webhook')).toEqual([
      { input: { id: 'w1', text: 'hello', mentionAll: true, images: [{ path: `/d/canvas-files/1-${String(marked.suggestedName)}`, mimeType: 'image/png', compressed: false }], files: [] } },
    ])
    // The next run's picture does not take the name of the one just made.
    await start(doc).promise
    expect(callsOf('save_local_file')[1].suggestedName).toBe('测试画布-水印-3.png')
  })
})

describe('the robot node', () => {
  const wecom = makeCtx().webhooks[0]
  const feishu = { ...wecom, id: 'w2', platform: 'feishu' as const, canSendImages: false }
  const webp = { name: 'a.webp', path: '/d/canvas-files/a.webp', mimeType: 'image/webp' }

  it.each([
    ['a WeCom robot with originals on', wecom, true, [{ path: webp.path, mimeType: 'image/webp' }]],
    ['a WeCom robot with originals off', wecom, false, []],
    ['a Feishu robot, which takes no files', feishu, true, []],
  ])('%s: fitted images, unfitted files, and the receipt on the node', async (_, robot, attachOriginal, files) => {
    addPicture(webp.path, 800, 600)
    handle('delete_app_data_file', () => null)
    handle('send_webhook', () => ({ receipt: '已发送 · 企微 · 文字 1 条', sentImages: 1, skipped: [] }))
    const doc = graph(
      [node('a', 'input.image', { files: [webp] }), node('p', 'input.text', { value: 'hi' }), node('w', 'output.webhook', { webhookId: robot.id, attachOriginal })],
      ['a.images>w.items', 'p.text>w.items'],
    )
    const record = await start(doc, makeCtx({ webhooks: [wecom, feishu] })).promise
    expect(record.status).toBe('succeeded')
    const input = callsOf('send_webhook')[0].input as { images: { path: string }[]; files: unknown[] }
    expect(input.files).toEqual(files)
    // WeCom takes no WebP: the image goes re-encoded, the file as it came.
    if (robot.canSendImages) expect(input.images).toEqual([{ path: expect.stringMatching(/^\/d\/webhook-tmp\/.*\.jpg$/), mimeType: 'image/jpeg', compressed: true }])
    else expect(input.images).toEqual([])
    expect(record.nodes.w.receipt).toBe('已发送 · 企微 · 文字 1 条')
    expect(record.nodes.w.warning).toBe(robot.canSendImages ? undefined : '这个飞书机器人还没填应用凭证，图片不会发出。')
  })

  it('names an original file the robot skipped apart from the images', async () => {
    addPicture(webp.path, 800, 600)
    handle('delete_app_data_file', () => null)
    handle('send_webhook', () => ({ receipt: '已发送 · 企微 · 图片 1 张 · 原图文件 0 个 · 跳过 1 张', sentImages: 1, skipped: [{ index: 1, reason: '原图超过 20MB' }] }))
    const doc = graph([node('a', 'input.image', { files: [webp] }), node('w', 'output.webhook', { webhookId: 'w1', attachOriginal: true })], ['a.images>w.items'])
    const record = await start(doc).promise
    expect(record.nodes.w).toMatchObject({ status: 'succeeded', warning: '1 个原图文件未发出', receipt: '已发送 · 企微 · 图片 1 张 · 原图文件 0 个 · 跳过 1 张' })
  })
})

describe('runInvocation', () => {
  it('feeds the input to a canvas or a row and answers what they made; a deleted source is a failure', async () => {
    const row = newTaskRow('行', 'g')
    row.cells[0] = cellWithModule(0, 'text-input-single')
    row.cells[1] = { ...cellWithModule(1, 'ai-text-generation'), ...textModel }
    const doc = graph([node('p', 'input.text', { value: 'stored' }), node('i', 'ai.image', imageModel)], ['p.text>i.prompt'])
    const ctx = makeCtx({ rows: [row], graphs: [doc] })
    const sources = invokeSourcesOf(ctx.graphs, [row, newTaskRow('no ai', 'g')])
    expect(sources).toEqual([{ kind: 'graph', id: 'g1', name: '测试画布' }, { kind: 'row', id: row.id, name: '行' }])
    const [fromGraph, fromRow, gone] = [
      await runInvocation({ source: sources[0], input: 'a fox' }, ctx),
      await runInvocation({ source: sources[1], input: 'a poem' }, ctx),
      await runInvocation({ source: { kind: 'graph', id: 'x', name: '旧图' }, input: '' }, ctx),
    ]
    expect(fromGraph).toEqual({ ok: true, texts: [], images: [{ path: expect.stringMatching(/^\/d\/outputs\//), mimeType: 'image/png' }], receipts: [] })
    expect(fromRow).toEqual({ ok: true, texts: ['T(a poem)'], images: [], receipts: [] })
    expect(gone).toMatchObject({ ok: false, error: '「旧图」已删除' })
    expect(history.map((h) => h.source)).toEqual(['chat'])
  })

  // A confirmation before a robot: the run asks the caller at it and sends only on a yes.
  const confirmed = graph(
    [node('p', 'input.text', { value: 'stored' }), node('c', 'logic.confirm', {}, { title: '发群前确认' }), node('w', 'output.webhook', { webhookId: 'w1' })],
    ['p.text>c.items', 'c.items>w.items'],
  )
  const source = { kind: 'graph' as const, id: 'g1', name: '测试画布' }

  it.each([
    ['a yes sends and names the send', async () => true, { ok: true, receipts: ['已发送 · 企微 · 文字 1 条'] }, 1],
    ['a no stops before the robot', async () => false, { ok: false, error: '未通过确认', receipts: [] }, 0],
    ['without anyone to ask it stops too', undefined, { ok: false, error: '未通过确认', receipts: [] }, 0],
  ])('at a confirmation: %s', async (_n, confirm, want, sends) => {
    handle('send_webhook', () => ({ receipt: '已发送 · 企微 · 文字 1 条', sentImages: 0, skipped: [] }))
    const asked: string[] = []
    const ask = confirm && ((title: string) => (asked.push(title), confirm()))
    const r = await runInvocation({ source, input: 'hi' }, makeCtx({ graphs: [confirmed] }), { confirm: ask })
    expect(r).toMatchObject(want)
    expect(asked).toEqual(confirm ? ['发群前确认'] : [])
    expect(callsOf('send_webhook')).toHaveLength(sends)
  })

  it('answers a picture once however many outputs it reached', async () => {
    const doc = graph(
      [node('p', 'input.text', { value: 'x' }), node('i', 'ai.image', imageModel), ...['a', 'b', 'c', 'd'].map((id) => node(id, 'output.preview'))],
      ['p.text>i.prompt', 'i.images>a.items', 'i.images>b.items', 'i.images>c.items', 'i.images>d.items'],
    )
    const r = await runInvocation({ source, input: 'a fox' }, makeCtx({ graphs: [doc] }))
    expect(r.images).toHaveLength(1)
  })
})
