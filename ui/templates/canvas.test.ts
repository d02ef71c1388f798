import { beforeEach, describe, expect, it, vi } from 'vitest'
import { emptyBrandKits } from '@/brand/store'
import { GRAPH_RUNS_FILE, clearRunCache, type GraphDoc, type RunRecord } from '@/canvas/engine'
import { PNG, graph, imageModel, makeCtx, node } from '@/canvas/engine/testing/graphs'
import * as toast from '@/components/ui/toast'
import { setAiWatermarkEnabled } from '@/files/saver'
import { callsOf, handle, memoryStore, resetBridge } from '@/models/testing/fake-bridge'
import { cellWithModule, newTaskRow } from '@/workbench/grid'
import {
  SLOT_PLACEHOLDER,
  buildCanvasTemplate,
  canvasFailureText,
  canvasRunEnd,
  canvasSlotCandidates,
  canvasTemplateHints,
  validateCanvasTemplate,
  type TemplateRunContext,
} from './canvas'
import { jobPreview, templateFacts } from './detail'
import { createTemplateJobs } from './jobs'
import { fillTemplateWorkflow, resolveTemplateModels, runTemplate, templateRunnable } from './run'
import type { SlotCandidate, SlotChoice } from './save'
import { TemplatePackError } from './store'
import { model, pack } from './testing/fixtures'
import type { TemplatePack } from './types'

vi.mock('@/platform/bridge', () => import('@/models/testing/fake-bridge'))
vi.mock('@/files/canvas2d', () => import('@/files/testing/fake-canvas'))

let files: Map<string, unknown>
let copies = 0
let history: { kind: string; title: string; source: string; resultPath: string }[] = []

beforeEach(() => {
  resetBridge()
  clearRunCache()
  setAiWatermarkEnabled(false)
  files = memoryStore()
  copies = 0
  history = []
  handle('copy_into_app_data', ({ src }) => {
    const name = String(src).split('/').pop()
    return { path: `/d/template-files/${++copies}-${name}`, size: 1, name }
  })
  handle('save_local_file', ({ suggestedName, subdirectory }) => `/d/${String(subdirectory)}/${++copies}-${String(suggestedName)}`)
  handle('account_get', () => ({ email: 'a@b.c' }))
  handle('get_channel', () => ({ config: { baseUrl: 'http://r' }, hasApiKey: true }))
  handle('read_app_data_file', () => PNG)
  handle('append_history', ({ entry }) => void history.push(entry as (typeof history)[number]))
  handle('relay_fetch', ({ body }) => {
    const prompt = String((body as { prompt?: string }).prompt)
    if (prompt.includes('FAIL')) return { status: 400, bodyText: JSON.stringify({ error: { message: 'bad prompt' } }) }
    return { status: 200, bodyText: JSON.stringify({ data: [{ b64_json: PNG }] }) }
  })
})

const choose = (cands: SlotCandidate[], picks: Record<string, Partial<SlotChoice>> = {}): SlotChoice[] =>
  cands.map((c) => ({ key: c.key, selected: c.defaultSelected, label: c.defaultLabel, required: true, hint: '', ...picks[c.key] }))
const file = (path: string) => ({ name: path.split('/').pop() ?? '', path, mimeType: 'image/png' })

function taskRow(id: string, name: string) {
  const r = newTaskRow(name, 'grp')
  r.id = id
  r.cells[0] = { ...cellWithModule(0, 'text-input-single'), inputData: '' }
  r.cells[1] = { ...cellWithModule(1, 'image-upload-single'), mediaFiles: [{ ...file('/g/logo.png'), dataUrl: '' }] }
  r.cells[2] = { ...cellWithModule(2, 'style-select'), styleId: 'ink' }
  r.cells[3] = { ...cellWithModule(3, 'ai-image-generation'), ...imageModel, inputSources: [0, 1] }
  r.cells[4] = { ...cellWithModule(4, 'output-image'), mediaFiles: [{ ...file('/out/old.png'), dataUrl: '' }] }
  return r
}

/** Every "path" text stored anywhere inside a value. */
function pathsIn(value: unknown): string[] {
  if (Array.isArray(value)) return value.flatMap(pathsIn)
  if (typeof value !== 'object' || value === null) return []
  return Object.entries(value).flatMap(([k, v]) => (k === 'path' && typeof v === 'string' && v ? [v] : pathsIn(v)))
}

describe('canvas slot candidates', () => {
  it.each<[string, GraphDoc, [string, string, string, boolean, boolean, boolean, string][]]>([
    [
      'text and image inputs start as slots when wired; titles name them',
      graph(
        [node('t', 'input.text', { value: '  雨夜\n 街道 ', multiline: true }, { title: ' 画面 ' }), node('i', 'input.image', {}, { title: '' }), node('a', 'ai.image', imageModel)],
        ['t.text>a.prompt', 'i.images>a.refs'],
      ),
      [
        ['node:t', '画面', 'text', true, true, false, '雨夜 街道'],
        ['node:i', '图片', 'image', true, true, true, '（空）'],
      ],
    ],
    [
      'an unwired single text with a value is the user’s own; bypassed inputs give none',
      graph([node('t', 'input.text', { value: 'x', multiline: false }, { title: '' }), node('b', 'input.text', { value: '' }, { bypass: true }), node('i', 'input.image', { files: [file('/c/a.png')] })]),
      [
        ['node:t', '文本', 'text', false, false, false, 'x'],
        ['node:i', '图片', 'image', true, false, false, '1 张'],
      ],
    ],
  ])('%s', (_n, doc, want) => {
    expect(canvasSlotCandidates(doc, makeCtx()).map((c) => [c.key, c.source, c.type, c.list, c.defaultSelected, c.empty, c.preview])).toEqual(want)
  })

  it('a row node gives its cells once, wired or not; a deleted row and a bypassed row node give none', () => {
    const r = taskRow('r1', '海报行')
    const doc = graph(
      [
        node('x', 'composite.row', { rowId: 'r1' }, { bypass: true }),
        node('a', 'composite.row', { rowId: 'r1' }),
        node('b', 'composite.row', { rowId: 'r1' }),
        node('gone', 'composite.row', { rowId: 'nope' }),
        node('v', 'output.preview'),
      ],
      ['b.items>v.items'],
    )
    expect(canvasSlotCandidates(doc, makeCtx({ rows: [r] })).map((c) => [c.key, c.source, c.defaultSelected])).toEqual([
      ['row:r1:0', '海报行 · 单行文本', false],
      ['row:r1:1', '海报行 · 单张图片', false],
    ])
    const wired = graph([node('a', 'composite.row', { rowId: 'r1' }), node('v', 'output.preview')], ['a.items>v.items'])
    expect(canvasSlotCandidates(wired, makeCtx({ rows: [r] })).map((c) => c.defaultSelected)).toEqual([true, false])
  })
})

describe('canvas checks and hints', () => {
  const f = (doc: GraphDoc, ctx = makeCtx(), picks: Record<string, Partial<SlotChoice>> = {}) =>
    validateCanvasTemplate(doc, ctx, { name: 'n', summary: 's', slots: choose(canvasSlotCandidates(doc, ctx), picks) })

  it.each<[string, GraphDoc, Record<string, Partial<SlotChoice>>, string[]]>([
    ['an unwired image input without files blocks as the user’s own', graph([node('i', 'input.image')]), {}, ['「图片」还是空的：选「别人填」，或先填好内容', '至少选一项「别人填」']],
    ['the same input as a slot is fine', graph([node('i', 'input.image')]), { 'node:i': { selected: true } }, []],
    [
      'a row node whose row is gone or blank, and referenced canvases once',
      graph([
        node('t', 'input.text', { value: '' }),
        node('r', 'composite.row', { rowId: 'nope' }, { title: '周报' }),
        node('r2', 'composite.row', { rowId: '' }, { title: '' }),
        node('off', 'composite.row', { rowId: 'nope' }, { bypass: true }),
        node('g', 'composite.graph', { graphId: 'x' }),
        node('g2', 'composite.graph', { graphId: 'y' }),
      ]),
      { 'node:t': { selected: true } },
      ['「周报」任务已删除', '「多维表任务」任务已删除', '含「引用画布」节点的画布暂不能存为模板，把子画布里的节点直接放进来再存'],
    ],
  ])('%s', (_n, doc, picks, want) => {
    expect(f(doc, makeCtx(), picks)).toEqual(want)
  })

  it('hints count active confirmations, the longest delay, network nodes, folders and robots', () => {
    const doc = graph([
      node('c1', 'logic.confirm'),
      node('c2', 'logic.confirm'),
      node('c3', 'logic.confirm', {}, { bypass: true }),
      node('d1', 'logic.delay', { seconds: 2.6 }),
      node('d2', 'logic.delay', { seconds: 'lots' }),
      node('a', 'ai.image', imageModel),
      node('t', 'ai.text'),
      node('s', 'output.save', { dir: '/x' }),
      node('w', 'output.webhook'),
    ])
    expect(canvasTemplateHints(doc)).toEqual([
      '有 2 个人工确认，模板运行时会自动通过',
      '有延时，最长 3 秒',
      '含 2 个网络节点（生图 / 生文 / 多维表任务）',
      '保存到文件夹的目标目录不会随模板带走',
      '群机器人不会随模板带走，对方要在「账号 › 群机器人」自己加。',
    ])
    expect(canvasTemplateHints(graph([node('d', 'logic.delay', { seconds: 0 }), node('s', 'output.save', {}, { bypass: true })]))).toEqual([])
  })
})

describe('buildCanvasTemplate', () => {
  const args = (slots: SlotChoice[], extra: Partial<{ name: string; coverSrc: string | null }> = {}) => ({ name: ' 雨夜海报 ', summary: ' 写一句画面 ', coverSrc: '/out/cover.png', slots, ...extra })

  function fullCanvas(): { doc: GraphDoc; ctx: ReturnType<typeof makeCtx> } {
    const doc = graph(
      [
        node('t', 'input.text', { value: '雨夜的街道' }, { title: '画面' }),
        node('slot', 'input.image', {}, { title: '商品图' }),
        node('own', 'input.image', { files: [file('/c/bg.png'), { name: 'nopath' }] }, { title: '背景' }),
        node('st', 'input.style', { styleId: 'oil' }),
        node('tp', 'input.template', { templateId: 't1' }),
        node('a', 'ai.image', imageModel),
        node('wm', 'process.image.watermark', { markFile: file('/c/mark.png') }),
        node('c', 'logic.confirm'),
        node('d', 'logic.delay', { seconds: 1.2 }),
        node('r1', 'composite.row', { rowId: 'r1' }),
        node('r2', 'composite.row', { rowId: 'r1' }),
        node('s', 'output.save', { dir: '/home/me/out' }),
      ],
      ['t.text>a.prompt', 'slot.images>a.refs', 'own.images>a.refs', 'st.style>a.style', 'a.images>wm.images', 'wm.images>c.items', 'c.items>d.items', 'd.items>s.items', 'tp.text>r1.text', 'r1.items>r2.images'],
    )
    const ctx = makeCtx({
      rows: [taskRow('r1', '海报行')],
      styles: [{ id: 'oil', name: '油画', suffix: 'oil' }, { id: 'ink', name: '水墨', suffix: 'ink' }, { id: 'unused', name: '不用', suffix: 'u' }],
      templates: [{ id: 't0', name: '别的', text: 'x', createdAt: 0 }, { id: 't1', name: '模板', text: 'saved words', createdAt: 0 }],
    })
    return { doc, ctx }
  }

  it('stores a copy whose every path is an asset, slots emptied, the save node bypassed and the row embedded once', async () => {
    const { doc, ctx } = fullCanvas()
    const before = JSON.stringify(doc)
    const cands = canvasSlotCandidates(doc, ctx)
    const slots = choose(cands, { 'node:slot': { example: '/ex/sample.png' }, 'node:own': { selected: false }, 'row:r1:0': { selected: true } })
    const p = await buildCanvasTemplate(doc, ctx, args(slots))
    const stored = (p.workflow as { doc: GraphDoc }).doc
    const byId = (id: string) => stored.nodes.find((n) => n.id === id)!

    expect(p).toMatchObject({ kind: 'canvas', name: '雨夜海报', summary: '写一句画面', origin: { kind: 'canvas', sourceId: 'g1', sourceName: '测试画布' } })
    expect(p.inputs.map((i) => [i.label, i.type, i.bind])).toEqual([
      ['画面', 'text', { target: 'node', nodeId: 't' }],
      ['商品图', 'image', { target: 'node', nodeId: 'slot' }],
      ['单行文本', 'text', { target: 'row-cell', rowId: 'r1', cellIndex: 0 }],
    ])
    expect(byId('t').config.value).toBe('')
    expect(byId('slot').config.files).toEqual([])
    expect(byId('s')).toMatchObject({ bypass: true, config: { dir: '' } })
    expect(p.embeddedRows.map((r) => r.id)).toEqual(['r1'])
    expect(p.embeddedRows[0].cells[4].mediaFiles).toEqual([])

    // Examples first, then node files in node order (the row's once), then the cover.
    expect(p.assets.map((a) => a.name)).toEqual(['sample.png', 'bg.png', 'mark.png', 'logo.png', 'cover.png'])
    const assets = new Set(p.assets.map((a) => a.path))
    const stray = [...pathsIn(p.workflow), ...pathsIn(p.embeddedRows)].filter((path) => !assets.has(path))
    expect(stray).toEqual([])
    expect(pathsIn(p.workflow)).toHaveLength(2)
    expect(JSON.stringify(p)).not.toContain(SLOT_PLACEHOLDER.path)
    expect(p.inputs[1].example).toBe(p.assets[0].path)
    expect(p.cover).toBe(p.assets.at(-1)!.path)
    expect(callsOf('copy_into_app_data').map((c) => c.src)).toEqual(['/ex/sample.png', '/c/bg.png', '/c/mark.png', '/g/logo.png', '/out/cover.png'])

    expect(p.embeddedStyles.map((s) => s.id)).toEqual(['oil', 'ink'])
    expect(p.embeddedTemplates.map((t) => t.id)).toEqual(['t1'])
    expect(p.engine).toEqual({
      nodeTypes: ['input.text', 'input.image', 'input.style', 'input.template', 'ai.image', 'process.image.watermark', 'logic.confirm', 'logic.delay', 'composite.row', 'output.save'],
      minApp: '0.1.4',
    })
    expect(p.flags).toEqual({ confirmAutoPass: true, maxDelaySec: 1, networkNodes: 3 })
    expect(JSON.stringify(doc)).toBe(before)
  })

  it.each<[string, (doc: GraphDoc) => void, string[]]>([
    ['a compile issue of the stored canvas', (doc) => (doc.edges = doc.edges.filter((e) => e.to.port !== 'prompt')), ['「生图」没有接提示词']],
    ['an image input left as the user’s own without files', (doc) => (doc.nodes.find((n) => n.id === 'own')!.config.files = []), ['「背景」还是空的：选「别人填」，或先填好内容']],
  ])('fails with %s', async (_n, change, want) => {
    const { doc, ctx } = fullCanvas()
    change(doc)
    const slots = choose(canvasSlotCandidates(doc, ctx), { 'node:own': { selected: false } })
    const err = await buildCanvasTemplate(doc, ctx, args(slots)).catch((e: unknown) => e)
    expect(err).toBeInstanceOf(TemplatePackError)
    expect((err as TemplatePackError).errors).toEqual(want)
  })
})

// ---------- runs ----------

const runCtx = (catalog = makeCtx().catalog): TemplateRunContext => ({
  catalog: { version: 1, models: [...catalog.models], styles: [] },
  styles: [{ id: 'oil', name: '本机油画', suffix: 'local oil' }],
  webhooks: [],
  brands: emptyBrandKits(),
})

/** A canvas template: a text slot → style → 生图 → confirmation → preview. */
function confirmPack(styleId = 'oil'): TemplatePack {
  const doc = graph(
    [
      node('t', 'input.text', { value: '' }, { title: '画面' }),
      node('st', 'input.style', { styleId }),
      node('a', 'ai.image', imageModel),
      node('c', 'logic.confirm'),
      node('v', 'output.preview'),
    ],
    ['t.text>a.prompt', 'st.style>a.style', 'a.images>c.items', 'c.items>v.items'],
  )
  return pack('tpl', {
    name: '雨夜海报',
    kind: 'canvas',
    workflow: { doc },
    inputs: [{ id: 'in1', label: '画面', type: 'text', list: false, required: true, bind: { target: 'node', nodeId: 't' } }],
    embeddedStyles: [{ id: 'oil', name: '油画', suffix: 'embedded oil' }, { id: 'ink', name: '水墨', suffix: 'embedded ink' }],
    engine: { nodeTypes: doc.nodes.map((n) => n.type), minApp: '0.1.4' },
    flags: { confirmAutoPass: true, maxDelaySec: 0, networkNodes: 1 },
  })
}

const prompts = () => callsOf('relay_fetch').map((c) => String((c.body as { prompt?: string }).prompt))

describe('a canvas template run', () => {
  it.each([
    ['a local style of the same id wins', 'oil', 'local oil'],
    ['an embedded style the user lacks still applies', 'ink', 'embedded ink'],
  ])('passes the confirmation by itself, never reuses a result and records history as "template": %s', async (_n, styleId, suffix) => {
    const p = confirmPack(styleId)
    expect(templateRunnable(p)).toBe(true)
    for (let i = 0; i < 2; i++) {
      const handle = runTemplate(p, { in1: '雨夜的街道' }, runCtx(), {}, '', {})
      const record = (await handle.promise) as RunRecord
      expect(record.status).toBe('succeeded')
      expect(record.nodes.c.status).toBe('succeeded')
    }
    expect(prompts()).toHaveLength(2)
    expect(prompts()[0]).toContain('雨夜的街道')
    expect(prompts()[0]).toContain(suffix)
    expect(history.map((h) => [h.kind, h.source, h.title])).toEqual([
      ['workflow', 'template', '预览 · 测试画布'],
      ['workflow', 'template', '预览 · 测试画布'],
    ])
    // The canvas the template came from keeps its own last run.
    expect(files.has(GRAPH_RUNS_FILE)).toBe(false)
    expect((p.workflow as { doc: GraphDoc }).doc.nodes[0].config.value).toBe('')
  })

  it('fills the answers, the extra prompt and the model choices into a copy', () => {
    const p = confirmPack()
    p.inputs.push({ id: 'in2', label: '参考', type: 'image', list: false, required: false, bind: { target: 'node', nodeId: 'ref' } })
    const doc = (p.workflow as { doc: GraphDoc }).doc
    doc.nodes.push(node('ref', 'input.image'))
    doc.nodes.find((n) => n.id === 'a')!.config.aspectRatio = '99:1'
    const catalog = { version: 1, models: [model('gpt', 'img-b', { aspects: ['1:1', '3:4'] })], styles: [] }
    const steps = resolveTemplateModels(p, catalog, undefined)
    expect(steps.map((s) => [s.key, s.label, s.status, s.use?.model])).toEqual([['node:a', '生图', 'swapped', 'img-b']])
    const filled = fillTemplateWorkflow(p, { in1: ' 雨夜 ', in2: [file('/i/1.png'), file('/i/2.png')] }, ' 更暗 ', { 'node:a': { vendor: 'gpt', model: 'img-b' } }, catalog)
    const at = (id: string) => filled.doc!.nodes.find((n) => n.id === id)!.config
    expect(at('t').value).toBe('雨夜\n更暗')
    expect(at('ref').files).toEqual([file('/i/1.png')])
    expect(at('a')).toMatchObject({ vendor: 'gpt', model: 'img-b', aspectRatio: '1:1' })
    expect(doc.nodes.find((n) => n.id === 'a')!.config.model).toBe('gpt-image-2')
    expect(() => fillTemplateWorkflow(p, { in1: '  ' }, '', {}, catalog)).toThrow('「画面」还没填')
  })

  it('an extra prompt without a text input goes to the first embedded row’s first text cell', () => {
    const r = taskRow('r1', '行')
    r.cells[0].inputData = 'a\nb'
    const doc = graph([node('r', 'composite.row', { rowId: 'r1' })])
    const p = pack('x', { kind: 'canvas', workflow: { doc }, embeddedRows: [r] })
    expect(fillTemplateWorkflow(p, {}, '更亮', {}, runCtx().catalog).rows[0].cells[0].inputData).toBe('a\nb\n更亮')
    expect(r.cells[0].inputData).toBe('a\nb')
  })

  it.each<[string, (p: TemplatePack) => void, string[], string[]]>([
    ['runnable with its own model', () => {}, ['画布流', '输入 1 项'], ['需升级', '缺模型', '需换模型']],
    ['an unknown node type', (p) => p.engine.nodeTypes.push('ai.video'), ['需升级'], []],
    ['another model of the vendor', (p) => ((p.workflow as { doc: GraphDoc }).doc.nodes[2].config.model = 'gone'), ['需换模型'], ['缺模型']],
    ['only another vendor has a fitting model', (p) => ((p.workflow as { doc: GraphDoc }).doc.nodes[2].config.vendor = 'other'), ['需换模型'], []],
  ])('the list’s facts: %s', (_n, change, has, lacks) => {
    const p = confirmPack()
    change(p)
    const facts = templateFacts(p, makeCtx().catalog)
    for (const f of has) expect(facts).toContain(f)
    for (const f of lacks) expect(facts).not.toContain(f)
    expect(templateRunnable(p)).toBe(!facts.includes('需升级'))
    expect(templateFacts(p, { models: [] })).toContain('缺模型')
  })

  it('a job’s preview: the first image node’s model and sizes, the text answer as both prompts, the first image input’s files', () => {
    const p = confirmPack()
    const doc = (p.workflow as { doc: GraphDoc }).doc
    doc.nodes.push(node('i', 'input.image', { files: [file('/c/1.png')] }))
    Object.assign(doc.nodes[2].config, { aspectRatio: '3:4', imageResolution: '2K' })
    expect(jobPreview(p, { answers: { in1: '雨夜' }, extraPrompt: '', models: {} }, runCtx().catalog, [])).toEqual({
      mode: 'reference',
      vendor: 'gpt',
      model: 'gpt-image-2',
      aspectRatio: '3:4',
      imageResolution: '2K',
      imageQuality: '',
      rawPrompt: '雨夜',
      finalPrompt: '雨夜',
      styleId: '',
      refPaths: ['/c/1.png'],
    })
    expect(jobPreview(p, { answers: {}, extraPrompt: '', models: {} }, runCtx().catalog, [])).toMatchObject({ mode: 'text', aspectRatio: '1:1', model: '' })
  })
})

describe('the end of a canvas run', () => {
  const doc = graph(
    [node('t', 'input.text', { value: 'x' }), node('a', 'ai.image', imageModel, { title: '' }), node('w', 'logic.confirm', {}, { title: '' }), node('v', 'output.preview'), node('n', 'ai.text', {}, { title: '文案' })],
    ['t.text>a.prompt', 'a.images>v.items', 't.text>w.items'],
  )
  const img = (path: string) => ({ kind: 'image' as const, path, mimeType: 'image/png' })
  const rec = (status: RunRecord['status'], nodes: RunRecord['nodes'], error?: string): RunRecord => ({ id: 'r', graphId: 'g1', status, startedAt: 0, nodes, ...(error ? { error } : {}) })

  it.each<[string, RunRecord, string]>([
    ['the first node that failed with an error, by its type’s label', rec('failed', { a: { status: 'failed', error: 'bad prompt' }, n: { status: 'failed', error: 'later' } }), '「生图」失败：bad prompt'],
    ['by its title', rec('failed', { a: { status: 'failed' }, n: { status: 'failed', error: '余额不足' } }), '「文案」失败：余额不足'],
    ['a run stopped before any node gives the engine’s reason', rec('failed', {}, '请先到「账号」验证邮箱'), '请先到「账号」验证邮箱'],
    ['a succeeded run', rec('succeeded', { a: { status: 'succeeded' } }), ''],
  ])('failure text: %s', (_n, record, want) => {
    expect(canvasFailureText(doc, record)).toBe(want)
  })

  it('takes every output of the end nodes and previews, in node order', () => {
    const end = canvasRunEnd(
      doc,
      rec('succeeded', {
        t: { status: 'succeeded', outputs: { text: [{ kind: 'text', value: 'x' }] } },
        a: { status: 'succeeded', outputs: { images: [img('/o/a.png')] } },
        w: { status: 'succeeded', outputs: { items: [{ kind: 'text', value: 'passed' }] } },
        v: { status: 'succeeded', outputs: { items: [img('/o/a.png'), { kind: 'style', styleId: 'oil' }] } },
        n: { status: 'succeeded', outputs: { text: [{ kind: 'text', value: '标题' }] } },
      }),
    )
    expect(end).toEqual({ status: 'succeeded', error: '', result: { images: [img('/o/a.png')], texts: [{ kind: 'text', value: 'passed' }, { kind: 'text', value: '标题' }] } })
  })

  it('a queued canvas job ends with its image, and a failing one with the node’s text and one toast', async () => {
    const spy = vi.spyOn(toast, 'toastError').mockReturnValue(0)
    const q = createTemplateJobs()
    q.enqueue(confirmPack(), [{ in1: '雨夜' }], runCtx(), '', {})
    await vi.waitFor(() => expect(q.jobs[0].status).toBe('succeeded'))
    expect(q.jobs[0].images).toEqual([expect.objectContaining({ kind: 'image', path: expect.stringMatching(/^\/d\/outputs\//) })])
    q.enqueue(confirmPack(), [{ in1: 'FAIL' }, { in1: 'FAIL too' }], runCtx(), '', {})
    await vi.waitFor(() => expect(q.jobs.slice(1).map((j) => j.status)).toEqual(['failed', 'failed']))
    expect(q.jobs[1].error).toBe('「生图」失败：bad prompt')
    expect(spy).toHaveBeenCalledTimes(1)
    spy.mockRestore()
  })
})
